// Listing and search over notebooks seeded with plain page files: the feeds' filters, orders
// and windows, words at every offset, the search's limits and budget.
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

// The seeds are built so that a wrong rule shows as a wrong list. The two journal pages are
// created in the opposite order to their dates, p-c and p-d share a creation time, and #workshop
// and #ab sit beside #work and #a to catch tags matched by bare prefix.
TEST_F(QueryTest, ListFiltersOrdersAndPages) {
  seed({
      {.id = "p-a",
       .title = "Alpha plan",
       .created = "2024-01-01T00:00:00Z",
       .body = "#work plan",
       .more = "pinned: true\n"},
      {.id = "p-b",
       .title = "Beta",
       .created = "2024-01-02T00:00:00Z",
       .body = "#work/meetings notes"},
      {.id = "p-c", .created = "2024-01-03T00:00:00Z", .body = "#workshop Plan things"},
      {.id = "p-d", .title = "Delta", .created = "2024-01-03T00:00:00Z", .body = "#a/b"},
      {.id = "p-f", .title = "Foxtrot", .created = "2023-12-01T00:00:00Z", .body = "#ab PLAN"},
      {.id = "p-e",
       .title = "Echo",
       .created = "2024-01-05T00:00:00Z",
       .body = "plan #work",
       .trash = true},
      {.id = "daily-2024-02-01", .created = "2024-03-01T00:00:00Z", .more = "daily: 2024-02-01\n"},
      {.id = "daily-2024-03-01",
       .created = "2024-02-01T00:00:00Z",
       .body = "notes",
       .more = "daily: 2024-03-01\n"},
  });
  // Newest Created first, and for equal times the greater ID first, which puts p-d before p-c. The
  // page dated 2024-02-01 leads because it was created in March; only the daily view goes by the
  // journal date and turns the two around. The trashed p-e is absent.
  const Strings all = {"daily-2024-02-01", "daily-2024-03-01", "p-d", "p-c", "p-b", "p-a", "p-f"};
  // want is the window in order, while total counts the matches of the whole feed whatever the
  // window. Query "plan" at offset 1, limit 1 matches p-c, p-a and p-f, so it returns p-a alone
  // with a total of 3.
  struct Case {
    std::string query, tag, view;
    int64_t offset, limit;
    Strings want;
    int64_t total;
  } cases[] = {
      {"", "", "all", 0, 0, all, 7},
      {"", "", "anything else", 0, 0, all, 7},
      {"", "", "all", 7, 0, {}, 7},
      {"", "", "all", 100, 10, {}, 7},
      {"", "", "all", 2, 2, {"p-d", "p-c"}, 7},
      {"", "", "all", -3, -1, all, 7},
      {"", "", "all", 5, 0, {"p-a", "p-f"}, 7},
      {"", "", "all", 0, 50, all, 7},
      {"", "#Work", "all", 0, 0, {"p-b", "p-a"}, 2},
      {"#work plan", "", "all", 0, 0, {"p-a"}, 1},
      {"", "a", "all", 0, 0, {"p-d"}, 1},
      {"Plan", "", "all", 0, 0, {"p-c", "p-a", "p-f"}, 3},
      {"plan", "", "all", 1, 1, {"p-a"}, 3},
      // A lone "#" holds no word, so it asks for nothing.
      {"#", "", "all", 0, 0, all, 7},
      {"", "", "trash", 0, 0, {"p-e"}, 1},
      {"PLAN", "", "trash", 0, 0, {"p-e"}, 1},
      {"zzz", "", "trash", 0, 0, {}, 0},
      {"", "", "daily", 0, 0, {"daily-2024-03-01", "daily-2024-02-01"}, 2},
      {"", "", "pinned", 0, 0, {"p-a"}, 1},
      {"", "work", "pinned", 0, 0, {"p-a"}, 1},
  };
  // A negative offset reads from the start, and a limit of zero or less means no limit, so -3 with
  // -1 gives the whole feed. An offset past the end gives an empty window but keeps the total. A
  // view name that List does not know falls back to the live pages.
  for (const Case& c : cases) {
    SCOPED_TRACE("q=" + c.query + " tag=" + c.tag + " view=" + c.view +
                 " offset=" + std::to_string(c.offset) + " limit=" + std::to_string(c.limit));
    // The tag argument may carry a leading # and capitals, which List strips and lowers. "#Work"
    // therefore finds p-a by work and p-b by work/meetings, since a tag also covers the tags
    // beneath it.
    ListResult r = st().List(c.query, c.tag, c.view, c.offset, c.limit);
    EXPECT_EQ(ids(r.notes), c.want);
    EXPECT_EQ(r.total, c.total);
  }
  // The window holds whole copies.
  ListResult r = st().List("", "", "pinned", 0, 0);
  // This must be an ASSERT, because the lines after it index notes[0] and would read past an empty
  // vector if the test went on.
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].Body, "#work plan");
  EXPECT_EQ(r.notes[0].Tags, Strings{"work"});
  EXPECT_TRUE(r.notes[0].Pinned);
}

