// The read-only queries: the paged page list behind the feeds, the sidebar's pages and
// counts, backlinks and the quick-find search. The feeds are read in the orders the store
// keeps (feeds.h), so a window costs the window and whatever filter it has; the sidebar's
// queries scan the pages in memory under the shared lock and sort what they keep. Matching is a
// substring test on each page's lower-cased text, which refresh keeps current, so no query
// lower-cases a body; its cost stays linear in the text, and a query stops at a budget of text
// examined.
#include <algorithm>
#include <cstdint>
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
#include "internal/store/feeds.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::store {

namespace {

// The most distinct words, and the most distinct #tags, one query looks for; the rest of a
// query is ignored. A query is at most 200 bytes, yet each word costs a pass over every page.
constexpr size_t kMaxWords = 12;

// Appends w to list unless it is there already or the list is full.
void addOnce(std::vector<std::string>& list, std::string_view w) {
  if (list.size() < kMaxWords && std::find(list.begin(), list.end(), w) == list.end()) {
    list.emplace_back(w);
  }
}

// The words and #tags of a query, lower-cased, each once, in query order.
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
      addOnce(q.tags, w.substr(1));
    } else {
      addOnce(q.words, w);
    }
  }
  return q;
}

// Finds a word in text with the Knuth-Morris-Pratt automaton: never more than two steps per
// byte of text, however the two repeat themselves.
class Linear {
 public:
  explicit Linear(std::string_view word) : word_(word), fail_(word.size(), 0) {
    for (size_t i = 1, k = 0; i < word_.size(); ++i) {
      while (k > 0 && word_[i] != word_[k]) k = fail_[k - 1];
      if (word_[i] == word_[k]) ++k;
      fail_[i] = k;
    }
  }
  // Whether the word occurs in text at or after byte from.
  bool in(std::string_view text, size_t from) const {
    const char* t = text.data();
    const char* w = word_.data();
    const size_t n = word_.size();
    for (size_t i = from, k = 0; i < text.size(); ++i) {
      while (k > 0 && t[i] != w[k]) k = fail_[k - 1];
      if (t[i] == w[k] && ++k == n) return true;
    }
    return false;
  }

 private:
  std::string_view word_;
  std::vector<size_t> fail_;
};

// How much more a byte costs in the automaton than in the fast scan, for the budget.
constexpr size_t kSlowWeight = 16;

// Whether needle occurs in hay, adding the work it took (bytes of text, weighted) to work.
// Every query scans the text of every page, so this is the hot loop: it tests sixteen start
// positions at once against the needle's first and last bytes and compares the rest only
// where both match, which runs near memory speed where memmem slows down on short or common
// needles. On text that repeats the needle's first and last bytes (a page of 262,144 'x' and
// a word of 'x' that ends in "yxx") every position is a candidate and comparing each would
// cost the text's length times the word's, so once the candidates have cost as much as the
// text itself, the rest of the text goes to slow, the linear automaton.
bool contains(std::string_view hay, std::string_view needle, const Linear& slow, size_t& work) {
  const size_t n = needle.size();
  if (n == 0) return true;
  if (n > hay.size()) return false;
  work += hay.size();
  if (n == 1) return std::memchr(hay.data(), needle[0], hay.size()) != nullptr;
  const char* h = hay.data();
  const size_t end = hay.size() - n + 1;  // start positions are below end
  // What the candidates have cost so far: the bytes compared and a call each.
  size_t compared = 0;
  auto rest = [&](size_t from) {
    work += kSlowWeight * (hay.size() - from);
    return slow.in(hay, from);
  };
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  for (; i + 16 <= end; i += 16) {
    if (compared > hay.size()) return rest(i);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    for (; mask != 0; mask &= mask - 1) {
      size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(h + at + 1, needle.data() + 1, n - 2) == 0) return true;
      compared += n + 16;
    }
  }
#endif
  for (; i < end; ++i) {
    if (compared > hay.size()) return rest(i);
    if (h[i] != needle[0]) continue;
    if (std::memcmp(h + i + 1, needle.data() + 1, n - 1) == 0) return true;
    compared += n + 16;
  }
  return false;
}

