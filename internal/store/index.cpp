#include "internal/store/index.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/platform/cores.h"

namespace tarn::store {

namespace {

// New words are kept unsorted up to this many, so that a save bringing a new word costs no
// sort of the whole vocabulary; a prefix looks through them one by one.
constexpr size_t kFresh = 4096;
// The numbers of pages taken out are reclaimed once they are this many more than the pages.
constexpr size_t kSpare = 4096;

}  // namespace

PageWords WordsOf(const Note& n) {
  PageWords out;
  std::string& folded = *out.text;
  // Each distinct word once, found through a small open-addressed table of word numbers + 1.
  std::vector<uint32_t> table(256, 0);
  EachPageWord(n, [&](const Word& w, uint32_t where) {
    size_t hash = std::hash<std::string_view>()(w.folded);
    size_t mask = table.size() - 1;
    size_t at = hash & mask;
    while (table[at] != 0) {
      PageWord& have = out.words[table[at] - 1];
      const auto& [from, size] = out.offsets[table[at] - 1];
      if (have.hash == hash && std::string_view(folded).substr(from, size) == w.folded) {
        have.where |= where;
        return;
      }
      at = (at + 1) & mask;
    }
    out.words.push_back({std::string_view(), where, hash});
    table[at] = static_cast<uint32_t>(out.words.size());
    // The views are made once the text stops growing; until then word holds an offset.
    out.words.back().word = std::string_view(nullptr, 0);
    out.offsets.push_back({folded.size(), w.folded.size()});
    folded += w.folded;
    if (out.words.size() * 2 > table.size()) {
      std::vector<uint32_t> bigger(table.size() * 2, 0);
      size_t m = bigger.size() - 1;
      for (uint32_t k = 0; k < out.words.size(); ++k) {
        size_t a = out.words[k].hash & m;
        while (bigger[a] != 0) a = (a + 1) & m;
        bigger[a] = k + 1;
      }
      table = std::move(bigger);
    }
  });
  std::string_view text = folded;
  for (size_t k = 0; k < out.words.size(); ++k) {
    out.words[k].word = text.substr(out.offsets[k].first, out.offsets[k].second);
  }
  std::vector<std::pair<size_t, size_t>>().swap(out.offsets);
  out.words.shrink_to_fit();
  return out;
}

uint32_t Index::idOf(std::string_view w) {
  if (auto it = ids_.find(w); it != ids_.end()) return it->second;
  auto id = static_cast<uint32_t>(words_.size());
  words_.emplace_back(w);
  lists_.emplace_back();
  ids_.emplace(std::string_view(words_.back()), id);
  fresh_.push_back(id);
  if (fresh_.size() > kFresh) merge();
  return id;
}

void Index::merge() {
  auto less = [&](uint32_t a, uint32_t b) { return words_[a] < words_[b]; };
  std::sort(fresh_.begin(), fresh_.end(), less);
  size_t mid = sorted_.size();
  sorted_.insert(sorted_.end(), fresh_.begin(), fresh_.end());
  std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(mid),
                     sorted_.end(), less);
  fresh_.clear();
}

void Index::Add(const Note* n, const PageWords& words) {
  auto slot = static_cast<uint32_t>(slots_.size());
  slots_.push_back(n);
  slotOf_[n] = slot;
  for (const PageWord& w : words.words) lists_[idOf(w.word)].push_back(slot << 2 | w.where);
}

