/*
 * Converts and classifies UTF-8 text, with ICU supplying the Unicode data beyond ASCII. Text is
 * walked by calling DecodeRune at a byte offset and advancing by the length it returns. That
 * length is at least one, so the loops end on malformed input too. Functions that build new text
 * pass code points to AppendRune, while the trimming, splitting and cutting functions return views
 * into the caller's bytes, which must outlive them. No state is kept between calls.
 */
#include "internal/platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarn::platform {

// The lead byte gives the sequence length and the first payload bits, and each continuation byte
// adds six more. For E2 82 AC, r goes 0x2, 0x82, 0x20AC. A failure consumes one byte, so a valid
// character right after a broken sequence is still found. The caller must keep i below s.size(),
// because p[0] is read unchecked.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t r, min;
  // C0 and C1 could only start overlong forms of ASCII, and F5 and above would pass U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  // A sequence cut off by the end of the string is refused before its missing bytes are read. E2
  // 82 alone therefore decodes as two replacement characters, one per byte.
  if (n < len) return {kReplacementChar, 1};
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return {kReplacementChar, 1};
    r = (r << 6) | (p[k] & 0x3F);
  }
  // The minimum rejects overlong forms that the lead byte lets through: E0 80 80 has the right
  // shape but gives r = 0, below 0x800. Surrogates such as ED A0 80 (U+D800) have no place in
  // UTF-8 either.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1};
  return {r, len};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {
// A genuine U+FFFD in the text decodes like an invalid byte; tell them apart by length.
bool invalidAt(std::string_view s, size_t i, const Rune& d) {
  return d.r == kReplacementChar && d.len == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
}
}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    if (invalidAt(s, i, d)) return false;
    i += d.len;
  }
  return true;
}

// Valid sequences are copied byte for byte. Each invalid byte grows to the three bytes of U+FFFD,
// so the result can be longer than the reserved size.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    if (invalidAt(s, i, d)) {
      AppendRune(out, kReplacementChar);
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
}

char32_t SimpleUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
}

std::string ToLower(std::string_view s) {
  // Most text is ASCII: lower-case the ASCII run at the start in place, eight bytes at a
  // time, and decode only from the first byte that is not ASCII.
  std::string out(s);
  size_t i = 0;
  constexpr uint64_t kOnes = 0x0101010101010101;
  for (; i + 8 <= out.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, out.data() + i, 8);
    // The sums below need every byte under 0x80: the largest, 0x7F + 0x3F = 0xBE, still fits its
    // byte, so nothing carries into the neighbour. A block holding any other byte is left to the
    // loops that follow.
    if (w & (0x80 * kOnes)) break;
    // The high bit of each byte says ">= 'A'" in the first sum and "> 'Z'" in the second.
    uint64_t upper = ((w + (0x80 - 'A') * kOnes) ^ (w + (0x7F - 'Z') * kOnes)) & (0x80 * kOnes);
    // The marker 0x80 shifted right by two is 0x20, the bit that separates the ASCII cases: 'A'
    // 0x41 becomes 'a' 0x61. Bytes without a marker stay as they are.
    w |= upper >> 2;
    std::memcpy(out.data() + i, &w, 8);
  }
  for (; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) break;
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (i == out.size()) return out;
  // The rest is rebuilt from s, since lower-casing can change the byte length: U+0130 takes two
  // bytes and maps to the one-byte 'i'. Invalid bytes come out as U+FFFD.
  out.resize(i);
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    Rune d = DecodeRune(s, i);
    AppendRune(out, SimpleLower(d.r));
    i += d.len;
  }
  return out;
}

// Folds one code point at a time, since a full folding may yield several: U+00DF becomes "ss",
// which ToLower would leave alone. Both sides of a comparison must be folded.
std::string CaseFold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    i += d.len;
    if (d.r < 0x80) {
      out += static_cast<char>(SimpleLower(d.r));
      continue;
    }
    UChar in[2];
    int32_t inLen = 0;
    // A code point past U+FFFF takes two UTF-16 units, hence the array of two. DecodeRune yields
    // no surrogates or values out of range, which this unchecked macro relies on.
    U16_APPEND_UNSAFE(in, inLen, static_cast<UChar32>(d.r));
    UChar folded[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = u_strFoldCase(folded, 8, in, inLen, U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
      AppendRune(out, d.r);
      continue;
    }
    for (int32_t k = 0; k < n;) {
      UChar32 c;
      U16_NEXT(folded, k, n, c);
      AppendRune(out, static_cast<char32_t>(c));
    }
  }
  return out;
}

