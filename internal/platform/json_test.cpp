// What the JSON writer and reader must always do: every control byte escaped, numbers past
// the int64 range refused instead of wrapped, and duplicate keys read as the header says.
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <string>

namespace tarn::platform {
namespace {

TEST(JsonWriter, EscapesEveryControlByte) {
  // RFC 8259 allows no raw byte below 0x20 in a string; the writer uses the short forms for
  // the three common ones and \u00XX for the rest.
  for (int c = 0; c < 0x20; ++c) {
    std::string want;
    if (c == '\n') {
      want = "\\n";
    } else if (c == '\r') {
      want = "\\r";
    } else if (c == '\t') {
      want = "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      want = buf;
    }
    std::string out;
    AppendJsonString(out, std::string("a") + static_cast<char>(c) + "b");
    EXPECT_EQ(out, "\"a" + want + "b\"") << "byte " << c;
    // An independent reader gets the byte back.
    EXPECT_EQ(boost::json::parse(out).as_string(), std::string("a") + static_cast<char>(c) + "b");
  }
  // DEL and the printable ASCII letters need no escape.
  std::string out;
  AppendJsonString(out, "\x7f~ ");
  EXPECT_EQ(out, "\"\x7f~ \"");
}

TEST(JsonFields, IntRefusesNumbersOutsideInt64) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0", true, 0},
      {"-1", true, -1},
      {"9223372036854775808", false, 0},   // INT64_MAX + 1 would wrap to INT64_MIN
      {"18446744073709551615", false, 0},  // UINT64_MAX would wrap to -1
      {"18446744073709551616", false, 0},  // past uint64: read as a double
      {"-9223372036854775809", false, 0},  // below INT64_MIN: read as a double
      {"1.5", false, 0},
      {"1e2", false, 0},
      {"\"5\"", false, 0},
      {"true", false, 0},
  };
  for (const Case& c : cases) {
    auto v = ParseJson("{\"n\":" + c.text + "}");
    ASSERT_TRUE(v.has_value()) << c.text;
    int64_t n = 42;
    JsonFields f(*v, "limits");
    f.Int("n", n);
    if (c.ok) {
      EXPECT_FALSE(f.error()) << c.text;
      EXPECT_EQ(n, c.want) << c.text;
    } else {
      ASSERT_TRUE(f.error()) << c.text << " read as " << n;
      EXPECT_EQ(n, 42) << c.text;
      EXPECT_TRUE(f.error().message().starts_with("json: cannot unmarshal "))
          << f.error().message();
      EXPECT_TRUE(f.error().message().ends_with(" into field n of type int"))
          << f.error().message();
    }
  }
}

TEST(JsonFields, TheLastOfDuplicateKeysCounts) {
  // Keys match without regard to letter case, so "title" and "Title" are the same field; of
  // several, the last one counts, null included.
  struct Case {
    std::string text;
    std::string want;  // "(unset)" when the field keeps its value
  } cases[] = {
      {R"({"title":"a","title":"b"})", "b"},
      {R"({"title":"a","Title":"b"})", "b"},
      {R"({"TITLE":"a","title":"b","Title":"c"})", "c"},
      {R"({"title":"a","title":null})", "(unset)"},
      {R"({"title":null,"title":"b"})", "b"},
      {R"({"title":5,"title":"b"})", "b"},
      {R"({"title":"a","other":"x"})", "a"},
  };
  for (const Case& c : cases) {
    auto v = ParseJson(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    std::string title = "(unset)";
    JsonFields f(*v, "update");
    f.Str("title", title);
    EXPECT_FALSE(f.error()) << c.text;
    EXPECT_EQ(title, c.want) << c.text;
  }
  auto v = ParseJson(R"({"title":"a","title":5})");
  std::string title;
  JsonFields f(*v, "update");
  f.Str("title", title);
  ASSERT_TRUE(f.error());
  EXPECT_EQ(f.error().message(), "json: cannot unmarshal number into field title of type string");
}

}  // namespace
}  // namespace tarn::platform
