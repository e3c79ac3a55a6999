// The notebook's events: each kind of change says what it was, in order, with the page's ID and
// updated time; a listener that comes back gets what it missed from the window, or nothing at
// all when it cannot follow on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using testing::OpsTest;

TEST_F(OpsTest, EveryChangeSaysWhatItWas) {
  Note parent = make("Parent");
  Note page = make("Page", "one");
  std::vector<Event> got;
  uint64_t key = st().Events().Listen([&](const Event& e) { got.push_back(e); }, std::nullopt);

  std::string kept = "kept";
  Note child = make("Child", "links to [[Page]]");
  auto saved = st().Update(page.ID, {.Body = "two"});
  ASSERT_FALSE(saved.err) << saved.err.message();
  ASSERT_FALSE(st().Update(page.ID, {.Pinned = true}).err);
  ASSERT_FALSE(st().Update(page.ID, {.Parent = parent.ID}).err);
  // A rename rewrites the link in Child, which is saved too.
  ASSERT_FALSE(st().Update(page.ID, {.Title = "Renamed"}).err);
  ASSERT_TRUE(st().Trash(child.ID).has_value());
  ASSERT_TRUE(st().Restore(child.ID).has_value());
  ASSERT_TRUE(st().Trash(child.ID).has_value());
  ASSERT_FALSE(st().Purge(child.ID));
  auto file = st().AddFile(
      "a.png", "image/png",
      [&, done = false](std::span<char> buf) mutable -> platform::Result<size_t> {
        if (done) return size_t{0};
        done = true;
        std::copy(kept.begin(), kept.end(), buf.data());
        return kept.size();
      },
      0);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_FALSE(st().TrashFile(file->ID));
  ASSERT_FALSE(st().RestoreFile(file->ID));
  st().Events().Unlisten(key);
  ASSERT_TRUE(st().Update(page.ID, {.Body = "after"}).note.has_value());

  struct Want {
    std::string kind;
    std::string id;
  };
  const std::vector<Want> want = {
      {"made", child.ID},       {"saved", page.ID},       {"pinned", page.ID},
      {"moved", page.ID},       {"renamed", page.ID},     {"saved", child.ID},
      {"trashed", child.ID},    {"restored", child.ID},   {"trashed", child.ID},
      {"purged", child.ID},     {"file-added", file->ID}, {"file-removed", file->ID},
      {"file-added", file->ID},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Kind, want[i].kind) << i;
    EXPECT_EQ(got[i].ID, want[i].id) << i;
    if (i > 0) {
      EXPECT_EQ(got[i].Seq, got[i - 1].Seq + 1) << i;
    }
  }
  // The page's own updated time after the change.
  EXPECT_EQ(got[1].Updated, saved.note->Updated);
  EXPECT_EQ(EventJSON(got[1]), "{\"seq\":" + std::to_string(got[1].Seq) +
                                   ",\"kind\":\"saved\",\"id\":\"" + page.ID + "\",\"updated\":\"" +
                                   platform::FormatRFC3339(saved.note->Updated) + "\"}");
}

TEST_F(OpsTest, ListenerComingBackGetsWhatItMissed) {
  EventLog& log = st().Events();
  uint64_t start = log.Last();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(make("Page " + std::to_string(i)).ID);
  // What a listener joining after a number is handed first: the IDs of what it missed, or
  // "reload".
  auto joining = [&](std::optional<uint64_t> after) {
    std::vector<std::string> got;
    uint64_t key = log.Listen(
        [&](const Event& e) { got.push_back(e.Kind == "reload" ? "reload" : e.ID); }, after);
    log.Unlisten(key);
    return got;
  };
  struct Case {
    std::string name;
    std::optional<uint64_t> after;
    std::vector<std::string> handed;
  };
  const std::vector<Case> cases = {
      {"fresh", std::nullopt, {}},
      {"up to date", start + 3, {}},
      {"one behind", start + 2, {ids[2]}},
      {"from the start", start, ids},
      {"before the opening", start - 1, {"reload"}},
      {"from the future", start + 4, {"reload"}},
  };
  for (const Case& c : cases) EXPECT_EQ(joining(c.after), c.handed) << c.name;
  // Past the window, the oldest events are gone: a number from before them cannot follow on.
  for (size_t i = 0; i < EventLog::kWindow; ++i) log.Publish("preferences", "", {});
  EXPECT_EQ(joining(start + 2), std::vector<std::string>{"reload"});
  EXPECT_EQ(joining(start + 3).size(), EventLog::kWindow);
}

}  // namespace
}  // namespace tarn::store
