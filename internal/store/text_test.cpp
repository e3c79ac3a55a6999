#include "internal/store/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/unicode.h"
#include "internal/store/note.h"
#include "internal/store/text_code.h"
#include "internal/store/text_props.h"

namespace tarn::store {
namespace {

using Strings = std::vector<std::string>;

// The first character has its own class without '-', and up to 63 more may follow, which makes 64
// the longest ID.
TEST(ValidID, Shapes) {
  EXPECT_TRUE(ValidID("20261031-142530-9f3a0c"));
  EXPECT_TRUE(ValidID("daily-2026-10-31"));
  EXPECT_TRUE(ValidID("a"));
  EXPECT_TRUE(ValidID(std::string(64, 'a')));
  EXPECT_FALSE(ValidID(std::string(65, 'a')));
  EXPECT_FALSE(ValidID(""));
  EXPECT_FALSE(ValidID("-abc"));
  EXPECT_FALSE(ValidID("Abc"));
  EXPECT_FALSE(ValidID("a b"));
  EXPECT_FALSE(ValidID("a.b"));
  // RE2's $ matches only at the very end of the text, not before a last line feed, so this is
  // refused.
  EXPECT_FALSE(ValidID("abc\n"));
}

TEST(CleanTitle, Rules) {
  struct {
    std::string in, want;
  } cases[] = {
      {"  Weekly [[plan]] | notes  ", "Weekly plan notes"},
      {"[[]]||[]", ""},
      {"a\tb", "a b"},
      {"a\u00a0b", "a b"},
      {"a\u2003\u3000b", "a b"},
      {"line\nbreak\r\x01here\x7f", "line break here"},
      {"a\u0085b", "a b"},  // NEL is both a control character and white space
      {"bad \xff byte", "bad \uFFFD byte"},
      {"\u00e9t\u00e9", "\u00e9t\u00e9"},
      // A title that shows nothing (zero-width characters alone) is none; inside one they stay.
      {"\u200b\u2060 \ufeff", ""},
      {"a\u200db", "a\u200db"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanTitle(c.in), c.want) << c.in;

  std::string long130(119, 'x');
  long130 += " ";  // the 120th character is a space, dropped by the final trim
  long130 += std::string(10, 'y');
  EXPECT_EQ(CleanTitle(long130), std::string(119, 'x'));
  std::string accents;
  for (int i = 0; i < 130; ++i) accents += "\u00e9";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "\u00e9";
  EXPECT_EQ(CleanTitle(accents), want) << "the cut counts characters, not bytes";
}

TEST(NameOf, TitleOrFirstMeaningfulLine) {
  std::string sixty(60, 'n');
  struct {
    std::string title, body, want;
  } cases[] = {
      {"Given", "# Other", "Given"},
      {"", "\n\n## Shopping list\nmilk", "Shopping list"},
      {"", "> - [x] **Call** [[Alice|her]]", "Call Alice|her"},
      {"", "1. `code` item", "code item"},
      {"", "   \n```\n\n```js\n", "Untitled"},
      {"", "", "Untitled"},
      {"", "```\ninside a fence\n```", "inside a fence"},
      {"", "#hashtag first", "#hashtag first"},
      {"", "  \n>\n> >\nreal", "real"},
      {"", "#\nnext", "#"},  // a heading mark needs white space after it
      {"", "---\naliases: [x]\n---\n\n# Plan", "Plan"},
      {"", "---\nno close", "---"},
      {"", "`\nnext", "Untitled"},  // nothing left after the removals
      {"", "- ** [[]] **\nnext", "Untitled"},
      {"", sixty, sixty},
      {"", sixty + "x", sixty + "..."},
      {"", std::string(59, 'a') + " bc", std::string(59, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(nameOf(c.title, c.body), c.want) << c.body;
}

TEST(PlainLine, ReadsAsRendered) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"## Agenda for Monday", "Agenda for Monday"},
      {"  > - [x] done **today**  ", "done today"},
      {"1. call [[Alice]] about [[Project Falcon|the falcon]]", "call Alice about the falcon"},
      {"see [[Recipes#Bread]] and [[#Notes]]", "see Recipes \u203a Bread and Notes"},
      {"[[x|]] empty label", "x empty label"},
      {"read [the guide](https://example.com/a) now", "read the guide now"},
      {"![a cat](/files/cat.png) sleeping", "a cat sleeping"},
      {"a footnote[^1] here", "a footnote here"},
      {"*italic* and ~~gone~~ and ==marked== and `code`", "italic and gone and marked and code"},
      {"2 * 3 = 6 and a*b and x == y", "2 * 3 = 6 and a*b and x == y"},
      {"#work/projects plan", "#work/projects plan"},
      {"[[unclosed link and [plain] brackets", "[[unclosed link and [plain] brackets"},
      {"[label](no-address)", "[label](no-address)"},
      {"tab\there", "tab\there"},
      // A code span shows as written, marks and all.
      {"run `a*b*c` and `` [[x]] `y` `` **now**", "run a*b*c and [[x]] `y` now"},
      {"`open and *shut*", "open and shut"},
  };
  for (const auto& c : cases) EXPECT_EQ(plainLine(c.line), c.want) << c.line;
}

// Each piece of code leaves one line feed, so the text on either side never joins into one
// tag or link.
TEST(WithoutCode, DropsFencesAndSpans) {
  EXPECT_EQ(withoutCode("a `x` b\n```\ncode\n```\nc"), "a \n b\n\n\nc");
  EXPECT_EQ(withoutCode("a\n  ```py\nnever closed\n#tag"), "a\n\n");
  EXPECT_EQ(withoutCode("one `open\nspan` two"), "one \n two");
  EXPECT_EQ(withoutCode("#ta`x`g [[a`]]`b]]"), "#ta\ng [[a\nb]]");
  EXPECT_EQ(withoutCode("no code: ~~ a\n   three spaces"), "no code: ~~ a\n   three spaces");
}

TEST(CodeSpans, ReadAsCommonMark) {
  std::string runs;  // runs of every length, none closed
  for (int n = 1; n <= 2000; ++n) runs += "x" + std::string(static_cast<size_t>(n), '`');
  struct Case {
    std::string text;
    std::vector<Span> want;
  } cases[] = {
      {"a `b` c", {{2, 5}}},
      {"``a`b`` `c", {{0, 7}}},               // a run closes only a run of its own length
      {"\\`a` `b`", {{3, 6}}},                // the escaped backquote opens nothing
      {"\\\\`a`", {{2, 5}}},                  // an escaped backslash escapes no backquote
      {"`a\\` b`", {{0, 4}}},                 // inside a span a backslash is literal
      {"- x\n\n      code\n- y", {{5, 15}}},  // indented code in a list item, its whole line
      {"| `a | b` |\n|---|---|\n| `c` | d |", {{24, 27}}},  // a bar ends a cell
      {"---\nk: v\n---\n`x`", {{0, 13}, {13, 16}}},
      {"```x\n#y", {{0, 7}}},  // a fence that is never closed holds the rest
      {runs, {}},
      // Raw HTML is text, its blank lines part paragraphs.
      {"<pre>\n`a\n\nb` `c`\n</pre>", {{11, 14}}},
  };
  for (const Case& c : cases) EXPECT_EQ(codeSpans(c.text), c.want) << c.text;
  // Reading may stop at the first blank line after `until`: what comes before it is the same.
  std::string text = "- `a` #x\n\n  ```\n  #y\n\n  ```\n`b`";
  EXPECT_EQ(codeSpans(text), (std::vector<Span>{{2, 5}, {10, 27}, {28, 31}}));
  EXPECT_EQ(codeSpans(text, 6), (std::vector<Span>{{2, 5}}));
  EXPECT_EQ(codeSpans(text, 18), (std::vector<Span>{{2, 5}, {10, 20}}));
}

// A tag needs the start of the text, white space or "(" before its '#', so "#a#b" gives only "a".
// The limit of 40 counts bytes after lower-casing, and only ASCII digits make a tag a number.
TEST(Tags, Rules) {
  struct {
    std::string body;
    Strings want;
  } cases[] = {
      {"Plan for #Work and #work/Q3 (#urgent), not a#b, not #123", {"work", "work/q3", "urgent"}},
      {"#idea-", {"idea"}},
      {"#a/b/-/ done", {"a/b"}},
      {"`#code` and\n```\n#fenced\n```\n#after", {"after"}},
      {"# heading ##x x/#y #a#b", {"a"}},
      {"#one #two\n#three", {"one", "two", "three"}},
      {"#\u00c9t\u00e9 #_x #\u0661\u0662", {"\u00e9t\u00e9", "_x", "\u0661\u0662"}},
      {"no tags here", {}},
      {"#" + std::string(40, 'a') + " #" + std::string(41, 'b'), {std::string(40, 'a')}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tags(c.body), c.want) << c.body;
}

// In "[[[nested]]]" the try at the first bracket fails, since a target cannot hold one, and the
// try at the second matches. "[[ ]]" matches but trims to nothing and is skipped.
TEST(Links, Rules) {
  struct {
    std::string body;
    Strings want;
  } cases[] = {
      {"See [[ Project Alpha ]] and [[project alpha|the project]]", {"project alpha"}},
      {"[[ ]] [[]]", {}},
      {"[[split\nlink]]", {}},
      {"[[A|b|c]] [[B|]] [[c]]", {"a", "b", "c"}},
      {"`[[code]]` [[real]]\n```\n[[fenced]]\n```", {"real"}},
      {"[[[nested]]]", {"nested"}},
      {"[[bad \xff byte]]", {"bad \uFFFD byte"}},
      // A heading link counts as written (a title may hold '#') and as a link to its page; a
      // heading of the same page names no page.
      {"[[Design#Goals]] [[ design # Risks |the risks]] [[#Local]] [[C# notes]]",
       {"design#goals", "design", "design # risks", "#local", "c# notes", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Links(c.body), c.want) << c.body;
}

// A page keeps its first thousand distinct tags and link targets; repeats of ones it holds
// do not count towards the thousand, and what comes after is text.
TEST(TagsAndLinks, KeepTheFirstThousandDistinct) {
  // Each round names three tags but adds at most one new one. If repeats counted, the limit would
  // be reached in round 334.
  std::string tags, links;
  Strings wantTags, wantLinks;
  for (int i = 0; i < 1200; ++i) {
    std::string n = std::to_string(i);
    tags += "#t" + n + " #T" + n + " #t0\n";
    links += "[[p" + n + "]] [[ P" + n + " |again]] [[p0]]\n";
    // Adding the value numbered 999 fills the list and ends the scan, so later rounds add nothing.
    if (i < 1000) {
      wantTags.push_back("t" + n);
      wantLinks.push_back("p" + n);
    }
  }
  EXPECT_EQ(Tags(tags), wantTags);
  EXPECT_EQ(Links(links), wantLinks);
}

// The server reads tags and links where the renderer shows them, on cases shared with the
// client's test of the renderer; a rename rewrites exactly the links that count, and leaves
// the ones in code as they are.
TEST(TextRules, AgreeWithTheRenderer) {
  std::ifstream in(TARN_TEXT_CASES);
  std::stringstream all;
  all << in.rdbuf();
  boost::json::value cases = boost::json::parse(all.str());
  ASSERT_FALSE(cases.as_array().empty());
  for (const boost::json::value& v : cases.as_array()) {
    const boost::json::object& c = v.as_object();
    std::string name(c.at("name").as_string());
    std::string text(c.at("text").as_string());
    Strings tags, links;
    for (const auto& t : c.at("tags").as_array()) tags.emplace_back(t.as_string());
    std::set<std::string> pages;
    for (const auto& t : c.at("links").as_array()) {
      std::string_view target = t.as_string();
      std::string lower = platform::ToLower(target);
      if (std::find(links.begin(), links.end(), lower) == links.end()) links.push_back(lower);
      std::string page = platform::ToLower(platform::TrimSpace(linkPage(target)));
      if (!page.empty() && std::find(links.begin(), links.end(), page) == links.end()) {
        links.push_back(page);
      }
      pages.insert(page);
    }
    EXPECT_EQ(Tags(text), tags) << name;
    EXPECT_EQ(Links(text), links) << name;

    re2::StringPiece rest(text);
    std::string target;
    while (RE2::FindAndConsume(&rest, wikiLinkPattern(), &target)) {
      std::string page = platform::ToLower(platform::TrimSpace(linkPage(target)));
      if (page.ends_with('\\')) page.pop_back();
      std::string out = RewriteLinks(text, page, "Renamed", {});
      Strings after = Links(out);
      if (pages.contains(page)) {
        EXPECT_NE(std::find(after.begin(), after.end(), "renamed"), after.end()) << name;
        EXPECT_EQ(std::find(after.begin(), after.end(), page), after.end()) << name;
      } else {
        EXPECT_EQ(out, text) << name << ": renaming " << page;
      }
    }
  }
}

TEST(RewriteLinks, KeepsCodeHeadingsBlocksAndEscapedBars) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"`[[Old]]` [[Old]]", "`[[Old]]` [[New]]"},
      {"> ```\n> [[Old]]\n> ```\n> [[Old]]", "> ```\n> [[Old]]\n> ```\n> [[New]]"},
      {"    [[Old]]\n\n- [[old#^b1]] [[Old#Part|shown]]",
       "    [[Old]]\n\n- [[New#^b1]] [[New#Part|shown]]"},
      {"| [[Old\\|label]] | [[ old \\|x]] |\n|-|-|", "| [[New\\|label]] | [[New\\|x]] |\n|-|-|"},
      {"\\[[Old]] [[Old\\]]", "\\[[Old]] [[Old\\]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteLinks(c.body, "old", "New", {}), c.want) << c.body;
}

TEST(ReadProperties, TagsAndAliases) {
  struct Case {
    std::string body;
    bool valid;
    Strings tags, aliases;
  } cases[] = {
      {"---\ntags: [Work, '#plan', work]\naliases: [WR, \"Web  Redesign\"]\nstatus: done\n---\nx",
       true,
       {"work", "plan"},
       {"WR", "Web Redesign"}},
      {"---\ntags:\n  - a/b\n  - 123\n  - not ok\n  - \"#c\"\nalias: One Name\n---",
       true,
       {"a/b", "c"},
       {"One Name"}},
      {"---\ntags: a, b c\ncolour: \"#fff\"\n---\n", true, {"a", "b", "c"}, {}},
      {"---\n---\n", true, {}, {}},
      {"---\ntags: [a\n---\n", false, {}, {}},       // not YAML
      {"---\n- a\n- b\n---\n", false, {}, {}},       // not a mapping
      {"---\ntags: a\n", false, {}, {}},             // never closed: no front matter
      {"text\n---\ntags: a\n---\n", false, {}, {}},  // not at the start
  };
  for (const Case& c : cases) {
    std::optional<Properties> p = ReadProperties(c.body);
    ASSERT_EQ(p.has_value(), c.valid) << c.body;
    if (!p) continue;
    EXPECT_EQ(p->tags, c.tags) << c.body;
    EXPECT_EQ(p->aliases, c.aliases) << c.body;
  }
}

// Front matter whose first line is "a: &a [<first>]" and each line after it up to last names
// the one before it ten times: ten to the power of the lines' count values in a few lines.
std::string aliasBomb(const std::string& first, char last) {
  std::string bomb = "---\na: &a [" + first + "]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= last; c++) {
    std::string n(1, c);
    bomb += n + ": &" + n + " [";
    for (int i = 0; i < 10; i++) bomb += (i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = n;
  }
  return bomb + "---\n";
}

// Aliases that name each other many times over (a few lines of YAML naming more values than
// memory holds) are read with a bound: the page's links are found, and reading ends.
TEST(ReadProperties, AliasesNamingEachOtherAreReadWithABound) {
  std::optional<Properties> p =
      ReadProperties(aliasBomb("'[[Leaf]]', x, x, x, x, x, x, x, x, x", 'l'));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->links, (Strings{"[[Leaf]]"}));
}

TEST(PropertiesJSON, EveryKeyAsJSON) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  } cases[] = {
      {"---\nstatus: done\ndue: 2026-05-01\ncount: 3\npublish: false\nnone: ~\nquoted: \"7\"\n"
       "tags: [a, b]\nnested: {x: [1, {y: z}]}\n---\ntext",
       R"({"status":"done","due":"2026-05-01","count":3,"publish":false,"none":null,"quoted":"7",)"
       R"("tags":["a","b"],"nested":{"x":[1,{"y":"z"}]}})"},
      {"---\n---\nx", "{}"},
      {"---\nbig: 123456789012345678901\n---\n", R"({"big":"123456789012345678901"})"},
      {"---\n- a\n---\n", std::nullopt},
      {"no front matter", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PropertiesJSON(c.body), c.want) << c.body;
  // Aliases that name each other many times over are written with a bound, not expanded whole.
  auto json = PropertiesJSON(aliasBomb("x, x, x, x, x, x, x, x, x, x", 'j'));
  ASSERT_TRUE(json.has_value());
  EXPECT_LT(json->size(), 200000u);
  EXPECT_TRUE(boost::json::parse(*json).is_object());
}

// A page's tags are its properties' first, then its text's, each once; front matter that is
// not YAML names none, and a #tag in it is no tag.
TEST(Tags, FromPropertiesAndText) {
  EXPECT_EQ(Tags("---\ntags: [b, a]\n---\n#c #a"), (Strings{"b", "a", "c"}));
  EXPECT_EQ(Tags("---\ntags: [b\nnote: #x\n---\n#c"), (Strings{"c"}));
  Note n;
  n.set("---\ntags: plan\naliases: [WR]\n---\nSee [[Home]] #work");
  EXPECT_EQ(n.Tags, (Strings{"plan", "work"}));
  EXPECT_EQ(n.Aliases, (Strings{"WR"}));
  EXPECT_EQ(n.links, (Strings{"home"}));
  n.set("no properties");
  EXPECT_TRUE(n.Aliases.empty());
}

TEST(IsNumber, OnlyAsciiDigits) {
  EXPECT_TRUE(isNumber("123"));
  EXPECT_FALSE(isNumber("12a"));
  EXPECT_FALSE(isNumber("\u0661"));
}

}  // namespace
}  // namespace tarn::store
