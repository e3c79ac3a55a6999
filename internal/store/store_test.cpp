/*
 * Checks an encrypted notebook store against real folders in a temporary directory. Most tests lay
 * out files by hand, sealed or raw, open the store on them, then compare the pages it holds in
 * memory with the bytes and names left on disk. A few reach past the public calls and put pages
 * straight into the store's map to try the nesting repair and the title numbering alone. Tests
 * that open the same notebook again with a key let go of the earlier store first.
 */
#include "internal/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/test_dir.h"
#include "internal/store/text.h"

namespace tarn::store {

// Reaches the folder helpers that the page operations use.
struct StoreAccess {
  // Hands out the live map, so a test can change it. Pages put in this way skip the title count;
  // call countTitles before asking about titles.
  static auto& by(Store& s) { return s.by_; }
  static void mend(Store& s) { s.mend(); }
  // Counts the titles again after a test put pages into by_ itself, as loading does.
  static void countTitles(Store& s) {
    // Starting from nothing lets this run twice without counting a page double. Trashed pages are
    // passed in too.
    s.titles_.clear();
    for (const auto& [id, n] : s.by_) s.countTitle(n, 1);
  }
  // The id is that of the page asking, so that its own title is no clash.
  static std::string availableTitle(const Store& s, std::string_view t, std::string_view id) {
    return s.availableTitle(t, id);
  }
  static bool titleTaken(const Store& s, std::string_view t, std::string_view id) {
    return s.titleTaken(t, id);
  }
  static platform::Error write(const Store& s, const Note& n) { return s.write(n); }
  static std::string path(const Store& s, const Note& n) { return s.path(n); }
};

namespace {

namespace fs = std::filesystem;
using platform::Time;

const std::string kKey(32, 'k');
// The end of the wrong-key message. Tests compare the whole message, so a change of wording in the
// store has to be made here too.
const std::string kAdvice = "; put the original key back (key in the settings file, or TARN_KEY)";

// Each call builds a new cipher, yet two with the same key open each other's output. Tests rely on
// this to seal files before the store exists and to read what it wrote. The result of New is used
// unchecked, so pass only keys it accepts.
std::shared_ptr<const vault::Cipher> cipher(std::string_view key = kKey) {
  return std::make_shared<const vault::Cipher>(*vault::Cipher::New(key, "iss", "alice"));
}

// Unchecked as well: for well-formed literals only.
Time at(std::string_view s) { return *platform::ParseRFC3339(s); }

// Binary mode keeps line ends and NUL bytes as they are. A file that cannot be opened reads as an
// empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the data is written out
  // before the caller goes on. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << data;
}

// googletest builds a new fixture for each test, so no two share a notebook. SetUp only names dir;
// the first put or Store::Open creates it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on paths built
    // from an empty root.
    ASSERT_FALSE(tmp.path().empty());
    root = tmp.path();
    dir = root / "nb";
  }

  Note page(std::string id, std::string title, std::string updated = "2024-05-01T10:00:00Z") {
    Note n;
    n.ID = std::move(id);
    n.Created = at("2024-05-01T09:00:00Z");
    n.Updated = at(updated);
    n.Title = std::move(title);
    // Reads n.ID because id has been moved from by now. The ID in the text gives pages different
    // bodies.
    n.set("body of " + n.ID);
    return n;
  }
  // Stores a page sealed, as the store would, in notes or trash.
  void seal(const Note& n, bool trashed = false, std::string_view key = kKey) {
    // The ID is sealed in with the text, so the file opens only under its own name. The flag here
    // picks the folder and leaves n alone; a loaded page is trashed because of where its file lay.
    put(dir / (trashed ? "trash" : "notes") / (n.ID + ".md"), cipher(key)->Seal(Format(n), n.ID));
  }
  // ASSERT needs a function returning void, so a failure is recorded with EXPECT and comes back as
  // null. Callers must check the pointer before using it.
  std::unique_ptr<Store> open() {
    platform::Result<std::unique_ptr<Store>> st = Store::Open(dir.string(), cipher());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return st ? std::move(*st) : nullptr;
  }

  platform::testing::TempDir tmp;
  fs::path root, dir;
};

