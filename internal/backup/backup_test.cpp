// Snapshots: what goes in and what stays out, links to the previous snapshot for what did not
// change, a failure that leaves the older snapshots alone, the check against the manifest, and
// which snapshots backup_keep keeps.
#include "internal/backup/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/test_dir.h"

namespace tarn::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    backups_ = tmp_.path() + "/backups";
    put("users/aa/notes/one.md", "sealed one");
    put("users/aa/notes/two.md", "sealed two");
    put("users/aa/files/f1", "an attachment");
    put("users/aa/lock", "");
    put("users/aa/notes/.one.md.0123456789ab.tmp", "half a write");
    put("users/bb/notes/three.md", "sealed three");
    // What a restore cut short left: no notebook yet, and none of the data.
    put("users/.cc.restoring/notes/five.md", "half a restore");
    put("https", "{\"since\": 1}");
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(data_ + "/" + rel).parent_path());
    ASSERT_FALSE(platform::WriteFileAtomic(data_ + "/" + rel, text, 0600));
  }
  // Holds nothing, and counts the notebooks it is asked for.
  Still counting() {
    return [this](const std::string& dir, const std::function<platform::Error()>& copy) {
      held_.push_back(fs::path(dir).filename());
      return copy();
    };
  }
  Taken take(platform::Time now) {
    auto t = Take(data_, backups_, counting(), now);
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : Taken{};
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }

  platform::testing::TempDir tmp_;
  std::string data_, backups_;
  std::vector<std::string> held_;
  const platform::Time t0_ = platform::FromUnixSeconds(1'800'000'000);
};

TEST_F(BackupTest, TakesEveryDataFileAndLinksWhatDidNotChange) {
  Taken first = take(t0_);
  EXPECT_EQ(fs::path(first.dir).filename(), "20270115T080000Z");
  EXPECT_EQ(held_, (std::vector<std::string>{"aa", "bb"})) << "each notebook copied held";
  auto listed = ReadManifest(first.dir);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> paths;
  for (const Entry& e : *listed) paths.push_back(e.path);
  // No lock file, no write in progress.
  EXPECT_EQ(paths, (std::vector<std::string>{"https", "users/aa/files/f1", "users/aa/notes/one.md",
                                             "users/aa/notes/two.md", "users/bb/notes/three.md"}));
  EXPECT_EQ(first.linked, 0);
  EXPECT_EQ(platform::ReadFile(first.dir + "/users/aa/notes/one.md").value_or(""), "sealed one");

  put("users/aa/notes/two.md", "sealed two, changed");
  put("users/bb/notes/four.md", "sealed four");
  Taken second = take(t0_ + 1h);
  EXPECT_EQ(second.files, 6);
  EXPECT_EQ(second.linked, 4);
  EXPECT_EQ(second.copiedBytes, int64_t{std::string("sealed two, changed").size() + 11});
  for (std::string same : {"users/aa/notes/one.md", "users/aa/files/f1", "https"}) {
    EXPECT_EQ(inode(first.dir + "/" + same), inode(second.dir + "/" + same)) << same;
  }
  EXPECT_NE(inode(first.dir + "/users/aa/notes/two.md"),
            inode(second.dir + "/users/aa/notes/two.md"));
  EXPECT_EQ(platform::ReadFile(first.dir + "/users/aa/notes/two.md").value_or(""), "sealed two")
      << "the earlier snapshot keeps its moment";
  EXPECT_EQ(Snapshots(backups_),
            (std::vector<std::string>{"20270115T080000Z", "20270115T090000Z"}));
  auto damage = CheckFiles(second.dir);
  ASSERT_TRUE(damage);
  EXPECT_TRUE(damage->empty());
}

TEST_F(BackupTest, BackupsInsideTheDataFolderAreNotBackedUp) {
  backups_ = data_ + "/backups";
  take(t0_);
  Taken second = take(t0_ + 1s);
  EXPECT_EQ(second.files, 5);
  EXPECT_FALSE(fs::exists(second.dir + "/backups"));
}

TEST_F(BackupTest, AFailedSnapshotLeavesTheOlderOnesAndNothingHalfMade) {
  Taken first = take(t0_);
  auto failed = Take(
      data_, backups_,
      [](const std::string& dir, const std::function<platform::Error()>&) {
        return fs::path(dir).filename() == "bb" ? platform::Error::New("open on another server")
                                                : platform::Error();
      },
      t0_ + 1h);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "the notebook in " + data_ + "/users/bb: open on another server");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"20270115T080000Z"});
  EXPECT_TRUE(CheckFiles(first.dir).value_or(std::vector<Damage>{{"", ""}}).empty());
}

