#include "internal/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/test_dir.h"
#include "internal/platform/test_files.h"

namespace tarn::platform {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const std::string& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::vector<std::string> names(const std::string& dir) {
  auto n = ListDir(dir);
  return n ? *n : std::vector<std::string>{"<cannot list>"};
}

fs::perms mode(const std::string& p) { return fs::status(p).permissions() & fs::perms::all; }

const char* stepName(FileStep s) {
  switch (s) {
    case FileStep::kWrite:
      return "write";
    case FileStep::kSyncFile:
      return "sync file";
    case FileStep::kRename:
      return "rename";
    case FileStep::kRemove:
      return "remove";
    case FileStep::kSyncDir:
      return "sync folder";
  }
  return "?";
}

// Records every step, failing the one named step.
class Watch : public testing::FileWatch {
 public:
  explicit Watch(std::optional<FileStep> failing = std::nullopt)
      : FileWatch([failing](FileStep s, const std::string&) { return failing && *failing == s; }) {}
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    dir = tmp.path();
    target = dir + "/page.md";
  }
  testing::TempDir tmp;
  std::string dir, target;
};

TEST_F(FilesTest, WriteFlushesFileThenRenamesThenFlushesFolder) {
  std::vector<std::pair<FileStep, std::string>> steps;
  {
    Watch w;
    ASSERT_FALSE(WriteFileAtomic(target, "new text", 0600));
    steps = w.steps();
  }
  ASSERT_EQ(steps.size(), 4u);
  std::vector<FileStep> order;
  for (const auto& [s, p] : steps) order.push_back(s);
  EXPECT_EQ(order, (std::vector<FileStep>{FileStep::kWrite, FileStep::kSyncFile, FileStep::kRename,
                                          FileStep::kSyncDir}));
  // The data goes into a temporary file of the same folder, flushed before it is renamed.
  const std::string temp = steps[0].second;
  EXPECT_EQ(DirName(temp), dir);
  EXPECT_TRUE(IsTempName(temp.substr(dir.size() + 1))) << temp;
  EXPECT_EQ(steps[1].second, temp);
  EXPECT_EQ(steps[2].second, target);
  EXPECT_EQ(steps[3].second, dir);
  EXPECT_EQ(slurp(target), "new text");
  EXPECT_EQ(names(dir), std::vector<std::string>{"page.md"});

  // Two writes of one file never share a temporary name.
  Watch again;
  ASSERT_FALSE(WriteFileAtomic(target, "a", 0600));
  ASSERT_FALSE(WriteFileAtomic(target, "b", 0600));
  ASSERT_EQ(again.steps().size(), 8u);
  EXPECT_NE(again.steps()[0].second, again.steps()[4].second);
}

TEST_F(FilesTest, EachFsyncOfFileAndFolderIsTimedForTheWatcher) {
  // The seam marks each step as it begins; the watcher marks each fsync once it is done.
  std::vector<std::string> events;
  std::vector<double> times;
  std::mutex mu;
  SetFileSeamForTest([&](FileStep s, const std::string&) {
    std::lock_guard lock(mu);
    events.push_back("step " + std::to_string(static_cast<int>(s)));
    return Error();
  });
  SetSyncWatch([&](double seconds) {
    std::lock_guard lock(mu);
    events.push_back("synced");
    times.push_back(seconds);
  });
  ASSERT_FALSE(WriteFileAtomic(target, "new text", 0600));
  auto step = [](FileStep s) { return "step " + std::to_string(static_cast<int>(s)); };
  EXPECT_EQ(events, (std::vector<std::string>{step(FileStep::kWrite), step(FileStep::kSyncFile),
                                              "synced", step(FileStep::kRename),
                                              step(FileStep::kSyncDir), "synced"}));
  for (double t : times) EXPECT_TRUE(t >= 0 && t < 60) << t;
  // A sync the seam refuses is never made, so nothing is timed.
  events.clear();
  SetFileSeamForTest([](FileStep s, const std::string& p) {
    return s == FileStep::kSyncFile ? Error::New("refused " + p) : Error();
  });
  EXPECT_TRUE(WriteFileAtomic(target, "other", 0600));
  SetFileSeamForTest(nullptr);
  SetSyncWatch(nullptr);
  EXPECT_TRUE(events.empty());
  // With the watcher gone a write times nothing.
  ASSERT_FALSE(WriteFileAtomic(target, "again", 0600));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(slurp(target), "again");
}

TEST_F(FilesTest, FailedStepLeavesOldFileAndNoTemporary) {
  struct {
    FileStep failing;
    bool replaced;  // the new text is in place (only the folder flush failed)
  } cases[] = {
      {FileStep::kWrite, false},
      {FileStep::kSyncFile, false},
      {FileStep::kRename, false},
      {FileStep::kSyncDir, true},
  };
  for (const auto& c : cases) {
    put(target, "old text");
    Error err;
    {
      Watch w(c.failing);
      err = WriteFileAtomic(target, "new text", 0600);
    }
    ASSERT_TRUE(err) << stepName(c.failing);
    EXPECT_EQ(err.is(ErrNotDurable), c.replaced) << stepName(c.failing);
    EXPECT_EQ(slurp(target), c.replaced ? "new text" : "old text") << stepName(c.failing);
    EXPECT_EQ(names(dir), std::vector<std::string>{"page.md"}) << stepName(c.failing);
  }
  // A real failure of the system call, not only of the seam: a folder in the target's place.
  fs::remove(target);
  fs::create_directories(target + "/inside");
  Error err = WriteFileAtomic(target, "text", 0600);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.is(ErrNotDurable));
  EXPECT_EQ(names(dir), std::vector<std::string>{"page.md"});
}

