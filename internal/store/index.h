// The word index of one notebook: for every folded word (words.h), the pages that hold it
// and whether they hold it in their name or a heading. It lives in memory beside the pages and
// changes with them: a changed page is taken out and put back under a new number, so every
// word's list stays in increasing order by appending alone, and the numbers of pages gone are
// reclaimed once they outnumber the pages. Not safe across threads by itself; the Store's lock
// guards it (the queries read it shared).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/store/note.h"

namespace tarn::store {

// Where in a page a word was found, beside its text (every word counts as in the text).
inline constexpr uint32_t kInName = 1;
inline constexpr uint32_t kInHeading = 2;

// One distinct word of a page (a view into its PageWords' text), where it was found, and its
// hash.
struct PageWord {
  std::string_view word;
  uint32_t where = 0;
  size_t hash = 0;
};
// The distinct words of one page, in the order they first come; made off the lock (at opening, on
// many threads) and handed to Index::Add. Not copyable: the words are views into text.
struct PageWords {
  // The folded words, one after the other; held by pointer so that a move leaves the views
  // pointing at it (a short string would move its bytes).
  std::unique_ptr<std::string> text = std::make_unique<std::string>();
  std::vector<PageWord> words;
  std::vector<std::pair<size_t, size_t>> offsets;  // while the words are read
  PageWords() = default;
  PageWords(PageWords&&) = default;
  PageWords& operator=(PageWords&&) = default;
};
PageWords WordsOf(const Note& n);

// Calls fn(const Word&, uint32_t where) for every word of a page in order: its name first,
// then its body, a heading line's words marked kInHeading.
template <class F>
void EachPageWord(const Note& n, F&& fn);

class Index {
 public:
  // One entry of a word's list: the page's number shifted by two, and where.
  static uint32_t Slot(uint32_t entry) { return entry >> 2; }
  static uint32_t Where(uint32_t entry) { return entry & 3; }

  // Indexes the pages of a notebook being opened into an empty index, reading their words
  // and filling the words' lists on several threads (each thread the words of one share of
  // the hashes), so that opening stays within its time.
  void Build(const std::vector<const Note*>& pages);
  void Add(const Note* n) { Add(n, WordsOf(*n)); }
  void Add(const Note* n, const PageWords& words);
  // Takes a page out; its entries stay behind, unseen, until the numbers are reclaimed.
  void Remove(const Note* n);

  // The page numbered slot, or nullptr for one taken out.
  const Note* Page(uint32_t slot) const { return slot < slots_.size() ? slots_[slot] : nullptr; }
  // How many numbers are given out (pages in the index and ones taken out).
  uint32_t Slots() const { return static_cast<uint32_t>(slots_.size()); }
  // The list of a word, empty for a word no page holds.
  std::span<const uint32_t> Exact(std::string_view word) const;
  // Calls fn(word, list) for every word that begins with prefix.
  template <class F>
  void EachPrefixed(std::string_view prefix, F&& fn) const;
  // Calls fn(word) for every word of the index whose length in bytes is in [lo, hi].
  template <class F>
  void EachWordSized(size_t lo, size_t hi, F&& fn) const;
  // The bytes the index takes, about.
  size_t Bytes() const;

 private:
  uint32_t idOf(std::string_view w);
  void merge();    // folds fresh_ into sorted_
  void reclaim();  // renumbers the pages, dropping the entries of those taken out

  std::deque<std::string> words_;             // by word id; a deque, so the keys below never move
  std::vector<std::vector<uint32_t>> lists_;  // by word id
  std::unordered_map<std::string_view, uint32_t> ids_;
  std::vector<uint32_t> sorted_;  // word ids in byte order of their words
  std::vector<uint32_t> fresh_;   // word ids not yet in sorted_
  std::vector<const Note*> slots_;
  std::unordered_map<const Note*, uint32_t> slotOf_;
  size_t gone_ = 0;  // numbers of pages taken out, not yet reclaimed
};

}  // namespace tarn::store

#include "internal/store/index_inl.h"
