// Folding is a lower-case mapping and the removal of combining marks after the canonical
// decomposition; the characters of the common scripts are folded once into a table, the rest
// through ICU as they come.
#include "internal/store/words.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/unicode.h"

namespace tarn::store {

namespace {

// Folds r through ICU: what it becomes, and whether it belongs to a word.
bool foldSlow(char32_t r, std::string& out) {
  auto c = static_cast<UChar32>(r);
  int8_t type = u_charType(c);
  bool mark =
      type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
  if (mark) return true;
  if (!u_isalnum(c)) return false;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString parts;
  if (U_FAILURE(err) || !nfd->getDecomposition(c, parts)) parts = icu::UnicodeString(c);
  for (int32_t i = 0; i < parts.length();) {
    UChar32 p = parts.char32At(i);
    i += U16_LENGTH(p);
    int8_t t = u_charType(p);
    if (t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK) {
      continue;
    }
    platform::AppendRune(out, platform::SimpleLower(static_cast<char32_t>(p)));
  }
  return true;
}

// The characters below kTable, folded once.
constexpr char32_t kTable = 0x3000;
struct Folded {
  std::string text;
  bool word = false;
};
const std::vector<Folded>& table() {
  static const std::vector<Folded> t = [] {
    std::vector<Folded> v(kTable);
    for (char32_t r = 0; r < kTable; ++r) v[r].word = foldSlow(r, v[r].text);
    return v;
  }();
  return t;
}

}  // namespace

char32_t WordRuneAt(std::string_view s, size_t i, size_t& len) {
  platform::Rune r = platform::DecodeRune(s, i);
  len = r.len;
  return r.r;
}

bool FoldRune(char32_t r, std::string& out) {
  if (r < kTable) {
    const Folded& f = table()[r];
    out += f.text;
    return f.word;
  }
  return foldSlow(r, out);
}

std::string FoldWords(std::string_view text) {
  std::string out;
  EachWord(text, [&](const Word& w) {
    if (!out.empty()) out += ' ';
    out += w.folded;
  });
  return out;
}

bool WithinEdits(std::string_view a, std::string_view b, int k) {
  std::u32string x, y;
  for (size_t i = 0, n; i < a.size(); i += n) x += WordRuneAt(a, i, n);
  for (size_t i = 0, n; i < b.size(); i += n) y += WordRuneAt(b, i, n);
  int lx = static_cast<int>(x.size()), ly = static_cast<int>(y.size());
  if (std::abs(lx - ly) > k) return false;
  // Optimal string alignment distance over three rows, stopping once a row passes k.
  std::vector<int> prev2(ly + 1), prev(ly + 1), cur(ly + 1);
  for (int j = 0; j <= ly; ++j) prev[j] = j;
  for (int i = 1; i <= lx; ++i) {
    cur[0] = i;
    int best = cur[0];
    for (int j = 1; j <= ly; ++j) {
      int cost = x[i - 1] == y[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
      }
      best = std::min(best, cur[j]);
    }
    if (best > k) return false;
    std::swap(prev2, prev);
    std::swap(prev, cur);
  }
  return prev[ly] <= k;
}

}  // namespace tarn::store
