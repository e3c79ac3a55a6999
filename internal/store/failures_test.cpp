// Page operations on a failing file system, and their retries: a failed write, removal or
// folder flush leaves memory as the disk is, and a retry by request key is answered, not
// repeated.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/test_files.h"
#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using platform::Error;
using testing::Blocked;
namespace fs = std::filesystem;
using testing::OpsTest;

// A failing file system: each operation reports the error, and memory still says what the
// disk says. Writes are made to fail by putting something of the other kind in the way, which
// stops root too.
TEST_F(OpsTest, FailedWritesLeaveMemoryAsTheDiskIs) {
  Note p = make("Page", "v1");
  {
    Blocked b(notesFile(p.ID));
    UpdateResult r = st().Update(p.ID, {.Title = "Renamed", .Body = "v2"});
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.note.has_value());
    EXPECT_EQ(get(p.ID).Body, "v1");
    EXPECT_EQ(get(p.ID).Title, "Page");
  }
  expectDiskMatchesMemory();
  {
    Blocked b(notesDir());
    auto r = st().Create("New", "text", "");
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(is(r.error(), ErrNotFound));
    auto d = st().Daily("2024-01-01");
    EXPECT_FALSE(d.has_value());
  }
  EXPECT_EQ(StoreAccess::pages(st()).size(), 1u);
  expectDiskMatchesMemory();
  {
    Blocked b(trashDir());
    auto r = st().Trash(p.ID);
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(get(p.ID).Trashed);
  }
  expectDiskMatchesMemory();
  EXPECT_TRUE(fs::exists(notesFile(p.ID)));

  ASSERT_TRUE(st().Trash(p.ID).has_value());
  {
    Blocked b(notesDir());
    auto r = st().Restore(p.ID);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(get(p.ID).Trashed);
    auto d = st().Daily("2024-01-01");
    EXPECT_FALSE(d.has_value());
  }
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, TrashFailingMidwayKeepsThePageLive) {
  sequentialIDs();
  Note top = make("Top");
  Note mid = make("Mid", "", top.ID);
  Note c1 = make("C1", "", mid.ID);
  Note c2 = make("C2", "", mid.ID);
  // The children are visited in ID order; the second one's write fails.
  Blocked b(notesFile(c2.ID));
  auto r = st().Trash(mid.ID);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(get(mid.ID).Trashed);
  EXPECT_EQ(get(c1.ID).Parent, top.ID);  // already moved, stays moved
  EXPECT_EQ(get(c2.ID).Parent, mid.ID);
  b.restore();
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, RenameKeepsTheHeadingOfHeadingLinks) {
  Note target = make("Old", "# Intro");
  make("Old# kept", "a page whose title holds a hash");
  Note a = make("A", "[[Old#Intro]], [[ old # Two |shown]], [[Old#]], [[Old# kept]], [[#Intro]]");
  UpdateResult r = st().Update(target.ID, {.Title = "New"});
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(get(a.ID).Body,
            "[[New#Intro]], [[New# Two |shown]], [[New#]], [[Old# kept]], [[#Intro]]");
  expectDiskMatchesMemory();
  auto back = st().Backlinks(target.ID);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].ID, a.ID);
}

TEST_F(OpsTest, RelinkFailingMidwaySavesTheRenamedPage) {
  sequentialIDs();
  Note target = make("Old");
  Note a = make("A", "[[Old]]");
  Note b = make("B", "[[Old]]");
  Blocked blocked(notesFile(b.ID));
  UpdateResult r = st().Update(target.ID, {.Title = "New"});
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(is(r.err, ErrConflict));
  ASSERT_TRUE(r.note.has_value());
  EXPECT_EQ(r.note->Title, "New");
  EXPECT_EQ(get(target.ID).Title, "New");
  EXPECT_EQ(get(a.ID).Body, "[[New]]");
  EXPECT_EQ(get(b.ID).Body, "[[Old]]");
  blocked.restore();
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, FailedRemovalsKeepTheTrashedPage) {
  sequentialIDs();
  Note a = trashed("A");
  Note b = trashed("B");
  Note c = trashed("C");
  {
    Blocked blocked(trashFile(a.ID));
    Error e = st().Purge(a.ID);
    EXPECT_TRUE(e);
    EXPECT_TRUE(get(a.ID).Trashed);
  }
  {
    // Pages go in ID order: a is deleted, b's removal fails, c is not reached.
    Blocked blocked(trashFile(b.ID));
    EmptyResult r = st().EmptyTrash();
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.count, 1);
    EXPECT_TRUE(is(st().Get(a.ID).error(), ErrNotFound));
    EXPECT_TRUE(get(b.ID).Trashed);
    EXPECT_TRUE(get(c.ID).Trashed);
  }
  {
    // The stale live copy cannot be removed: the trashed page stays whole.
    Blocked blocked(notesDir());
    EXPECT_TRUE(st().Purge(c.ID));
    EXPECT_TRUE(get(c.ID).Trashed);
    EXPECT_TRUE(fs::exists(trashFile(c.ID)));
  }
  expectDiskMatchesMemory();
}

