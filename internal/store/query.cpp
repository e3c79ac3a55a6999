// The read-only queries: the paged page list behind the feeds, the sidebar's pages and
// counts, backlinks and the quick-find search. There is no index: each call scans the pages
// in memory under the shared lock and sorts what it keeps. Matching is a substring test on
// each page's lower-cased text, which refresh keeps current, so no query lower-cases a body.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"

namespace tarn::store {

namespace {

// The words and #tags of a query, lower-cased, in query order.
struct Query {
  std::vector<std::string> words;
  std::vector<std::string> tags;
};

// Splits a query at white space into words and tags; a lone "#" is a word.
Query splitQuery(std::string_view query) {
  Query q;
  std::string lower = platform::ToLower(query);
  for (std::string_view w : platform::Fields(lower)) {
    if (w.size() > 1 && w[0] == '#') {
      q.tags.emplace_back(w.substr(1));
    } else {
      q.words.emplace_back(w);
    }
  }
  return q;
}

// Whether needle occurs in hay. Every query scans the text of every page, so this is the
// hot loop: it tests sixteen start positions at once against the needle's first and last
// bytes and compares the rest only where both match, which runs near memory speed where
// memmem slows down on short or common needles.
bool contains(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (n > hay.size()) return false;
  if (n == 1) return std::memchr(hay.data(), needle[0], hay.size()) != nullptr;
  const char* h = hay.data();
  const size_t end = hay.size() - n + 1;  // start positions are below end
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  for (; i + 16 <= end; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return true;
    }
  }
#endif
  for (; i < end; ++i) {
    if (h[i] == needle[0] && std::memcmp(h + i + 1, needle.data() + 1, n - 1) == 0) return true;
  }
  return false;
}

// Whether every word occurs in s.
bool allIn(std::string_view s, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return contains(s, w); });
}

// Whether a page carries tag t itself or a tag below it (t/...): work matches work/q3,
// never workshop.
bool hasTag(const Note& n, std::string_view t) {
  return std::any_of(n.Tags.begin(), n.Tags.end(), [&](const std::string& have) {
    return have == t || (have.size() > t.size() && have.starts_with(t) && have[t.size()] == '/');
  });
}

// Whether a page holds every word and carries every tag.
bool matches(const Note& n, const std::vector<std::string>& words,
             const std::vector<std::string>& tags) {
  if (!allIn(n.lower, words)) return false;
  return std::all_of(tags.begin(), tags.end(), [&](const std::string& t) { return hasTag(n, t); });
}

// The lower-cased display name. A titled page is named by its title, and lower begins with
// the lower-cased title and a line feed (a cleaned title holds none), so only untitled pages
// need lowering, into buf.
std::string_view lowerName(const Note& n, std::string& buf) {
  if (!n.Title.empty()) {
    std::string_view l = n.lower;
    return l.substr(0, l.find('\n'));
  }
  buf = platform::ToLower(n.Name);
  return buf;
}

Ref refOf(const Note& n) { return Ref{n.ID, n.Title, n.Name, n.Parent, n.Daily, n.Pinned}; }

// Sorts refs by lower-cased name, then by ID when ties must be broken.
std::vector<Ref> byName(std::vector<const Note*> pages, bool idTieBreak) {
  std::vector<std::pair<std::string, const Note*>> keyed;
  keyed.reserve(pages.size());
  std::string buf;
  for (const Note* n : pages) keyed.emplace_back(lowerName(*n, buf), n);
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return idTieBreak && a.second->ID < b.second->ID;
  });
  std::vector<Ref> out;
  out.reserve(keyed.size());
  for (const auto& [key, n] : keyed) out.push_back(refOf(*n));
  return out;
}

// The first body line holding any of the words, trimmed and cut to 100 characters.
std::string snippet(std::string_view body, const std::vector<std::string>& words) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string lower = platform::ToLower(line);
    if (std::any_of(words.begin(), words.end(),
                    [&](const std::string& w) { return contains(lower, w); })) {
      std::string_view t = platform::TrimSpace(line);
      if (platform::CountRunes(t) > 100) return std::string(platform::CutRunes(t, 100)) + "...";
      return std::string(t);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return std::string();
}

}  // namespace

