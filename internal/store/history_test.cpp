// Earlier versions of pages: when they are kept, how they thin, and reading and restoring them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_files.h"
#include "internal/platform/time.h"
#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using platform::Time;
using testing::T;
namespace fs = std::filesystem;

class HistoryTest : public testing::NotebookTest {
 protected:
  std::vector<Version> history(const std::string& id) {
    auto h = st().History(id);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : std::vector<Version>{};
  }
  std::string historyDir(const std::string& id) { return root() + "/notebook/history/" + id; }
};

TEST_F(HistoryTest, VersionsAreKeptWhenTextIsReplaced) {
  sequentialIDs();
  Note a = make("Plan", "one\ntwo");
  Note b = make("Notes", "see [[Plan]]");
  // The first save keeps the text it replaces; saves right after it keep nothing more.
  ASSERT_FALSE(st().Update(a.ID, {.Body = "one\ntwo\nthree"}).err);
  ASSERT_FALSE(st().Update(a.ID, {.Body = "one\nthree\nfour"}).err);
  std::vector<Version> h = history(a.ID);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].Time, a.Updated);
  EXPECT_EQ(h[0].Title, "Plan");
  EXPECT_EQ(h[0].Chars, 7);
  // Against the page now ("one three four"): "two" went, "three" and "four" came.
  EXPECT_EQ(h[0].Added, 2);
  EXPECT_EQ(h[0].Removed, 1);
  auto v = st().VersionOf(a.ID, platform::FormatRFC3339(a.Updated));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Body, "one\ntwo");

  // A rename always keeps one, and so does the link rewrite in the page that links to it.
  Note before = get(a.ID);
  ASSERT_FALSE(st().Update(a.ID, {.Title = "Plan B"}).err);
  h = history(a.ID);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Time, before.Updated);
  EXPECT_EQ(h[0].Title, "Plan");
  EXPECT_EQ(h[1].Time, a.Updated);
  std::vector<Version> hb = history(b.ID);
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(st().VersionOf(b.ID, platform::FormatRFC3339(hb[0].Time))->Body, "see [[Plan]]");
  EXPECT_EQ(get(b.ID).Body, "see [[Plan B]]");

  // Pinning replaces no text and keeps nothing.
  ASSERT_FALSE(st().Update(a.ID, {.Pinned = true}).err);
  EXPECT_EQ(history(a.ID).size(), 2u);
  // The files are sealed: no page text in them.
  for (const auto& e : fs::directory_iterator(historyDir(a.ID))) {
    std::string data = *platform::ReadFile(e.path());
    EXPECT_TRUE(data.starts_with("TARN1\n"));
    EXPECT_EQ(data.find("one"), std::string::npos);
  }
}

TEST_F(HistoryTest, RestoreGoesThroughTheBaseCheck) {
  Note a = make("Plan", "first");
  UpdateResult second = st().Update(a.ID, {.Body = "second"});
  ASSERT_FALSE(second.err);
  std::string first = platform::FormatRFC3339(a.Updated);
  UpdateResult stale = st().RestoreVersion(a.ID, first, a.Updated);
  EXPECT_TRUE(is(stale.err, ErrConflict));
  EXPECT_EQ(get(a.ID).Body, "second");
  UpdateResult r = st().RestoreVersion(a.ID, first, second.note->Updated);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(get(a.ID).Body, "first");
  // The text it replaced is a version now, though the last one is not ten minutes old.
  std::vector<Version> h = history(a.ID);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].Time, second.note->Updated);
  EXPECT_EQ(st().VersionOf(a.ID, platform::FormatRFC3339(h[0].Time))->Body, "second");
}

