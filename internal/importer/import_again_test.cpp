// Imports over a notebook that already holds things: the same archive again, trashed journal
// days, the quota, an import stopped half-way, IDs of one second, deep chains of folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "internal/importer/import_fixture.h"

namespace tarn::importer {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The same archive imported again makes only what is missing, inside and linked to what the first
// import made, and reports the rest as already imported, pages, days and attachments alike.
TEST(Import, TheSameArchiveAgainMakesOnlyWhatIsMissing) {
  std::vector<File> files = {
      {"Vault/Projects/Garden.md", "Beds ![[photo.png]]"},
      {"Vault/Projects/Shed.md", "See [[Garden]]"},
      {"Vault/2024-05-01.md", "Sunny"},
      {"Vault/photo.png", "\x89PNG"},
  };
  std::string archive = zip(files);
  Book b;
  Outcome first = run(b, archive);
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_EQ(first.report.created.size(), 4u);  // Projects, Garden, Shed, the day
  store::Note shed = b.byTitle("Shed");
  ASSERT_TRUE(b.st().Trash(shed.ID).has_value());
  ASSERT_FALSE(b.st().Purge(shed.ID));
  // Edited since: still the page that entry made.
  store::Note garden = b.byTitle("Garden");
  ASSERT_FALSE(b.st().Update(garden.ID, {.Title = "Garden beds"}).err);

  Outcome again = run(b, archive);
  ASSERT_FALSE(again.err) << again.err.message();
  std::map<std::string, std::string> skipped;
  for (const Skipped& s : again.report.skipped) skipped[s.name] = s.reason;
  EXPECT_EQ(skipped,
            (std::map<std::string, std::string>{{"Vault/Projects/Garden.md", "already imported"},
                                                {"Projects/", "already imported"},
                                                {"Vault/2024-05-01.md", "already imported"},
                                                {"Vault/photo.png", "already imported"}}));
  ASSERT_EQ(again.report.created.size(), 1u);
  EXPECT_EQ(again.report.created[0].title, "Shed");
  EXPECT_EQ(again.report.pages, 1);
  EXPECT_EQ(again.report.files, 0);
  EXPECT_TRUE(again.report.collisions.empty());
  store::Note shedAgain = b.byTitle("Shed");
  EXPECT_EQ(shedAgain.Body, "See [[Garden beds]]");
  EXPECT_EQ(shedAgain.Parent, b.byTitle("Projects").ID);
  EXPECT_EQ(b.st().Used().pages, 4);
  EXPECT_EQ(b.st().Files().size(), 1u);
  EXPECT_EQ(b.st().Get("daily-2024-05-01")->Body, "Sunny");
  Outcome third = run(b, archive);
  ASSERT_FALSE(third.err) << third.err.message();
  EXPECT_TRUE(third.report.created.empty());
  EXPECT_EQ(b.st().Used().pages, 4);
}

// A journal day in the trash stays there; the day's text comes in as a page of its own, named
// for the day, and the report says so. A day added to once is not added to again.
TEST(Import, ATrashedDayStaysInTheTrash) {
  Book b;
  ASSERT_TRUE(b.st().Daily("2024-01-01").has_value());
  ASSERT_FALSE(b.st().Update("daily-2024-01-01", {.Body = "Mine"}).err);
  ASSERT_TRUE(b.st().Trash("daily-2024-01-01").has_value());
  ASSERT_TRUE(b.st().Daily("2024-01-02").has_value());
  ASSERT_FALSE(b.st().Update("daily-2024-01-02", {.Body = "Mine too"}).err);
  std::string archive = zip({{"2024-01-01.md", "Theirs"}, {"2024-01-02.md", "Theirs too"}});
  Outcome out = run(b, archive);
  ASSERT_FALSE(out.err) << out.err.message();
  auto day = b.st().Get("daily-2024-01-01");
  ASSERT_TRUE(day.has_value());
  EXPECT_TRUE(day->Trashed);
  EXPECT_EQ(day->Body, "Mine");
  EXPECT_EQ(b.byTitle("2024-01-01 (imported)").Body, "Theirs");
  ASSERT_FALSE(out.report.collisions.empty());
  EXPECT_EQ(out.report.collisions[0].name, "2024-01-01.md");
  EXPECT_EQ(out.report.collisions[0].became, "2024-01-01 (imported)");
  EXPECT_FALSE(out.report.collisions[0].appended);
  std::string added = "Mine too\n\nImported on 2026-12-20\n\nTheirs too";
  EXPECT_EQ(b.st().Get("daily-2024-01-02")->Body, added);
  Outcome again = run(b, archive);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(b.st().Get("daily-2024-01-02")->Body, added);
  EXPECT_EQ(again.report.skipped.size(), 2u);
}

// The pages of one second keep the archive's order in their IDs, spread over the second's whole
// range: a run of IDs counted up from one draw would meet the run of the same archive imported
// before far more often than random draws meet.
TEST(Import, IDsOfOneSecondKeepTheOrderAndSpreadOverTheSecond) {
  Book b;
  for (int round = 0; round < 2; ++round) {
    // Another archive of pages from the same second each time.
    std::vector<File> files;
    for (int i = 0; i < 64; ++i) {
      files.push_back({platform::Format("n%02d.md", i), platform::Format("round %d", round)});
    }
    Outcome out = run(b, zip(files));
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_EQ(out.report.created.size(), files.size());
    std::vector<uint32_t> ends;
    for (const Made& m : out.report.created) {
      ASSERT_TRUE(m.id.starts_with("20250601-100000-")) << m.id;
      ends.push_back(static_cast<uint32_t>(std::stoul(m.id.substr(16), nullptr, 16)));
    }
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end())) << "round " << round;
    EXPECT_GT(ends.back() - ends.front(), 1u << 23) << "round " << round;
  }
  EXPECT_EQ(b.st().Used().pages, 128);
}

