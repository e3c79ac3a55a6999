// Finding pages for a query. The index gives, for each word of the query, the pages holding a
// word that begins with it; their intersection, less the excluded words' pages, is checked
// against the filters, and phrases are checked against the page's own words. The same checks
// run over every page's words when scan is asked for, which the tests compare with the index.
#include "internal/store/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <bit>
#include <unordered_set>

#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/phrase.h"
#include "internal/store/text.h"
#include "internal/store/words.h"

namespace tarn::store {

namespace {

// Above this many pages found, the closeness of the words is not weighed: reading that many
// pages' words would cost more than the rest of the search.
constexpr size_t kWeighCloseness = 1000;

// Adds a word to the query once, giving its index.
size_t addWord(SearchQuery& q, const std::string& w) {
  auto it = std::find(q.words.begin(), q.words.end(), w);
  if (it != q.words.end()) return static_cast<size_t>(it - q.words.begin());
  q.words.push_back(w);
  return q.words.size() - 1;
}

std::vector<std::string> foldedWords(std::string_view text) {
  std::vector<std::string> out;
  EachWord(text, [&](const Word& w) { out.emplace_back(w.folded); });
  return out;
}

bool isSpace(std::string_view s, size_t i, size_t& len) {
  platform::Rune r = platform::DecodeRune(s, i);
  len = r.len;
  return platform::IsWhiteSpace(r.r);
}

// Reads from s[i] to the closing '"' (or the end), leaving i past it.
std::string_view quoted(std::string_view s, size_t& i) {
  size_t start = ++i;
  size_t end = s.find('"', start);
  if (end == std::string_view::npos) end = s.size();
  i = end < s.size() ? end + 1 : end;
  return s.substr(start, end - start);
}

}  // namespace

SearchQuery ParseQuery(std::string_view s) {
  SearchQuery q;
  auto words = [&](std::string_view text, bool exclude) {
    std::vector<std::string> ws = foldedWords(text);
    if (ws.empty()) return;
    if (exclude) {
      if (q.without.size() < kMaxTerms) q.without.push_back(std::move(ws));
      return;
    }
    if (q.want.size() >= kMaxTerms) return;
    Term t;
    for (const std::string& w : ws) t.words.push_back(addWord(q, w));
    q.want.push_back(std::move(t));
  };
  auto day = [&](std::string_view name, std::string_view value, std::string& into) {
    if (RE2::FullMatch(value, datePattern())) {
      into = std::string(value);
    } else if (q.error.empty()) {
      q.error = std::string(name) + " needs a day like 2026-05-01";
    }
  };
  for (size_t i = 0, len = 0; i < s.size();) {
    if (isSpace(s, i, len)) {
      i += len;
      continue;
    }
    bool exclude = s[i] == '-' && i + 1 < s.size() && !isSpace(s, i + 1, len);
    if (exclude) ++i;
    if (s[i] == '"') {
      words(quoted(s, i), exclude);
      continue;
    }
    size_t start = i;
    while (i < s.size() && !isSpace(s, i, len) && s[i] != '"') i += len;
    std::string lower = platform::ToLower(s.substr(start, i - start));
    std::string_view t = lower;
    if (exclude) {
      words(t, true);
    } else if (t.size() > 1 && t[0] == '#') {
      std::string tag(t.substr(1));
      if (std::find(q.tags.begin(), q.tags.end(), tag) == q.tags.end() &&
          q.tags.size() < kMaxTerms) {
        q.tags.push_back(std::move(tag));
      }
    } else if (t.starts_with("in:")) {
      std::string_view title = t.substr(3);
      std::string own;
      if (title.empty() && i < s.size() && s[i] == '"') {
        own = platform::ToLower(quoted(s, i));
        title = own;
      }
      q.in = std::string(platform::TrimSpace(title));
      if (q.in.empty() && q.error.empty()) q.error = "in: needs a page's title";
    } else if (t == "is:pinned") {
      q.pinned = true;
    } else if (t == "is:journal") {
      q.journal = true;
    } else if (t.starts_with("is:")) {
      if (q.error.empty()) q.error = "is: takes pinned or journal";
    } else if (t.starts_with("before:")) {
      day("before:", t.substr(7), q.before);
    } else if (t.starts_with("after:")) {
      day("after:", t.substr(6), q.after);
    } else {
      words(t, false);
    }
  }
  return q;
}

bool Stands(std::string_view token, const SearchQuery& q, size_t w) {
  if (token.empty()) return false;
  if (token.starts_with(q.words[w])) return true;
  if (w < q.close.size()) {
    const auto& c = q.close[w];
    return std::find(c.begin(), c.end(), token) != c.end();
  }
  return false;
}

namespace {

// A page's words in order: those of its name, an empty word, then those of its body.
struct PageTokens {
  std::vector<std::string> words;
  std::vector<uint32_t> where;
  size_t bodyFrom = 0;
};

PageTokens tokensOf(const Note& n) {
  PageTokens t;
  bool body = false;
  EachPageWord(n, [&](const Word& w, uint32_t where) {
    if (!body && where != kInName) {
      t.words.emplace_back();
      t.where.push_back(0);
      t.bodyFrom = t.words.size();
      body = true;
    }
    t.words.emplace_back(w.folded);
    t.where.push_back(where);
  });
  if (!body) {
    t.words.emplace_back();
    t.where.push_back(0);
    t.bodyFrom = t.words.size();
  }
  return t;
}

// A run of words is within the name or within the body, never across the two.
bool holdsRun(const Note& n, const std::vector<std::string>& ws) {
  return !ws.empty() && (HoldsRun(n.Name, ws) || HoldsRun(n.Body, ws));
}

bool phrasesHold(const Note& n, const SearchQuery& q) {
  for (const Term& term : q.want) {
    if (term.words.size() < 2) continue;
    std::vector<std::string> ws;
    for (size_t w : term.words) ws.push_back(q.words[w]);
    if (!holdsRun(n, ws)) return false;
  }
  for (const auto& ws : q.without) {
    if (ws.size() > 1 && holdsRun(n, ws)) return false;
  }
  return true;
}

bool hasPhrase(const SearchQuery& q) {
  return std::any_of(q.want.begin(), q.want.end(),
                     [](const Term& t) { return t.words.size() > 1; }) ||
         std::any_of(q.without.begin(), q.without.end(),
                     [](const auto& ws) { return ws.size() > 1; });
}

// Whether a page carries tag t itself or a tag below it (t/...): work matches work/q3,
// never workshop.
bool hasTag(const Note& n, std::string_view t) {
  return std::any_of(n.Tags.begin(), n.Tags.end(), [&](const std::string& have) {
    return have == t || (have.size() > t.size() && have.starts_with(t) && have[t.size()] == '/');
  });
}

// The filters of a query other than its words.
class Filters {
 public:
  Filters(const SearchQuery& q, const PageMap& pages) : q_(q), pages_(pages) {
    if (q.in.empty()) return;
    for (const auto& [id, n] : pages) {
      if (!n.Trashed && platform::ToLower(n.Name) == q.in) roots_.insert(id);
    }
  }
  bool pass(const Note& n) const {
    if (q_.pinned && !n.Pinned) return false;
    if (q_.journal && n.Daily.empty()) return false;
    for (const std::string& t : q_.tags) {
      if (!hasTag(n, t)) return false;
    }
    if (!q_.before.empty() || !q_.after.empty()) {
      std::string day = n.Daily.empty() ? platform::FormatUTC(n.Updated, "%Y-%m-%d") : n.Daily;
      if (!q_.before.empty() && !(day < q_.before)) return false;
      if (!q_.after.empty() && !(day > q_.after)) return false;
    }
    if (!q_.in.empty()) return under(n);
    return true;
  }

