// The trash on a notebook in a temporary folder: trashing, restoring, deleting for good and
// emptying it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

namespace fs = std::filesystem;
using testing::OpsTest;

TEST_F(OpsTest, TrashMovesLiveChildrenUp) {
  Note top = make("Top");
  Note mid = make("Mid", "", top.ID);
  Note c1 = make("C1", "", mid.ID);
  Note c2 = make("C2", "", mid.ID);
  Note c3 = make("C3", "", mid.ID);
  ASSERT_TRUE(st().Trash(c3.ID).has_value());

  auto r = st().Trash(mid.ID);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->Trashed);
  EXPECT_EQ(r->Parent, top.ID);
  EXPECT_EQ(r->Updated, mid.Updated);
  for (const Note& c : {c1, c2}) {
    EXPECT_EQ(get(c.ID).Parent, top.ID);
    EXPECT_EQ(get(c.ID).Updated, c.Updated);
  }
  EXPECT_EQ(get(c3.ID).Parent, mid.ID);
  EXPECT_TRUE(fs::exists(trashFile(mid.ID)));
  EXPECT_FALSE(fs::exists(notesFile(mid.ID)));
  expectDiskMatchesMemory();

  // At the top level, the children go to the top level.
  ASSERT_TRUE(st().Trash(top.ID).has_value());
  EXPECT_EQ(get(c1.ID).Parent, "");
  EXPECT_EQ(get(c2.ID).Parent, "");

  // Asking again is no error and changes nothing; so is restoring a live page.
  auto again = st().Trash(top.ID);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Trashed);
  auto live = st().Restore(c1.ID);
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(live->Trashed);
  EXPECT_TRUE(is(st().Trash("nope").error(), ErrNotFound));
  EXPECT_TRUE(is(st().Restore("nope").error(), ErrNotFound));
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, RestoreTakesAFreeTitleAndALiveParent) {
  Note parent = make("Parent");
  Note plan = make("Plan", "first", parent.ID);
  ASSERT_TRUE(st().Trash(plan.ID).has_value());
  make("plan", "second");
  auto r = st().Restore(plan.ID);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Title, "Plan 2");
  EXPECT_EQ(r->Name, "Plan 2");
  EXPECT_EQ(r->Parent, parent.ID);
  EXPECT_EQ(r->Updated, plan.Updated);
  EXPECT_TRUE(fs::exists(notesFile(plan.ID)));
  EXPECT_FALSE(fs::exists(trashFile(plan.ID)));

  // A parent in the trash, or deleted for good, sends the page to the top level.
  Note child = make("Child", "", parent.ID);
  Note orphan = make("Orphan", "", parent.ID);
  ASSERT_TRUE(st().Trash(child.ID).has_value());
  ASSERT_TRUE(st().Trash(orphan.ID).has_value());
  ASSERT_TRUE(st().Trash(parent.ID).has_value());
  EXPECT_EQ(get(child.ID).Parent, parent.ID);
  EXPECT_EQ(st().Restore(child.ID)->Parent, "");
  ASSERT_FALSE(st().Purge(parent.ID));
  EXPECT_EQ(st().Restore(orphan.ID)->Parent, "");
  expectDiskMatchesMemory();
}

TEST_F(OpsTest, PurgeDeletesOnlyTrashedPages) {
  Note live = make("Live");
  Note gone = trashed("Gone");
  EXPECT_TRUE(is(st().Purge(live.ID), ErrNotInTrash));
  EXPECT_TRUE(is(st().Purge("nope"), ErrNotFound));
  EXPECT_TRUE(get(live.ID).ID == live.ID);
  ASSERT_FALSE(st().Purge(gone.ID));
  EXPECT_TRUE(is(st().Get(gone.ID).error(), ErrNotFound));
  EXPECT_FALSE(fs::exists(trashFile(gone.ID)));

  // A file that is already gone counts as deleted.
  Note missing = trashed("Missing");
  fs::remove(trashFile(missing.ID));
  EXPECT_FALSE(st().Purge(missing.ID));
  EXPECT_TRUE(is(st().Get(missing.ID).error(), ErrNotFound));
  expectDiskMatchesMemory();
}

// A Trash whose removal failed leaves the live file beside the trashed one; deleting the page
// for good must not let that copy bring it back at the next opening.
TEST_F(OpsTest, PurgeAndEmptyTrashRemoveAStaleLiveCopy) {
  Note a = trashed("A");
  Note b = trashed("B");
  fs::copy_file(trashFile(a.ID), notesFile(a.ID));
  fs::copy_file(trashFile(b.ID), notesFile(b.ID));
  ASSERT_FALSE(st().Purge(a.ID));
  EmptyResult r = st().EmptyTrash();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 1);
  EXPECT_FALSE(fs::exists(notesFile(a.ID)));
  EXPECT_FALSE(fs::exists(notesFile(b.ID)));
  auto again = reopen();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(StoreAccess::pages(*again).empty());
}

TEST_F(OpsTest, EmptyTrashDeletesEveryTrashedPage) {
  EmptyResult none = st().EmptyTrash();
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.count, 0);
  Note keep = make("Keep");
  trashed("One");
  trashed("Two");
  Note missing = trashed("Three");
  fs::remove(trashFile(missing.ID));
  EmptyResult r = st().EmptyTrash();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(StoreAccess::pages(st()).size(), 1u);
  EXPECT_EQ(get(keep.ID).Title, "Keep");
  EXPECT_TRUE(fs::is_empty(trashDir()));
  expectDiskMatchesMemory();
}

}  // namespace
}  // namespace tarn::store
