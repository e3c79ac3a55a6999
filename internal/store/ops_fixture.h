// Test fixture for the page operations, queries and export: a notebook on a temporary folder,
// ways to seed it with plain page files, to make its file system fail, and to check that what
// is on disk says what memory says.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/test_dir.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::store {

// Reaches the store's private parts from the tests.
struct StoreAccess {
  static void setMakeID(Store& s, std::function<std::string(platform::Time)> f) {
    s.makeID_ = std::move(f);
  }
  static std::map<std::string, Note, std::less<>> pages(const Store& s) { return s.by_; }
  // Makes searches read every page instead of the index.
  static void setScanSearch(Store& s, bool scan) { s.scanSearch_ = scan; }
};

namespace testing {

namespace fs = std::filesystem;

// Parses an RFC 3339 time that the test knows to be good.
inline platform::Time T(std::string_view s) { return *platform::ParseRFC3339(s); }

// Puts something of the other kind where a file or folder was, so that writes and removals
// there fail even for root (permission bits do not stop root): a folder becomes a plain file,
// a file (or nothing) becomes a folder with something inside. The original comes back when
// the Blocked goes, or at restore().
class Blocked {
 public:
  explicit Blocked(std::string path) : path_(std::move(path)) {
    had_ = fs::exists(path_);
    if (had_) fs::rename(path_, aside());
    if (had_ && fs::is_directory(aside())) {
      std::ofstream(path_) << "in the way";
    } else {
      fs::create_directories(path_ + "/in-the-way");
    }
  }
  ~Blocked() { restore(); }
  void restore() {
    if (done_) return;
    done_ = true;
    fs::remove_all(path_);
    if (had_) fs::rename(aside(), path_);
  }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  std::string aside() const { return path_ + ".aside"; }
  std::string path_;
  bool had_ = false;
  bool done_ = false;
};

class NotebookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    dir_ = root_ + "/notebook";
    auto c = vault::Cipher::New("0123456789abcdef0123456789abcdef", "https://id.example", "alice");
    ASSERT_TRUE(c.has_value());
    box_ = std::make_shared<const vault::Cipher>(*c);
    open();
  }
  void TearDown() override { st_.reset(); }

  // (Re)opens the notebook from its folder.
  void open() {
    auto s = Store::Open(dir_, box_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    st_ = std::move(*s);
  }
  // Opens a second store on the same folder: what the next opening would see.
  std::unique_ptr<Store> reopen() const {
    auto s = Store::Open(dir_, box_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  Store& st() { return *st_; }
  // Makes Create hand out IDs in increasing order, for tests that depend on the ID order
  // (pages made within one second otherwise sort at random).
  void sequentialIDs() {
    auto next = std::make_shared<int>(0);
    StoreAccess::setMakeID(*st_, [next](platform::Time) {
      char id[32];
      std::snprintf(id, sizeof id, "20260101-000000-%06x", ++*next);
      return std::string(id);
    });
  }

  // Makes a page that must be accepted.
  Note make(std::string_view title, std::string_view body = "", std::string_view parent = "") {
    auto n = st_->Create(title, body, parent);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n ? *n : Note{};
  }
  // Makes a page and moves it to the trash.
  Note trashed(std::string_view title, std::string_view body = "") {
    Note n = make(title, body);
    auto t = st_->Trash(n.ID);
    EXPECT_TRUE(t.has_value());
    return t ? *t : Note{};
  }
  Note get(std::string_view id) {
    auto n = st_->Get(id);
    EXPECT_TRUE(n.has_value()) << "no page " << id;
    return n ? *n : Note{};
  }

  // Writes a plain page file into notes or trash; call open() afterwards to load it.
  void plain(std::string_view sub, std::string_view id, std::string_view text) {
    fs::create_directories(dir_ + "/" + std::string(sub));
    std::ofstream(file(sub, id), std::ios::binary) << text;
  }
  std::string file(std::string_view sub, std::string_view id) const {
    return dir_ + "/" + std::string(sub) + "/" + std::string(id) + ".md";
  }
  std::string notesFile(std::string_view id) const { return file("notes", id); }
  std::string trashFile(std::string_view id) const { return file("trash", id); }
  std::string notesDir() const { return dir_ + "/notes"; }
  std::string trashDir() const { return dir_ + "/trash"; }
  std::string root() const { return root_; }

  // Expects the next opening of the folder to find exactly the pages memory holds.
  void expectDiskMatchesMemory() {
    auto again = reopen();
    ASSERT_NE(again, nullptr);
    auto mem = StoreAccess::pages(*st_);
    auto disk = StoreAccess::pages(*again);
    ASSERT_EQ(mem.size(), disk.size());
    for (const auto& [id, m] : mem) {
      auto it = disk.find(id);
      ASSERT_NE(it, disk.end()) << id << " is only in memory";
      const Note& d = it->second;
      EXPECT_EQ(d.Trashed, m.Trashed) << id;
      EXPECT_EQ(d.Parent, m.Parent) << id;
      EXPECT_EQ(d.Title, m.Title) << id;
      EXPECT_EQ(d.Body, m.Body) << id;
      EXPECT_EQ(d.Pinned, m.Pinned) << id;
      EXPECT_EQ(d.Updated, m.Updated) << id;
    }
  }

  // The IDs of notes, in order.
  static std::vector<std::string> ids(const std::vector<Note>& notes) {
    std::vector<std::string> out;
    for (const Note& n : notes) out.push_back(n.ID);
    return out;
  }
  template <class R>
  static std::vector<std::string> refIDs(const std::vector<R>& refs) {
    std::vector<std::string> out;
    for (const R& r : refs) out.push_back(r.ID);
    return out;
  }

 private:
  platform::testing::TempDir tmp_;
  std::string root_;
  std::string dir_;
  std::shared_ptr<const vault::Cipher> box_;
  std::unique_ptr<Store> st_;
};

// The page operations' tests.
class OpsTest : public NotebookTest {};

}  // namespace testing
}  // namespace tarn::store