using platform::FileStep;
using platform::testing::FileWatch;

// Every removal that an answer depends on is flushed before the answer: after a power cut
// the restored page must not be back in the trash, nor a deleted page listed again.
TEST_F(OpsTest, RemovalsAnAnswerDependsOnAreFlushed) {
  struct Case {
    const char* what;
    std::function<std::string()> setUp;  // returns the ID of the trashed page
    std::function<bool(const std::string&)> run;
  } cases[] = {
      {"restore", [this] { return trashed("A").ID; },
       [this](const std::string& id) { return st().Restore(id).has_value(); }},
      {"journal day taken back",
       [this] {
         std::string id = st().Daily("2024-02-03")->ID;
         EXPECT_TRUE(st().Trash(id));
         return id;
       },
       [this](const std::string&) { return st().Daily("2024-02-03").has_value(); }},
      {"purge", [this] { return trashed("B").ID; },
       [this](const std::string& id) { return !st().Purge(id); }},
      {"empty trash", [this] { return trashed("C").ID; },
       [this](const std::string&) { return !st().EmptyTrash().err; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = c.setUp();
    FileWatch w;
    ASSERT_TRUE(c.run(id));
    int removed = w.find(FileStep::kRemove, trashFile(id));
    ASSERT_GE(removed, 0);
    EXPECT_GE(w.find(FileStep::kSyncDir, trashDir(), removed + 1), 0)
        << "the trash folder is not flushed after the removal";
    EXPECT_FALSE(fs::exists(trashFile(id)));
  }
}

// A removal that fails is a failed operation, with memory and the next opening agreeing.
TEST_F(OpsTest, FailedRemovalFailsTheOperation) {
  Note a = trashed("A");
  std::string day = st().Daily("2024-02-03")->ID;
  ASSERT_TRUE(st().Trash(day));
  Note b = trashed("B");
  {
    FileWatch w([](FileStep s, const std::string&) { return s == FileStep::kRemove; });
    auto r = st().Restore(a.ID);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(get(a.ID).Trashed);
    auto d = st().Daily("2024-02-03");
    EXPECT_FALSE(d.has_value());
    EXPECT_TRUE(get(day).Trashed);
    EXPECT_TRUE(st().Purge(b.ID));
    EXPECT_TRUE(get(b.ID).Trashed);
    EmptyResult e = st().EmptyTrash();
    EXPECT_TRUE(e.err);
    EXPECT_EQ(e.count, 0);
  }
  expectDiskMatchesMemory();
  // Only the undo of the restore failing too leaves both copies; the trash copy still wins.
  {
    FileWatch w([&](FileStep s, const std::string&) { return s == FileStep::kRemove; });
    EXPECT_FALSE(st().Restore(a.ID).has_value());
  }
  expectDiskMatchesMemory();
}

// When only the folder flush after a rename or removal fails, the change is on disk: memory
// takes it too, and the answer says it may not be durable yet.
TEST_F(OpsTest, FolderFlushFailingKeepsMemoryEqualToDisk) {
  Note p = make("Page", "v1");
  Note gone = trashed("Gone");
  Note back = trashed("Back");
  auto failFlush = [](FileStep s, const std::string&) { return s == FileStep::kSyncDir; };
  std::string made;
  {
    FileWatch w(failFlush);
    UpdateResult u = st().Update(p.ID, {.Body = "v2", .Base = p.Updated});
    EXPECT_TRUE(is(u.err, platform::ErrNotDurable)) << u.err.message();
    EXPECT_EQ(get(p.ID).Body, "v2");
    auto c = st().Create("Made", "text", "");
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(is(c.error(), platform::ErrNotDurable));
    auto r = st().Restore(back.ID);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), platform::ErrNotDurable));
    EXPECT_FALSE(get(back.ID).Trashed);
    EXPECT_TRUE(is(st().Purge(gone.ID), platform::ErrNotDurable));
    EXPECT_TRUE(is(st().Get(gone.ID).error(), ErrNotFound));
  }
  EXPECT_EQ(StoreAccess::pages(st()).size(), 3u);
  expectDiskMatchesMemory();
}

