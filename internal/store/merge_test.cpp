// Three-way merging of page text: changes on different lines both apply, the same change made
// on both sides applies once, and changes to the same lines come out as conflicts holding only
// those lines.
#include "internal/store/merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::store {
namespace {

TEST(Merge3, ChangesOnDifferentLinesBothApply) {
  struct Case {
    std::string name, base, ours, theirs, want;
  };
  const std::vector<Case> cases = {
      {"nothing changed", "a\nb\nc", "a\nb\nc", "a\nb\nc", "a\nb\nc"},
      {"only ours", "a\nb\nc", "a\nB\nc", "a\nb\nc", "a\nB\nc"},
      {"only theirs", "a\nb\nc", "a\nb\nc", "a\nb\nC", "a\nb\nC"},
      {"first and last", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC"},
      {"neighbouring lines", "a\nb\nc\nd", "a\nB\nc\nd", "a\nb\nC\nd", "a\nB\nC\nd"},
      {"the same change", "a\nb\nc", "a\nX\nc", "a\nX\nc", "a\nX\nc"},
      {"added at both ends", "m", "top\nm", "m\nbottom", "top\nm\nbottom"},
      {"one removes, one edits elsewhere", "a\nb\nc\nd", "a\nc\nd", "a\nb\nc\nD", "a\nc\nD"},
      {"both remove different lines", "a\nb\nc\nd", "a\nc\nd", "a\nb\nc", "a\nc"},
      {"a page that was empty", "", "written here", "", "written here"},
      {"lines added in the middle", "a\nb\nc\nd\ne", "a\nnew1\nb\nc\nd\ne", "a\nb\nc\nd\nnew2\ne",
       "a\nnew1\nb\nc\nd\nnew2\ne"},
      {"a repeated line", "x\nx\nx", "x\ny\nx\nx", "x\nx\nx\nz", "x\ny\nx\nx\nz"},
  };
  for (const Case& c : cases) {
    Merged m = Merge3(c.base, c.ours, c.theirs);
    ASSERT_TRUE(m.clean()) << c.name << ": " << m.conflicts.size() << " conflicts";
    EXPECT_EQ(m.text, c.want) << c.name;
  }
}

TEST(Merge3, ChangesToTheSameLinesAreConflictsOfThoseLinesOnly) {
  struct Case {
    std::string name, base, ours, theirs;
    std::vector<MergeConflict> want;
  };
  const std::vector<Case> cases = {
      {"one line both ways", "a\nb\nc", "a\nmine\nc", "a\nyours\nc", {{"b", "mine", "yours", 2}}},
      {"inserted at the same place",
       "a\nb",
       "a\nmine\nb",
       "a\nyours\nb",
       {{"", "mine", "yours", 2}}},
      {"edit against removal", "a\nb\nc", "a\nB\nc", "a\nc", {{"b", "B", "", 2}}},
      {"two places, one clean between",
       "1\n2\n3\n4\n5",
       "X\n2\n3\n4\nY",
       "x\n2\n3\n4\ny",
       {{"1", "X", "x", 1}, {"5", "Y", "y", 5}}},
      {"after lines theirs added",
       "a\nb\nc",
       "a\nb\nmine",
       "new\na\nb\nyours",
       {{"c", "mine", "yours", 4}}},
      {"both wrote on an empty page", "", "mine", "yours", {{"", "mine", "yours", 1}}},
  };
  for (const Case& c : cases) {
    Merged m = Merge3(c.base, c.ours, c.theirs);
    ASSERT_EQ(m.conflicts.size(), c.want.size()) << c.name;
    EXPECT_TRUE(m.text.empty()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(m.conflicts[i].base, c.want[i].base) << c.name << " " << i;
      EXPECT_EQ(m.conflicts[i].ours, c.want[i].ours) << c.name << " " << i;
      EXPECT_EQ(m.conflicts[i].theirs, c.want[i].theirs) << c.name << " " << i;
      EXPECT_EQ(m.conflicts[i].line, c.want[i].line) << c.name << " " << i;
    }
  }
}

TEST(Merge3, LongTextsChangedNearBothEndsMeetAsOneConflict) {
  // Past the size the common lines are searched within, a side's middle is one change: edits
  // at both ends of ours and one in the middle of theirs then meet, and nothing is lost: both
  // whole texts are the conflict.
  std::string base;
  for (int i = 0; i < 3000; ++i) base += "line " + std::to_string(i) + "\n";
  base.pop_back();
  std::string ours = "top\n" + base + "\nbottom";
  std::string theirs = base;
  theirs.replace(theirs.find("line 1500"), 9, "changed 1500");
  Merged m = Merge3(base, ours, theirs);
  ASSERT_EQ(m.conflicts.size(), 1u);
  EXPECT_EQ(m.conflicts[0].ours, ours);
  EXPECT_EQ(m.conflicts[0].theirs, theirs);
  // Within it, the same edits merge.
  std::string shortBase = base.substr(0, base.find("line 200\n"));
  std::string shortOurs = "top\n" + shortBase + "\nbottom";
  std::string shortTheirs = shortBase;
  shortTheirs.replace(shortTheirs.find("line 100"), 8, "changed 100");
  Merged fine = Merge3(shortBase, shortOurs, shortTheirs);
  ASSERT_TRUE(fine.clean());
  EXPECT_EQ(fine.text, "top\n" + shortTheirs + "\nbottom");
}

}  // namespace
}  // namespace tarn::store
