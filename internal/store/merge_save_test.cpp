// Saves whose base is stale, sent with the text they started from: merged with what was saved
// meanwhile when they changed different lines (title included), refused with the conflicting
// lines when they changed the same ones, and nothing typed on either side lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using testing::OpsTest;

TEST_F(OpsTest, StaleSaveWithItsBaseMergesOrNamesTheConflict) {
  struct Case {
    std::string name;
    std::string theirTitle, theirBody;  // saved by the other device first
    std::string ourTitle, ourBody;      // then this save, from the base
    bool merged;
    std::string wantTitle, wantBody;           // when merged
    std::vector<MergeConflict> wantConflicts;  // when not
  };
  const std::string base = "one\ntwo\nthree";
  const std::vector<Case> cases = {
      {"different lines", "Plan", "one\ntwo\nTHREE", "Plan", "ONE\ntwo\nthree", true, "Plan",
       "ONE\ntwo\nTHREE"},
      {"renamed there, edited here", "Better plan", base, "Plan", "one\n2\nthree", true,
       "Better plan", "one\n2\nthree"},
      {"edited there, renamed here", "Plan", "one\ntwo\nthree\nfour", "Our plan", base, true,
       "Our plan", "one\ntwo\nthree\nfour"},
      {"the same line",
       "Plan",
       "one\ntheirs\nthree",
       "Plan",
       "one\nours\nthree",
       false,
       "",
       "",
       {{"two", "ours", "theirs", 2}}},
      {"renamed both ways",
       "Their plan",
       base,
       "Our plan",
       "one\ntwo\nthree!",
       false,
       "",
       "",
       {{"Plan", "Our plan", "Their plan", 0}}},
  };
  for (const Case& c : cases) {
    Note page = make("Plan " + c.name, base);
    ASSERT_FALSE(st().Update(page.ID, {.Title = "Plan"}).err);
    Note at = *st().Get(page.ID);
    auto theirs =
        st().Update(page.ID, {.Title = c.theirTitle, .Body = c.theirBody, .Base = at.Updated});
    ASSERT_FALSE(theirs.err) << c.name << ": " << theirs.err.message();
    auto ours = st().Update(page.ID, {.Title = c.ourTitle,
                                      .Body = c.ourBody,
                                      .Base = at.Updated,
                                      .BaseTitle = "Plan",
                                      .BaseBody = base});
    Note now = *st().Get(page.ID);
    if (c.merged) {
      ASSERT_FALSE(ours.err) << c.name << ": " << ours.err.message();
      EXPECT_TRUE(ours.merged) << c.name;
      EXPECT_EQ(now.Title, c.wantTitle) << c.name;
      EXPECT_EQ(now.Body, c.wantBody) << c.name;
      EXPECT_GT(now.Updated, theirs.note->Updated) << c.name;
    } else {
      EXPECT_TRUE(ours.err.is(ErrConflict)) << c.name;
      EXPECT_FALSE(ours.merged) << c.name;
      // The page stays as the other device left it, and the reply carries it.
      ASSERT_TRUE(ours.note.has_value()) << c.name;
      EXPECT_EQ(ours.note->Body, c.theirBody) << c.name;
      EXPECT_EQ(now.Body, c.theirBody) << c.name;
      EXPECT_EQ(now.Title, c.theirTitle) << c.name;
      ASSERT_EQ(ours.conflicts.size(), c.wantConflicts.size()) << c.name;
      for (size_t i = 0; i < c.wantConflicts.size(); ++i) {
        EXPECT_EQ(ours.conflicts[i].base, c.wantConflicts[i].base) << c.name;
        EXPECT_EQ(ours.conflicts[i].ours, c.wantConflicts[i].ours) << c.name;
        EXPECT_EQ(ours.conflicts[i].theirs, c.wantConflicts[i].theirs) << c.name;
        EXPECT_EQ(ours.conflicts[i].line, c.wantConflicts[i].line) << c.name;
      }
    }
    expectDiskMatchesMemory();
    // The next case starts from a page titled "Plan" again.
    ASSERT_TRUE(st().Trash(page.ID).has_value());
    ASSERT_FALSE(st().Purge(page.ID));
  }
}

TEST_F(OpsTest, MergedSaveIsHeldToThePageLimit) {
  std::string big(kMaxBody / 2 + 10, 'a');
  Note page = make("Big", "x\nmiddle\ny");
  auto theirs = st().Update(page.ID, {.Body = big + "\nmiddle\ny", .Base = page.Updated});
  ASSERT_FALSE(theirs.err);
  auto ours = st().Update(
      page.ID, {.Body = "x\nmiddle\n" + big, .Base = page.Updated, .BaseBody = "x\nmiddle\ny"});
  EXPECT_TRUE(ours.err.is(ErrTooLong)) << ours.err.message();
  EXPECT_EQ(st().Get(page.ID)->Body, big + "\nmiddle\ny");
}

}  // namespace
}  // namespace tarn::store
