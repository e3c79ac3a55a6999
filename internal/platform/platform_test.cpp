/*
 * Pins the exact results of the platform helpers for errors, quoting, text conversion, JSON, times
 * and Unicode. The tests work on values in memory and share no state, so their order does not
 * matter. Many are tables of an input and the wanted result, run through one loop that prints the
 * case on failure. Texts are compared whole where people or clients see them, so a change of
 * wording or escaping shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"

namespace tarn::platform {
namespace {

TEST(Error, IsLooksThroughCausesAndMarks) {
  const Error kFixed = Error::Fixed("not found");
  Error wrapped = Errorf("open %s: %w", "x", kFixed);
  EXPECT_EQ(wrapped.message(), "open x: not found");
  EXPECT_TRUE(is(wrapped, kFixed));
  // The same text is not enough: is compares which error it was, so a new error that reads "not
  // found" does not match kFixed.
  EXPECT_FALSE(is(Error::New("not found"), kFixed));
  const Error kKind = Error::Fixed("settings");
  // A mark adds a kind without changing the message. Both the kind and the original cause must
  // still be found afterwards.
  Error marked = Error::Mark(kKind, wrapped);
  EXPECT_EQ(marked.message(), wrapped.message());
  EXPECT_TRUE(is(Errorf("x: %w", marked), kKind));
  EXPECT_TRUE(is(marked, kFixed));
}

TEST(Error, ErrnoErrorsReadInLowerCaseAndMarkMissingFilesAndFullDisks) {
  // The texts people see when a file operation fails; the process may run as root, where a
  // permission bit never fails, so the texts are pinned here rather than by a chmod.
  struct Case {
    int errnum;
    std::string want;
    // Which of the two marks the error must carry. ENOTDIR does not count as a missing file, while
    // a used-up quota counts as a full disk.
    bool notExist, diskFull;
  } cases[] = {
      {EACCES, "open /d/tarn.json.tmp: permission denied", false, false},
      {ENOENT, "open /d/tarn.json.tmp: no such file or directory", true, false},
      {ENOTDIR, "open /d/tarn.json.tmp: not a directory", false, false},
      {EISDIR, "open /d/tarn.json.tmp: is a directory", false, false},
      {ENOSPC, "open /d/tarn.json.tmp: no space left on device", false, true},
      {EDQUOT, "open /d/tarn.json.tmp: disk quota exceeded", false, true},
      {EROFS, "open /d/tarn.json.tmp: read-only file system", false, false},
      {EIO, "open /d/tarn.json.tmp: input/output error", false, false},
  };
  for (const Case& c : cases) {
    Error e = ErrnoError("open", "/d/tarn.json.tmp", c.errnum);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(is(e, ErrNotExist), c.notExist) << c.want;
    // The error is wrapped once more here, so the mark must also survive added context.
    EXPECT_EQ(is(Errorf("could not save: %w", e), ErrDiskFull), c.diskFull) << c.want;
  }
}

// Valid printable text such as é stays as it is, a byte that is not UTF-8 shows as \xff, and
// U+2028 is escaped because it could break a line.
TEST(Quote, EscapesAsPeopleReadThem) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"serv", "\"serv\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nt\tr\r", "\"l\\nt\\tr\\r\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The upper half of code page 437 as Python's cp437 codec reads it; ASCII stays.
TEST(FromCodePage437, ReadsOldZipNames) {
  // Byte by byte: 0x82 is é, 0x80 Ç, 0x9b the cent sign, 0xe1 ß, 0xfb the square root and 0xb0 a
  // light shade block.
  EXPECT_EQ(FromCodePage437("Caf\x82 \x80\x9b\xe1\xfb\xb0.md"),
            "Caf\u00e9 \u00c7\u00a2\u00df\u221a\u2591.md");
  EXPECT_EQ(FromCodePage437("plain/name.md"), "plain/name.md");
}

TEST(StatusText, HasReasonPhrase) {
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(302), "302 Found");
}

TEST(JsonWriter, EscapesAndOrders) {
  std::string out;
  JsonWriter w(out);
  // "b" is written before "a" and must stay first. The literal must also reach a text overload of
  // Field: in C++ a char pointer converts to bool more readily than to string_view, and would then
  // come out as true.
  w.BeginObject().Field("b", "<a & b>").Field("a", std::vector<std::string>{}).Key("n").Int(-3);
  // Two cases in one string: U+2028 is valid and gets an escape, while the lone byte 0xff is
  // invalid and becomes U+FFFD.
  w.Field("s", std::string("\xe2\x80\xa8\xff"));
  w.EndObject();
  EXPECT_EQ(
      out, "{\"b\":\"\\u003ca \\u0026 b\\u003e\",\"a\":[],\"n\":-3,\"s\":\"\\u2028\xEF\xBF\xBD\"}");
}

TEST(JsonWriter, CopiesPlainRunsBetweenEscapes) {
  // Plain text is copied in runs; every byte at a run's edge must still come out once.
  std::string out;
  // The literal is split after \x01 because the f would otherwise be read as another hex digit of
  // the escape.
  AppendJsonString(out,
                   "ab\"cd\\e\x01"
                   "f\nG h\xc3\xa9i\xe2\x80\xa9j>k");
  EXPECT_EQ(out, "\"ab\\\"cd\\\\e\\u0001f\\nG h\xc3\xa9i\\u2029j\\u003ek\"");
  out.clear();
  // One long run that ends in an escape: the 5000 bytes must come out once, and the & after them
  // must not be swallowed.
  AppendJsonString(out, std::string(5000, 'x') + "&");
  EXPECT_EQ(out, "\"" + std::string(5000, 'x') + "\\u0026\"");
}

TEST(JsonWriter, Indents) {
  std::string out;
  JsonWriter w(out, 2);
  w.BeginObject().Field("a", "x").Key("o").BeginObject().Field("b", true).EndObject();
  // An empty object stays {} on its key's line, even with indentation on.
  w.Key("e").BeginObject().EndObject().EndObject();
  EXPECT_EQ(out, "{\n  \"a\": \"x\",\n  \"o\": {\n    \"b\": true\n  },\n  \"e\": {}\n}");
}

TEST(JsonRead, FollowsRequestRules) {
  EXPECT_EQ(ParseJson("").error().message(), "EOF");
  EXPECT_EQ(ParseJson("  \n").error().message(), "EOF");
  // White space may follow the value; anything else is refused, naming what follows.
  EXPECT_EQ(ParseJson("{} trailing").error().message(),
            R"(invalid character "t" after top-level value)");
  EXPECT_EQ(ParseJson("1 2").error().message(), R"(invalid character "2" after top-level value)");
  // One body for several rules: keys in other letter case match, "extra" is ignored, and the null
  // body leaves its optional empty.
  auto v = ParseJson(" {\"Title\":\"x\",\"PINNED\":true,\"extra\":1,\"body\":null}\r\n\t ");
  ASSERT_TRUE(v.has_value());
  std::optional<std::string> title, body;
  std::optional<bool> pinned;
  JsonFields f(*v, "update");
  f.Str("title", title).Str("body", body).Bool("pinned", pinned);
  EXPECT_FALSE(f.error());
  EXPECT_EQ(title, "x");
  EXPECT_FALSE(body.has_value());
  EXPECT_EQ(pinned, true);

  auto w = ParseJson(R"({"title":5})");
  std::string t;
  JsonFields g(*w, "update");
  g.Str("title", t);
  ASSERT_TRUE(g.error());
  EXPECT_NE(g.error().message().find("title"), std::string::npos);

  // A value that is not an object is an error from the constructor on, before any field is read.
  auto arr = ParseJson("[1]");
  JsonFields h(*arr, "update");
  EXPECT_TRUE(h.error());
}

TEST(Time, Rfc3339RoundTrips) {
  // Trailing zeros of the fraction are dropped on output, so .250000000 comes back as .25.
  auto t = ParseRFC3339("2024-05-01T09:30:00.250000000Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(FormatRFC3339(*t), "2024-05-01T09:30:00.25Z");
  // The offset is taken off to reach UTC: 11:30 at +02:00 is 09:30Z. The single nanosecond must
  // survive.
  auto o = ParseRFC3339("2024-05-01T11:30:00.000000001+02:00");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(FormatRFC3339(*o), "2024-05-01T09:30:00.000000001Z");
  // A day that does not exist is refused, not carried over into March.
  EXPECT_FALSE(ParseRFC3339("2024-02-30T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2024-05-01 09:30:00Z").has_value());
  // Nanosecond times cannot hold these years; they are refused, not overflowed.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());
  // 1700 lies before the Unix epoch, where a fraction can easily end up on the wrong side of its
  // second.
  EXPECT_EQ(FormatRFC3339(*ParseRFC3339("1700-01-01T00:00:00.5Z")), "1700-01-01T00:00:00.5Z");
  // 2024 is a leap year and 2023 is not; the last case fails because the month has one digit.
  EXPECT_TRUE(ValidDate("2024-02-29"));
  EXPECT_FALSE(ValidDate("2023-02-29"));
  EXPECT_FALSE(ValidDate("2023-2-01"));
}

TEST(Unicode, CodePointsAndSpace) {
  EXPECT_EQ(ToLower("ÄBC Ω"), "äbc ω");
  // Every ASCII byte, in and across the eight-byte steps, then text after a non-ASCII letter.
  std::string ascii, want;
  // The 128 bytes fill sixteen steps of eight, and only A to Z may change, by 32.
  for (int c = 0; c < 128; ++c) {
    ascii += static_cast<char>(c);
    want += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  EXPECT_EQ(ToLower(ascii), want);
  // The Ä starts at the eleventh byte, inside the second step of eight. @, [, ` and { are the
  // direct neighbours of the letter ranges and must stay.
  EXPECT_EQ(ToLower("ABCDEFGHIJ\xC3\x84KLMNOPQRSTUVWXYZ@[`{"),
            "abcdefghij\xC3\xA4klmnopqrstuvwxyz@[`{");
  // The bad byte is the eighth, so the first step is not pure ASCII. It becomes the three bytes of
  // U+FFFD, and the result is longer than the input.
  EXPECT_EQ(ToLower("ABCDEFG\xff"), "abcdefg\xEF\xBF\xBD");
  EXPECT_EQ(SimpleLower(U'Ä'), U'ä');
  EXPECT_EQ(TrimSpace("\u00a0 x y\u3000"), "x y");
  // A run of spaces separates once, and spaces at the ends make no empty fields.
  EXPECT_EQ(Fields(" a\u2003b  c ").size(), 3u);
  // Counts and cuts go by code point: é takes two bytes, so the word has six bytes but five runes,
  // and its first two runes take three bytes.
  EXPECT_EQ(CountRunes("héllo"), 5u);
  EXPECT_EQ(CutRunes("héllo", 2), "hé");
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_FALSE(IsValidUTF8("a\xff"));
  // Full case folding turns ß into ss, which a letter-by-letter lower case would miss. JSON keys
  // are matched with this function.
  EXPECT_EQ(CaseFold("Straße"), CaseFold("STRASSE"));
}

TEST(Unicode, NFCComposesAndASCIILowerTouchesOnlyAToZ) {
  struct Case {
    std::string in, want;
  };
  // Composed forms from the Unicode character database.
  const Case nfc[] = {
      {"ann", "ann"},
      {"e\xCC\x81", "\xC3\xA9"},     // e + U+0301 -> U+00E9
      {"\xE2\x84\xAB", "\xC3\x85"},  // U+212B ANGSTROM SIGN -> U+00C5
      {"\xE2\x84\xAA", "K"},         // U+212A KELVIN SIGN is canonically K
      {"ﬁ", "ﬁ"},                    // compatibility ligatures stay (not NFKC)
      {"a\xff", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : nfc) EXPECT_EQ(NFC(c.in), c.want) << c.in;
  // The Kelvin sign has k as its Unicode lower case, but here it must pass through unchanged, as
  // must Ä.
  EXPECT_EQ(ASCIILower("AnN-Z@\xC3\x84\xE2\x84\xAA"), "ann-z@\xC3\x84\xE2\x84\xAA");
  EXPECT_TRUE(EqualFoldASCII("Content-TYPE", "content-type"));
  EXPECT_FALSE(EqualFoldASCII("Content-Type", "Content-Typ"));
  EXPECT_FALSE(EqualFoldASCII("\xC3\x84", "\xC3\xA4"));  // Ä is not ä here
  EXPECT_FALSE(EqualFoldASCII("@", "`"));                // 0x40 and 0x60 are no letters
}

TEST(Unicode, ShownNamesLoseTheirReorderingAndBlankOnesAreEmpty) {
  struct Case {
    const char* what;
    std::string in, want;
  };
  // The cases pin two results: a direction control inside a visible name becomes U+FFFD, and a
  // name with nothing visible becomes empty, even if it holds such a control. Zero-width
  // characters next to visible text stay.
  const Case cases[] = {
      {"a plain name", "invoice.pdf", "invoice.pdf"},
      {"right-to-left override", "invoice\u202Efdp.exe", "invoice\uFFFDfdp.exe"},
      {"every Bidi_Control",
       "a\u061Cb\u200Ec\u200Fd\u202Ae\u202Bf\u202Cg\u202Dh\u2066i\u2067j\u2068k\u2069l",
       "a\uFFFDb\uFFFDc\uFFFDd\uFFFDe\uFFFDf\uFFFDg\uFFFDh\uFFFDi\uFFFDj\uFFFDk\uFFFDl"},
      {"right-to-left letters stay", "\u05E9\u05DC\u05D5\u05DD.txt",
       "\u05E9\u05DC\u05D5\u05DD.txt"},
      {"a joiner inside an emoji stays", "\U0001F469\u200D\U0001F4BB",
       "\U0001F469\u200D\U0001F4BB"},
      {"empty", "", ""},
      {"spaces", " \t\u00A0\u3000", ""},
      {"zero-width space and joiners", "\u200B\u200C\u200D\u2060\uFEFF", ""},
      {"a soft hyphen and a space", "\u00AD ", ""},
      {"an override alone", "\u202E", ""},
      {"a word among zero-width ones", "\u200Bx\u200B", "\u200Bx\u200B"},
      // Control characters draw nothing either: a name of them alone would show as blank.
      {"controls alone", std::string("\0\x01\x1B\x7F", 4) + "\u0085", ""},
      {"controls inside a name become spaces", "tab\tname\x1B[2J", "tab name [2J"},
  };
  // The failure message uses the description, since many of these inputs print as nothing or
  // reorder the line.
  for (const Case& c : cases) EXPECT_EQ(ShownName(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace tarn::platform
