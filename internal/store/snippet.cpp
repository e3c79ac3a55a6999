// The snippet of a hit: the line of its body that best shows why it was found, with the
// query's words marked.
#include <algorithm>
#include <bit>

#include "internal/platform/unicode.h"
#include "internal/store/search.h"
#include "internal/store/text.h"
#include "internal/store/words.h"

namespace tarn::store {

namespace {

// How many characters a snippet shows, and how many of them come before the first word
// when the line is longer.
constexpr size_t kSnippetRunes = 100;
constexpr size_t kSnippetLead = 30;

// The query words a text holds (a bit each) and the byte where the first of them begins.
uint32_t wordsIn(std::string_view text, const SearchQuery& q, size_t& first) {
  uint32_t held = 0;
  first = std::string_view::npos;
  EachWord(text, [&](const Word& w) {
    for (size_t k = 0; k < q.words.size(); ++k) {
      if (!Stands(w.folded, q, k)) continue;
      held |= 1u << k;
      first = std::min(first, w.from);
    }
  });
  return held;
}

// The whole line when it is short, else 100 characters of it around byte at, with "..." where
// it was cut.
std::string around(const std::string& plain, size_t at) {
  size_t runes = platform::CountRunes(plain);
  if (runes <= kSnippetRunes) return std::string(platform::TrimSpace(plain));
  size_t r =
      at == std::string::npos ? 0 : platform::CountRunes(std::string_view(plain).substr(0, at));
  size_t from = r > kSnippetLead ? r - kSnippetLead : 0;
  from = std::min(from, runes - kSnippetRunes);
  std::string_view rest = std::string_view(plain).substr(platform::CutRunes(plain, from).size());
  std::string_view shown = platform::CutRunes(rest, kSnippetRunes);
  std::string out = from > 0 ? "..." : "";
  out += platform::TrimSpace(shown);
  if (shown.size() < rest.size()) out += "...";
  return out;
}

// The UTF-16 length of text, as the browser counts a string.
int64_t units(std::string_view text) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size();) {
    platform::Rune r = platform::DecodeRune(text, i);
    n += r.r >= 0x10000 ? 2 : 1;
    i += r.len;
  }
  return n;
}

}  // namespace

std::string Snippet(std::string_view body, const SearchQuery& q,
                    std::vector<std::pair<int64_t, int64_t>>& marks) {
  std::string best, fallback;
  size_t bestAt = std::string::npos;
  int bestCount = 0;
  bool fellBack = false;
  for (size_t start = 0; start <= body.size();) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) nl = body.size();
    std::string_view line = body.substr(start, nl - start);
    size_t at = 0;
    if (wordsIn(line, q, at) != 0) {
      std::string plain = plainLine(line);
      int count = std::popcount(wordsIn(plain, q, at));
      if (count > bestCount) {
        best = std::move(plain);
        bestAt = at;
        bestCount = count;
        if (count == static_cast<int>(q.words.size())) break;
      } else if (count == 0 && !fellBack) {
        fallback = std::move(plain);
        fellBack = true;
      }
    }
    start = nl + 1;
  }
  if (bestCount == 0 && !fellBack) return {};
  std::string out = bestCount > 0 ? around(best, bestAt) : around(fallback, std::string::npos);
  EachWord(out, [&](const Word& w) {
    for (size_t k = 0; k < q.words.size(); ++k) {
      if (!Stands(w.folded, q, k)) continue;
      int64_t from = units(std::string_view(out).substr(0, w.from));
      marks.emplace_back(from, from + units(std::string_view(out).substr(w.from, w.to - w.from)));
      break;
    }
  });
  return out;
}

}  // namespace tarn::store
