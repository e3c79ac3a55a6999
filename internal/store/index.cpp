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
  std::unordered_map<std::string, uint32_t> seen;
  PageWords out;
  EachPageWord(n, [&](const Word& w, uint32_t where) {
    auto [it, added] = seen.try_emplace(std::string(w.folded), static_cast<uint32_t>(out.size()));
    if (added) {
      out.emplace_back(it->first, where);
    } else {
      out[it->second].second |= where;
    }
  });
  return out;
}

uint32_t Index::idOf(const std::string& w) {
  if (auto it = ids_.find(w); it != ids_.end()) return it->second;
  auto id = static_cast<uint32_t>(words_.size());
  words_.push_back(w);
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
  for (const auto& [w, where] : words) lists_[idOf(w)].push_back(slot << 2 | where);
}

void Index::Build(const std::vector<const Note*>& pages) {
  std::vector<PageWords> words(pages.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < pages.size();) words[i] = WordsOf(*pages[i]);
  };
  size_t workers = std::min<size_t>(platform::UsableCores(), 8);
  if (pages.size() < 64 || workers < 2) {
    work();
  } else {
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  }
  for (size_t i = 0; i < pages.size(); ++i) {
    Add(pages[i], words[i]);
    PageWords().swap(words[i]);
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
