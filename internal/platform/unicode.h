// Unicode text helpers over ICU. Strings are UTF-8; a byte that is not part of valid
// UTF-8 decodes as U+FFFD with a length of one byte, so no input ever fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded code point and how many bytes it took.
struct Rune {
  char32_t r;
  size_t len;
};

// Decodes the code point at byte offset i (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);
// Appends the UTF-8 form of r (surrogates and values past U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);
// Whether s is entirely valid UTF-8.
bool IsValidUTF8(std::string_view s);
// Replaces each invalid byte sequence by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Simple (one-to-one) lower- and upper-case mappings of one code point.
char32_t SimpleLower(char32_t r);
char32_t SimpleUpper(char32_t r);
// The simple lower-case mapping applied to every code point.
std::string ToLower(std::string_view s);
// Full Unicode case folding, for comparing names without regard to case.
std::string CaseFold(std::string_view s);
// Returns s in Unicode Normalization Form C (invalid UTF-8 becomes U+FFFD first).
std::string NFC(std::string_view s);
// Lower-cases the ASCII letters A-Z and leaves every other byte as it is.
std::string ASCIILower(std::string_view s);
// Whether a and b are equal with the ASCII letters A-Z taken as a-z (header names, schemes).
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Whether r has the Unicode White_Space property.
bool IsWhiteSpace(char32_t r);
// Whether r is printable: a letter, mark, number, punctuation, symbol or the ASCII space.
bool IsPrint(char32_t r);
// Whether r reorders the text shown around it (Bidi_Control: U+202E makes "gpj.exe" read
// "exe.jpg").
bool IsBidiControl(char32_t r);
// Returns a name that people choose (an attachment's, a token's) as it is to be shown: each
// character that reorders text replaced by U+FFFD, so the name reads as it is stored, and each
// control character by a space; or empty when it shows nothing (only white space, controls and
// characters without width, such as U+200B), which the caller refuses as it refuses an empty
// one.
std::string ShownName(std::string_view name);

// Decodes text in IBM code page 437, which old ZIP archives use for their names, into UTF-8.
std::string FromCodePage437(std::string_view s);

// Removes Unicode white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at runs of Unicode white space; no empty parts.
std::vector<std::string_view> Fields(std::string_view s);
// The number of code points.
size_t CountRunes(std::string_view s);
// The first n code points (all of s when it has fewer).
std::string_view CutRunes(std::string_view s, size_t n);

}  // namespace tarn::platform