void Index::Build(const std::vector<const Note*>& pages) {
  size_t workers = std::min<size_t>(platform::UsableCores(), 8);
  if (pages.size() < 64) workers = 1;
  auto parallel = [&](auto&& fn) {
    if (workers < 2) return fn(size_t{0});
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back([&, w] { fn(w); });
  };
  // Each share: its words, their lists, and an open-addressed table from hash to word.
  struct Share {
    std::vector<std::string> words;
    std::vector<std::vector<uint32_t>> lists;
    std::vector<uint32_t> table = std::vector<uint32_t>(1024, 0);  // word number + 1, 0: free
  };
  std::vector<Share> shares(workers);
  const auto base = static_cast<uint32_t>(slots_.size());
  // The pages' words are read a chunk at a time, so that what is read and not yet in the lists
  // stays a small part of the text.
  constexpr size_t kChunk = 8192;
  for (size_t from = 0; from < pages.size(); from += kChunk) {
    size_t to = std::min(pages.size(), from + kChunk);
    std::vector<PageWords> words(to - from);
    std::atomic<size_t> next{from};
    parallel([&](size_t) {
      for (size_t i; (i = next.fetch_add(1)) < to;) words[i - from] = WordsOf(*pages[i]);
    });
    parallel([&](size_t t) {
      Share& sh = shares[t];
      for (size_t i = from; i < to; ++i) {
        for (const PageWord& w : words[i - from].words) {
          if (w.hash % workers != t) continue;
          size_t mask = sh.table.size() - 1;
          size_t at = (w.hash / workers) & mask;
          while (sh.table[at] != 0 && sh.words[sh.table[at] - 1] != w.word) at = (at + 1) & mask;
          if (sh.table[at] == 0) {
            sh.words.emplace_back(w.word);
            sh.lists.emplace_back();
            sh.table[at] = static_cast<uint32_t>(sh.words.size());
            if (sh.words.size() * 2 > sh.table.size()) {
              // Grows the table and places every word again.
              std::vector<uint32_t> bigger(sh.table.size() * 2, 0);
              size_t m = bigger.size() - 1;
              for (uint32_t id = 0; id < sh.words.size(); ++id) {
                size_t a = (std::hash<std::string_view>()(sh.words[id]) / workers) & m;
                while (bigger[a] != 0) a = (a + 1) & m;
                bigger[a] = id + 1;
              }
              sh.table = std::move(bigger);
              mask = m;
              at = (w.hash / workers) & mask;
              while (sh.words[sh.table[at] - 1] != w.word) at = (at + 1) & mask;
            }
          }
          sh.lists[sh.table[at] - 1].push_back((base + static_cast<uint32_t>(i)) << 2 | w.where);
        }
      }
    });
  }
  parallel([&](size_t t) {
    for (auto& l : shares[t].lists) l.shrink_to_fit();
  });
  for (size_t i = 0; i < pages.size(); ++i) {
    slotOf_[pages[i]] = static_cast<uint32_t>(slots_.size());
    slots_.push_back(pages[i]);
  }
  for (Share& sh : shares) {
    for (size_t k = 0; k < sh.words.size(); ++k) {
      auto it = ids_.find(sh.words[k]);
      if (it == ids_.end()) {
        auto id = static_cast<uint32_t>(words_.size());
        words_.push_back(std::move(sh.words[k]));
        lists_.push_back(std::move(sh.lists[k]));
        ids_.emplace(std::string_view(words_.back()), id);
        fresh_.push_back(id);
      } else {
        // A word the index held before: its list gets these pages after its own.
        auto& l = lists_[it->second];
        l.insert(l.end(), sh.lists[k].begin(), sh.lists[k].end());
      }
    }
  }
  merge();
}

void Index::Remove(const Note* n) {
  auto it = slotOf_.find(n);
  if (it == slotOf_.end()) return;
  slots_[it->second] = nullptr;
  slotOf_.erase(it);
  if (++gone_ > slotOf_.size() + kSpare) reclaim();
}

void Index::reclaim() {
  std::vector<uint32_t> renumber(slots_.size(), UINT32_MAX);
  std::vector<const Note*> kept;
  kept.reserve(slotOf_.size());
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (!slots_[s]) continue;
    renumber[s] = static_cast<uint32_t>(kept.size());
    slotOf_[slots_[s]] = renumber[s];
    kept.push_back(slots_[s]);
  }
  slots_ = std::move(kept);
  for (std::vector<uint32_t>& list : lists_) {
    size_t to = 0;
    for (uint32_t e : list) {
      if (uint32_t s = renumber[Slot(e)]; s != UINT32_MAX) list[to++] = s << 2 | Where(e);
    }
    list.resize(to);
    list.shrink_to_fit();
  }
  gone_ = 0;
}

std::span<const uint32_t> Index::Exact(std::string_view word) const {
  auto it = ids_.find(word);
  if (it == ids_.end()) return {};
  return lists_[it->second];
}

size_t Index::Bytes() const {
  size_t b = slots_.capacity() * sizeof(void*) + slotOf_.size() * 32 + ids_.size() * 40 +
             (sorted_.capacity() + fresh_.capacity()) * 4;
  for (const std::string& w : words_) b += sizeof(std::string) + (w.size() > 15 ? w.size() + 1 : 0);
  for (const auto& l : lists_) b += sizeof(l) + l.capacity() * 4;
  return b;
}

}  // namespace tarn::store
