// What a search asks for and how pages are found for it: the query's words, phrases,
// exclusions and filters, matched against the word index, or against every page's own words
// (which the index must always agree with). Used by the Store's queries under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/index.h"
#include "internal/store/note.h"

namespace tarn::store {

// The most words and phrases one query looks for; the rest of a query is ignored.
inline constexpr size_t kMaxTerms = 12;

// A word or a phrase of a query: its words (indexes into SearchQuery::words), one after the
// other in the page when there are several.
struct Term {
  std::vector<size_t> words;
};

// A query taken apart. Words match the words of a page from their start ("garde" finds
// "garden"), folded as the pages' words are.
struct SearchQuery {
  std::vector<std::string> words;  // every distinct word of the wanted terms, in query order
  std::vector<Term> want;          // every one must be in the page
  std::vector<std::vector<std::string>> without;  // words (phrases) none of which may be
  std::vector<std::string> tags;                  // lower-cased, without '#'
  std::string in;                                 // a page's title, lower-cased: it and below
  bool pinned = false, journal = false;
  std::string before, after;  // YYYY-MM-DD: the page's day is before, after it
  std::string error;          // why the query cannot be answered, for the person
  // The close words a word stands for when exact matching found nothing (see Close).
  std::vector<std::vector<std::string>> close;
};

// Takes a query apart: "two words" is a phrase, -word and -"two words" exclude, #tag narrows
// to the tag and those under it, in:"Page title" (or in:word) to that page and the pages under
// it, is:pinned and is:journal to those, before:YYYY-MM-DD and after:YYYY-MM-DD to the pages
// whose day (a journal page's own, else the day it last changed) is before or after it.
SearchQuery ParseQuery(std::string_view query);

// One page found, with a bit per query word for each word found in its name, in a heading.
struct Found {
  const Note* n = nullptr;
  uint32_t inName = 0, inHeading = 0;
};

using PageMap = std::map<std::string, Note, std::less<>>;

// Finds the pages that hold the query's words and none of its exclusions, and pass its
// filters: from the index, or (scan) by reading every page's words. keep says which pages
// may be found at all (the view's). Unordered.
std::vector<Found> FindPages(const SearchQuery& q, const Index& index, const PageMap& pages,
                             bool scan, const std::function<bool(const Note&)>& keep);

// The pages FindPages finds, ranked and cut to limit as Rank does (all for 0). When only the
// first few of many are wanted, the candidates are taken in the order of what the index tells
// of them, and the phrases read only until the first limit are settled.
std::vector<Found> FindRanked(const SearchQuery& q, const Index& index, const PageMap& pages,
                              bool scan, const std::function<bool(const Note&)>& keep,
                              int64_t limit);

// Whether a page's (folded) word stands for query word w: it begins with it, or is one of its
// close words.
bool Stands(std::string_view token, const SearchQuery& q, size_t w);

// Fills q.close for the words no page holds exactly: the words of the index at most one edit
// away (two for a word of six characters or more; none under three). False when there are
// none, so that nothing closer can be tried.
bool Close(SearchQuery& q, const Index& index);

// Orders what was found, best first, and keeps limit of them (all for 0): a page whose name is
// the query, then one whose name begins with it, then one whose name holds every word; then
// the more words in the name, the more in headings, the closer the words in the text; then the
// page changed latest.
void Rank(std::vector<Found>& found, const SearchQuery& q, int64_t limit);
// Whether a page's name holds every word, so that its hit needs no line of its body.
bool NameHoldsAll(const Found& f, const SearchQuery& q);

// The best line of a body for a query (the one with most of its words), as a reader sees it,
// cut to 100 characters around its first word, with the words marked: [from, to) in UTF-16
// code units of the snippet.
std::string Snippet(std::string_view body, const SearchQuery& q,
                    std::vector<std::pair<int64_t, int64_t>>& marks);

}  // namespace tarn::store