 private:
  // Whether the page or one above it is a page named as in: asks; one step per page at most.
  bool under(const Note& n) const {
    const Note* at = &n;
    for (size_t steps = 0; at && steps <= pages_.size(); ++steps) {
      if (roots_.contains(at->ID)) return true;
      if (at->Parent.empty()) return false;
      auto it = pages_.find(at->Parent);
      at = it == pages_.end() ? nullptr : &it->second;
    }
    return false;
  }
  const SearchQuery& q_;
  const PageMap& pages_;
  std::unordered_set<std::string> roots_;
};

// The entries of every word that stands for query word w, by page number, one per page.
std::vector<uint32_t> gather(const Index& index, const SearchQuery& q, size_t w) {
  std::vector<std::span<const uint32_t>> lists;
  index.EachPrefixed(q.words[w],
                     [&](std::string_view, std::span<const uint32_t> l) { lists.push_back(l); });
  if (w < q.close.size()) {
    for (const std::string& c : q.close[w]) {
      if (!c.starts_with(q.words[w])) lists.push_back(index.Exact(c));
    }
  }
  std::vector<uint32_t> out;
  if (lists.size() == 1) return std::vector<uint32_t>(lists[0].begin(), lists[0].end());
  size_t total = 0, slots = 0;
  for (auto l : lists) {
    total += l.size();
    if (!l.empty()) slots = std::max<size_t>(slots, Index::Slot(l.back()) + 1);
  }
  out.reserve(total);
  if (total * 8 > slots) {
    // Many entries among few pages (a short prefix, a common word's forms): a mark per page
    // number and one pass over them costs less than sorting the entries.
    std::vector<uint8_t> mark(slots, 0);
    for (auto l : lists) {
      for (uint32_t e : l) mark[Index::Slot(e)] |= static_cast<uint8_t>(4 | Index::Where(e));
    }
    for (size_t s = 0; s < slots; ++s) {
      if (mark[s]) out.push_back(static_cast<uint32_t>(s) << 2 | (mark[s] & 3u));
    }
    return out;
  }
  for (auto l : lists) out.insert(out.end(), l.begin(), l.end());
  std::sort(out.begin(), out.end());
  size_t to = 0;
  for (uint32_t e : out) {
    if (to > 0 && Index::Slot(out[to - 1]) == Index::Slot(e)) {
      out[to - 1] |= Index::Where(e);
    } else {
      out[to++] = e;
    }
  }
  out.resize(to);
  return out;
}

// One page number and where each query word is in it, while the lists are intersected.
struct Partial {
  uint32_t slot;
  uint32_t inName, inHeading;
};

std::vector<Partial> intersect(const Index& index, const SearchQuery& q) {
  std::vector<std::vector<uint32_t>> lists;
  for (size_t w = 0; w < q.words.size(); ++w) lists.push_back(gather(index, q, w));
  std::vector<size_t> order(lists.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return lists[a].size() < lists[b].size(); });
  std::vector<Partial> cur;
  auto bits = [](uint32_t e, size_t w, Partial& p) {
    if (Index::Where(e) & kInName) p.inName |= 1u << w;
    if (Index::Where(e) & kInHeading) p.inHeading |= 1u << w;
  };
  for (uint32_t e : lists[order[0]]) {
    Partial p{Index::Slot(e), 0, 0};
    bits(e, order[0], p);
    cur.push_back(p);
  }
  for (size_t k = 1; k < order.size() && !cur.empty(); ++k) {
    const std::vector<uint32_t>& l = lists[order[k]];
    size_t to = 0, j = 0;
    // The lists are far apart in length at times: then search through the longer one, else
    // walk it.
    const bool apart = l.size() > cur.size() * 16;
    for (Partial p : cur) {
      if (apart) {
        auto at =
            std::lower_bound(l.begin() + static_cast<std::ptrdiff_t>(j), l.end(), p.slot << 2);
        j = static_cast<size_t>(at - l.begin());
      } else {
        while (j < l.size() && l[j] < p.slot << 2) ++j;
      }
      if (j < l.size() && Index::Slot(l[j]) == p.slot) {
        bits(l[j], order[k], p);
        cur[to++] = p;
      }
    }
    cur.resize(to);
  }
  return cur;
}

// The page numbers holding any excluded single word, in order.
std::vector<uint32_t> excluded(const Index& index, const SearchQuery& q) {
  std::vector<uint32_t> out;
  for (const auto& ws : q.without) {
    if (ws.size() != 1) continue;
    index.EachPrefixed(ws[0], [&](std::string_view, std::span<const uint32_t> l) {
      for (uint32_t e : l) out.push_back(Index::Slot(e));
    });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The index's side of FindPages: the pages holding every word and no excluded one, that pass
// the filters, their phrases checked when asked.
std::vector<Found> fromIndex(const SearchQuery& q, const Index& index, const Filters& filters,
                             const std::function<bool(const Note&)>& keep, bool phrases) {
  std::vector<Partial> found;
  if (q.words.empty()) {
    for (uint32_t s = 0; s < index.Slots(); ++s) {
      if (index.Page(s)) found.push_back({s, 0, 0});
    }
  } else {
    found = intersect(index, q);
  }
  std::vector<uint32_t> gone = excluded(index, q);
  std::vector<Found> out;
  for (const Partial& p : found) {
    const Note* n = index.Page(p.slot);
    if (!n || !keep(*n) || !filters.pass(*n)) continue;
    if (std::binary_search(gone.begin(), gone.end(), p.slot)) continue;
    if (phrases && !phrasesHold(*n, q)) continue;
    out.push_back({n, p.inName, p.inHeading});
  }
  return out;
}

}  // namespace

std::vector<Found> FindPages(const SearchQuery& q, const Index& index, const PageMap& pages,
                             bool scan, const std::function<bool(const Note&)>& keep) {
  Filters filters(q, pages);
  const bool phrases = hasPhrase(q);
  std::vector<Found> out;
  if (scan) {
    for (const auto& [id, n] : pages) {
      if (!keep(n) || !filters.pass(n)) continue;
      PageTokens t = tokensOf(n);
      Found f{&n, 0, 0};
      bool all = true;
      for (size_t w = 0; w < q.words.size() && all; ++w) {
        bool any = false;
        for (size_t i = 0; i < t.words.size(); ++i) {
          if (!Stands(t.words[i], q, w)) continue;
          any = true;
          if (t.where[i] & kInName) f.inName |= 1u << w;
          if (t.where[i] & kInHeading) f.inHeading |= 1u << w;
        }
        all = any;
      }
      if (!all) continue;
      bool out_ = std::any_of(q.without.begin(), q.without.end(), [&](const auto& ws) {
        return ws.size() == 1 &&
               std::any_of(t.words.begin(), t.words.end(), [&](const std::string& x) {
                 return !x.empty() && x.starts_with(ws[0]);
               });
      });
      if (out_ || !phrasesHold(n, q)) continue;
      out.push_back(f);
    }
    return out;
  }
  return fromIndex(q, index, filters, keep, phrases);
}

bool Close(SearchQuery& q, const Index& index) {
  bool any = false;
  q.close.assign(q.words.size(), {});
  for (size_t w = 0; w < q.words.size(); ++w) {
    const std::string& word = q.words[w];
    size_t runes = platform::CountRunes(word);
    int k = runes < 3 ? 0 : runes < 6 ? 1 : 2;
    if (k == 0) continue;
    size_t slack = static_cast<size_t>(k) * 4;
    index.EachWordSized(word.size() > slack ? word.size() - slack : 0, word.size() + slack,
                        [&](std::string_view c) {
                          if (!c.starts_with(word) && WithinEdits(word, c, k)) {
                            q.close[w].emplace_back(c);
                            any = true;
                          }
                        });
    std::sort(q.close[w].begin(), q.close[w].end());
  }
  return any;
}

namespace {

// The fewest page words that hold every query word, 0 when there are fewer than two words.
size_t closeness(const Note& n, const SearchQuery& q) {
  if (q.words.size() < 2) return 0;
  PageTokens t = tokensOf(n);
  std::vector<size_t> last(q.words.size(), SIZE_MAX);
  size_t best = SIZE_MAX;
  for (size_t i = t.bodyFrom; i < t.words.size(); ++i) {
    for (size_t w = 0; w < q.words.size(); ++w) {
      if (Stands(t.words[i], q, w)) last[w] = i;
    }
    if (std::find(last.begin(), last.end(), SIZE_MAX) != last.end()) continue;
    best = std::min(best, i - *std::min_element(last.begin(), last.end()) + 1);
  }
  return best;
}

}  // namespace

bool NameHoldsAll(const Found& f, const SearchQuery& q) {
  return !q.words.empty() && std::popcount(f.inName) == static_cast<int>(q.words.size());
}

namespace {

// What a page is ranked by, in order: how its name holds the query, how many of the words
// its name and its headings hold, how close the words are in its text, how recent it is.
struct Keyed {
  int named;
  int inName, inHeading;
  size_t apart;
  // When many are compared with many (a heap of them all), the page's time and its id's first
  // bytes are kept here, so that a tie needs no read of the page; 0 when not kept (an id
  // is never empty).
  int64_t updated;
  uint64_t idHead;
  const Found* f;
};

// The query's words joined as a name that is the query would be folded.
std::string joined(const SearchQuery& q) {
  std::string phrase;
  for (const std::string& w : q.words) phrase += (phrase.empty() ? "" : " ") + w;
  return phrase;
}

Keyed keyOf(const Found& f, const SearchQuery& q, const std::string& phrase, bool weigh,
            bool keepTies = false) {
  int named = 3;
  if (q.words.empty()) {
    named = 0;
  } else if (NameHoldsAll(f, q)) {
    std::string name = FoldWords(f.n->Name);
    named = name == phrase ? 0 : name.starts_with(phrase) ? 1 : 2;
  }
  uint64_t head = 0;
  for (size_t i = 0; keepTies && i < 8; ++i) {
    head = head << 8 | (i < f.n->ID.size() ? static_cast<unsigned char>(f.n->ID[i]) : 0);
  }
  return {named,
          std::popcount(f.inName),
          std::popcount(f.inHeading),
          weigh ? closeness(*f.n, q) : 0,
          keepTies ? f.n->Updated.time_since_epoch().count() : 0,
          head,
          &f};
}

bool ranksBefore(const Keyed& a, const Keyed& b) {
  if (a.named != b.named) return a.named < b.named;
  if (a.inName != b.inName) return a.inName > b.inName;
  if (a.inHeading != b.inHeading) return a.inHeading > b.inHeading;
  if (a.apart != b.apart) return a.apart < b.apart;
  if (a.idHead != 0 && b.idHead != 0) {
    if (a.updated != b.updated) return a.updated > b.updated;
    if (a.idHead != b.idHead) return a.idHead < b.idHead;
  } else if (a.f->n->Updated != b.f->n->Updated) {
    return a.f->n->Updated > b.f->n->Updated;
  }
  return a.f->n->ID < b.f->n->ID;
}

}  // namespace

void Rank(std::vector<Found>& found, const SearchQuery& q, int64_t limit) {
  const std::string phrase = joined(q);
  const bool weigh = q.words.size() > 1 && found.size() <= kWeighCloseness;
  std::vector<Keyed> keyed;
  keyed.reserve(found.size());
  for (const Found& f : found) keyed.push_back(keyOf(f, q, phrase, weigh));
  size_t keep = keyed.size();
  if (limit > 0 && static_cast<uint64_t>(limit) < keep) keep = static_cast<size_t>(limit);
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(keep), keyed.end(),
                    ranksBefore);
  std::vector<Found> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(*keyed[i].f);
  found = std::move(out);
}

std::vector<Found> FindRanked(const SearchQuery& q, const Index& index, const PageMap& pages,
                              bool scan, const std::function<bool(const Note&)>& keep,
                              int64_t limit) {
  if (scan || limit <= 0 || !hasPhrase(q)) {
    std::vector<Found> found = FindPages(q, index, pages, scan, keep);
    Rank(found, q, limit);
    return found;
  }
  std::vector<Found> cands = fromIndex(q, index, Filters(q, pages), keep, false);
  std::vector<Found> found;
  if (cands.size() <= kWeighCloseness) {
    for (const Found& f : cands) {
      if (phrasesHold(*f.n, q)) found.push_back(f);
    }
    Rank(found, q, limit);
    return found;
  }
  // Past kWeighCloseness hits closeness is not weighed, so everything the ranking reads is
  // known before the phrases are: take the candidates best first (a heap, as few are taken)
  // and stop once the first limit hold their phrases and more than kWeighCloseness do.
  const std::string phrase = joined(q);
  std::vector<Keyed> heap;
  heap.reserve(cands.size());
  for (const Found& f : cands) heap.push_back(keyOf(f, q, phrase, false, true));
  auto after = [](const Keyed& a, const Keyed& b) { return ranksBefore(b, a); };
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const Found& f = *heap.back().f;
    heap.pop_back();
    if (!phrasesHold(*f.n, q)) continue;
    found.push_back(f);
    if (found.size() > kWeighCloseness && found.size() >= static_cast<uint64_t>(limit)) {
      found.resize(static_cast<size_t>(limit));
      return found;
    }
  }
  Rank(found, q, limit);
  return found;
}

}  // namespace tarn::store
