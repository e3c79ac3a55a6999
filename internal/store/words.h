// The words of a text as search sees them: runs of letters and digits, lower-cased and
// without accents ("Éte" is the word "ete"), so that a search finds a word however it was
// cased or accented. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::store {

// One word of a text: its folded form (valid until the next word) and its bytes in the text.
struct Word {
  std::string_view folded;
  size_t from = 0;
  size_t to = 0;
};

// Folds one code point: appends what it becomes to out and tells whether it belongs to a word.
// A combining accent belongs to the word it marks and adds nothing.
bool FoldRune(char32_t r, std::string& out);

// Calls fn(const Word&) for each word of text, in order. A word longer than kMaxWordBytes
// (folded) counts as its first kMaxWordBytes, cut at a character's end: more than a query
// holds, so a word of a query that begins a page's word always begins its indexed part.
inline constexpr size_t kMaxWordBytes = 256;
template <class F>
void EachWord(std::string_view text, F&& fn);

// Folds a whole text as a search query's word is folded: the words joined by single spaces.
std::string FoldWords(std::string_view text);

// Whether a and b are at most k edits apart (an insertion, a deletion, a substitution or the
// swap of two neighbours each count as one), by their bytes' characters.
bool WithinEdits(std::string_view a, std::string_view b, int k);

// Decodes the code point at s[i] (s.size() > i) as the words see it, giving its length.
char32_t WordRuneAt(std::string_view s, size_t i, size_t& len);

template <class F>
void EachWord(std::string_view text, F&& fn) {
  std::string buf;
  size_t start = std::string_view::npos;
  size_t end = 0;
  auto flush = [&] {
    if (start != std::string_view::npos && !buf.empty()) fn(Word{buf, start, end});
    buf.clear();
    start = std::string_view::npos;
  };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        if (start == std::string_view::npos) start = i;
        if (buf.size() < kMaxWordBytes) buf += static_cast<char>(c);
        end = ++i;
      } else if (c >= 'A' && c <= 'Z') {
        if (start == std::string_view::npos) start = i;
        if (buf.size() < kMaxWordBytes) buf += static_cast<char>(c + 32);
        end = ++i;
      } else {
        flush();
        ++i;
      }
      continue;
    }
    size_t len = 1;
    char32_t r = WordRuneAt(text, i, len);
    size_t before = buf.size();
    if (FoldRune(r, buf)) {
      if (start == std::string_view::npos) start = i;
      if (buf.size() > kMaxWordBytes) buf.resize(before);
      end = i + len;
    } else {
      buf.resize(before);
      flush();
    }
    i += len;
  }
  flush();
}

}  // namespace tarn::store
