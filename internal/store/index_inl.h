// The templates of index.h.
#pragma once

#include <algorithm>

#include "internal/store/index.h"
#include "internal/store/words.h"

namespace tarn::store {

// Whether a body line is a heading: up to three spaces, one to six '#', then a space or its end.
inline bool headingLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && i < 3 && line[i] == ' ') ++i;
  // With four leading spaces, i stops at 3 on a space, so no '#' is counted and the line is not a
  // heading.
  size_t hashes = 0;
  while (i < line.size() && line[i] == '#') ++i, ++hashes;
  return hashes >= 1 && hashes <= 6 && (i == line.size() || line[i] == ' ' || line[i] == '\t');
}

template <class F>
void EachPageWord(const Note& n, F&& fn) {
  EachWord(n.Name, [&](const Word& w) { fn(w, kInName); });
  std::string_view body = n.Body;
  for (size_t start = 0; start < body.size();) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(start, nl - start);
    uint32_t where = headingLine(line) ? kInHeading : 0;
    // EachWord counts from the start of the line; adding start makes the offsets relative to the
    // body.
    EachWord(line, [&](const Word& w) { fn(Word{w.folded, w.from + start, w.to + start}, where); });
    start = nl + 1;
  }
}

template <class F>
void Index::EachPrefixed(std::string_view prefix, F&& fn) const {
  // Byte order puts the words sharing a prefix side by side, so the scan starts at the first word
  // not below it and stops at the first mismatch.
  auto at = std::lower_bound(sorted_.begin(), sorted_.end(), prefix,
                             [&](uint32_t id, std::string_view p) { return words_[id] < p; });
  for (; at != sorted_.end() && std::string_view(words_[*at]).starts_with(prefix); ++at) {
    // reclaim can empty a list but leaves its word in place, so such words are skipped.
    if (!lists_[*at].empty())
      fn(std::string_view(words_[*at]), std::span<const uint32_t>(lists_[*at]));
  }
  // An id is in sorted_ or fresh_, not both, so no word comes twice, but these follow out of
  // order.
  for (uint32_t id : fresh_) {
    if (std::string_view(words_[id]).starts_with(prefix) && !lists_[id].empty()) {
      fn(std::string_view(words_[id]), std::span<const uint32_t>(lists_[id]));
    }
  }
}

template <class F>
void Index::EachWordSized(size_t lo, size_t hi, F&& fn) const {
  for (size_t id = 0; id < words_.size(); ++id) {
    size_t n = words_[id].size();
    if (n >= lo && n <= hi && !lists_[id].empty()) fn(std::string_view(words_[id]));
  }
}

}  // namespace tarn::store
