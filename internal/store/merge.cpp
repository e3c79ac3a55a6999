// Line-by-line three-way merging: each side's changes from the base as hunks (from a longest
// common subsequence of lines), then the hunks of both sides walked together.
#include "internal/store/merge.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>

namespace tarn::store {
namespace {

// The lines of a text (a text without line feeds is one line; an empty text is one empty line,
// so that every text has a place to insert at).
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Base lines [b0, b1) replaced by the side's lines [s0, s1).
struct Hunk {
  size_t b0, b1, s0, s1;
};

// The most cells of the table that finds the common lines between the two texts' differing
// middles. Past it (two long texts changed near both ends) the whole middle is one hunk: the
// merge stays right, only coarser, so edits on both sides within it become a conflict.
constexpr size_t kMaxCells = size_t{1} << 22;

// The changes that turn base into side, in order, none touching another.
std::vector<Hunk> diff(const std::vector<std::string_view>& base,
                       const std::vector<std::string_view>& side) {
  size_t pre = 0;
  while (pre < base.size() && pre < side.size() && base[pre] == side[pre]) ++pre;
  size_t suf = 0;
  while (suf < base.size() - pre && suf < side.size() - pre &&
         base[base.size() - 1 - suf] == side[side.size() - 1 - suf]) {
    ++suf;
  }
  size_t n = base.size() - pre - suf, m = side.size() - pre - suf;
  if (n == 0 && m == 0) return {};
  if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxCells) {
    return {Hunk{pre, pre + n, pre, pre + m}};
  }
  // lcs[i][j]: the longest common subsequence of base's middle from i and side's from j.
  std::hash<std::string_view> hash;
  std::vector<size_t> hb(n), hs(m);
  for (size_t i = 0; i < n; ++i) hb[i] = hash(base[pre + i]);
  for (size_t j = 0; j < m; ++j) hs[j] = hash(side[pre + j]);
  auto same = [&](size_t i, size_t j) { return hb[i] == hs[j] && base[pre + i] == side[pre + j]; };
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Hunk> out;
  std::optional<Hunk> open;
  auto close = [&] {
    if (open) out.push_back(*open);
    open.reset();
  };
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && same(i, j)) {
      close();
      ++i;
      ++j;
      continue;
    }
    if (!open) open = Hunk{pre + i, pre + i, pre + j, pre + j};
    if (j < m && (i == n || at(i, j + 1) >= at(i + 1, j))) {
      open->s1 = pre + ++j;
    } else {
      open->b1 = pre + ++i;
    }
  }
  close();
  return out;
}

// Whether two changes cannot both apply as they stand: their base lines overlap, or one
// inserts where the other's lines begin or end (the order between them is unknown).
bool meet(size_t a0, size_t a1, const Hunk& b) {
  if (std::max(a0, b.b0) < std::min(a1, b.b1)) return true;
  if (a0 == a1 && b.b0 <= a0 && a0 <= b.b1) return true;
  if (b.b0 == b.b1 && a0 <= b.b0 && b.b0 <= a1) return true;
  return false;
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Merged Merge3(std::string_view baseText, std::string_view oursText, std::string_view theirsText) {
  auto base = linesOf(baseText), ours = linesOf(oursText), theirs = linesOf(theirsText);
  std::vector<Hunk> ho = diff(base, ours), ht = diff(base, theirs);
  std::vector<std::string_view> out;
  Merged m;
  // The base lines up to pos are done; io and it are each side's next hunk.
  size_t pos = 0, io = 0, it = 0;
  // The side's version of base lines [g0, g1) given its hunks [from, to) within them.
  auto version = [&](const std::vector<std::string_view>& side, const std::vector<Hunk>& hs,
                     size_t from, size_t to, size_t g0, size_t g1) {
    std::vector<std::string_view> v;
    size_t p = g0;
    for (size_t k = from; k < to; ++k) {
      v.insert(v.end(), base.begin() + static_cast<long>(p),
               base.begin() + static_cast<long>(hs[k].b0));
      v.insert(v.end(), side.begin() + static_cast<long>(hs[k].s0),
               side.begin() + static_cast<long>(hs[k].s1));
      p = hs[k].b1;
    }
    v.insert(v.end(), base.begin() + static_cast<long>(p), base.begin() + static_cast<long>(g1));
    return v;
  };
  // Lines theirs added less those it removed before the group: where the group starts in it.
  long deltaT = 0;
  while (io < ho.size() || it < ht.size()) {
    // The group starts at the earlier hunk and takes in every hunk of either side it meets.
    bool fromOurs = it == ht.size() || (io < ho.size() && ho[io].b0 <= ht[it].b0);
    const Hunk& first = fromOurs ? ho[io] : ht[it];
    size_t g0 = first.b0, g1 = first.b1;
    size_t eo = io, et = it;
    if (fromOurs) {
      ++eo;
    } else {
      ++et;
    }
    for (bool grew = true; grew;) {
      grew = false;
      if (eo < ho.size() && meet(g0, g1, ho[eo])) {
        g1 = std::max(g1, ho[eo++].b1);
        grew = true;
      }
      if (et < ht.size() && meet(g0, g1, ht[et])) {
        g1 = std::max(g1, ht[et++].b1);
        grew = true;
      }
    }
    out.insert(out.end(), base.begin() + static_cast<long>(pos),
               base.begin() + static_cast<long>(g0));
    size_t startT = static_cast<size_t>(static_cast<long>(g0) + deltaT);
    auto vo = version(ours, ho, io, eo, g0, g1);
    auto vt = version(theirs, ht, it, et, g0, g1);
    if (eo == io) {
      out.insert(out.end(), vt.begin(), vt.end());
    } else if (et == it || vo == vt) {
      out.insert(out.end(), vo.begin(), vo.end());
    } else {
      std::vector<std::string_view> vb(base.begin() + static_cast<long>(g0),
                                       base.begin() + static_cast<long>(g1));
      m.conflicts.push_back({join(vb), join(vo), join(vt), startT + 1});
    }
    for (size_t k = it; k < et; ++k) {
      deltaT += static_cast<long>(ht[k].s1 - ht[k].s0) - static_cast<long>(ht[k].b1 - ht[k].b0);
    }
    io = eo;
    it = et;
    pos = g1;
  }
  out.insert(out.end(), base.begin() + static_cast<long>(pos), base.end());
  if (m.clean()) m.text = join(out);
  return m;
}

}  // namespace tarn::store