TEST_F(BackupTest, ANotebookHeldElsewhereKeepsThePreviousCopyAndTheRestIsTaken) {
  // bb is open on another server from the second snapshot on.
  auto holdingBB = [this](const std::string& dir, const std::function<platform::Error()>& copy) {
    if (fs::path(dir).filename() == "bb") {
      return platform::Error::Mark(ErrHeld, platform::Error::New("open on another server"));
    }
    return copy();
  };
  Taken first = take(t0_);
  put("users/aa/notes/two.md", "sealed two, changed");
  put("users/bb/notes/three.md", "sealed three, changed there");
  auto second = Take(data_, backups_, holdingBB, t0_ + 1h);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(platform::ReadFile(second->dir + "/users/aa/notes/two.md").value_or(""),
            "sealed two, changed")
      << "the other notebooks are taken as they are now";
  EXPECT_EQ(inode(first.dir + "/users/bb/notes/three.md"),
            inode(second->dir + "/users/bb/notes/three.md"))
      << "the held one is the previous snapshot's copy";
  auto held = ReadHeld(second->dir);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].path, "users/bb");
  EXPECT_EQ((*held)[0].from, "20270115T080000Z");
  ASSERT_EQ(second->held.size(), 1u);
  EXPECT_EQ(second->held[0].from, "20270115T080000Z");
  EXPECT_TRUE(CheckFiles(second->dir).value_or(std::vector<Damage>{{"", ""}}).empty());

  // Still held a snapshot later: the copy still says which moment it is.
  auto third = Take(data_, backups_, holdingBB, t0_ + 2h);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(ReadHeld(third->dir).value_or(std::vector<Held>{}).at(0).from, "20270115T080000Z");
  EXPECT_EQ(platform::ReadFile(third->dir + "/users/bb/notes/three.md").value_or(""),
            "sealed three");

  // With no snapshot before, the held notebook is not in it, and it says so.
  auto alone = Take(data_, tmp_.path() + "/fresh", holdingBB, t0_);
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_FALSE(fs::exists(alone->dir + "/users/bb"));
  auto none = ReadHeld(alone->dir);
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ((*none)[0].path, "users/bb");
  EXPECT_EQ((*none)[0].from, "");
  EXPECT_TRUE(ReadManifest(alone->dir)) << "the manifest reads whole";
}

TEST_F(BackupTest, AStoppedSnapshotLeavesNothingOfItself) {
  Taken first = take(t0_);
  std::atomic<bool> stopping{false};
  // Asked to stop while the first notebook is copied, as a shutdown would.
  auto stopsMidway = [&](const std::string&, const std::function<platform::Error()>& copy) {
    stopping = true;
    return copy();
  };
  auto stopped = Take(data_, backups_, stopsMidway, t0_ + 1h, &stopping);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(is(stopped.error(), ErrStopped)) << stopped.error().message();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"20270115T080000Z"});

  // What a process ended midway leaves is removed, and never counts as a snapshot.
  fs::create_directories(backups_ + "/.20270115T100000Z.partial/users");
  EXPECT_EQ(Snapshots(backups_), std::vector<std::string>{"20270115T080000Z"});
  RemoveUnfinished(backups_);
  EXPECT_FALSE(fs::exists(backups_ + "/.20270115T100000Z.partial"));
  EXPECT_TRUE(fs::exists(first.dir));
}

TEST_F(BackupTest, TheCheckFindsWhatDiffersFromTheManifest) {
  Taken t = take(t0_);
  std::string one = t.dir + "/users/aa/notes/one.md";
  // Flip one byte of one file (a copy of its own first, as a disk fault would not spread).
  std::string text = platform::ReadFile(one).value();
  text[3] ^= 1;
  fs::remove(one);
  ASSERT_FALSE(platform::WriteFileAtomic(one, text, 0600));
  fs::remove(t.dir + "/users/aa/files/f1");
  ASSERT_FALSE(platform::WriteFileAtomic(t.dir + "/users/bb/notes/three.md", "cut", 0600));
  ASSERT_FALSE(platform::WriteFileAtomic(t.dir + "/users/bb/notes/extra.md", "x", 0600));
  auto damage = CheckFiles(t.dir);
  ASSERT_TRUE(damage) << damage.error().message();
  std::map<std::string, std::string> got;
  for (const Damage& d : *damage) got[d.path] = d.what;
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"users/aa/files/f1", "missing"},
                     {"users/aa/notes/one.md", "its content differs from the manifest's SHA-256"},
                     {"users/bb/notes/three.md", "3 bytes instead of 12"},
                     {"users/bb/notes/extra.md", "not in the manifest"}}));

  // A manifest cut short is no manifest: the snapshot is not complete.
  std::string manifest = platform::ReadFile(t.dir + "/manifest").value();
  ASSERT_FALSE(platform::WriteFileAtomic(t.dir + "/manifest",
                                         manifest.substr(0, manifest.size() - 4), 0600));
  auto cut = CheckFiles(t.dir);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), t.dir + "/manifest: the manifest is cut short or damaged");
}

