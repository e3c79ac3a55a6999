// The finding rules of search (words from their start, phrases, exclusions, filters, close
// matches only when nothing matches exactly, the ranking) and the word index agreeing with a
// plain reading of every page through a seeded run of queries and changes.
#include "internal/store/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/store/ops_fixture.h"
#include "internal/store/query_fixture.h"
#include "internal/store/store.h"
#include "internal/store/words.h"

namespace tarn::store {
namespace {

using testing::QueryTest;
using testing::Strings;

TEST(WordsTest, FoldCaseAndAccentsAndSplitAtWhatIsNoLetter) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Garden PLAN", "garden plan"},
      {"Été à Paris, déjà-vu", "ete a paris deja vu"},
      {"ÅNGSTRÖM naïve Œuvre", "angstrom naive œuvre"},
      {"snake_case #tag [[Link]]", "snake case tag link"},
      {"Straße İstanbul", "straße istanbul"},
      {"日本語 text", "日本語 text"},
      {"e\u0301te", "ete"},  // a combining accent belongs to its word and is dropped
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldWords(c.text), c.want) << c.text;
  EXPECT_TRUE(WithinEdits("gardn", "garden", 1));
  EXPECT_TRUE(WithinEdits("gadren", "garden", 1)) << "a swap of neighbours is one edit";
  EXPECT_FALSE(WithinEdits("grdn", "garden", 1));
  EXPECT_TRUE(WithinEdits("grdn", "garden", 2));
  EXPECT_TRUE(WithinEdits("café", "cafe", 1)) << "characters, not bytes";
}

