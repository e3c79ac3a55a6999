// Phrases are read off the text as it streams by, without a copy of its words; a text of
// ASCII alone (most are) is read where it lies, and passed over quickly between the places a
// phrase could begin.
#include "internal/store/phrase.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "internal/store/words.h"

namespace tarn::store {

namespace {

// One step of reading a run of words ws: alive[j] says the words so far end a run of ws's
// first j + 1; begins(x) whether the word just read begins with x.
template <class F>
bool runStep(const std::vector<std::string>& ws, std::vector<char>& alive, F&& begins) {
  for (size_t j = ws.size() - 1; j > 0; --j) alive[j] = alive[j - 1] && begins(ws[j]);
  alive[0] = begins(ws[0]);
  return alive.back() != 0;
}

// What each byte is to a word: none of it, a letter or digit (A-Z folded by setting 0x20, which
// leaves a-z and 0-9 as they are), or past ASCII.
enum : uint8_t { kApart, kAscii, kBeyond };
constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    t[static_cast<size_t>(c)] = c >= 0x80 ? kBeyond : word ? kAscii : kApart;
  }
  return t;
}();

// holdsRun for a text of ASCII alone, as most are: its words compared where they lie instead
// of folded into a copy. -1 at the first byte past ASCII, which needs the words' own folding.
int holdsRunAscii(std::string_view text, const std::vector<std::string>& ws) {
  std::vector<char> alive(ws.size(), 0);
  const size_t n = text.size();
  // While no run is under way only a word beginning with ws[0]'s first byte can start one:
  // eight bytes at a time are passed over while none of them is that byte (in either case;
  // setting 0x20 folds them) or past ASCII.
  bool idle = true;
  constexpr uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t first = ws[0].empty() ? 0 : kLow * static_cast<unsigned char>(ws[0][0]);
  for (size_t i = 0; i < n;) {
    if (idle && first != 0 && i + 8 <= n) {
      uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      uint64_t d = (x | kLow * 0x20) ^ first;
      if ((x & kHigh) == 0 && ((d - kLow) & ~d & kHigh) == 0) {
        i += 8;
        // A word cut by the jump began with another byte: pass over the rest of it.
        while (i < n && kByteKinds[static_cast<unsigned char>(text[i - 1])] == kAscii &&
               kByteKinds[static_cast<unsigned char>(text[i])] == kAscii) {
          ++i;
        }
        continue;
      }
    }
    uint8_t k = kByteKinds[static_cast<unsigned char>(text[i])];
    if (k == kApart) {
      ++i;
      continue;
    }
    size_t from = i;
    while (i < n && (k = kByteKinds[static_cast<unsigned char>(text[i])]) == kAscii) ++i;
    if (i < n && k == kBeyond) return -1;
    const size_t len = std::min(i - from, kMaxWordBytes);
    auto begins = [&](const std::string& x) {
      if (x.size() > len) return false;
      for (size_t j = 0; j < x.size(); ++j) {
        if ((text[from + j] | 0x20) != x[j]) return false;
      }
      return true;
    };
    if (runStep(ws, alive, begins)) return 1;
    idle = std::find(alive.begin(), alive.end(), 1) == alive.end();
  }
  return 0;
}

}  // namespace

bool HoldsRun(std::string_view text, const std::vector<std::string>& ws) {
  if (int ascii = holdsRunAscii(text, ws); ascii >= 0) return ascii == 1;
  std::vector<char> alive(ws.size(), 0);
  bool found = false;
  EachWord(text, [&](const Word& w) {
    if (!found)
      found = runStep(ws, alive, [&](const std::string& x) { return w.folded.starts_with(x); });
  });
  return found;
}

}  // namespace tarn::store