TEST_F(FilesTest, WrittenFileHasExactlyTheGivenMode) {
  // A page file copied in by hand with 0644, and the temporary file of the earlier fixed name
  // left behind with 0644: the write ends with a 0600 file.
  put(target, "old");
  fs::permissions(target, fs::perms(0644));
  put(target + ".tmp", "stale");
  fs::permissions(target + ".tmp", fs::perms(0644));
  ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
  EXPECT_EQ(mode(target), fs::perms(0600));
  EXPECT_EQ(slurp(target), "new");

  // The process's umask does not narrow the mode asked for.
  mode_t old = ::umask(077);
  Error err = WriteFileAtomic(dir + "/shared.txt", "x", 0640);
  ::umask(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(mode(dir + "/shared.txt"), fs::perms(0640));
}

TEST_F(FilesTest, NeverWritesThroughALink) {
  // A link where the earlier writer put its temporary file, pointing at a file elsewhere.
  std::string victim = dir + "/victim";
  put(victim, "keep me");
  std::string settings = dir + "/tarn.json";
  fs::create_symlink(victim, settings + ".tmp");
  ASSERT_FALSE(WriteFileAtomic(settings, "{\"secret\":\"s\"}", 0600));
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(settings), "{\"secret\":\"s\"}");
  EXPECT_TRUE(fs::is_symlink(settings + ".tmp"));
}

TEST(IsTempName, Shapes) {
  struct {
    const char* name;
    bool temp;
  } cases[] = {
      {".page.md.0123456789ab.tmp", true},
      {".tarn.json.a1b2c3d4e5f6.tmp", true},
      {".x.000000000000.tmp", true},
      {"..000000000000.tmp", false},         // no file name in it
      {".page.md.0123456789AB.tmp", false},  // upper-case hex is not ours
      {".page.md.0123456789a.tmp", false},   // too few digits
      {"page.md.0123456789ab.tmp", false},   // no leading dot
      {".page.md.0123456789ab", false},
      {"page.md", false},
      {".page-1.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTempName(c.name), c.temp) << c.name;
}

TEST_F(FilesTest, TemporariesGoDownToTheDepthGivenAndOnlyOldOnesWithAnAge) {
  std::string nb = dir + "/nb", elsewhere = dir + "/elsewhere";
  fs::create_directories(nb + "/a/b/c");
  fs::create_directories(elsewhere);
  const std::string temp = "/.tokens.0123456789ab.tmp";
  for (std::string d : {nb, nb + "/a", nb + "/a/b", nb + "/a/b/c", elsewhere}) put(d + temp, "cut");
  // What is no temporary of the writer stays, and so does what only has the name of one.
  put(nb + "/a/tokens", "kept");
  put(nb + "/a/.tokens.tmp", "kept");
  fs::create_directories(nb + "/a/.dir.0123456789ab.tmp");
  fs::create_symlink(nb + "/a/tokens", nb + "/a/.link.0123456789ab.tmp");
  // A link to a folder is not followed: what it leads to is no part of this folder.
  fs::create_symlink(elsewhere, nb + "/a/linked");

  // An hour's age asked: a temporary changed a moment ago may be a write under way.
  EXPECT_EQ(RemoveTempFiles(nb, 2, std::chrono::hours(1)), 0);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (std::string d : {nb + "/a", nb + "/a/b"}) fs::last_write_time(d + temp, old);
  EXPECT_EQ(RemoveTempFiles(nb, 2, std::chrono::hours(1)), 2);
  EXPECT_TRUE(fs::exists(nb + temp));

  EXPECT_EQ(RemoveTempFiles(nb, 2), 1);
  EXPECT_EQ(names(nb), std::vector<std::string>{"a"});
  EXPECT_EQ(names(nb + "/a"),
            (std::vector<std::string>{".dir.0123456789ab.tmp", ".link.0123456789ab.tmp",
                                      ".tokens.tmp", "b", "linked", "tokens"}));
  EXPECT_EQ(names(nb + "/a/b"), std::vector<std::string>{"c"});
  EXPECT_EQ(names(nb + "/a/b/c"), std::vector<std::string>{temp.substr(1)}) << "below depth 2";
  EXPECT_EQ(names(elsewhere), std::vector<std::string>{temp.substr(1)});
  EXPECT_EQ(slurp(nb + "/a/tokens"), "kept");
}

TEST_F(FilesTest, RenameNoReplaceKeepsAnExistingTarget) {
  put(dir + "/a", "from");
  put(dir + "/b", "there already");
  Error err = RenameNoReplace(dir + "/a", dir + "/b");
  ASSERT_TRUE(err);
  EXPECT_EQ(slurp(dir + "/a"), "from");
  EXPECT_EQ(slurp(dir + "/b"), "there already");
  ASSERT_FALSE(RenameNoReplace(dir + "/a", dir + "/c"));
  EXPECT_EQ(slurp(dir + "/c"), "from");
  EXPECT_FALSE(fs::exists(dir + "/a"));
}

TEST_F(FilesTest, PendingFileGoesAwayUnlessCommitted) {
  {
    auto f = PendingFile::Prepare(target, "draft", 0600);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(names(dir).size(), 1u);
  }
  EXPECT_TRUE(names(dir).empty());
  auto f = PendingFile::Prepare(target, "kept", 0600);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Commit());
  EXPECT_EQ(slurp(target), "kept");
  EXPECT_EQ(names(dir), std::vector<std::string>{"page.md"});
}

}  // namespace
}  // namespace tarn::platform