// An import that does not fit the notebook's quota is refused before anything is made, saying
// how much it needs: its pages, their text and its attachments (2 KB of them without the file).
TEST(Import, ThatDoesNotFitTheQuotaIsRefusedWhole) {
  std::string archive = zip({{"a.md", "A"},
                             {"b.md", std::string(2000, 'b')},
                             {"c.md", "C"},
                             {"d.bin", std::string(1000, 'd')}});
  struct Case {
    store::Limits quota;
    std::string error;
  };
  const Case cases[] = {
      {{.pages = 3},
       "this notebook is full: the import needs room for 3 more pages and the notebook has room "
       "for 2 (it may hold 3 pages, the trash included)"},
      {{.bytes = 3000},
       "this notebook is full: the import needs 3 KB more and the notebook has room for 3 KB (it "
       "may hold 3 KB of pages, their kept versions and files, the trash included)"},
  };
  for (const Case& c : cases) {
    Book b;
    ASSERT_TRUE(b.st().Create("Mine", "x", "").has_value());
    b.st().SetLimits(c.quota);
    for (bool dry : {true, false}) {
      StringSource src(archive);
      Outcome out = dry ? Plan(src, b.st(), {}) : Import(src, b.st(), {});
      EXPECT_EQ(out.err.message(), c.error);
      EXPECT_TRUE(is(out.err, store::ErrFull));
      EXPECT_TRUE(out.report.created.empty());
      EXPECT_EQ(b.st().Used().pages, 1);
    }
  }
}

// An import stopped half-way (the server stopping) keeps what it made, lists it, and says why.
TEST(Import, StoppedHalfWayKeepsWhatItMade) {
  Book b;
  std::atomic<bool> stop{false};
  Options o{.stop = &stop};
  o.progress = [&](int64_t done, int64_t, const Report&) { stop = done == 2; };
  Outcome out = run(b, zip({{"a.md", "A"}, {"b.md", "B"}, {"c.md", "C"}}), o);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(),
            "the import stopped after 2 of 3 pages: the import was stopped: the server is "
            "shutting down");
  ASSERT_EQ(out.report.created.size(), 2u);
  EXPECT_EQ(out.report.created[0].title, "a");
  EXPECT_EQ(b.byTitle("b").Body, "B");
  b.reopen();
  EXPECT_EQ(b.st().Used().pages, 2);
}

// A chain of folders thousands deep, each with its note, nests page in page and links up the
// chain. Its time grows with the archive, whose names grow with the depth: the wait is generous,
// and was far too short when every end of every path was kept (more than 8 GB for this chain)
// and each folder walked the chain above it.
TEST(Import, AChainOfFoldersThousandsDeepNests) {
  constexpr int kDepth = 4000;
  std::vector<File> files = {{"Top.md", "beside the chain, so that it is no wrapper"}};
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += platform::Format("%x/", i);
    files.push_back({path + platform::Format("%x.md", i), platform::Format("Up: [[%x]]", i - 1)});
  }
  Book b;
  auto done = std::async(std::launch::async, [&] { return run(b, zip(files)); });
  ASSERT_EQ(done.wait_for(std::chrono::minutes(3)), std::future_status::ready);
  Outcome out = done.get();
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.report.created.size(), static_cast<size_t>(kDepth + 1));
  store::Note deepest = b.byTitle(platform::Format("%x", kDepth - 1));
  EXPECT_EQ(deepest.Body, platform::Format("Up: [[%x]]", kDepth - 2));
  int levels = 1;
  for (std::string up = deepest.Parent; !up.empty(); up = b.st().Get(up)->Parent) ++levels;
  EXPECT_EQ(levels, kDepth);
}

}  // namespace
}  // namespace tarn::importer
