// Front matter and links of imported files, as pure text.
#include "internal/importer/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "internal/platform/time.h"
#include "internal/store/text.h"

namespace tarn::importer {
namespace {

platform::Time T(std::string_view s) { return *platform::ParseRFC3339(s); }

TEST(ReadNote, TakesThePageFieldsAndKeepsTheRest) {
  struct Case {
    std::string raw;
    std::string title;  // "-" for none
    std::string text;   // PageText without keeping parent:
    bool pinned;
    std::string parent;
  };
  const Case cases[] = {
      // A Tarn export's file: every line is a page field.
      {"---\ncreated: 2026-01-02T03:04:05Z\nupdated: 2026-01-03T00:00:00Z\npinned: true\n"
       "title: \"Plans \\u0026 ideas\"\nparent: \"[[Projects 2]]\"\n---\n\nBody\n",
       "Plans & ideas", "Body\n", true, "Projects 2"},
      // Other keys stay as front matter, in their order, list items with them.
      {"---\naliases:\n  - Garden\ntitle: Beds\nstatus: draft # hm\n---\nText", "Beds",
       "---\naliases:\n  - Garden\nstatus: draft # hm\n---\nText", false, ""},
      // A byte-order mark and CRLF; a title that cleans to nothing is an untitled page.
      {"\xEF\xBB\xBF---\r\ntitle: \"[|]\"\r\n---\r\n\r\nLine one\r\nLine two\r\n", "",
       "Line one\nLine two\n", false, ""},
      // No closing line: no front matter at all.
      {"---\ntitle: x\nno end", "-", "---\ntitle: x\nno end", false, ""},
      // Single quotes; pinned: false is taken; a value that is no time stays.
      {"---\ntitle: 'It''s'\npinned: false\ncreated: soon\n---\n", "It's",
       "---\ncreated: soon\n---\n", false, ""},
      // Empty front matter.
      {"---\n---\nHi", "-", "Hi", false, ""},
  };
  for (const Case& c : cases) {
    auto n = ReadNote(c.raw);
    ASSERT_TRUE(n.has_value()) << c.raw;
    EXPECT_EQ(n->hasTitle, c.title != "-") << c.raw;
    if (c.title != "-") {
      EXPECT_EQ(n->title, c.title) << c.raw;
    }
    EXPECT_EQ(PageText(*n, false), c.text) << c.raw;
    EXPECT_EQ(n->pinned, c.pinned) << c.raw;
    EXPECT_EQ(n->parent, c.parent) << c.raw;
  }
  auto tarn = ReadNote(cases[0].raw);
  EXPECT_EQ(tarn->created, T("2026-01-02T03:04:05Z"));
  EXPECT_EQ(tarn->updated, T("2026-01-03T00:00:00Z"));
  // A parent: that names no page stays in the text.
  EXPECT_EQ(PageText(*tarn, true), "---\nparent: \"[[Projects 2]]\"\n---\n\nBody\n");
}

TEST(ReadNote, RefusesBytesThatAreNoText) {
  for (std::string_view raw : {std::string_view("ok \xff\xfe"), std::string_view("\xc3(")}) {
    auto n = ReadNote(raw);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "it is not UTF-8 text");
  }
}

// tags: stays a property of the page, once, as written, and is no #tag line added to the text:
// the page reads its tags from it.
TEST(ReadNote, TagsStayProperties) {
  struct Case {
    std::string raw, text;
    std::vector<std::string> tags;
  };
  const Case cases[] = {
      {"---\ntags: [garden, Work/Q3]\n---\nText #garden",
       "---\ntags: [garden, Work/Q3]\n---\nText #garden",
       {"garden", "work/q3"}},
      {"---\ntitle: T\ntags: garden, plans\n---\n",
       "---\ntags: garden, plans\n---\n",
       {"garden", "plans"}},
      {"---\ntags:\n- \"#one\"\n- two\n---\nA\n\n",
       "---\ntags:\n- \"#one\"\n- two\n---\nA\n\n",
       {"one", "two"}},
      // A tag that cannot be a #tag is kept as written and names no tag.
      {"---\ntags: [ok, two words, 123]\n---\nA",
       "---\ntags: [ok, two words, 123]\n---\nA",
       {"ok"}},
  };
  for (const Case& c : cases) {
    auto n = ReadNote(c.raw);
    ASSERT_TRUE(n.has_value());
    std::string text = PageText(*n, false);
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(store::Tags(text), c.tags) << c.raw;
  }
}

TEST(ReadTime, ReadsTheFormsNotesUse) {
  EXPECT_EQ(ReadTime("2024-05-01T09:30:00+02:00"), T("2024-05-01T07:30:00Z"));
  EXPECT_EQ(ReadTime("\"2024-05-01\""), T("2024-05-01T00:00:00Z"));
  EXPECT_EQ(ReadTime("2024-05-01 09:30"), T("2024-05-01T09:30:00Z"));
  EXPECT_EQ(ReadTime("2024-05-01T09:30:15"), T("2024-05-01T09:30:15Z"));
  EXPECT_EQ(ReadTime("2024-02-30"), std::nullopt);
  EXPECT_EQ(ReadTime("yesterday"), std::nullopt);
}

TEST(MapLinks, RewritesWhatNamesAnImportedPage) {
  // Targets (as written, before any '|') to what they become.
  std::map<std::string, std::string> wiki = {{"folder/Note#Heading", "Note 2#Heading"},
                                             {"Old", "New"}};
  std::map<std::string, std::string> files = {{"Other%20note.md", "Other note"},
                                              {"sub/x.md#Part", "X#Part"}};
  auto w = [&](std::string_view t) -> std::optional<std::string> {
    auto it = wiki.find(std::string(t));
    return it == wiki.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto f = [&](std::string_view u) -> std::optional<std::string> {
    auto it = files.find(std::string(u));
    return it == files.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"See [[folder/Note#Heading|label]] and [[Old]].",
       "See [[Note 2#Heading|label]] and [[New]]."},
      {"[[Old|a|b]] [[Unknown]] [[ ]]", "[[New|a|b]] [[Unknown]] [[ ]]"},
      {"[the other](Other%20note.md) [x](<sub/x.md#Part> \"t\")",
       "[[Other note|the other]] [[X#Part|x]]"},
      {"[Other note](Other%20note.md)", "[[Other note]]"},
      // Code, images and other addresses stay as they are.
      {"`[[Old]]` ![pic](Other%20note.md) [w](https://x.example/Old.md)",
       "`[[Old]]` ![pic](Other%20note.md) [w](https://x.example/Old.md)"},
      {"```\n[[Old]]\n```\n[[Old]]", "```\n[[Old]]\n```\n[[New]]"},
      {"![[Old]] [[Old", "![[New]] [[Old"},
      // Code of every kind, as the page reads it; a link never spans lines.
      {"> ```\n> [[Old]]\n> ```\n\n    [[Old]]\n\n``a ` [[Old]]`` [[Old]]",
       "> ```\n> [[Old]]\n> ```\n\n    [[Old]]\n\n``a ` [[Old]]`` [[New]]"},
      {"[[Old\n]] [x\n](Other%20note.md)", "[[Old\n]] [x\n](Other%20note.md)"},
      // A table cell's escaped bar parts target and label, and stays escaped.
      {"| [[Old\\|shown]] | [[folder/Note#Heading\\|h]] |\n|-|-|",
       "| [[New\\|shown]] | [[Note 2#Heading\\|h]] |\n|-|-|"},
      // Properties' links follow their pages too.
      {"---\nrelated: \"[[Old]]\"\n---\n[[Old]]", "---\nrelated: \"[[New]]\"\n---\n[[New]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(MapLinks(c.in, w, f), c.out) << c.in;
}

}  // namespace
}  // namespace tarn::importer