TEST_F(HistoryTest, BadTimesDamageAndOtherPagesAreRefused) {
  sequentialIDs();
  Note a = make("A", "a1");
  Note b = make("B", "b1");
  ASSERT_FALSE(st().Update(a.ID, {.Body = "a2"}).err);
  ASSERT_FALSE(st().Update(b.ID, {.Body = "b2"}).err);
  std::string at = platform::FormatRFC3339(a.Updated);
  for (std::string bad : {std::string("yesterday"), std::string("../../notes/") + a.ID,
                          std::string("2024-01-01T00:00:00Z"), at + "x",
                          // the same time, spelled another way, names no file
                          std::string(at).insert(at.size() - 1, ".000")}) {
    auto v = st().VersionOf(a.ID, bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_TRUE(is(v.error(), ErrNotFound)) << bad;
  }
  EXPECT_TRUE(is(st().VersionOf("20300101-000000-000000", at).error(), ErrNotFound));
  // B's version copied into A's folder under a time of its own does not open as A's.
  std::string bt = platform::FormatRFC3339(b.Updated);
  fs::copy_file(historyDir(b.ID) + "/" + bt + ".md", historyDir(a.ID) + "/" + bt + ".md");
  auto v = st().VersionOf(a.ID, bt);
  ASSERT_FALSE(v);
  EXPECT_TRUE(is(v.error(), ErrVersionUnreadable));
  std::vector<Version> h = history(a.ID);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_TRUE(h[0].Unreadable);
  EXPECT_FALSE(h[1].Unreadable);
  EXPECT_EQ(get(a.ID).Body, "a2") << "the page is never affected";
  // A's own version copied to another time's name in its folder is not that time's version.
  std::string other = "2024-01-01T00:00:00Z";
  fs::copy_file(historyDir(a.ID) + "/" + at + ".md", historyDir(a.ID) + "/" + other + ".md");
  v = st().VersionOf(a.ID, other);
  ASSERT_FALSE(v) << v->Body;
  EXPECT_TRUE(is(v.error(), ErrVersionUnreadable));
  ASSERT_TRUE(st().VersionOf(a.ID, at)) << "the original still opens";
  h = history(a.ID);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(platform::FormatRFC3339(h[2].Time), other);
  EXPECT_TRUE(h[2].Unreadable);
}

TEST_F(HistoryTest, PurgeRemovesHistoryAndTrashKeepsIt) {
  Note a = make("A", "a1");
  ASSERT_FALSE(st().Update(a.ID, {.Body = "a2"}).err);
  ASSERT_TRUE(st().Trash(a.ID));
  EXPECT_EQ(history(a.ID).size(), 1u);
  ASSERT_FALSE(st().Purge(a.ID));
  EXPECT_FALSE(fs::exists(historyDir(a.ID)));
}

// Versions hold the page's text, so a page deleted for good whose versions cannot be removed
// is not deleted: it stays in the trash with what is left of its history, for another try.
TEST_F(HistoryTest, APurgeThatCannotRemoveTheVersionsLeavesThePageInTheTrash) {
  Note a = make("A", "a1");
  Note b = make("B", "b1");
  for (const Note& n : {a, b}) {
    ASSERT_FALSE(st().Update(n.ID, {.Body = "2"}).err);
    ASSERT_TRUE(st().Trash(n.ID));
  }
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "emptying the trash" : "one page");
    {
      platform::testing::FileWatch failing([](platform::FileStep s, const std::string& path) {
        return s == platform::FileStep::kRemove && path.find("/history/") != std::string::npos;
      });
      if (whole) {
        EmptyResult r = st().EmptyTrash();
        EXPECT_TRUE(r.err);
        EXPECT_EQ(r.count, 0);
      } else {
        EXPECT_TRUE(st().Purge(a.ID));
      }
    }
    for (const Note& n : {a, b}) {
      EXPECT_TRUE(get(n.ID).Trashed);
      EXPECT_EQ(history(n.ID).size(), 1u);
    }
    expectDiskMatchesMemory();
  }
  EXPECT_EQ(st().EmptyTrash().count, 2);
  for (const Note& n : {a, b}) EXPECT_FALSE(fs::exists(historyDir(n.ID)));
}

TEST(ThinVersions, KeepsFewerAsTheyAge) {
  Time now = T("2026-06-30T12:00:00Z");
  struct Case {
    const char* what;
    std::vector<const char*> times;
    std::vector<const char*> dropped;
  } cases[] = {
      {"the last day: all",
       {"2026-06-30T11:59:00Z", "2026-06-30T11:58:00Z", "2026-06-29T12:00:01Z"},
       {}},
      {"the last week: one an hour, the newest of it",
       {"2026-06-28T10:50:00Z", "2026-06-28T10:10:00Z", "2026-06-28T09:59:00Z"},
       {"2026-06-28T10:10:00Z"}},
      {"three months: one a day",
       {"2026-05-01T20:00:00Z", "2026-05-01T01:00:00Z", "2026-04-30T23:00:00Z"},
       {"2026-05-01T01:00:00Z"}},
      // Weeks are counted from 1970-01-01, a Thursday: Thursday 2 January to Wednesday 8
      // January 2025 is one week, Wednesday 1 January is in the week before.
      {"older: one a week",
       {"2025-01-08T00:00:00Z", "2025-01-02T00:00:00Z", "2025-01-01T00:00:00Z"},
       {"2025-01-02T00:00:00Z"}},
      {"the newest is kept even when its hour has another",
       {"2026-06-20T10:30:00Z", "2026-06-20T10:10:00Z"},
       {"2026-06-20T10:10:00Z"}},
  };
  for (const Case& c : cases) {
    std::vector<Time> times;
    for (const char* t : c.times) times.push_back(T(t));
    std::vector<std::string> want(c.dropped.begin(), c.dropped.end());
    EXPECT_EQ(ThinVersions(times, now), want) << c.what;
  }
  // At most 200: of 250 versions of the last day, the 50 oldest go.
  std::vector<Time> many;
  for (int i = 0; i < 250; ++i) many.push_back(now - std::chrono::minutes(i));
  std::vector<std::string> dropped = ThinVersions(many, now);
  ASSERT_EQ(dropped.size(), 50u);
  EXPECT_EQ(dropped.front(), platform::FormatRFC3339(now - std::chrono::minutes(200)));
  EXPECT_EQ(dropped.back(), platform::FormatRFC3339(now - std::chrono::minutes(249)));
}

}  // namespace
}  // namespace tarn::store