// A save sent again with its request key, because its answer was lost, is answered with the
// page it made, also after the notebook was opened again; it never makes a second page.
TEST_F(OpsTest, RequestKeysMakeRetriesSafe) {
  auto first = st().Create("Trip", "pack", "", "key-create-1");
  ASSERT_TRUE(first.has_value());
  auto again = st().Create("Trip", "pack", "", "key-create-1");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(StoreAccess::pages(st()).size(), 1u);
  open();  // the server restarted before the answer left
  auto afterCrash = st().Create("Trip", "pack", "", "key-create-1");
  ASSERT_TRUE(afterCrash.has_value()) << afterCrash.error().message();
  EXPECT_EQ(afterCrash->ID, first->ID);
  EXPECT_EQ(StoreAccess::pages(st()).size(), 1u);

  UpdateResult u = st().Update(
      first->ID, {.Body = "pack socks", .Base = first->Updated, .Request = "key-save-1"});
  ASSERT_FALSE(u.err);
  // The retry carries the old base, and the key of the save that made the current page.
  UpdateResult retry = st().Update(
      first->ID, {.Body = "pack socks", .Base = first->Updated, .Request = "key-save-1"});
  ASSERT_FALSE(retry.err) << retry.err.message();
  EXPECT_EQ(retry.note->Updated, u.note->Updated);

  open();
  UpdateResult late = st().Update(
      first->ID,
      {.Title = "Trip", .Body = "pack socks!", .Base = first->Updated, .Request = "key-save-1"});
  ASSERT_FALSE(late.err) << "the key of the last save is remembered with the page";
  EXPECT_EQ(late.note->Body, "pack socks");

  // Once a later save replaced it, the old key is a new request: a stale base with other
  // text is a conflict, and a create makes a new page.
  ASSERT_FALSE(st().Update(first->ID, {.Body = "v3", .Request = "key-save-2"}).err);
  UpdateResult stale = st().Update(
      first->ID, {.Body = "pack socks", .Base = first->Updated, .Request = "key-save-1"});
  EXPECT_TRUE(is(stale.err, ErrConflict));

  // A key that could not ride in the page file is no key, and changes nothing in the file.
  auto odd = st().Create("Odd", "x", "", "bad key\ntitle: Forged");
  ASSERT_TRUE(odd.has_value());
  open();
  EXPECT_EQ(get(odd->ID).Title, "Odd");
  EXPECT_EQ(get(odd->ID).Request, "");
}

// A key sent again with other text is not the same save: answering with the page the key
// first went with would drop the new text while telling the caller it was kept.
TEST_F(OpsTest, AKeyReusedForOtherTextMakesThePage) {
  auto trip = st().Create("Trip", "pack", "", "k1");
  ASSERT_TRUE(trip.has_value());
  auto other = st().Create("Plan", "plan", "", "");
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE(st().Update(other->ID, {.Body = "plan more", .Request = "k2"}).err);
  struct {
    std::string title, body, key;
  } cases[] = {
      {"Trip again", "pack", "k1"},  // another title under a create's key
      {"Trip", "unpack", "k1"},      // another body (the title is taken, so it is refused)
      {"Notes", "plan more", "k2"},  // a PUT's key on a create
  };
  for (const auto& c : cases) {
    auto made = st().Create(c.title, c.body, "", c.key);
    if (c.title == "Trip") {
      ASSERT_FALSE(made.has_value()) << c.body;
      EXPECT_TRUE(is(made.error(), ErrTitleTaken));
      continue;
    }
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_NE(made->ID, trip->ID) << c.title;
    EXPECT_NE(made->ID, other->ID) << c.title;
    EXPECT_EQ(made->Title, c.title);
    EXPECT_EQ(made->Body, c.body);
  }
  EXPECT_EQ(StoreAccess::pages(st()).size(), 4u);
  // The first save of each key is still answered when it comes again.
  auto retry = st().Create("Trip", "pack", "", "k1");
  ASSERT_TRUE(retry.has_value()) << retry.error().message();
  EXPECT_EQ(retry->ID, trip->ID);
  open();
  EXPECT_EQ(StoreAccess::pages(st()).size(), 4u);
  expectDiskMatchesMemory();
}

// A create whose flush failed is made durable by its retry, which answers with that page.
TEST_F(OpsTest, RetryOfANotDurableCreateFlushes) {
  {
    FileWatch w([](FileStep s, const std::string&) { return s == FileStep::kSyncDir; });
    auto c = st().Create("Draft", "x", "", "key-1");
    ASSERT_FALSE(c.has_value());
    ASSERT_TRUE(is(c.error(), platform::ErrNotDurable));
  }
  ASSERT_EQ(StoreAccess::pages(st()).size(), 1u);
  std::string id = StoreAccess::pages(st()).begin()->first;
  FileWatch w;
  auto c = st().Create("Draft", "x", "", "key-1");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->ID, id);
  EXPECT_EQ(StoreAccess::pages(st()).size(), 1u);
  EXPECT_GE(w.find(FileStep::kSyncDir, notesDir()), 0) << "the retry does not flush the folder";
  EXPECT_EQ(w.find(FileStep::kRename, notesFile(id)), -1) << "the retry writes the page again";
}

}  // namespace
}  // namespace tarn::store