TEST_F(StoreTest, OpenMakesPrivateFolders) {
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(StoreAccess::by(*st).empty());
  for (const char* sub : {"notes", "trash"}) {
    // The mask drops the set-ID and sticky bits, which are not part of what is checked.
    EXPECT_EQ(fs::status(dir / sub).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
  }
  platform::Result<std::unique_ptr<Store>> none = Store::Open(dir.string(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "a notebook needs an encryption key");
}

TEST_F(StoreTest, SkipsStrayEntriesAndLeavesThem) {
  seal(page("good-1", "Good"));
  const char* strays[] = {"Upper.md", "with space.md", "notes.txt",
                          "-dash.md", "other.tmp",     ".Upper.tmp"};
  // If one of these were taken for a page, its content would not load and the file would be moved
  // or the opening refused. Two of them end in .tmp, so that ending alone must not get a file
  // deleted.
  for (const char* s : strays) put(dir / "notes" / s, "\x01\x02 not a page");
  fs::create_directories(dir / "notes" / "folder.md");
  // Temporary files of writes cut short by a crash, in the writer's form and two earlier ones.
  const char* temps[] = {".good-1.md.0123456789ab.tmp", "good-1.md.tmp", ".good-1.tmp",
                         ".tarn.json.a1b2c3d4e5f6.tmp"};
  // Three of these carry the name of good-1, which must still load from its real file.
  for (const char* t : temps) put(dir / "notes" / t, "TARN1\ncut");
  put(dir / "trash" / ".b-2.md.ffffffffffff.tmp", "");
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  ASSERT_EQ(StoreAccess::by(*st).size(), 1u);
  EXPECT_EQ(StoreAccess::by(*st).at("good-1").Title, "Good");
  for (const char* s : strays) EXPECT_EQ(slurp(dir / "notes" / s), "\x01\x02 not a page") << s;
  EXPECT_TRUE(fs::is_directory(dir / "notes" / "folder.md"));
  for (const char* t : temps) EXPECT_FALSE(fs::exists(dir / "notes" / t)) << t;
  EXPECT_TRUE(fs::is_empty(dir / "trash"));
  EXPECT_TRUE(st->Damaged().empty());
}

// Every write in a notebook's folder goes through a temporary file beside its target, and a
// kill leaves it there: the person's own files, a page's history, the attachments and what was
// set aside all lose theirs at the next opening, and nothing else goes.
TEST_F(StoreTest, TemporariesOfEveryWriteGoWhenTheNotebookOpens) {
  seal(page("good-1", "Good"));
  const fs::path temps[] = {
      dir / ".tokens.0123456789ab.tmp",
      dir / ".preferences.0123456789ab.tmp",
      dir / ".sessions.json.0123456789ab.tmp",
      dir / "history" / "good-1" / ".2024-03-05T10:00:00Z.md.0123456789ab.tmp",
      dir / "files" / ".0123456789abcdef01234567.0123456789ab.tmp",
      dir / "damaged" / ".good-2.md.0123456789ab.tmp",
  };
  for (const fs::path& t : temps) put(t, "TARN1\ncut");
  const fs::path kept[] = {dir / "tokens", dir / "history" / "good-1" / "2024-03-05T10:00:00Z.md",
                           dir / "damaged" / "good-2.md"};
  // Each of these is the finished name of one of the temporaries above, so a cleanup that matches
  // too loosely shows up as a lost file.
  for (const fs::path& k : kept) put(k, "kept");
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  for (const fs::path& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
  for (const fs::path& k : kept) EXPECT_EQ(slurp(k), "kept") << k;
}

TEST_F(StoreTest, PlainFileIsLoadedThenSealed) {
  fs::path file = dir / "notes" / "plain-1.md";
  put(file, "# Shopping list\r\n- milk #errand\r\n");
  // The quarter second shows whether the file time is cut to whole seconds on its way into the
  // page.
  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  // A reference into the store's map, valid only until st is reset below.
  const Note& n = StoreAccess::by(*st).at("plain-1");
  // A heading in the text gives the page a Name but no Title. The body comes back with plain
  // newlines and without the last one.
  EXPECT_EQ(n.Title, "");
  EXPECT_EQ(n.Name, "Shopping list");
  EXPECT_EQ(n.Body, "# Shopping list\n- milk #errand");
  EXPECT_EQ(n.Tags, std::vector<std::string>{"errand"});
  Time mtime = platform::FromUnixSeconds(1700000000) + std::chrono::milliseconds(250);
  EXPECT_EQ(n.Created, mtime);
  EXPECT_EQ(n.Updated, mtime);

  // Sealing rewrites the file under the same name, so the old file time now survives only inside
  // the sealed text.
  std::string sealed = slurp(file);
  ASSERT_TRUE(vault::IsSealed(sealed));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  platform::Result<std::string> plain = cipher()->Open(sealed, "plain-1");
  ASSERT_TRUE(plain);
  // A zero time is passed in, so the Updated checked below must come from the text itself.
  Note again = Parse("plain-1", *plain, Time{});
  EXPECT_EQ(again.Body, n.Body);
  EXPECT_EQ(again.Updated, mtime);

  // A second opening reads the sealed file and finds the same page.
  st.reset();
  std::unique_ptr<Store> st2 = open();
  ASSERT_TRUE(st2);
  EXPECT_EQ(StoreAccess::by(*st2).at("plain-1").Updated, mtime);
}

TEST_F(StoreTest, RefusesFilesThatAreNeitherSealedNorText) {
  Note n = page("page-1", "Page");
  std::string sealed = cipher()->Seal(Format(n), n.ID);
  std::string damaged = sealed;
  damaged[0] = 'X';  // the magic is gone but the ciphertext is intact
  // The NUL case gives its length, 4 + 1 + 4 = 9, because a plain literal would end at the NUL. In
  // the last case \xe9 starts a longer UTF-8 sequence, but a space follows it.
  struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"damaged magic", damaged},
      {"NUL byte", std::string("text\0more", 9)},
      {"not UTF-8", "caf\xe9 au lait"},
  };
  for (const auto& c : cases) {
    // Leaves the case's file as the only one in the notebook. With no page that opens, the store
    // blames the key and refuses; next to a page that does open, such a file is set aside instead.
    fs::remove_all(dir);
    fs::path file = dir / "notes" / "page-1.md";
    put(file, c.data);
    platform::Result<std::unique_ptr<Store>> st = Store::Open(dir.string(), cipher());
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().is(vault::ErrWrongKey)) << c.what;
    EXPECT_EQ(st.error().message(),
              file.string() + ": these notes were saved with a different encryption key" + kAdvice);
    EXPECT_EQ(slurp(file), c.data) << c.what << " must be left as it was";
  }
}