// The words every matching page must hold, and the work one query may do. Each test of a
// page starts with the word that last turned a page down, so a rare word soon goes first and
// most pages cost one pass; the words start longest first, since a longer word is more often
// the rarer one. Once the query has done its budget of work (bytes of text examined, a byte
// of the slow automaton counting as kSlowWeight) it stops looking: the caller returns what
// it found so far.
class Words {
 public:
  Words(std::vector<std::string> words, size_t budget) : words_(std::move(words)), budget_(budget) {
    slow_.reserve(words_.size());
    for (const std::string& w : words_) slow_.emplace_back(w);
    for (size_t i = 0; i < words_.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return words_[a].size() > words_[b].size(); });
  }
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;

  bool empty() const { return words_.empty(); }
  // Whether the budget is spent.
  bool spent() const { return work_ >= budget_; }

  // Whether a short text (a name, a line) holds every word, or any of them; outside the
  // budget.
  bool allOf(std::string_view text) const {
    size_t work = 0;
    for (size_t w = 0; w < words_.size(); ++w) {
      if (!contains(text, words_[w], slow_[w], work)) return false;
    }
    return true;
  }
  bool anyOf(std::string_view text) const {
    size_t work = 0;
    for (size_t w = 0; w < words_.size(); ++w) {
      if (contains(text, words_[w], slow_[w], work)) return true;
    }
    return false;
  }

  // The first byte of text where any word begins; npos when none does. For a short text,
  // outside the budget.
  size_t firstIn(std::string_view text) const {
    size_t first = std::string_view::npos;
    for (const std::string& w : words_) first = std::min(first, text.find(w));
    return first;
  }

  // Whether a page's text holds every word, within the budget.
  bool allIn(std::string_view text) {
    for (size_t k = 0; k < order_.size(); ++k) {
      size_t w = order_[k];
      if (!contains(text, words_[w], slow_[w], work_)) {
        std::rotate(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(k),
                    order_.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        return false;
      }
    }
    return true;
  }

 private:
  std::vector<std::string> words_;
  std::vector<Linear> slow_;   // views into words_, which never changes after this is made
  std::vector<size_t> order_;  // indexes into words_, the order to try them in
  size_t budget_;
  size_t work_ = 0;
};

// Whether a page carries tag t itself or a tag below it (t/...): work matches work/q3,
// never workshop.
bool hasTag(const Note& n, std::string_view t) {
  return std::any_of(n.Tags.begin(), n.Tags.end(), [&](const std::string& have) {
    return have == t || (have.size() > t.size() && have.starts_with(t) && have[t.size()] == '/');
  });
}

// Whether a page carries every tag and holds every word; the cheaper tags go first.
bool matches(const Note& n, Words& words, const std::vector<std::string>& tags) {
  if (!std::all_of(tags.begin(), tags.end(), [&](const std::string& t) { return hasTag(n, t); })) {
    return false;
  }
  return words.allIn(n.lower);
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

// How many characters a snippet shows, and how many of them come before the first word found
// when the line is longer.
constexpr size_t kSnippetRunes = 100;
constexpr size_t kSnippetLead = 30;

// A line as the reader sees it rendered (plainLine): the whole line when it is short, else 100
// characters of it around the first word found, with "..." where it was cut.
std::string around(const std::string& plain, const Words& words) {
  size_t runes = platform::CountRunes(plain);
  if (runes <= kSnippetRunes) return plain;
  // Lower-casing maps each character to one, so a character's place is the same in both.
  std::string low = platform::ToLower(plain);
  size_t at = words.firstIn(low);
  at = at == std::string::npos ? 0 : platform::CountRunes(std::string_view(low).substr(0, at));
  size_t from = at > kSnippetLead ? at - kSnippetLead : 0;
  from = std::min(from, runes - kSnippetRunes);
  std::string_view rest = std::string_view(plain).substr(platform::CutRunes(plain, from).size());
  std::string_view shown = platform::CutRunes(rest, kSnippetRunes);
  std::string out = from > 0 ? "..." : "";
  out += platform::TrimSpace(shown);
  if (shown.size() < rest.size()) out += "...";
  return out;
}

// The snippet of a body: the first line whose rendered text holds any of the words; failing
// that (a word only in a link's address or in the marks), the first line that holds one as
// written.
std::string snippet(std::string_view body, const Words& words) {
  std::string fallback;
  bool found = false;
  size_t start = 0;
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (words.anyOf(platform::ToLower(line))) {
      std::string plain = plainLine(line);
      if (words.anyOf(platform::ToLower(plain))) return around(plain, words);
      if (!found) {
        fallback = std::move(plain);
        found = true;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return found ? around(fallback, words) : std::string();
}

}  // namespace

ListResult Store::List(std::string_view query, std::string_view tag, std::string_view view,
                       int64_t offset, int64_t limit) const {
  Query q = splitQuery(query);
  if (tag.starts_with('#')) tag.remove_prefix(1);
  if (std::string t = platform::ToLower(tag); !t.empty()) {
    // The view's own tag always counts, however many the query named.
    if (std::find(q.tags.begin(), q.tags.end(), t) == q.tags.end()) q.tags.push_back(std::move(t));
  }
  std::shared_lock lock(mu_);
  Words words(std::move(q.words), searchBudget_);
  // The window is [from, to) of the matching pages in the feed's order.
  const uint64_t from = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  const uint64_t to = limit > 0 && static_cast<uint64_t>(limit) <= UINT64_MAX - from
                          ? from + static_cast<uint64_t>(limit)
                          : UINT64_MAX;
  ListResult r;
  size_t bytes = 0;
  bool full = false;
  // A window of long pages is cut short; total still counts every match, so the caller asks
  // for the rest from the offset it got to.
  auto take = [&](const Note& n) {
    bytes += n.Title.size() + n.Body.size();
    if (bytes > kMaxListBytes && !r.notes.empty()) {
      full = true;
      return;
    }
    r.notes.push_back(n.copy());
  };
  auto walk = [&](const auto& feed) {
    if (words.empty() && q.tags.empty()) {
      // Every page of the feed matches: the window is read off the order directly.
      r.total = static_cast<int64_t>(feed.size());
      auto it = feed.begin();
      for (uint64_t i = 0; i < from && it != feed.end(); ++i) ++it;
      for (uint64_t i = from; i < to && it != feed.end() && !full; ++i, ++it) take(*it->note);
      return;
    }
    uint64_t matched = 0;
    for (const FeedEntry& e : feed) {
      if (words.spent()) {
        r.partial = true;
        break;
      }
      if (!matches(*e.note, words, q.tags)) continue;
      if (matched >= from && matched < to && !full) take(*e.note);
      ++matched;
    }
    r.total = static_cast<int64_t>(matched);
  };
  if (view == "daily") {
    walk(feeds_.Journal());
  } else if (view == "trash") {
    walk(feeds_.Trashed());
  } else if (view == "pinned") {
    walk(feeds_.Pinned());
  } else {
    walk(feeds_.Live());
  }
  return r;
}

std::map<std::string, std::string> Store::Imported() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, n] : by_) {
    if (!n.Import.empty()) out.emplace(n.Import, id);
  }
  return out;
}