// A manifest says where a restore writes: a path that climbs out of its notebook ("..") or
// starts at the root would write over another notebook, or anywhere, so such a manifest is
// refused whole. A file reached through a symbolic link is not the snapshot's own, and is
// damage.
TEST_F(BackupTest, AManifestPathOutsideTheSnapshotOrThroughALinkIsRefused) {
  Taken t = take(t0_);
  std::string manifest = platform::ReadFile(t.dir + "/manifest").value();
  std::string sum = platform::Hex(platform::Sha256("sealed three"));
  for (const std::string& bad :
       {std::string("users/aa/../bb/notes/three.md"), std::string("/etc/passwd"),
        std::string("users/aa/./notes/one.md"), std::string("users//aa/notes/one.md"),
        std::string(".."), std::string("users/aa/notes/..")}) {
    std::string line = sum + " 12 1 " + bad + "\n";
    std::string text = manifest;
    size_t end = text.rfind("end ");
    std::string count = std::to_string(std::stoi(text.substr(end + 4)) + 1);
    text = text.substr(0, end) + line + "end " + count + "\n";
    ASSERT_FALSE(platform::WriteFileAtomic(t.dir + "/manifest", text, 0600));
    auto read = ReadManifest(t.dir);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message(),
              t.dir + "/manifest: \"" + bad + "\" is no path inside the snapshot")
        << bad;
    EXPECT_FALSE(CheckFiles(t.dir)) << bad;
  }
  ASSERT_FALSE(platform::WriteFileAtomic(t.dir + "/manifest", manifest, 0600));
  ASSERT_TRUE(ReadManifest(t.dir));

  // A listed file, or the folder above it, swapped for a link to a file of the same bytes.
  put("elsewhere/three.md", "sealed three");
  put("elsewhere/aa/notes/one.md", "sealed one");
  put("elsewhere/aa/notes/two.md", "sealed two");
  put("elsewhere/aa/files/f1", "an attachment");
  fs::remove(t.dir + "/users/bb/notes/three.md");
  fs::create_symlink(data_ + "/elsewhere/three.md", t.dir + "/users/bb/notes/three.md");
  fs::remove_all(t.dir + "/users/aa");
  fs::create_directory_symlink(data_ + "/elsewhere/aa", t.dir + "/users/aa");
  auto damage = CheckFiles(t.dir);
  ASSERT_TRUE(damage) << damage.error().message();
  std::map<std::string, std::string> got;
  for (const Damage& d : *damage) got[d.path] = d.what;
  const std::string link = "reached through a symbolic link, not the snapshot's own file";
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"users/aa/files/f1", link},
                                                     {"users/aa/notes/one.md", link},
                                                     {"users/aa/notes/two.md", link},
                                                     {"users/bb/notes/three.md", link}}));
}

TEST(Keep, ReadsCountsOfDaysWeeksAndMonths) {
  struct Case {
    std::string text;
    int days, weeks, months;
    bool ok;
  } cases[] = {
      {"7d,4w,12m", 7, 4, 12, true}, {" 3d ", 3, 0, 0, true}, {"", 0, 0, 0, true},
      {"7", 0, 0, 0, false},         {"0d", 0, 0, 0, false},  {"7d,x", 0, 0, 0, false},
      {"2y", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto k = ParseKeep(c.text);
    ASSERT_EQ(k.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(k.error().message(),
                "backup_keep must be counts of days, weeks and months such as 7d,4w,12m (got \"" +
                    c.text + "\")");
      continue;
    }
    EXPECT_EQ(std::tuple(k->days, k->weeks, k->months), std::tuple(c.days, c.weeks, c.months))
        << c.text;
  }
}

TEST(Keep, ThinsToTheNewestOfEachPeriod) {
  platform::Time now = TimeOf("20270301T120000Z").value();
  // Two a day for the last ten days, then one a week for ten weeks before that.
  std::vector<std::string> names;
  for (int week = 11; week >= 2; --week) {
    names.push_back(platform::FormatUTC(now - std::chrono::hours(24 * 7 * week), "%Y%m%dT%H%M%SZ"));
  }
  for (int day = 9; day >= 0; --day) {
    for (int h : {6, 1}) {
      names.push_back(
          platform::FormatUTC(now - std::chrono::hours(24 * day + h), "%Y%m%dT%H%M%SZ"));
    }
  }
  struct Case {
    Keep keep;
    size_t kept;
  } cases[] = {
      {{0, 0, 0}, names.size()},  // no rule: all stay
      {{3, 0, 0}, 3},             // the newest of each of the last three days
      {{7, 4, 0}, 7 + 3},         // and of weeks 1 to 3 before them
      {{1, 0, 12}, 1 + 2},        // today's, and of the two months the weekly ones reach
  };
  for (const auto& c : cases) {
    std::vector<std::string> gone = Thin(names, c.keep, now);
    EXPECT_EQ(names.size() - gone.size(), c.kept)
        << c.keep.days << "d " << c.keep.weeks << "w " << c.keep.months << "m";
    EXPECT_TRUE(std::find(gone.begin(), gone.end(), names.back()) == gone.end())
        << "the newest is never thinned";
  }
}

}  // namespace
}  // namespace tarn::backup
