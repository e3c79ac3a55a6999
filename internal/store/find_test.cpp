// Quick find, its snippets, backlinks, the sidebar's tree and the summary's counts and tags,
// over notebooks seeded with plain page files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "internal/store/ops_fixture.h"
#include "internal/store/query_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using testing::QueryTest;
using testing::Seed;
using testing::Strings;

// A match is graded by where the words fall before recency counts. For "plan", f-1 leads as the
// exact title although it is the oldest; f-5 and f-2 have names that start with the word, newer
// first; f-3 has it later in its name; f-4 and f-6 hold it only in the body. f-7 has the newest
// time of all but is in the trash, so it never appears.
TEST_F(QueryTest, FindRanksByNameThenRecency) {
  seed({
      {.id = "f-1", .title = "Plan", .updated = "2024-01-01T00:00:00Z", .body = "plan body"},
      {.id = "f-2", .title = "Plan week", .updated = "2024-01-02T00:00:00Z"},
      {.id = "f-3", .title = "My plan", .updated = "2024-01-03T00:00:00Z", .body = "a plan"},
      {.id = "f-4",
       .title = "Other",
       .updated = "2024-01-04T00:00:00Z",
       .body = "first line\n   the PLAN is here   \nplan again"},
      {.id = "f-5", .updated = "2024-01-05T00:00:00Z", .body = "Plan notes first line"},
      {.id = "f-6", .title = "Zed", .updated = "2024-01-04T00:00:00Z", .body = "plan"},
      {.id = "f-7",
       .title = "Planned",
       .updated = "2024-01-09T00:00:00Z",
       .body = "plan",
       .trash = true},
  });
  struct Case {
    std::string query;
    // A limit of 0 leaves all six matches in place, while 3 keeps the first three of the same
    // ranking.
    int64_t limit;
    Strings want;
  } cases[] = {
      {"plan", 0, {"f-1", "f-5", "f-2", "f-3", "f-4", "f-6"}},
      {"  PLAN ", 0, {"f-1", "f-5", "f-2", "f-3", "f-4", "f-6"}},
      {"plan", 3, {"f-1", "f-5", "f-2"}},
      {"week plan", 0, {"f-2"}},
      {"plan week", 0, {"f-2"}},
      {"", 3, {"f-5", "f-4", "f-6"}},
      // A #tag narrows the search to the pages carrying it; these carry none.
      {"#plan", 3, {}},
      {"nothing", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("q=" + c.query);
    std::vector<Hit> hits = st().Find(c.query, c.limit);
    // The order is compared as well as the set. f-4 and f-6 share an updated time, so their fixed
    // order in these lists also pins down how ties are settled.
    EXPECT_EQ(refIDs(hits), c.want);
  }
  // Only weak hits, found in the text but not the name, say where.
  std::vector<Hit> hits = st().Find("plan", 0);
  // This has to be an ASSERT, because the checks below index up to hits[5].
  ASSERT_EQ(hits.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(hits[i].Snippet, "") << hits[i].ID;
  // The snippet is the first body line with the word, trimmed and in its own letter case; the
  // later "plan again" is passed over.
  EXPECT_EQ(hits[4].Snippet, "the PLAN is here");
  EXPECT_EQ(hits[5].Snippet, "plan");
  // f-5 has no title, so its first body line serves as its name. That is why it ranks among the
  // name matches and carries no snippet.
  EXPECT_EQ(hits[1].Name, "Plan notes first line");
  EXPECT_EQ(hits[1].Title, "");
  for (const Hit& h : st().Find("", 0)) EXPECT_EQ(h.Snippet, "") << h.ID;
}

TEST_F(QueryTest, SnippetsAreThePlainTextAroundTheWord) {
  // With 150 characters on each side, either run alone overflows the 100-character window, so the
  // cut and its "..." show on whichever side has text left over.
  std::string before(150, 'a');
  std::string after(150, 'z');
  seed({
      {.id = "m-1", .title = "One", .body = "intro\n## Weekly **agenda** with [[Alice|her]]"},
      {.id = "m-2", .title = "Two", .body = before + " agenda " + after},
      {.id = "m-3", .title = "Three", .body = "agenda " + after},
      {.id = "m-4", .title = "Four", .body = before + " the agenda"},
      {.id = "m-5",
       .title = "Five",
       .body = "see [notes](https://agenda.example)\nthe agenda itself"},
      {.id = "m-6", .title = "Six", .body = "only [notes](https://agenda.example)"},
  });
  // m-6 is a hit although its word stands only in a link's address, so matching sees more than the
  // plain text that snippets are made from.
  std::vector<Hit> hits = st().Find("agenda", 0);
  ASSERT_EQ(hits.size(), 6u);
  // 100 characters around the word: 30 before it, then the word and what follows.
  const std::map<std::string, std::string> want = {
      {"m-1", "Weekly agenda with her"},
      {"m-2", "..." + std::string(29, 'a') + " agenda " + std::string(63, 'z') + "..."},
      {"m-3", "agenda " + std::string(93, 'z') + "..."},
      {"m-4", "..." + std::string(89, 'a') + " the agenda"},
      // A line that shows the word goes before one that holds it only in a link's address.
      {"m-5", "the agenda itself"},
      {"m-6", "only notes"},
  };
  // Hits are looked up by ID, so their order is not checked here. at() throws on an ID missing
  // from the map, which fails the test.
  for (const Hit& h : hits) EXPECT_EQ(h.Snippet, want.at(h.ID)) << h.ID;
}

TEST_F(QueryTest, SnippetsAreCutAtAHundredCharacters) {
  std::string hundred, hundredOne;
  // "é" takes two bytes in UTF-8, so this is 100 characters in 200 bytes; a cut that counted bytes
  // would stop halfway.
  for (int i = 0; i < 100; ++i) hundred += "é";
  hundredOne = hundred + "é";
  seed({
      {.id = "s-1", .title = "Exact", .body = "nothing here\n  " + hundred + "  "},
      {.id = "s-2", .title = "Longer", .body = hundredOne},
  });
  // The capitals must match the lowercase text, so case is ignored beyond ASCII too.
  std::vector<Hit> hits = st().Find("ÉÉ", 0);
  ASSERT_EQ(hits.size(), 2u);
  for (const Hit& h : hits) {
    // The spaces around s-1's line don't count, so exactly 100 characters come back whole. One
    // more character, as in s-2, brings the cut and the "...".
    EXPECT_EQ(h.Snippet, h.ID == "s-1" ? hundred : hundred + "...") << h.ID;
  }
}

// [[alias]] links to the page whose properties name it: not when the alias is a live page's
// title (the title wins), nor when two live pages share it (it names neither).
TEST_F(QueryTest, BacklinksCountAliases) {
  // WR and Site are free to link here. "Home page" and "Both" are each taken by one of the next
  // two pages.
  Note target = make("Website Redesign", "---\naliases: [WR, Site, Home page, Both]\n---\ntext");
  make("Home page", "a page of its own");
  make("Other", "---\naliases: [both]\n---\n");
  Note byAlias = make("A", "[[wr|the redesign]] and [[Home page]]");
  // Two links from one page still list it once, and the "#Goals" part does not stop WR from
  // matching.
  Note byTwo = make("B", "[[Site]] [[WR#Goals]]");
  // Nothing here counts: the first link goes to the page with that title, the second alias is
  // shared, and the third link is inside code.
  make("C", "[[Home page]] [[both]] `[[WR]]`");
  Note byTitle = make("D", "[[Website Redesign]] [[Both]]");
  EXPECT_EQ(refIDs(st().Backlinks(target.ID)), (Strings{byAlias.ID, byTwo.ID, byTitle.ID}));
  std::vector<Ref> pages = st().Pages();
  auto it = std::ranges::find(pages, target.ID, &Ref::ID);
  ASSERT_NE(it, pages.end());
  // Pages lists the aliases as written, including the two that link nowhere.
  EXPECT_EQ(it->Aliases, (Strings{"WR", "Site", "Home page", "Both"}));
  // The page says why two of its aliases link nowhere.
  EXPECT_EQ(st().AliasNotices(target.ID),
            (Strings{"\"Home page\" is the title of the page \"Home page\", so [[Home page]] "
                     "links there",
                     "\"Both\" is also an alias of \"Other\", so [[Both]] links to neither page"}));
  EXPECT_EQ(st().AliasNotices(byAlias.ID), Strings{});
}

TEST_F(QueryTest, BacklinksCountLiveOtherPagesByTitle) {
  Note target = make("Target", "[[Target]] links itself");
  Note zulu = make("Zulu", "[[target]]");
  Note alpha = make("alpha", "see [[ TARGET |x]]");
  make("Code", "only `[[Target]]` in code");
  Note untitled = make("", "just text [[Target]]");
  Note gone = make("Gone", "[[Target]]");
  ASSERT_TRUE(st().Trash(gone.ID).has_value());

  // Sorted by name without regard to case: "alpha", "just text Target", "Zulu". Byte order would
  // put "Zulu" first, and creation order would too.
  const Strings want = {alpha.ID, untitled.ID, zulu.ID};
  EXPECT_EQ(refIDs(st().Backlinks(target.ID)), want);
  EXPECT_TRUE(st().Backlinks(untitled.ID).empty());
  // An unknown ID gives an empty list, not an error.
  EXPECT_TRUE(st().Backlinks("nope").empty());
  // A page in the trash still shows who links to it.
  ASSERT_TRUE(st().Trash(target.ID).has_value());
  EXPECT_EQ(refIDs(st().Backlinks(target.ID)), want);
  std::vector<Ref> refs = st().Backlinks(target.ID);
  EXPECT_EQ(refs[1].Name, "just text Target");
  EXPECT_EQ(refs[1].Title, "");
}

TEST_F(QueryTest, PagesHoldsWhatTheSidebarTreeShows) {
  seed({
      {.id = "titled", .title = "Beta"},
      {.id = "x-lone", .body = "lonely"},
      {.id = "x-child", .body = "child text", .more = "parent: titled\n"},
      {.id = "x-pin", .body = "pinned text", .more = "pinned: true\n"},
      {.id = "x-par", .body = "parent text"},
      {.id = "x-kid", .title = "Kid", .more = "parent: x-par\n"},
      {.id = "x-tpar", .body = "trashed child's parent"},
      {.id = "x-tkid", .title = "TKid", .more = "parent: x-tpar\n", .trash = true},
      {.id = "x-gone", .title = "Gone", .trash = true},
      {.id = "daily-2024-01-01", .more = "daily: 2024-01-01\n"},
      {.id = "daily-2024-01-02", .body = "wrote", .more = "daily: 2024-01-02\n"},
      {.id = "n-2", .body = "Same", .more = "pinned: true\n"},
      {.id = "n-1", .body = "same", .more = "pinned: true\n"},
  });
  std::vector<Ref> refs = st().Pages();
  // Left out are x-lone, which has no title, pin, parent or child; x-tpar, whose only child is in
  // the trash; the empty journal day; and the trashed pages. A pin earns a place but does not move
  // a page up. n-1 and n-2 have names that differ only in case, so the ID decides.
  EXPECT_EQ(refIDs(refs), (Strings{"daily-2024-01-02", "titled", "x-child", "x-kid", "x-par",
                                   "x-pin", "n-1", "n-2"}));
  EXPECT_EQ(refs[0].Daily, "2024-01-02");
  EXPECT_EQ(refs[3].Parent, "x-par");
  EXPECT_TRUE(refs[5].Pinned);
}

TEST_F(QueryTest, SummaryCountsLivePagesAndTheirTags) {
  seed({
      {.id = "s1", .body = "#b #a", .more = "pinned: true\n"},
      {.id = "s2", .body = "#a #c"},
      {.id = "s3", .body = "#a #z", .more = "pinned: true\n", .trash = true},
      {.id = "daily-2024-01-01", .more = "daily: 2024-01-01\n"},
      {.id = "daily-2024-01-02", .body = "#c", .more = "daily: 2024-01-02\n"},
  });
  SummaryResult r = st().Summary();
  // s1, s2 and both journal days; the trashed s3 adds only to Trash, and its pin is not counted.
  EXPECT_EQ(r.counts.All, 4);
  EXPECT_EQ(r.counts.Pinned, 1);
  EXPECT_EQ(r.counts.Daily, 2);
  EXPECT_EQ(r.counts.Trash, 1);
  Strings tags;
  std::vector<int64_t> counts;
  for (const TagCount& t : r.tags) {
    tags.push_back(t.Tag);
    counts.push_back(t.Count);
  }
  // Highest count first, then by name: a and c are on two live pages each, b on one. z is missing
  // because only the trashed page has it.
  EXPECT_EQ(tags, (Strings{"a", "c", "b"}));
  EXPECT_EQ(counts, (std::vector<int64_t>{2, 2, 1}));
  for (const TagCount& t : r.tags) EXPECT_EQ(t.Within, t.Count) << t.Tag;
  // The empty journal day is counted but not in the sidebar tree.
  for (const Ref& ref : st().Pages()) EXPECT_NE(ref.ID, "daily-2024-01-01");
}

// Count is the pages that carry the tag itself, and Within adds those with a tag below it, each
// page once. For "work", t1 and t2 carry it and t3 sits under it, giving 2 and 3, though t2 has
// two matching tags. "home" is on no page, yet it is listed with 0 and 1. "workshop" merely shares
// the letters and is not under "work".
TEST_F(QueryTest, ATagCountsThePagesUnderItAsItsFeedLists) {
  seed({
      {.id = "t1", .body = "#work"},
      {.id = "t2", .body = "#work #work/projects"},
      {.id = "t3", .body = "#work/projects/q3"},
      {.id = "t4", .body = "#workshop"},
      {.id = "t5", .body = "#home/garden #home/kitchen"},
      {.id = "t6", .body = "#a//b"},
      {.id = "t7", .body = "#work/projects", .trash = true},
  });
  SummaryResult r = st().Summary();
  struct Want {
    std::string tag;
    int64_t count, within;
  } want[] = {
      {"a", 0, 1},
      {"a//b", 1, 1},
      {"home", 0, 1},
      {"home/garden", 1, 1},
      {"home/kitchen", 1, 1},
      {"work", 2, 3},
      {"work/projects", 1, 2},
      {"work/projects/q3", 1, 1},
      {"workshop", 1, 1},
  };
  std::vector<TagCount> got = r.tags;
  // Summary orders tags by count, so they are sorted by name here to line up with the table. '/'
  // sorts before letters, which puts "work/projects/q3" ahead of "workshop".
  std::sort(got.begin(), got.end(),
            [](const TagCount& a, const TagCount& b) { return a.Tag < b.Tag; });
  // Stops before the loop if the sizes differ, since want is indexed by the position in got.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].tag);
    EXPECT_EQ(got[i].Tag, want[i].tag);
    EXPECT_EQ(got[i].Count, want[i].count);
    EXPECT_EQ(got[i].Within, want[i].within);
    // The tag's feed lists as many pages as the tag counts within it.
    EXPECT_EQ(st().List("", got[i].Tag, "all", 0, 0).total, want[i].within);
  }
}

}  // namespace
}  // namespace tarn::store