TEST_F(StoreTest, WrongKeyNamesFirstFileInOrder) {
  std::string other(40, 'o');
  seal(page("b-2", "B"), false, other);
  seal(page("a-1", "A"), true, other);
  seal(page("c-3", "C"), false, other);
  put(dir / "notes" / "a-0.md", "");  // empty: damaged, but it proves nothing about the key
  std::string before = slurp(dir / "notes" / "b-2.md");
  platform::Result<std::unique_ptr<Store>> st = Store::Open(dir.string(), cipher());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(vault::ErrWrongKey));
  // a-0.md is named although it was written last and is empty: the order is that of the names, not
  // of writing, and a-1.md in trash does not come before it.
  EXPECT_EQ(st.error().message(), (dir / "notes" / "a-0.md").string() +
                                      ": these notes were saved with a different encryption key" +
                                      kAdvice);
  EXPECT_EQ(slurp(dir / "notes" / "b-2.md"), before);
  EXPECT_FALSE(fs::exists(dir / "damaged")) << "a wrong key moves nothing";

  // A file sealed for another ID does not open under its file name either.
  fs::remove_all(dir);
  Note n = page("x-1", "X");
  // The right key but the wrong name: sealed as x-1, stored as y-1. No other page opens, so the
  // whole opening fails.
  put(dir / "notes" / "y-1.md", cipher()->Seal(Format(n), "x-1"));
  EXPECT_FALSE(Store::Open(dir.string(), cipher()));
}

TEST_F(StoreTest, ManyFilesLoadLikeOneByOne) {
  // Enough files to load on several threads: the result and the first error are the same as
  // reading them in order.
  for (int i = 0; i < 300; ++i) {
    // Counting from 1000 keeps every ID at four digits, so the order of names is the order of
    // numbers.
    Note n = page(platform::Format("p-%d", 1000 + i), platform::Format("Title %d", i));
    // One long chain, each page under the one before. Every seventh goes to trash, so p-1007 is a
    // trashed page between the live p-1006 and p-1008, which tries both directions at once.
    n.Parent = i > 0 ? platform::Format("p-%d", 1000 + i - 1) : "";
    seal(n, i % 7 == 0);
  }
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  auto& by = StoreAccess::by(*st);
  ASSERT_EQ(by.size(), 300u);
  EXPECT_EQ(by.at("p-1007").Title, "Title 7");
  EXPECT_TRUE(by.at("p-1007").Trashed);
  EXPECT_EQ(by.at("p-1007").Parent, "p-1006") << "a trashed page under a live one keeps it";
  EXPECT_EQ(by.at("p-1008").Parent, "") << "a live page under a trashed one moves up";
  EXPECT_EQ(by.at("p-1009").Parent, "p-1008");

  // Two damaged files among them are set aside in the order they were read.
  put(dir / "notes" / "p-1250.md", "\xff\xfe");
  put(dir / "notes" / "p-1100.md", "TARN1\nshort");
  st.reset();
  std::unique_ptr<Store> rest = open();
  ASSERT_TRUE(rest);
  EXPECT_EQ(StoreAccess::by(*rest).size(), 298u);
  ASSERT_EQ(rest->Damaged().size(), 2u);
  EXPECT_EQ(rest->Damaged()[0].From, (dir / "notes" / "p-1100.md").string());
  EXPECT_EQ(rest->Damaged()[1].From, (dir / "notes" / "p-1250.md").string());
}