TEST_F(QueryTest, SearchFollowsTheFindingRules) {
  seed({
      {.id = "g-1",
       .title = "Garden",
       .updated = "2026-04-01T10:00:00Z",
       .body = "Tomatoes and beans #home/garden",
       .more = "pinned: true\n"},
      {.id = "g-2",
       .title = "Kitchen",
       .updated = "2026-04-02T10:00:00Z",
       .body = "## Garden herbs\nbasil for the kitchen #home",
       .more = "parent: g-1\n"},
      {.id = "g-3",
       .title = "Notes",
       .updated = "2026-05-03T10:00:00Z",
       .body = "the garden gate was open, and the two words met\nbeans",
       .more = "parent: g-2\n"},
      {.id = "g-4",
       .title = "Words",
       .updated = "2026-05-04T10:00:00Z",
       .body = "two of the words, not together #work"},
      {.id = "daily-2026-04-20",
       .created = "2026-04-20T08:00:00Z",
       .body = "Planted beans in the gärden",
       .more = "daily: 2026-04-20\n"},
      {.id = "g-6", .title = "Gone", .body = "garden in the trash", .trash = true},
  });
  struct Case {
    std::string query;
    Strings want;  // in rank order
  } cases[] = {
      // Words match from their start, case and accents folded; all words must be there.
      {"garde", {"g-1", "g-2", "g-3", "daily-2026-04-20"}},
      {"GÄRDEN", {"g-1", "g-2", "g-3", "daily-2026-04-20"}},
      {"rden", {}},
      {"garden beans", {"g-1", "daily-2026-04-20", "g-3"}},
      // A phrase needs its words one after the other.
      {"\"two words\"", {"g-3"}},
      {"two words", {"g-4", "g-3"}},
      {"-\"two words\" two", {"g-4"}},
      // Exclusion, alone and beside words.
      {"garden -beans", {"g-2"}},
      {"-garden -beans", {"g-4"}},
      // Tags narrow to the tag and those under it.
      {"#home", {"g-2", "g-1"}},
      {"#home/garden", {"g-1"}},
      {"#hom", {}},
      {"beans #home", {"g-1"}},
      // in: narrows to a page and everything under it.
      {"in:\"Kitchen\"", {"g-3", "g-2"}},
      {"in:garden beans", {"g-3", "g-1"}},
      {"in:\"No such page\"", {}},
      {"is:pinned", {"g-1"}},
      {"is:journal beans", {"daily-2026-04-20"}},
      // A journal page's day is its own; another's the day it last changed.
      {"before:2026-04-20", {"g-2", "g-1"}},
      {"after:2026-04-20 before:2026-05-04", {"g-3"}},
      {"after:2026-05-03", {"g-4"}},
      {"garden before:2026-05-01 -#home", {"daily-2026-04-20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("q=" + c.query);
    FindResult r = st().Search(c.query, 0);
    EXPECT_EQ(refIDs(r.hits), c.want);
    EXPECT_EQ(r.notice, "");
    EXPECT_EQ(r.error, "");
  }
  // Close matches come only when nothing matches exactly, and say so.
  struct Close {
    std::string query;
    Strings want;
    std::string notice;
  } close[] = {
      {"gardn",
       {"g-1", "g-2", "g-3", "daily-2026-04-20"},
       "No exact match; showing close matches for \"gardn\""},
      {"tomatos", {"g-1"}, "No exact match; showing close matches for \"tomatos\""},
      {"bsail kitchen", {"g-2"}, "No exact match; showing close matches for \"bsail kitchen\""},
      // A word found as written is not widened, even where a close word would find more.
      {"gate", {"g-3"}, ""},
      {"zzzz", {}, ""},
      {"gx", {}, ""},  // too short to be widened
  };
  for (const Close& c : close) {
    SCOPED_TRACE("q=" + c.query);
    FindResult r = st().Search(c.query, 0);
    EXPECT_EQ(refIDs(r.hits), c.want);
    EXPECT_EQ(r.notice, c.notice);
  }
  for (std::string bad : {"before:May", "is:secret", "in:"}) {
    FindResult r = st().Search(bad, 0);
    EXPECT_NE(r.error, "") << bad;
    EXPECT_TRUE(r.hits.empty()) << bad;
  }
  // The feeds' filter finds by the same rules, in the feed's own order.
  EXPECT_EQ(ids(st().List("garde -beans", "", "all", 0, 0).notes), (Strings{"g-2"}));
  EXPECT_EQ(ids(st().List("in:kitchen", "", "all", 0, 0).notes), (Strings{"g-3", "g-2"}));
}

TEST_F(QueryTest, SearchRanksNameThenHeadingThenTextThenCloseness) {
  seed({
      {.id = "r-1", .title = "Apple pie", .updated = "2024-01-01T00:00:00Z"},
      {.id = "r-2",
       .title = "Recipes",
       .updated = "2024-01-09T00:00:00Z",
       .body = "# Apple\nthe pie comes later"},
      {.id = "r-3",
       .title = "Far",
       .updated = "2024-01-08T00:00:00Z",
       .body = "apple and a long way on until the pie"},
      {.id = "r-4", .title = "Near", .updated = "2024-01-02T00:00:00Z", .body = "apple pie"},
      {.id = "r-5", .title = "Apple", .updated = "2024-01-03T00:00:00Z", .body = "pie"},
      {.id = "r-6",
       .title = "Also near",
       .updated = "2024-01-05T00:00:00Z",
       .body = "an apple pie"},
  });
  // The name that is the query, then a name holding a word (the more the better), then a
  // heading, then the closer words, then the page changed later.
  EXPECT_EQ(refIDs(st().Find("apple pie", 0)), (Strings{"r-1", "r-5", "r-2", "r-6", "r-4", "r-3"}));
  std::vector<Hit> hits = st().Find("pie appl", 0);
  ASSERT_EQ(hits.size(), 6u);
  // Every hit found outside its name shows its best line with every word marked.
  for (const Hit& h : hits) {
    if (h.ID == "r-1") {
      EXPECT_EQ(h.Snippet, "");
    } else if (h.ID == "r-6") {
      EXPECT_EQ(h.Snippet, "an apple pie");
      EXPECT_EQ(h.Marks, (std::vector<std::pair<int64_t, int64_t>>{{3, 8}, {9, 12}}));
    }
  }
  seed({{.id = "u-1", .title = "Ünïcode", .body = "😀 naïve café text"}});
  hits = st().Find("cafe naive", 0);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Snippet, "😀 naïve café text");
  // The emoji takes two UTF-16 units, as the browser counts.
  EXPECT_EQ(hits[0].Marks, (std::vector<std::pair<int64_t, int64_t>>{{3, 8}, {9, 13}}));
}

// The index is kept through every change; whatever the changes, each search must find what a
// plain reading of every page's words finds, in the same order.
TEST_F(QueryTest, IndexAgreesWithAPlainScanThroughRandomChanges) {
  std::mt19937 rng(20270104);
  const std::vector<std::string> vocab = {
      "apple", "apply", "ape",    "banana", "band", "bandit", "cherry",     "chér",  "Cherub",
      "date",  "dates", "éclair", "fig",    "figs", "grape",  "grapefruit", "hazel", "kiwi"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](size_t words) {
    std::string t;
    for (size_t i = 0; i < words; ++i) {
      if (pick(8) == 0) t += "\n## ";
      t += vocab[pick(vocab.size())];
      t += pick(10) == 0 ? ", " : " ";
      if (pick(12) == 0) t += "#t" + std::to_string(pick(3)) + (pick(2) ? "/x " : " ");
    }
    return t;
  };
  auto query = [&] {
    std::string q;
    size_t parts = 1 + pick(3);
    for (size_t i = 0; i < parts; ++i) {
      const std::string& w = vocab[pick(vocab.size())];
      switch (pick(7)) {
        case 0:
          q += w.substr(0, 1 + pick(w.size()));
          break;
        case 1:
          q += "-" + w;
          break;
        case 2:
          q += "\"" + w + " " + vocab[pick(vocab.size())] + "\"";
          break;
        case 3:
          q += "#t" + std::to_string(pick(3));
          break;
        case 4:
          q += pick(2) ? "is:pinned" : "w" + std::to_string(pick(5));
          break;
        default:
          q += w;
      }
      q += " ";
    }
    return q;
  };
  std::vector<std::string> live;
  sequentialIDs();
  for (int i = 0; i < 30; ++i) live.push_back(make("", text(4 + pick(20))).ID);
  for (int step = 0; step < 10000; ++step) {
    // One step in ten changes the notebook, the others ask; each change is written to disk.
    if (step % 10 == 0) {
      switch (pick(6)) {
        case 0:
          live.push_back(make(pick(3) ? "" : "w" + std::to_string(step), text(1 + pick(25))).ID);
          break;
        case 1:
          ASSERT_FALSE(st().Update(live[pick(live.size())], {.Body = text(pick(30))}).err);
          break;
        case 2:
          ASSERT_FALSE(st().Update(live[pick(live.size())], {.Pinned = pick(2) == 0}).err);
          break;
        case 3: {
          std::string id = live[pick(live.size())];
          (void)st().Update(
              id, {.Title = "w" + std::to_string(step) + " " + vocab[pick(vocab.size())]});
          break;
        }
        case 4: {
          size_t k = pick(live.size());
          ASSERT_TRUE(st().Trash(live[k]).has_value());
          if (pick(2)) {
            ASSERT_FALSE(st().Purge(live[k]));
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
          } else {
            ASSERT_TRUE(st().Restore(live[k]).has_value());
          }
          break;
        }
        default:
          ASSERT_FALSE(st().Update(live[pick(live.size())], {.Body = ""}).err);
      }
      if (live.empty()) live.push_back(make("", text(5)).ID);
    }
    std::string q = query();
    SCOPED_TRACE("step " + std::to_string(step) + " q=" + q);
    FindResult fromIndex = st().Search(q, 0);
    ListResult listed = st().List(q, "", step % 2 ? "all" : "trash", 0, 0);
    StoreAccess::setScanSearch(st(), true);
    FindResult scanned = st().Search(q, 0);
    ListResult listScanned = st().List(q, "", step % 2 ? "all" : "trash", 0, 0);
    StoreAccess::setScanSearch(st(), false);
    ASSERT_EQ(refIDs(fromIndex.hits), refIDs(scanned.hits));
    ASSERT_EQ(fromIndex.notice, scanned.notice);
    ASSERT_EQ(ids(listed.notes), ids(listScanned.notes));
  }
}

// Phrases of common words among more pages than closeness is weighed for: the index takes the
// candidates best first and stops early, and must rank as reading every page does, for any
// limit, as pages change.
TEST(RankedSearchTest, PhrasesOfCommonWordsAgreeWithAPlainScan) {
  std::mt19937 rng(20270105);
  // "mika" ends as "ka" begins: a word read from its middle would be a false hit; "Kälo" is
  // "kalo" folded.
  const std::vector<std::string> vocab = {"ka", "kalo", "mi", "Mine", "mika", "Kälo"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&](size_t words) {
    std::string t;
    for (size_t i = 0; i < words; ++i) {
      if (pick(10) == 0) t += "\n# ";
      t += vocab[pick(vocab.size())] + (pick(8) == 0 ? ". " : " ");
    }
    return t;
  };
  PageMap pages;
  Index index;
  auto put = [&](int i) {
    Note n;
    n.ID = "p" + std::to_string(i);
    n.Name = n.Title = pick(4) ? text(1 + pick(2)) : "other";
    n.Body = text(pick(14));
    n.Updated = platform::Time{} + std::chrono::seconds(pick(50));  // ties, broken by id
    if (auto it = pages.find(n.ID); it != pages.end()) {
      index.Remove(&it->second);
      pages.erase(it);
    }
    index.Add(&pages.emplace(n.ID, std::move(n)).first->second);
  };
  for (int i = 0; i < 2500; ++i) put(i);
  auto all = [](const Note&) { return true; };
  auto ids = [](const std::vector<Found>& f) {
    std::vector<std::string> out;
    for (const Found& x : f) out.push_back(x.n->ID);
    return out;
  };
  const int64_t limits[] = {1, 7, 50, 1001, 0};
  for (int step = 0; step < 60; ++step) {
    if (step % 6 == 5) {
      for (int k = 0; k < 40; ++k) put(static_cast<int>(pick(2500)));
    }
    const std::string a = vocab[pick(vocab.size())], b = vocab[pick(vocab.size())];
    std::string q = "\"" + a + " " + b + "\"";
    {
      // The phrase alone, against the pages' words read one by one.
      SCOPED_TRACE("step " + std::to_string(step) + " q=" + q);
      std::string fa = FoldWords(a), fb = FoldWords(b);
      auto holds = [&](const std::string& t) {
        bool after = false, found = false;
        EachWord(t, [&](const Word& w) {
          found = found || (after && w.folded.starts_with(fb));
          after = w.folded.starts_with(fa);
        });
        return found;
      };
      std::vector<std::string> want;
      for (const auto& [id, n] : pages) {
        if (holds(n.Name) || holds(n.Body)) want.push_back(id);
      }
      std::vector<std::string> got = ids(FindRanked(ParseQuery(q), index, pages, false, all, 0));
      std::sort(got.begin(), got.end());
      ASSERT_EQ(got, want);
    }
    if (pick(3) == 0) q += " " + vocab[pick(vocab.size())];
    if (pick(4) == 0)
      q += " -\"" + vocab[pick(vocab.size())] + " " + vocab[pick(vocab.size())] + "\"";
    int64_t limit = limits[pick(std::size(limits))];
    SCOPED_TRACE("step " + std::to_string(step) + " q=" + q + " limit " + std::to_string(limit));
    SearchQuery sq = ParseQuery(q);
    ASSERT_EQ(ids(FindRanked(sq, index, pages, false, all, limit)),
              ids(FindRanked(sq, index, pages, true, all, limit)));
  }
}

}  // namespace
}  // namespace tarn::store