std::string FromCodePage437(std::string_view s) {
  // A code page 437 character needs at most three bytes in UTF-8, as the box-drawing ones do. The
  // extra byte leaves room for ICU's terminator.
  std::string out(s.size() * 3 + 1, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_convert("UTF-8", "ibm-437", out.data(), static_cast<int32_t>(out.size()),
                           s.data(), static_cast<int32_t>(s.size()), &err);
  // When ICU cannot convert, the bytes are read as UTF-8 instead, so the caller still gets valid
  // text.
  if (U_FAILURE(err)) return ToValidUTF8(s);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string NFC(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(s);  // ASCII text is already in every normal form
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  // UTF-16 never needs more units than UTF-8 has bytes: four bytes become two units, and an
  // invalid byte at most one.
  std::u16string in(s.size() + 1, u'\0');
  int32_t inLen = 0;
  u_strFromUTF8WithSub(in.data(), static_cast<int32_t>(in.size()), &inLen, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  // ICU calls do nothing once status holds a failure, so this one check also covers fetching the
  // normalizer.
  if (U_FAILURE(status)) return ToValidUTF8(s);
  // Composition only shortens text; the extra room is for the rare expansions.
  std::u16string norm(static_cast<size_t>(inLen) * 3 + 8, u'\0');
  int32_t n = unorm2_normalize(nfc, in.data(), inLen, norm.data(),
                               static_cast<int32_t>(norm.size()), &status);
  if (U_FAILURE(status)) return ToValidUTF8(s);
  // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair becomes four bytes for two
  // units.
  std::string out(static_cast<size_t>(n) * 3 + 1, '\0');
  int32_t outLen = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLen, norm.data(), n, &status);
  if (U_FAILURE(status)) return ToValidUTF8(s);
  out.resize(static_cast<size_t>(outLen));
  return out;
}

namespace {
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes only the start of b and would read past
  // a shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerASCII(x) == lowerASCII(y);
         });
}

bool IsWhiteSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= 0x09 && r <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_WHITE_SPACE);
}

bool IsBidiControl(char32_t r) {
  return r >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(r), UCHAR_BIDI_CONTROL);
}

std::string ShownName(std::string_view name) {
  std::string valid = ToValidUTF8(name);
  // Stays true until one character would be seen. It is judged on the original character, so a
  // name of bidi controls alone comes back empty and not as a row of U+FFFD. An invalid byte is
  // already U+FFFD here and counts as visible.
  bool blank = true;
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    Rune r = DecodeRune(valid, i);
    i += r.len;
    // A control character draws nothing, or moves what follows, so it is shown as a space, as
    // in a page's title.
    bool control = r.r < 0x20 || (r.r >= 0x7F && r.r <= 0x9F);
    // Default_Ignorable_Code_Point: zero-width spaces and joiners, soft hyphens, bidi marks,
    // variation selectors and the like, which a font draws as nothing.
    blank = blank &&
            (control || IsWhiteSpace(r.r) ||
             u_hasBinaryProperty(static_cast<UChar32>(r.r), UCHAR_DEFAULT_IGNORABLE_CODE_POINT));
    AppendRune(out, control ? U' ' : IsBidiControl(r.r) ? kReplacementChar : r.r);
  }
  if (blank) return "";
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r == kReplacementChar) return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Controls, format characters, private-use and unassigned code points end here, and so do
    // separators such as U+00A0, although the ASCII space is printable.
    default:
      return false;
  }
}

// Scans forward once, moving end past each character that is not white space. For "  a b " start
// is 2 and end finishes at 5, giving "a b".
std::string_view TrimSpace(std::string_view s) {
  size_t start = std::string_view::npos, end = 0;
  for (size_t i = 0; i < s.size();) {
    Rune d = DecodeRune(s, i);
    if (!IsWhiteSpace(d.r)) {
      if (start == std::string_view::npos) start = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (start == std::string_view::npos) return s.substr(0, 0);
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    Rune d = DecodeRune(s, i);
    if (IsWhiteSpace(d.r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += d.len;
  }
  // A last field with no white space after it is still open when the loop ends.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).len;
  return n;
}

// Cuts between code points, so a valid sequence is never split, but a base letter can lose the
// combining mark that follows it.
std::string_view CutRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).len;
  return s.substr(0, i);
}

}  // namespace tarn::platform
