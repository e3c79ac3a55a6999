/*
 * Checks the page file and JSON forms of a page byte for byte, and what reading a file gives for
 * well-formed and malformed front matter. Pages are built in memory, written by Format and read
 * back by Parse, with no store or disk involved. Expected values are written out in full, so a
 * change to field order, escaping or trimming shows up here. The remaining tests cover the
 * normalising of bodies, the derived fields and the short records' JSON.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/json.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using platform::Time;
using std::chrono::nanoseconds;

// Differs from the times page() sets, so a created or updated line that was not read back shows up
// as this value.
const Time kModified = *platform::ParseRFC3339("2024-01-02T03:04:05Z");

// Takes only well-formed times, since the result is dereferenced without a check.
Time at(std::string_view s) { return *platform::ParseRFC3339(s); }

// The title is assigned before set, whose refresh derives Name and lower from it. It does not go
// through CleanTitle, so a test gets exactly the title it passes.
Note page(std::string title, std::string body) {
  Note n;
  n.ID = "20240501-083000-abcdef";
  n.Created = at("2024-05-01T08:30:00.123456789Z");
  n.Updated = at("2024-05-02T09:00:00.5Z");
  n.Title = std::move(title);
  n.set(body);
  return n;
}

TEST(PageFile, FormatsExactly) {
  Note n = page("A \"quoted\" <b> & \u2028 \\ title", "line one\n#tag");
  n.Parent = "20240101-000000-000000";
  n.Pinned = true;
  EXPECT_EQ(Format(n),
            "---\n"
            "title: \"A \\\"quoted\\\" \\u003cb\\u003e \\u0026 \\u2028 \\\\ title\"\n"
            "parent: 20240101-000000-000000\n"
            "created: 2024-05-01T08:30:00.123456789Z\n"
            "updated: 2024-05-02T09:00:00.5Z\n"
            "pinned: true\n"
            "---\n"
            "\n"
            "line one\n#tag\n");

  Note day;
  day.ID = "daily-2024-05-01";
  // Title equals Daily, so the expected file has no title line.
  day.Daily = day.Title = "2024-05-01";
  day.Created = day.Updated = at("2024-05-01T00:00:00Z");
  day.Import = "0a1b-2c3d";
  day.refresh();
  // With an empty body, three line feeds follow the dashes: the closing line's own, the blank line
  // and the one that ends every body.
  std::string file =
      "---\ncreated: 2024-05-01T00:00:00Z\nupdated: 2024-05-01T00:00:00Z\n"
      "daily: 2024-05-01\nimport: 0a1b-2c3d\n---\n\n\n";
  EXPECT_EQ(Format(day), file);
  EXPECT_EQ(Parse(day.ID, file, at("2024-05-01T00:00:00Z")).Import, "0a1b-2c3d");
}

TEST(PageFile, RoundTripsToTheNanosecond) {
  // Several bodies hold --- lines or look like front matter themselves; they must come back as
  // text because the file's own closing line is found first.
  const char* bodies[] = {"",
                          "\n\nstarts with line feeds",
                          "a\n---\nb\n---\n",
                          "---",
                          "text\n\n---\ntitle: not front matter\n---",
                          "  indented"};
  for (const char* body : bodies) {
    // A journal page has no parent, so the two kinds are tried apart: one with a day, the other
    // with a parent and the pin.
    for (bool daily : {false, true}) {
      Note n = page("Title: with colon", body);
      if (daily) {
        n.Daily = n.Title = "2024-02-29";
      } else {
        n.Parent = "parent-1";
      }
      n.Pinned = !daily;
      // Title was changed after page() had derived the fields, so without this n.Name would still
      // belong to the old title and differ from back.Name.
      n.refresh();
      Note back = Parse(n.ID, Format(n), kModified);
      EXPECT_EQ(back.Title, n.Title) << body;
      EXPECT_EQ(back.Parent, n.Parent) << body;
      EXPECT_EQ(back.Created, n.Created) << body;
      EXPECT_EQ(back.Updated, n.Updated) << body;
      EXPECT_EQ(back.Pinned, n.Pinned) << body;
      EXPECT_EQ(back.Daily, n.Daily) << body;
      // Compared with the body as set left it, not with the literal: "a\n---\nb\n---\n" has
      // already lost its last line feed.
      EXPECT_EQ(back.Body, n.Body) << body;
      EXPECT_EQ(back.Name, n.Name) << body;
    }
  }
}

// Each row is a whole file and the fields expected from it. Rows that repeat a key show whether a
// later bad value is ignored (parent) or resets the field (pinned, title).
TEST(PageFile, ParseRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string title, parent, body;
    // The defaults let rows leave out the pin and the day; they are still checked, so a row that
    // omits them expects an unpinned page with no day.
    bool pinned = false;
    std::string daily = "";
  } cases[] = {
      {"escaped title", "---\ntitle: \"a \\u003c b\"\n---\nx", "a < b", "", "x"},
      {"unquoted title", "---\ntitle:  plain [[x]] \n---\n", "plain x", "", ""},
      {"bad JSON keeps quotes", "---\ntitle: \"open\n---\n", "\"open", "", ""},
      {"text after the string", "---\ntitle: \"a\" b\n---\n", "\"a\" b", "", ""},
      {"empty title", "---\ntitle: \"x\"\ntitle:\n---\n", "", "", ""},
      {"pinned True", "---\npinned: True\n---\n", "", "", ""},
      {"pinned true", "---\npinned: true\n---\n", "", "", "", true},
      {"pinned reset", "---\npinned: true\npinned:\n---\n", "", "", ""},
      {"bad parents", "---\nparent: good-1\nparent: Bad\nparent: a b\n---\n", "", "good-1", ""},
      {"daily wins", "---\ntitle: T\nparent: p\ndaily: 2024-03-01\n---\n", "2024-03-01", "", "",
       false, "2024-03-01"},
      {"no such day", "---\ntitle: T\ndaily: 2024-02-30\n---\n", "T", "", ""},
      {"keys are exact", "---\nTitle: T\n title : U\n---\n", "U", "", ""},
      {"CRLF", "---\r\ntitle: T\r\n---\r\n\r\nbody\r\nmore\r\n", "T", "", "body\nmore"},
      {"no closing line", "---\ntitle: T\nbody", "", "", "---\ntitle: T\nbody"},
      {"empty front matter", "---\n---\nbody", "", "", "---\n---\nbody"},
      {"closes at the end", "---\ntitle: T\n---", "T", "", ""},
      {"one line feed dropped", "---\ntitle: T\n---\n\n\nbody", "T", "", "\nbody"},
      {"no front matter", "\n# Plain note\ntext  \n\n", "", "", "\n# Plain note\ntext"},
      {"line without colon", "---\ntitle\npinned: true\n---\n", "", "", "", true},
  };
  for (const Case& c : cases) {
    Note n = Parse("p1", c.text, kModified);
    EXPECT_EQ(n.ID, "p1");
    EXPECT_EQ(n.Title, c.title) << c.what;
    EXPECT_EQ(n.Parent, c.parent) << c.what;
    // The expected bodies are already trimmed at the end, because Parse stores the body through
    // set.
    EXPECT_EQ(n.Body, c.body) << c.what;
    EXPECT_EQ(n.Pinned, c.pinned) << c.what;
    EXPECT_EQ(n.Daily, c.daily) << c.what;
  }
}

TEST(PageFile, TimesFallBackToModification) {
  // "yesterday" is no time, so Created falls back, while the offset is applied to Updated: 10:00
  // at +02:00 is 08:00 UTC.
  Note n =
      Parse("p1", "---\ncreated: yesterday\nupdated: 2024-05-01T10:00:00+02:00\n---\n", kModified);
  EXPECT_EQ(n.Created, kModified);
  EXPECT_EQ(n.Updated, at("2024-05-01T08:00:00Z"));

  // Without front matter the whole file is body: Title stays empty and Name comes from the text.
  Note plain = Parse("p1", "Call the bank\n", kModified);
  EXPECT_EQ(plain.Created, kModified);
  EXPECT_EQ(plain.Title, "");
  EXPECT_EQ(plain.Name, "Call the bank");
}

TEST(Note, SetNormalisesAndRefreshes) {
  Note n;
  n.Title = "Big Plan";
  // The line break is converted, then the trailing space, tab and line feeds go. The two spellings
  // of the tag give one lower-case entry in Tags, while Body keeps both as typed.
  n.set("Line\r\nsee [[Other]] #Tag #tag \t\n\n");
  EXPECT_EQ(n.Body, "Line\nsee [[Other]] #Tag #tag");
  EXPECT_EQ(n.lower, "big plan\nline\nsee [[other]] #tag #tag");
  EXPECT_EQ(n.Tags, std::vector<std::string>{"tag"});
  EXPECT_EQ(n.links, std::vector<std::string>{"other"});
  EXPECT_EQ(n.Name, "Big Plan");
  // Both carriage returns before the line feed go; the last one has no line feed after it and is
  // not trimmed either.
  n.set("a\r\r\nb\r");
  EXPECT_EQ(n.Body, "a\nb\r") << "no CRLF may remain, or the next reading would change it";
  n.set("  keeps leading space");
  EXPECT_EQ(n.Body, "  keeps leading space");
  // The tag from the first body must not outlive it.
  EXPECT_TRUE(n.Tags.empty());
}

TEST(Note, JsonForm) {
  Note n = page("T", "body");
  std::string out;
  platform::JsonWriter w(out);
  WriteJson(w, n);
  // An empty tag list is still written as [], while daily, trashed and parent are absent because
  // they are unset.
  EXPECT_EQ(out,
            "{\"id\":\"20240501-083000-abcdef\",\"created\":\"2024-05-01T08:30:00.123456789Z\","
            "\"updated\":\"2024-05-02T09:00:00.5Z\",\"pinned\":false,\"title\":\"T\","
            "\"name\":\"T\",\"body\":\"body\",\"tags\":[]}");

  n.Daily = "2024-05-01";
  n.Trashed = true;
  n.Parent = "p";
  // Assigned without a refresh: the writer gives the fields as they stand, although this body
  // holds no tag.
  n.Tags = {"a"};
  out.clear();
  platform::JsonWriter w2(out);
  WriteJson(w2, n);
  EXPECT_EQ(out,
            "{\"id\":\"20240501-083000-abcdef\",\"created\":\"2024-05-01T08:30:00.123456789Z\","
            "\"updated\":\"2024-05-02T09:00:00.5Z\",\"pinned\":false,\"daily\":\"2024-05-01\","
            "\"trashed\":true,\"title\":\"T\",\"name\":\"T\",\"parent\":\"p\",\"body\":\"body\","
            "\"tags\":[\"a\"]}");
}

TEST(Records, JsonForms) {
  std::string out;
  platform::JsonWriter w(out);
  w.BeginArray();
  // An empty title is still written, but the empty parent and day and the unset pin are left out.
  WriteJson(w, Ref{"a", "", "Name", "", "", false});
  Hit h;
  h.ID = "b";
  h.Title = h.Name = "B";
  h.Parent = "a";
  h.Daily = "2024-01-01";
  h.Pinned = true;
  // Marks stays empty, so the expected form has a snippet and no marks member.
  h.Snippet = "line";
  WriteJson(w, h);
  // Count and Within differ so that swapping the two members would be noticed.
  WriteJson(w, TagCount{"work", 3, 4});
  WriteJson(w, Counts{5, 1, 2, 3});
  w.EndArray();
  EXPECT_EQ(out,
            "[{\"id\":\"a\",\"title\":\"\",\"name\":\"Name\"},"
            "{\"id\":\"b\",\"title\":\"B\",\"name\":\"B\",\"parent\":\"a\",\"daily\":"
            "\"2024-01-01\",\"pinned\":true,\"snippet\":\"line\"},"
            "{\"tag\":\"work\",\"count\":3,\"within\":4},{\"all\":5,\"pinned\":1,\"daily\":2,"
            "\"trash\":3}]");
}

}  // namespace
}  // namespace tarn::store