TEST_F(StoreTest, DamagedFilesAreSetAsideAndTheRestOpens) {
  Note good = page("good-1", "Good");
  // The two good pages prove the key, which is what lets the store set the others aside rather
  // than refuse to open.
  seal(good);
  seal(page("good-2", "Also good"), true);
  std::string sealed = cipher()->Seal(Format(page("bad-1", "Bad")), "bad-1");
  std::string flipped = sealed;
  flipped[40] ^= 1;
  // Length alone does not decide the wording: "TAR" could be the start of a sealed file and counts
  // as cut short, while the five bytes of gone-1 could not and count as altered. So does cut-4,
  // which lacks only its last byte.
  struct {
    std::string name;  // in notes unless it starts with "trash/"
    std::string data;
    const char* what;
  } cases[] = {
      {"empty-1", "", "cut short"},
      {"cut-1", "TAR", "cut short"},
      {"cut-2", "TARN1\n", "cut short"},
      {"cut-3", sealed.substr(0, 33), "cut short"},
      {"cut-4", sealed.substr(0, sealed.size() - 1), "altered"},
      {"flip-1", flipped, "altered"},
      {"other-1", sealed, "altered"},  // sealed for another page's name
      {"trash/gone-1", "bin\xff\x01", "altered"},
  };
  std::vector<std::string> logged;
  platform::LogSink old = platform::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  for (const auto& c : cases) {
    bool trash = c.name.starts_with("trash/");
    put(dir / (trash ? "trash" : "notes") / ((trash ? c.name.substr(6) : c.name) + ".md"), c.data);
  }
  std::unique_ptr<Store> st = open();
  // Must come before the ASSERT, which may leave the test early: the sink holds a reference to
  // logged, which would then be gone.
  platform::SetLogSink(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(StoreAccess::by(*st).size(), 2u);
  EXPECT_EQ(StoreAccess::by(*st).at("good-1").Title, "Good");
  std::map<std::string, DamagedFile> found;
  // Keyed by page ID, so the checks below do not depend on the order of the report.
  for (const DamagedFile& d : st->Damaged()) found[fs::path(d.From).stem()] = d;
  ASSERT_EQ(found.size(), std::size(cases));
  for (const auto& c : cases) {
    std::string id = c.name.starts_with("trash/") ? c.name.substr(6) : c.name;
    // A missing ID yields an empty entry here, so the comparisons fail with its name instead of
    // throwing.
    const DamagedFile& d = found[id];
    EXPECT_EQ(d.What, c.what) << id;
    EXPECT_FALSE(fs::exists(d.From)) << id;
    EXPECT_EQ(fs::path(d.To).parent_path(), dir / "damaged") << id;
    EXPECT_EQ(slurp(d.To), c.data) << id << " must be moved untouched";
    bool said = false;
    for (const std::string& l : logged) {
      said = said ||
             l.find(d.From + ": damaged (" + c.what + "); moved to " + d.To) != std::string::npos;
    }
    EXPECT_TRUE(said) << id << " is not in the log";
  }
  EXPECT_EQ(fs::status(dir / "damaged").permissions() & fs::perms::all, fs::perms::owner_all);

  // The next opening finds nothing more to set aside.
  st.reset();
  std::unique_ptr<Store> again = open();
  ASSERT_TRUE(again);
  // The list covers what this opening moved, not everything that lies in the damaged folder.
  EXPECT_TRUE(again->Damaged().empty());
  // A file damaged again under a name already kept aside takes a numbered name of its own.
  again.reset();
  put(dir / "notes" / "cut-1.md", "TA");
  std::unique_ptr<Store> third = open();
  ASSERT_TRUE(third);
  ASSERT_EQ(third->Damaged().size(), 1u);
  EXPECT_EQ(third->Damaged()[0].To, (dir / "damaged" / "cut-1.2.md").string());
  EXPECT_EQ(slurp(dir / "damaged" / "cut-1.md"), "TAR");
  EXPECT_EQ(slurp(dir / "damaged" / "cut-1.2.md"), "TA");
}

TEST_F(StoreTest, PageInBothFoldersKeepsLaterVersion) {
  // The second case differs by one nanosecond, so the times must keep full precision through
  // sealing and loading. A tie goes to the trash copy.
  struct {
    const char* what;
    const char* notesUpdated;
    const char* trashUpdated;
    bool wantTrashed;
  } cases[] = {
      {"newer in notes", "2024-05-02T00:00:00Z", "2024-05-01T00:00:00Z", false},
      {"newer in trash", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00.000000001Z", true},
      {"equal: trash", "2024-05-01T00:00:00Z", "2024-05-01T00:00:00Z", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    Note live = page("both-1", "Live copy", c.notesUpdated);
    Note gone = page("both-1", "Trash copy", c.trashUpdated);
    seal(live);
    seal(gone, true);
    {
      // The inner block ends the store before the files are checked and the next round removes the
      // folder.
      std::unique_ptr<Store> st = open();
      ASSERT_TRUE(st) << c.what;
      const Note& n = StoreAccess::by(*st).at("both-1");
      EXPECT_EQ(n.Trashed, c.wantTrashed) << c.what;
      EXPECT_EQ(n.Title, c.wantTrashed ? "Trash copy" : "Live copy") << c.what;
    }
    // The copy that lost is gone, so every later opening sees one file.
    EXPECT_EQ(fs::exists(dir / "notes" / "both-1.md"), !c.wantTrashed) << c.what;
    EXPECT_EQ(fs::exists(dir / "trash" / "both-1.md"), c.wantTrashed) << c.what;
  }

  // A plain copy that loses is removed, not sealed back in.
  fs::remove_all(dir);
  // This file was written just now but says 2020 in its header. It loses to the 2024 copy only
  // because the header counts before the file time.
  put(dir / "notes" / "both-2.md", "---\nupdated: 2020-01-01T00:00:00Z\n---\nold plain");
  seal(page("both-2", "Newer", "2024-01-01T00:00:00Z"), true);
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  EXPECT_TRUE(StoreAccess::by(*st).at("both-2").Trashed);
  EXPECT_FALSE(fs::exists(dir / "notes" / "both-2.md"));
}

TEST_F(StoreTest, MendRepairsNesting) {
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  auto& by = StoreAccess::by(*st);
  // Puts pages into the map without files, in any order, so a parent may be added after its child
  // or not at all.
  auto add = [&](std::string id, std::string parent, bool trashed = false, std::string daily = "") {
    Note n = page(id, "");
    n.Parent = std::move(parent);
    n.Trashed = trashed;
    n.Daily = std::move(daily);
    by[id] = n;
  };
  add("orphan", "missing");
  add("gone", "", true);
  add("live-under-gone", "gone");
  add("gone-under-gone", "gone", true);
  // The parent is a live page that exists, so only being a daily page can cost it its place.
  add("daily-2024-01-01", "top", false, "2024-01-01");
  add("top", "");
  add("child", "top");
  add("loop-a", "loop-b");
  add("loop-b", "loop-a");
  add("self", "self");
  add("ring-1", "ring-2");
  add("ring-2", "ring-3");
  add("ring-3", "ring-1");
  add("below-ring", "ring-2");
  StoreAccess::mend(*st);

  EXPECT_EQ(by.at("orphan").Parent, "");
  EXPECT_EQ(by.at("live-under-gone").Parent, "");
  EXPECT_EQ(by.at("gone-under-gone").Parent, "gone");
  EXPECT_EQ(by.at("daily-2024-01-01").Parent, "");
  EXPECT_EQ(by.at("child").Parent, "top");
  EXPECT_EQ(by.at("self").Parent, "");
  // Which link of the loop is cut is left open; one is enough.
  EXPECT_TRUE(by.at("loop-a").Parent.empty() || by.at("loop-b").Parent.empty());
  // No page lies below itself any more, whatever was cut.
  for (const auto& [id, n] : by) {
    std::set<std::string> seen{id};
    // The walk ends at a top page. It stops the test on a page seen before, which would otherwise
    // loop for good, and at() throws if a parent that was kept does not exist.
    for (std::string p = n.Parent; !p.empty(); p = by.at(p).Parent) {
      ASSERT_TRUE(seen.insert(p).second) << id << " is below itself";
    }
  }
}

TEST_F(StoreTest, FreeNumbersTakenTitles) {
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  auto& by = StoreAccess::by(*st);
  by["a"] = page("a", "Plan");
  by["b"] = page("b", "plan 2");
  by["c"] = page("c", "Plan 3");
  by["c"].Trashed = true;
  by["d"] = page("d", "");
  // The pages went into the map directly, so the count knows nothing of them yet.
  StoreAccess::countTitles(*st);
  // Letter case is ignored when comparing but kept in the answer: "PLAN" meets "Plan", "PLAN 2"
  // meets "plan 2", and "PLAN 3" is free because its holder is in trash.
  EXPECT_EQ(StoreAccess::availableTitle(*st, "PLAN", "x"), "PLAN 3");
  EXPECT_EQ(StoreAccess::availableTitle(*st, "Plan", "a"), "Plan")
      << "a page does not clash with itself";
  // Page d is untitled too, yet an empty title is neither taken nor numbered.
  EXPECT_EQ(StoreAccess::availableTitle(*st, "", "x"), "");
  EXPECT_EQ(StoreAccess::availableTitle(*st, "Other", "x"), "Other");
  // No page holds this title. A date is kept for the daily page of that day, so any other ID gets
  // a number.
  EXPECT_EQ(StoreAccess::availableTitle(*st, "2024-05-01", "x"), "2024-05-01 2");
  EXPECT_EQ(StoreAccess::availableTitle(*st, "2024-05-01", "daily-2024-05-01"), "2024-05-01");
  EXPECT_FALSE(StoreAccess::titleTaken(*st, "Plan 3", "x")) << "trashed pages do not count";
  EXPECT_FALSE(StoreAccess::titleTaken(*st, "Pla", "x"));
}

TEST_F(StoreTest, WriteLeavesOnlyTheSealedFile) {
  std::unique_ptr<Store> st = open();
  ASSERT_TRUE(st);
  Note n = page("w-1", "Written");
  n.Trashed = true;
  // An Error tests true when something failed, so false means the page was written.
  ASSERT_FALSE(StoreAccess::write(*st, n));
  n.Body = "second version";
  ASSERT_FALSE(StoreAccess::write(*st, n));
  fs::path file = dir / "trash" / "w-1.md";
  EXPECT_EQ(StoreAccess::path(*st, n), file.string());
  std::vector<std::string> names;
  // Lists the whole folder, so a temporary left by either write would show up as a second name.
  for (const auto& e : fs::directory_iterator(dir / "trash")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"w-1.md"});
  EXPECT_TRUE(fs::is_empty(dir / "notes"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  platform::Result<std::string> plain = cipher()->Open(slurp(file), "w-1");
  ASSERT_TRUE(plain);
  // Equal to the text of the second version, so the second write replaced the first.
  EXPECT_EQ(*plain, Format(n));
}

TEST(NewID, Shape) {
  // The .999 shows that the seconds are cut, not rounded: the ID says 30, not 31.
  Time t = at("2026-10-31T14:25:30.999Z");
  std::string a = NewID(t), b = NewID(t);
  // 8 date digits, a dash, 6 time digits, a dash and 6 hex digits: 22. The hex part starts at
  // index 16, where the search below begins.
  EXPECT_EQ(a.size(), 22u);
  EXPECT_TRUE(a.starts_with("20261031-142530-")) << a;
  EXPECT_TRUE(ValidID(a));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 16), std::string::npos) << a;
  // Both IDs were made for the same time, so only the last six digits can tell them apart.
  EXPECT_NE(a, b);
}

TEST(Moved, NeverGoesBackwards) {
  Time before = platform::Now();
  Time future = before + std::chrono::hours(1);
  // A time ahead of the clock still moves on by a microsecond, so the new time is later than the
  // old one.
  EXPECT_EQ(Moved(future), future + std::chrono::microseconds(1));
  Time past = before - std::chrono::hours(1);
  Time m = Moved(past);
  // For a time in the past the clock wins. Reading it before and after the call gives the bounds
  // the result must lie between.
  EXPECT_GE(m, before);
  EXPECT_LE(m, platform::Now());
}

}  // namespace
}  // namespace tarn::store