std::vector<Ref> Store::Pages() const {
  std::shared_lock lock(mu_);
  // A page in the trash gives its parent no child.
  std::unordered_set<std::string_view> parents;
  for (const auto& [id, n] : by_) {
    if (!n.Trashed && !n.Parent.empty()) parents.insert(n.Parent);
  }
  std::vector<const Note*> shown;
  for (const auto& [id, n] : by_) {
    if (n.Trashed) continue;
    bool include = !n.Daily.empty() ? !n.Body.empty()
                                    : !n.Title.empty() || !n.Parent.empty() || n.Pinned ||
                                          parents.contains(n.ID);
    if (include) shown.push_back(&n);
  }
  return byName(std::move(shown), true);
}

SummaryResult Store::Summary() const {
  std::shared_lock lock(mu_);
  SummaryResult r;
  struct Counted {
    int64_t count = 0;
    int64_t within = 0;
  };
  std::unordered_map<std::string_view, Counted> tags;
  std::vector<std::string_view> above;  // one page's tags and the tags above them, each once
  for (const auto& [id, n] : by_) {
    if (n.Trashed) {
      ++r.counts.Trash;
      continue;
    }
    ++r.counts.All;
    if (n.Pinned) ++r.counts.Pinned;
    if (!n.Daily.empty()) ++r.counts.Daily;
    above.clear();
    auto once = [&](std::string_view t) {
      if (std::find(above.begin(), above.end(), t) == above.end()) above.push_back(t);
    };
    for (const std::string& t : n.Tags) {
      ++tags[t].count;
      once(t);
      // work/projects/q3 is under work/projects and under work.
      for (size_t slash = t.find('/'); slash != std::string::npos; slash = t.find('/', slash + 1)) {
        if (slash > 0 && t[slash - 1] != '/') once(std::string_view(t).substr(0, slash));
      }
    }
    for (std::string_view t : above) ++tags[t].within;
  }
  r.tags.reserve(tags.size());
  for (const auto& [t, c] : tags) r.tags.push_back(TagCount{std::string(t), c.count, c.within});
  std::sort(r.tags.begin(), r.tags.end(), [](const TagCount& a, const TagCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Tag < b.Tag;
  });
  return r;
}

std::vector<Ref> Store::Backlinks(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = by_.find(id);
  // Pages are linked by title, so a page named only from its body has no backlinks.
  if (it == by_.end() || it->second.Title.empty()) return {};
  std::string title = platform::ToLower(it->second.Title);
  std::vector<const Note*> from;
  for (const auto& [pid, n] : by_) {
    if (pid == id || n.Trashed) continue;
    if (std::find(n.links.begin(), n.links.end(), title) != n.links.end()) from.push_back(&n);
  }
  return byName(std::move(from), false);
}

std::vector<Hit> Store::Find(std::string_view query, int64_t limit) const {
  // Tags in a search are ignored; the whole query also counts as one phrase.
  std::string phrase = platform::ToLower(platform::TrimSpace(query));

  struct scored {
    const Note* n;
    int score;
  };
  std::shared_lock lock(mu_);
  Words words(splitQuery(query).words, searchBudget_);
  std::vector<scored> found;
  std::string buf;
  // The latest changed first, so that a search cut short by its budget has the recent pages.
  for (const FeedEntry& e : feeds_.Recent()) {
    const Note& n = *e.note;
    if (words.empty()) {
      // Without words every page is an equal hit, and the feed's order is the answer's.
      if (limit > 0 && found.size() >= static_cast<uint64_t>(limit)) break;
      found.push_back({&n, 0});
      continue;
    }
    // Past the budget the hits found so far are the answer.
    if (words.spent()) break;
    if (!words.allIn(n.lower)) continue;
    std::string_view name = lowerName(n, buf);
    int score = 3;
    if (name == phrase) {
      score = 0;
    } else if (name.starts_with(phrase)) {
      score = 1;
    } else if (name.find(phrase) != std::string_view::npos || words.allOf(name)) {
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