// A window of long pages is cut at 4 MiB of titles and bodies; the total still counts every
// match, and asking again from where the window ended gives the rest.
TEST_F(QueryTest, ListWindowsOfLongPagesAreCutShort) {
  // Thirty pages of equal size let the number of pages in a window stand for its bytes, so the cut
  // can be checked by counting.
  std::vector<Seed> seeds;
  for (int i = 0; i < 30; ++i) {
    // Title "Tnn" (3 bytes) and 199,997 bytes of body: 200,000 each, so 20 fill 4,000,000 of
    // the 4,194,304 bytes and the 21st would pass them.
    std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    // The number, padded to two digits, serves as the seconds of the creation time as well as the
    // ID, so p-29 is the newest and the feed runs down to p-00.
    seeds.push_back({.id = "p-" + n,
                     .title = "T" + n,
                     .created = "2024-01-01T00:00:" + n + "Z",
                     .body = std::string(199997, 'x')});
  }
  // The newest page: 262,147 bytes, then 19 of the others fit.
  seeds.push_back({.id = "q-big",
                   .title = "Big",
                   .created = "2024-01-02T00:00:00Z",
                   .body = std::string(kMaxBody, 'y')});
  seed(seeds);
  // Whichever bound comes first ends the window. From offset 5 the limit of 10 stops it before the
  // bytes do, and from 15 without a limit the feed itself ends after 15 pages. The empty query
  // takes the path that reads the feed directly, the others the path that filters it, and both
  // must cut alike.
  struct Case {
    std::string query;
    int64_t offset, limit;
    size_t want;
    int64_t total;
  } cases[] = {
      {"x", 0, 50, 20, 30}, {"x", 20, 50, 10, 30}, {"x", 5, 10, 10, 30}, {"x", 15, 0, 15, 30},
      {"y", 0, 50, 1, 1},   {"", 0, 50, 20, 31},   {"", 0, 1, 1, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " from " + std::to_string(c.offset));
    ListResult r = st().List(c.query, "", "all", c.offset, c.limit);
    EXPECT_EQ(r.notes.size(), c.want);
    EXPECT_EQ(r.total, c.total);
  }
  // The second call starts at the number of pages the first returned, as a caller would. Twenty
  // pages from p-29 end at p-10, so p-09 must come next; a page lost or repeated at the seam would
  // change these IDs or the sum.
  ListResult first = st().List("x", "", "all", 0, 50);
  ListResult rest = st().List("x", "", "all", 20, 50);
  ASSERT_EQ(first.notes.size() + rest.notes.size(), 30u);
  EXPECT_EQ(first.notes.front().ID, "p-29");
  EXPECT_EQ(first.notes.back().ID, "p-10");
  EXPECT_EQ(rest.notes.front().ID, "p-09");
}

// A query counts each word once and looks for twelve words at most; the rest is ignored. The
// tag of the view itself always counts.
TEST_F(QueryTest, QueriesLookForTwelveWordsAtMost) {
  seed({{.id = "p-1",
         .body = "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12\n"
                 "#t1 #t2 #t3 #t4 #t5 #t6 #t7 #t8 #t9 #t10 #t11 #t12"}});
  std::string repeated;
  // Thirty spellings of one word must use up one place of the twelve. If each repeat counted, w2
  // and those after it would be dropped unread.
  for (int i = 0; i < 30; ++i) repeated += "W1 ";
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += " w" + std::to_string(i);
  std::string tags;
  // Each new tag is followed by #t1 again, and the capitals fold, so these 24 tags come to twelve
  // distinct ones and fill the allowance exactly.
  for (int i = 1; i <= 12; ++i) tags += " #T" + std::to_string(i) + " #t1";
  // "absent" shows where the limit falls. As the thirteenth distinct word it is ignored and p-1
  // matches; put first or among the early words it counts, and nothing matches. Tag t13 behaves
  // the same in the query, but as the view's tag it is added after the limit and rules the page
  // out.
  struct Case {
    std::string query, tag;
    Strings want;
  } cases[] = {
      {repeated + twelve + " absent", "", {"p-1"}},
      {twelve + " absent", "", {"p-1"}},
      {"absent" + twelve, "", {}},
      {"w1 w2 absent w3", "", {}},
      {tags + " #t13", "", {"p-1"}},
      {tags, "t12", {"p-1"}},
      {tags, "t13", {}},
      {"#t13" + tags, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids(st().List(c.query, c.tag, "all", 0, 0).notes), c.want) << c.query;
    // Find ignores tags, so only the cases of words apply to it.
    if (c.query.find('#') == std::string::npos) {
      EXPECT_EQ(refIDs(st().Find(c.query, 12)), c.want) << c.query;
    }
  }
}