ListResult Store::List(std::string_view query, std::string_view tag, std::string_view view,
                       int64_t offset, int64_t limit) const {
  Query q = splitQuery(query);
  if (tag.starts_with('#')) tag.remove_prefix(1);
  if (std::string t = platform::ToLower(tag); !t.empty()) q.tags.push_back(std::move(t));
  const bool trash = view == "trash";
  const bool pinned = view == "pinned";
  const bool daily = view == "daily";

  std::shared_lock lock(mu);
  std::vector<const Note*> kept;
  for (const auto& [id, n] : by) {
    if (n.Trashed != trash) continue;
    if (pinned && !n.Pinned) continue;
    if (daily && n.Daily.empty()) continue;
    if (!matches(n, q.words, q.tags)) continue;
    kept.push_back(&n);
  }
  auto order = [daily](const Note* a, const Note* b) {
    if (daily && a->Daily != b->Daily) return a->Daily > b->Daily;
    if (a->Created != b->Created) return a->Created > b->Created;
    return a->ID > b->ID;
  };
  const size_t total = kept.size();
  size_t from = offset > 0 ? std::min<size_t>(static_cast<uint64_t>(offset), total) : 0;
  size_t to = total;
  if (limit > 0 && static_cast<uint64_t>(limit) < total - from) {
    to = from + static_cast<size_t>(limit);
  }
  // Only the window needs its final order; the order is total, so this is the same window a
  // full sort would give.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(to), kept.end(),
                    order);

  ListResult r;
  r.total = static_cast<int64_t>(total);
  r.notes.reserve(to - from);
  for (size_t i = from; i < to; ++i) r.notes.push_back(kept[i]->copy());
  return r;
}

std::vector<Ref> Store::Pages() const {
  std::shared_lock lock(mu);
  // A page in the trash gives its parent no child.
  std::unordered_set<std::string_view> parents;
  for (const auto& [id, n] : by) {
    if (!n.Trashed && !n.Parent.empty()) parents.insert(n.Parent);
  }
  std::vector<const Note*> shown;
  for (const auto& [id, n] : by) {
    if (n.Trashed) continue;
    bool include = !n.Daily.empty() ? !n.Body.empty()
                                    : !n.Title.empty() || !n.Parent.empty() || n.Pinned ||
                                          parents.contains(n.ID);
    if (include) shown.push_back(&n);
  }
  return byName(std::move(shown), true);
}

SummaryResult Store::Summary() const {
  std::shared_lock lock(mu);
  SummaryResult r;
  std::unordered_map<std::string_view, int64_t> tags;
  for (const auto& [id, n] : by) {
    if (n.Trashed) {
      ++r.counts.Trash;
      continue;
    }
    ++r.counts.All;
    if (n.Pinned) ++r.counts.Pinned;
    if (!n.Daily.empty()) ++r.counts.Daily;
    for (const std::string& t : n.Tags) ++tags[t];
  }
  r.tags.reserve(tags.size());
  for (const auto& [t, count] : tags) r.tags.push_back(TagCount{std::string(t), count});
  std::sort(r.tags.begin(), r.tags.end(), [](const TagCount& a, const TagCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Tag < b.Tag;
  });
  return r;
}

std::vector<Ref> Store::Backlinks(std::string_view id) const {
  std::shared_lock lock(mu);
  auto it = by.find(id);
  // Pages are linked by title, so a page named only from its body has no backlinks.
  if (it == by.end() || it->second.Title.empty()) return {};
  std::string title = platform::ToLower(it->second.Title);
  std::vector<const Note*> from;
  for (const auto& [pid, n] : by) {
    if (pid == id || n.Trashed) continue;
    if (std::find(n.links.begin(), n.links.end(), title) != n.links.end()) from.push_back(&n);
  }
  return byName(std::move(from), false);
}

std::vector<Hit> Store::Find(std::string_view query, int64_t limit) const {
  // Tags in a search are ignored; the whole query also counts as one phrase.
  std::vector<std::string> words = splitQuery(query).words;
  std::string phrase = platform::ToLower(platform::TrimSpace(query));

  struct scored {
    const Note* n;
    int score;
  };
  std::shared_lock lock(mu);
  std::vector<scored> found;
  std::string buf;
  for (const auto& [id, n] : by) {
    if (n.Trashed) continue;
    if (words.empty()) {
      found.push_back({&n, 0});
      continue;
    }
    if (!allIn(n.lower, words)) continue;
    std::string_view name = lowerName(n, buf);
    int score = 3;
    if (name == phrase) {
      score = 0;
    } else if (name.starts_with(phrase)) {
      score = 1;
    } else if (contains(name, phrase) || allIn(name, words)) {
      score = 2;
    }
    found.push_back({&n, score});
  }
  size_t keep = found.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < keep) keep = static_cast<size_t>(limit);
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(),
                    [](const scored& a, const scored& b) {
                      if (a.score != b.score) return a.score < b.score;
                      if (a.n->Updated != b.n->Updated) return a.n->Updated > b.n->Updated;
                      return a.n->ID < b.n->ID;
                    });

  std::vector<Hit> hits;
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    Hit h;
    static_cast<Ref&>(h) = refOf(*found[i].n);
    // Only weak hits need a line to show why they matched; snippets are made for the hits
    // returned, never for every candidate.
    if (found[i].score == 3) h.Snippet = snippet(found[i].n->Body, words);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace tarn::store