// The feeds are read from orders the store keeps as pages change. Whatever the changes, each
// window must be the one a plain filter and sort of every page gives.
TEST_F(QueryTest, FeedWindowsMatchAPlainSortAfterEveryChange) {
  // The plain way: every page, filtered, sorted as each feed is documented to be.
  auto expected = [&](const std::string& word, const std::string& tag, const std::string& view,
                      int64_t offset, int64_t limit) {
    std::vector<Note> all;
    for (const auto& [id, n] : StoreAccess::pages(st())) {
      if (n.Trashed != (view == "trash")) continue;
      if (view == "pinned" && !n.Pinned) continue;
      if (view == "daily" && n.Daily.empty()) continue;
      // A plain substring test stands in for the word search. The two agree only while "apple"
      // appears in these pages as a whole word, so a body such as "pineapple" would match here and
      // not in List.
      if (!word.empty() && n.lower.find(word) == std::string::npos) continue;
      // A tag covers itself and what lies beneath it: "t" takes in t/x, while the added slash
      // keeps out a tag such as "tx".
      if (!tag.empty() && std::none_of(n.Tags.begin(), n.Tags.end(), [&](const std::string& t) {
            return t == tag || t.starts_with(tag + "/");
          })) {
        continue;
      }
      all.push_back(n);
    }
    std::sort(all.begin(), all.end(), [&](const Note& a, const Note& b) {
      if (view == "daily" && a.Daily != b.Daily) return a.Daily > b.Daily;
      if (a.Created != b.Created) return a.Created > b.Created;
      return a.ID > b.ID;
    });
    Strings window;
    // The offset is clamped to zero before the limit is added, as List does, so offset -1 with
    // limit 2 means the first two pages and not just one.
    for (int64_t i = std::max<int64_t>(offset, 0);
         i < static_cast<int64_t>(all.size()) &&
         (limit <= 0 || i < std::max<int64_t>(offset, 0) + limit);
         ++i) {
      window.push_back(all[static_cast<size_t>(i)].ID);
    }
    return std::make_pair(window, static_cast<int64_t>(all.size()));
  };
  // The order expected of Find without a query: live pages by latest update, with ties going to
  // the smaller ID, the reverse of the tie rule in the list feeds.
  auto recent = [&](size_t limit) {
    std::vector<Note> all;
    for (const auto& [id, n] : StoreAccess::pages(st())) {
      if (!n.Trashed) all.push_back(n);
    }
    std::sort(all.begin(), all.end(), [](const Note& a, const Note& b) {
      if (a.Updated != b.Updated) return a.Updated > b.Updated;
      return a.ID < b.ID;
    });
    Strings out;
    for (size_t i = 0; i < all.size() && i < limit; ++i) out.push_back(all[i].ID);
    return out;
  };
  auto compare = [&](const std::string& step) {
    SCOPED_TRACE(step);
    // Each combination of view, word and tag is tried, because List reads the order directly when
    // neither word nor tag is given and otherwise filters it by a set of found pages. A stale
    // order could show in one path alone.
    for (const std::string view : {"all", "pinned", "trash", "daily"}) {
      for (const std::string word : {"", "apple"}) {
        for (const std::string tag : {"", "t"}) {
          struct {
            int64_t offset, limit;
          } windows[] = {{0, 0}, {0, 3}, {2, 3}, {5, 50}, {-1, 2}, {100, 10}};
          for (const auto& w : windows) {
            auto [want, total] = expected(word, tag, view, w.offset, w.limit);
            ListResult r = st().List(word, tag, view, w.offset, w.limit);
            EXPECT_EQ(ids(r.notes), want)
                << view << " q=" << word << " tag=" << tag << " " << w.offset << "+" << w.limit;
            EXPECT_EQ(r.total, total) << view << " q=" << word << " tag=" << tag;
          }
        }
      }
    }
    EXPECT_EQ(refIDs(st().Find("", 12)), recent(12));
    // Zero means no limit to Find, so the expected side passes SIZE_MAX to keep every live page.
    EXPECT_EQ(refIDs(st().Find("", 0)), recent(SIZE_MAX));
  };

  // Some pages as they are on disk when the notebook opens, one of them in the trash.
  seed({
      {.id = "s-1", .title = "Seeded", .created = "2024-01-01T00:00:00Z", .body = "apple #t"},
      {.id = "s-2", .created = "2024-01-01T00:00:00Z", .body = "pear", .more = "pinned: true\n"},
      {.id = "s-3", .created = "2023-06-01T00:00:00Z", .body = "apple", .trash = true},
      {.id = "daily-2024-01-05", .created = "2024-01-02T00:00:00Z", .more = "daily: 2024-01-05\n"},
  });
  sequentialIDs();
  // Checks the orders built on opening, before any change has touched them, so that a later
  // failure can be laid to its step.
  compare("opened");
  // IDs in the order of creation, which later steps index: made[0] is "One", made[1] and made[3]
  // are plain pages, and made[2] is tagged t/x. The steps read it when they run, so adding a page
  // earlier in the list would shift what they act on.
  std::vector<std::string> made;
  const struct {
    std::string name;
    std::function<void()> change;
  } steps[] = {
      {"create", [&] { made.push_back(make("One", "apple #t").ID); }},
      {"create more",
       [&] {
         // Odd turns give apple pages tagged t/x, which the tag "t" finds only as a parent tag;
         // even turns give pages that no filter matches.
         for (int i = 0; i < 8; ++i) {
           made.push_back(make("", i % 2 ? "apple #t/x " + std::to_string(i) : "plain").ID);
         }
       }},
      {"pin", [&] { ASSERT_FALSE(st().Update(made[2], {.Pinned = true}).err); }},
      {"edit", [&] { ASSERT_FALSE(st().Update(made[0], {.Body = "no fruit #t"}).err); }},
      {"edit the seeded", [&] { ASSERT_FALSE(st().Update("s-2", {.Body = "apple"}).err); }},
      {"trash a pinned page", [&] { ASSERT_TRUE(st().Trash("s-2").has_value()); }},
      {"trash", [&] { ASSERT_TRUE(st().Trash(made[3]).has_value()); }},
      {"restore", [&] { ASSERT_TRUE(st().Restore("s-3").has_value()); }},
      {"journal days",
       [&] {
         // These days are added out of date order, and both are earlier than the seeded
         // 2024-01-05, so the journal feed has to place them by date and not simply put new pages
         // in front.
         ASSERT_TRUE(st().Daily("2024-01-03").has_value());
         ASSERT_TRUE(st().Daily("2023-12-31").has_value());
         ASSERT_FALSE(st().Update("daily-2024-01-03", {.Body = "apple #t"}).err);
       }},
      {"trash a day", [&] { ASSERT_TRUE(st().Trash("daily-2024-01-05").has_value()); }},
      {"the day comes back", [&] { ASSERT_TRUE(st().Daily("2024-01-05").has_value()); }},
      {"rename with links",
       [&] {
         // The link has to be in place before the title changes, so that the rename happens to a
         // page another one links to.
         ASSERT_FALSE(st().Update(made[1], {.Body = "[[One]] apple"}).err);
         ASSERT_FALSE(st().Update(made[0], {.Title = "Uno"}).err);
       }},
      {"unpin and move",
       [&] { ASSERT_FALSE(st().Update(made[2], {.Parent = made[0], .Pinned = false}).err); }},
      {"trash a parent", [&] { ASSERT_TRUE(st().Trash(made[0]).has_value()); }},
      {"purge", [&] { ASSERT_FALSE(st().Purge(made[3])); }},
      {"empty the trash", [&] { ASSERT_FALSE(st().EmptyTrash().err); }},
      {"reopen", [&] { open(); }},
  };
  // The steps build on one another and must run in this order: made[3] is trashed before it is
  // purged, and made[0] becomes a parent before it goes to the trash. An ASSERT that fails inside
  // a step leaves only that step's lambda, so the comparison still runs.
  for (const auto& step : steps) {
    step.change();
    compare(step.name);
  }
}

}  // namespace
}  // namespace tarn::store
