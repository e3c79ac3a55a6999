// Imports into notebooks on temporary folders, from archives made in the tests.
#include "internal/importer/importer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/importer/reader.h"
#include "internal/platform/format.h"
#include "internal/platform/test_dir.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::importer {
namespace {

namespace fs = std::filesystem;
using platform::Time;

Time T(std::string_view s) { return *platform::ParseRFC3339(s); }

// One entry of an archive a test makes.
struct File {
  std::string name;
  std::string content;
  Time modified = T("2025-06-01T10:00:00Z");
  mode_t type = AE_IFREG;
  std::string link;  // a symbolic link's target
};

la_ssize_t collect(struct archive*, void* ctx, const void* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Makes a ZIP archive of the files, deflated (stored when store is set).
std::string zip(const std::vector<File>& files, bool store = false) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (store) {
    archive_write_zip_set_compression_store(a);
  } else {
    archive_write_zip_set_compression_deflate(a);
  }
  archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(a, &out, nullptr, collect, nullptr, nullptr);
  for (const File& f : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, f.name.c_str());
    archive_entry_set_filetype(e, f.type);
    archive_entry_set_perm(e, 0644);
    if (!f.link.empty()) archive_entry_set_symlink(e, f.link.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(f.content.size()));
    archive_entry_set_mtime(e, platform::UnixSeconds(f.modified), 0);
    archive_write_header(a, e);
    if (!f.content.empty()) archive_write_data(a, f.content.data(), f.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A notebook in a folder of its own.
class Book {
 public:
  Book() {
    auto c = vault::Cipher::New("0123456789abcdef0123456789abcdef", "https://id.example", "ann");
    box_ = std::make_shared<const vault::Cipher>(*c);
    reopen();
  }
  void reopen() {
    st_.reset();
    auto s = store::Store::Open(tmp_.path() + "/notebook", box_);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    st_ = std::move(*s);
  }
  store::Store& st() { return *st_; }
  const std::string& dir() const { return tmp_.path(); }
  std::string exported() {
    std::string out;
    platform::Error e = st_->WriteZip([&](std::string_view b) {
      out.append(b);
      return platform::Error();
    });
    EXPECT_FALSE(e) << e.message();
    return out;
  }
  // Every page, live or trashed, by ID.
  std::vector<store::Note> all() {
    std::vector<store::Note> out;
    for (const store::Ref& r : st_->Pages()) out.push_back(*st_->Get(r.ID));
    store::ListResult l = st_->List("", "", "", 0, 100000);
    for (const store::Note& n : l.notes) {
      if (std::none_of(out.begin(), out.end(),
                       [&](const store::Note& o) { return o.ID == n.ID; })) {
        out.push_back(*st_->Get(n.ID));
      }
    }
    return out;
  }
  // The live page titled so (a journal day by its date).
  store::Note byTitle(std::string_view title) {
    for (const store::Note& n : all()) {
      if (n.Title == title) return n;
    }
    ADD_FAILURE() << "no page titled " << title;
    return {};
  }
  std::string titleOf(std::string_view id) {
    auto n = st_->Get(id);
    return n ? n->Title : "(none)";
  }

 private:
  platform::testing::TempDir tmp_;
  std::shared_ptr<const vault::Cipher> box_;
  std::unique_ptr<store::Store> st_;
};

Outcome run(Book& b, std::string archive, Options o = {}) {
  StringSource src(std::move(archive));
  if (o.now == Time{}) o.now = T("2026-12-20T12:00:00Z");
  return Import(src, b.st(), o);
}

// A notebook with what a person keeps in one, exported and imported into an empty one, gives
// the same pages; exporting that gives the very same bytes.
TEST(Import, TarnExportComesBackTheSame) {
  Book a;
  store::Store& st = a.st();
  auto make = [&](store::NewPage p) {
    auto n = st.Create(p);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    return n ? n->ID : std::string();
  };
  std::string projects = make({.Title = "Projects", .Body = "All of them #work"});
  std::string garden =
      make({.Title = "Garden", .Body = "Beds, see [[Plans/ideas|the plans]]", .Parent = projects});
  make({.Title = "Plans/ideas", .Body = "Dig #garden/beds", .Parent = garden});
  make({.Title = "Plans:ideas", .Body = "Same file name, other page"});
  make({.Title = "C# notes", .Body = "Links: [[C# notes]], [[Garden#Beds|beds]]"});
  make({.Body = "## Shopping list\n\n- milk"});  // untitled
  make({.Body = "## Shopping list\n\n- bread"});
  std::string pinned = make({.Title = "Pinned one", .Body = "Top"});
  ASSERT_FALSE(st.Update(pinned, {.Pinned = true}).err);
  ASSERT_TRUE(st.Daily("2026-12-01").has_value());
  ASSERT_FALSE(st.Update("daily-2026-12-01", {.Body = "Rain, [[Garden]]"}).err);
  ASSERT_TRUE(st.Daily("2026-12-02").has_value());  // an empty day
  // A child made before its parent: the archive holds it first.
  std::string early = make({.Title = "Early child", .Body = "x"});
  std::string late = make({.Title = "Late parent", .Body = "y"});
  ASSERT_FALSE(st.Update(early, {.Parent = late}).err);
  std::string first = a.exported();

  Book b;
  Outcome out = run(b, first);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.report.pages, 10);
  EXPECT_EQ(out.report.days, 2);
  EXPECT_TRUE(out.report.collisions.empty());
  EXPECT_TRUE(out.report.skipped.empty()) << out.report.skipped[0].name;
  EXPECT_EQ(out.report.created.size(), 12u);

  std::map<std::string, store::Note> was, now;
  for (store::Note& n : a.all()) was[n.Name + "|" + n.Body] = n;
  for (store::Note& n : b.all()) now[n.Name + "|" + n.Body] = n;
  ASSERT_EQ(now.size(), was.size());
  for (const auto& [k, n] : was) {
    auto it = now.find(k);
    if (it == now.end()) {
      for (const auto& [k2, m] : now) ADD_FAILURE() << k2 << " " << m.Parent;
    }
    ASSERT_NE(it, now.end()) << "missing " << k;
    const store::Note& m = it->second;
    EXPECT_EQ(m.Title, n.Title) << k;
    EXPECT_EQ(m.Tags, n.Tags) << k;
    EXPECT_EQ(m.Pinned, n.Pinned) << k;
    EXPECT_EQ(m.Daily, n.Daily) << k;
    EXPECT_EQ(b.titleOf(m.Parent), a.titleOf(n.Parent)) << k;
    EXPECT_EQ(platform::UnixSeconds(m.Created), platform::UnixSeconds(n.Created)) << k;
  }
  std::string second = b.exported();
  EXPECT_TRUE(second == first) << "the second export differs";
  if (second != first) {
    for (auto& n : a.all()) std::cerr << "a " << n.ID << " " << n.Name << "\n";
    for (auto& n : b.all()) std::cerr << "b " << n.ID << " " << n.Name << "\n";
  }
}

// Every entry of an archive, by name, with its bytes.
std::map<std::string, std::string> entries(const std::string& archive) {
  StringSource src(archive);
  auto reader = Reader::Open(src, Limits{}, "");
  EXPECT_TRUE(reader.has_value());
  std::map<std::string, std::string> out;
  if (!reader) return out;
  for (;;) {
    auto next = (*reader)->Next();
    if (!next || !*next) break;
    std::string data;
    EXPECT_TRUE((*reader)->Read(data, 1 << 20).has_value());
    out[(*next)->name] = data;
  }
  return out;
}

// Attachments go out with the export under files/ and come back in: the pages of the second
// export say what those of the first said, and the files hold the same bytes.
TEST(Import, TarnExportKeepsItsAttachments) {
  Book a;
  // Uploaded long ago, within one second: the second export must keep their order too.
  auto add = [&](std::string_view name, std::string bytes, Time created) {
    size_t at = 0;
    auto f = a.st().AddFile(
        name, "application/octet-stream",
        [&](std::span<char> buf) -> platform::Result<size_t> {
          size_t n = std::min(buf.size(), bytes.size() - at);
          std::copy_n(bytes.data() + at, n, buf.data());
          at += n;
          return n;
        },
        0, created);
    EXPECT_TRUE(f.has_value());
    return f ? f->ID : std::string();
  };
  std::string photo = add("photo 1.png", "\x89PNG\r\n\x1a\n", T("2025-02-03T04:05:06.25Z"));
  std::string doc = add("doc.pdf", "%PDF-1.4 the paper", T("2025-02-03T04:05:06.75Z"));
  ASSERT_TRUE(a.st().Create("Garden", "![the beds](/api/files/" + photo + ")", "").has_value());
  ASSERT_TRUE(a.st().Daily("2026-03-04").has_value());
  ASSERT_FALSE(
      a.st().Update("daily-2026-03-04", {.Body = "Read [doc](/api/files/" + doc + ")"}).err);
  std::string first = a.exported();

  Book b;
  Outcome out = run(b, first);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.report.files, 2);
  auto was = entries(first), now = entries(b.exported());
  EXPECT_EQ(now, was);
  EXPECT_EQ(was.size(), 4u);
  EXPECT_EQ(was["tarn/files/photo 1.png"], "\x89PNG\r\n\x1a\n");
  // The files keep their created times (to the second the archive holds): the same archive.
  EXPECT_TRUE(b.exported() == first);
  std::vector<store::FileMeta> originals = a.st().Files();
  for (const store::FileMeta& f : b.st().Files()) {
    SCOPED_TRACE(f.Name);
    auto origin = std::ranges::find(originals, f.Name, &store::FileMeta::Name);
    ASSERT_NE(origin, originals.end());
    EXPECT_EQ(platform::UnixSeconds(f.Created), platform::UnixSeconds(origin->Created));
  }
}

// A vault as Obsidian keeps one: folders with and without notes of their own, front matter,
// links by path and heading, a hidden settings folder, an image.
TEST(Import, ObsidianVaultBecomesNestedPages) {
  std::vector<File> vault = {
      // Folders with entries of their own, as most ZIP programs write them.
      {"Vault/", "", {}, AE_IFDIR},
      {"Vault/Projects/", "", T("2024-01-01T00:00:00Z"), AE_IFDIR},
      {"Vault/.obsidian/app.json", "{}"},
      {"Vault/.obsidian/plugins/x/main.js", "x"},
      {"Vault/Projects.md", "Projects overview"},
      {"Vault/Projects/Garden.md",
       "---\ntags: [garden]\ncreated: 2024-03-01\npinned: true\nstatus: growing\n---\n"
       "# Beds\nSee [[Areas/Home/Plans#Spring|spring plans]] and ![[photo.png]]"},
      {"Vault/Areas/Home/Plans.md",
       "---\ntitle: Home plans\n---\n## Spring\n[back](../../Projects/Garden.md)"},
      {"Vault/Areas/Home/Home.md", "The house"},
      {"Vault/Journal/2024-03-02.md",
       "Planted [[Garden]], see ![](../photo.png) and [[paper.pdf|the paper]]\r\n"},
      {"Vault/photo.png", "\x89PNG"},
      {"Vault/Areas/paper.pdf", "%PDF-1.4"},
      {"Vault/.trash/old.md", "gone"},
  };
  Book b;
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.report.pages, 5);  // Projects, Garden, Home plans, Home, Areas
  EXPECT_EQ(out.report.days, 1);
  EXPECT_EQ(out.report.files, 2);
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const Skipped& s : out.report.skipped) skipped.emplace_back(s.name, s.reason);
  EXPECT_EQ(skipped,
            (std::vector<std::pair<std::string, std::string>>{{"Vault/.obsidian/", "hidden folder"},
                                                              {"Vault/.trash/", "hidden folder"}}));
  std::map<std::string, std::string> files;  // name to ID
  for (const store::FileMeta& f : b.st().Files()) files[f.Name] = f.ID;
  ASSERT_EQ(files.size(), 2u);
  auto photo = b.st().OpenFile(files["photo.png"]);
  ASSERT_TRUE(photo.has_value());
  EXPECT_EQ(photo->meta.Type, "image/png");
  EXPECT_EQ(photo->meta.Size, 4);

  store::Note projects = b.byTitle("Projects");
  store::Note garden = b.byTitle("Garden");
  store::Note areas = b.byTitle("Areas");
  store::Note home = b.byTitle("Home");
  store::Note plans = b.byTitle("Home plans");
  EXPECT_EQ(projects.Body, "Projects overview");
  EXPECT_EQ(garden.Parent, projects.ID);
  EXPECT_EQ(areas.Body, "") << "a folder without a note is a page without text";
  EXPECT_EQ(home.Parent, areas.ID);
  EXPECT_EQ(home.Body, "The house") << "Home/Home.md is the folder's note";
  EXPECT_EQ(plans.Parent, home.ID);
  EXPECT_EQ(garden.Body,
            "---\nstatus: growing\n---\n# Beds\nSee [[Home plans#Spring|spring plans]] and "
            "![photo.png](/api/files/" +
                files["photo.png"] + ")\n\n#garden");
  EXPECT_TRUE(garden.Pinned);
  EXPECT_EQ(garden.Created, T("2024-03-01T00:00:00Z"));
  EXPECT_EQ(garden.Tags, std::vector<std::string>{"garden"});
  EXPECT_EQ(plans.Body, "## Spring\n[[Garden|back]]");
  store::Note day = b.byTitle("2024-03-02");
  EXPECT_EQ(day.ID, "daily-2024-03-02");
  EXPECT_EQ(day.Body, "Planted [[Garden]], see ![](/api/files/" + files["photo.png"] +
                          ") and [the paper](/api/files/" + files["paper.pdf"] + ")");
  EXPECT_EQ(day.Parent, "");
}

// Obsidian writes a Markdown link by the bare file name when that name is the vault's only one
// ("shortest path when possible", its default), wherever the file or note lies.
TEST(Import, MarkdownLinksByTheBareNameFindTheOneFileOfThatName) {
  std::vector<File> vault = {
      {"Vault/assets/pic one.png", "\x89PNG"},
      {"Vault/Areas/Other note.md", "other"},
      {"Vault/Daily/Log.md",
       "![a](pic%20one.png) [b](Other%20note.md#Top) ![c](<pic one.png>) [d](missing.md) "
       "![e](none.png) [f](sub/pic%20one.png)"},
  };
  Book b;
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  std::string pic = b.st().Files().at(0).ID;
  EXPECT_EQ(b.byTitle("Log").Body, "![a](/api/files/" + pic +
                                       ") [[Other note#Top|b]] ![c](/api/files/" + pic +
                                       ") [d](missing.md) ![e](none.png) [f](sub/pic%20one.png)");
}

// A Tarn export's attachments lie under tarn/files/, linked from the pages by relative paths
// (from Journal/ too); they come back as attachments, and the folder makes no page.
TEST(Import, ExportedAttachmentsComeBackLinked) {
  std::vector<File> files = {
      {"tarn/Note.md",
       "---\ncreated: 2026-01-01T00:00:00Z\nupdated: 2026-01-01T00:00:00Z\n---\n\n"
       "![the photo](files/photo%202.png)\n"},
      {"tarn/Journal/2026-01-02.md",
       "---\ncreated: 2026-01-02T00:00:00Z\nupdated: "
       "2026-01-02T00:00:00Z\n---\n\nRead [doc](../files/doc.pdf)\n"},
      {"tarn/files/photo 2.png", "\x89PNG\r\n"},
      {"tarn/files/doc.pdf", "%PDF-1.4"},
  };
  Book b;
  Outcome out = run(b, zip(files));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.report.pages, 1);
  EXPECT_EQ(out.report.files, 2);
  std::map<std::string, std::string> ids;
  for (const store::FileMeta& f : b.st().Files()) ids[f.Name] = f.ID;
  EXPECT_EQ(b.byTitle("Note").Body, "![the photo](/api/files/" + ids["photo 2.png"] + ")");
  EXPECT_EQ(b.st().Get("daily-2026-01-02")->Body, "Read [doc](/api/files/" + ids["doc.pdf"] + ")");
}

// Archives as other programs write them: Python's zipfile, deflated, and written to a stream it
// cannot seek, so every entry's sizes follow its data in a descriptor (as macOS's Finder writes).
TEST(Import, ReadsArchivesOtherProgramsWrite) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  platform::testing::TempDir tmp;
  const std::string script = R"(import sys, zipfile
class Pipe:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], "wb") as f:
    with zipfile.ZipFile(Pipe(f), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("Notes/Caf\u00e9.md", "Caf\u00e9 [[Other]]")
        with z.open("Notes/Other.md", "w") as e:
            e.write(b"Back to [[Caf\xc3\xa9]]")
)";
  std::ofstream(tmp.path() + "/make.py") << script;
  std::string archive = tmp.path() + "/vault.zip";
  ASSERT_EQ(std::system(("python3 " + tmp.path() + "/make.py " + archive).c_str()), 0);
  std::ifstream in(archive, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Book b;
  Outcome out = run(b, bytes);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(b.byTitle("Caf\u00e9").Body, "Caf\u00e9 [[Other]]");
  EXPECT_EQ(b.byTitle("Other").Body, "Back to [[Caf\u00e9]]");
  // An old archive's name in code page 437, without the UTF-8 mark (0x82 is é there).
  const std::string old = R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("CafX.md", "old")
data = open(sys.argv[1], "rb").read().replace(b"CafX", b"Caf\x82")
open(sys.argv[1], "wb").write(data)
)";
  std::ofstream(tmp.path() + "/old.py") << old;
  ASSERT_EQ(std::system(("python3 " + tmp.path() + "/old.py " + archive).c_str()), 0);
  std::ifstream oldIn(archive, std::ios::binary);
  Book c;
  Outcome read = run(c, std::string((std::istreambuf_iterator<char>(oldIn)), {}));
  ASSERT_FALSE(read.err) << read.err.message();
  EXPECT_EQ(c.byTitle("Caf\u00e9").Body, "old");
}

// Titles already in the notebook are numbered, and links in the import follow; a journal day
// already there keeps its text and gets the imported text under a line; nothing else in the
// notebook changes.
TEST(Import, CollisionsNeverChangeWhatIsThere) {
  Book b;
  auto garden = b.st().Create("Garden", "Mine", "");
  ASSERT_TRUE(garden.has_value());
  ASSERT_TRUE(b.st().Daily("2024-01-01").has_value());
  auto day = b.st().Update("daily-2024-01-01", {.Body = "Mine too"});
  ASSERT_FALSE(day.err);
  std::vector<File> files = {
      {"Garden.md", "Theirs"},
      {"Other.md", "See [[Garden]] and [[garden|it]]"},
      {"a/2024-01-01.md", "From a"},
      {"b/2024-01-01.md", "From b"},
      {"2024-01-03.md", "---\ntitle: Not a day\n---\nx"},
  };
  StringSource dry(zip(files));
  Outcome plan = Plan(dry, b.st(), {});
  ASSERT_FALSE(plan.err) << plan.err.message();
  ASSERT_EQ(plan.report.collisions.size(), 3u);
  EXPECT_EQ(plan.report.collisions[0].name, "Garden.md");
  EXPECT_EQ(plan.report.collisions[0].became, "Garden 2");
  EXPECT_TRUE(plan.report.collisions[1].appended);
  EXPECT_TRUE(plan.report.collisions[2].appended);
  EXPECT_TRUE(plan.report.created.empty());
  EXPECT_EQ(b.st().Used().pages, 2) << "a dry run makes nothing";

  Outcome out = run(b, zip(files));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(b.st().Get(garden->ID)->Body, "Mine");
  EXPECT_EQ(b.st().Get(garden->ID)->Updated, garden->Updated);
  EXPECT_EQ(b.byTitle("Garden 2").Body, "Theirs");
  EXPECT_EQ(b.byTitle("Other").Body, "See [[Garden 2]] and [[Garden 2|it]]");
  EXPECT_EQ(b.byTitle("Not a day").Body, "x");
  EXPECT_EQ(b.st().Get("daily-2024-01-01")->Body,
            "Mine too\n\nImported on 2026-12-20\n\nFrom a\n\nImported on 2026-12-20\n\nFrom b");
  // The ordinary save kept the day's own text as a version.
  auto versions = b.st().History("daily-2024-01-01");
  ASSERT_TRUE(versions.has_value());
  std::vector<std::string> kept;
  for (const store::Version& v : *versions) {
    kept.push_back(b.st().VersionOf("daily-2024-01-01", platform::FormatRFC3339(v.Time))->Body);
  }
  EXPECT_NE(std::find(kept.begin(), kept.end(), "Mine too"), kept.end());
}

// The same archive imported again makes only what is missing, inside and linked to what the first
// import made, and reports the rest as already imported, pages, days and attachments alike.
TEST(Import, TheSameArchiveAgainMakesOnlyWhatIsMissing) {
  std::vector<File> files = {
      {"Vault/Projects/Garden.md", "Beds ![[photo.png]]"},
      {"Vault/Projects/Shed.md", "See [[Garden]]"},
      {"Vault/2024-05-01.md", "Sunny"},
      {"Vault/photo.png", "\x89PNG"},
  };
  std::string archive = zip(files);
  Book b;
  Outcome first = run(b, archive);
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_EQ(first.report.created.size(), 4u);  // Projects, Garden, Shed, the day
  store::Note shed = b.byTitle("Shed");
  ASSERT_TRUE(b.st().Trash(shed.ID).has_value());
  ASSERT_FALSE(b.st().Purge(shed.ID));
  // Edited since: still the page that entry made.
  store::Note garden = b.byTitle("Garden");
  ASSERT_FALSE(b.st().Update(garden.ID, {.Title = "Garden beds"}).err);

  Outcome again = run(b, archive);
  ASSERT_FALSE(again.err) << again.err.message();
  std::map<std::string, std::string> skipped;
  for (const Skipped& s : again.report.skipped) skipped[s.name] = s.reason;
  EXPECT_EQ(skipped,
            (std::map<std::string, std::string>{{"Vault/Projects/Garden.md", "already imported"},
                                                {"Projects/", "already imported"},
                                                {"Vault/2024-05-01.md", "already imported"},
                                                {"Vault/photo.png", "already imported"}}));
  ASSERT_EQ(again.report.created.size(), 1u);
  EXPECT_EQ(again.report.created[0].title, "Shed");
  EXPECT_EQ(again.report.pages, 1);
  EXPECT_EQ(again.report.files, 0);
  EXPECT_TRUE(again.report.collisions.empty());
  store::Note shedAgain = b.byTitle("Shed");
  EXPECT_EQ(shedAgain.Body, "See [[Garden beds]]");
  EXPECT_EQ(shedAgain.Parent, b.byTitle("Projects").ID);
  EXPECT_EQ(b.st().Used().pages, 4);
  EXPECT_EQ(b.st().Files().size(), 1u);
  EXPECT_EQ(b.st().Get("daily-2024-05-01")->Body, "Sunny");
  Outcome third = run(b, archive);
  ASSERT_FALSE(third.err) << third.err.message();
  EXPECT_TRUE(third.report.created.empty());
  EXPECT_EQ(b.st().Used().pages, 4);
}

// A journal day in the trash stays there; the day's text comes in as a page of its own, named
// for the day, and the report says so. A day added to once is not added to again.
TEST(Import, ATrashedDayStaysInTheTrash) {
  Book b;
  ASSERT_TRUE(b.st().Daily("2024-01-01").has_value());
  ASSERT_FALSE(b.st().Update("daily-2024-01-01", {.Body = "Mine"}).err);
  ASSERT_TRUE(b.st().Trash("daily-2024-01-01").has_value());
  ASSERT_TRUE(b.st().Daily("2024-01-02").has_value());
  ASSERT_FALSE(b.st().Update("daily-2024-01-02", {.Body = "Mine too"}).err);
  std::string archive = zip({{"2024-01-01.md", "Theirs"}, {"2024-01-02.md", "Theirs too"}});
  Outcome out = run(b, archive);
  ASSERT_FALSE(out.err) << out.err.message();
  auto day = b.st().Get("daily-2024-01-01");
  ASSERT_TRUE(day.has_value());
  EXPECT_TRUE(day->Trashed);
  EXPECT_EQ(day->Body, "Mine");
  EXPECT_EQ(b.byTitle("2024-01-01 (imported)").Body, "Theirs");
  ASSERT_FALSE(out.report.collisions.empty());
  EXPECT_EQ(out.report.collisions[0].name, "2024-01-01.md");
  EXPECT_EQ(out.report.collisions[0].became, "2024-01-01 (imported)");
  EXPECT_FALSE(out.report.collisions[0].appended);
  std::string added = "Mine too\n\nImported on 2026-12-20\n\nTheirs too";
  EXPECT_EQ(b.st().Get("daily-2024-01-02")->Body, added);
  Outcome again = run(b, archive);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(b.st().Get("daily-2024-01-02")->Body, added);
  EXPECT_EQ(again.report.skipped.size(), 2u);
}

// A title taken in the notebook while the import runs: the page is numbered further, and the
// pages made before it point at the title it got, not at the other page.
TEST(Import, ATitleTakenMeanwhileIsFollowedByTheLinks) {
  Book b;
  Options o;
  o.progress = [&](int64_t done, int64_t, const Report&) {
    if (done == 1) {
      EXPECT_TRUE(b.st().Create("Beta", "made meanwhile", "").has_value());
    }
  };
  Outcome out =
      run(b, zip({{"Alpha.md", "See [[Beta]] and [[beta|it]]"}, {"Beta.md", "Theirs"}}), o);
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.report.collisions.size(), 1u);
  EXPECT_EQ(out.report.collisions[0].became, "Beta 2");
  EXPECT_EQ(b.byTitle("Alpha").Body, "See [[Beta 2]] and [[Beta 2|it]]");
  EXPECT_EQ(b.byTitle("Beta 2").Body, "Theirs");
  EXPECT_EQ(b.byTitle("Beta").Body, "made meanwhile");
}

// The pages of one second keep the archive's order in their IDs, spread over the second's whole
// range: a run of IDs counted up from one draw would meet the run of the same archive imported
// before far more often than random draws meet.
TEST(Import, IDsOfOneSecondKeepTheOrderAndSpreadOverTheSecond) {
  Book b;
  for (int round = 0; round < 2; ++round) {
    // Another archive of pages from the same second each time.
    std::vector<File> files;
    for (int i = 0; i < 64; ++i) {
      files.push_back({platform::Format("n%02d.md", i), platform::Format("round %d", round)});
    }
    Outcome out = run(b, zip(files));
    ASSERT_FALSE(out.err) << out.err.message();
    ASSERT_EQ(out.report.created.size(), files.size());
    std::vector<uint32_t> ends;
    for (const Made& m : out.report.created) {
      ASSERT_TRUE(m.id.starts_with("20250601-100000-")) << m.id;
      ends.push_back(static_cast<uint32_t>(std::stoul(m.id.substr(16), nullptr, 16)));
    }
    EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end())) << "round " << round;
    EXPECT_GT(ends.back() - ends.front(), 1u << 23) << "round " << round;
  }
  EXPECT_EQ(b.st().Used().pages, 128);
}

// An archive of one deflated entry: 2 MB of random bytes, which do not pack, then 256 MB of
// zeros, which pack a thousandfold: the entry as a whole packs far past the ratio of a zip bomb,
// and its first megabytes alone look like any file's. Written as a stream, never held whole.
std::string bombAfterNoise() {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  archive_write_open2(a, &out, nullptr, collect, nullptr, nullptr);
  std::string noise = platform::RandomBytes(2 << 20);
  const std::string zeros(1 << 20, '\0');
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, "noise.md");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(noise.size()) + (la_int64_t{256} << 20));
  archive_write_header(a, e);
  archive_write_data(a, noise.data(), noise.size());
  for (int i = 0; i < 256; ++i) archive_write_data(a, zeros.data(), zeros.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Archives that are refused whole, with what an unpacker would make of them, and nothing made.
TEST(Import, HostileArchivesAreRefusedAndChangeNothing) {
  std::string good = zip({{"a.md", "A"}, {"b.md", std::string(5000, 'b')}});
  std::vector<File> many;
  for (int i = 0; i <= 100000; ++i) many.push_back({platform::Format("d%d/", i), "", {}, AE_IFDIR});
  struct Case {
    std::string what;
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"a bomb", zip({{"zeros.md", std::string(64 << 20, '\0')}}),
       "\"zeros.md\" unpacks to more than 100 times its packed size; the archive is refused as a "
       "zip bomb"},
      {"a climbing name", zip({{"ok.md", "x"}, {"../../etc/evil.md", "x"}}),
       "the archive holds an entry named \"../../etc/evil.md\", which climbs out of the archive"},
      {"a climbing name with backslashes", zip({{"a\\..\\..\\evil.md", "x"}}),
       "the archive holds an entry named \"a/../../evil.md\", which climbs out of the archive"},
      {"an absolute name", zip({{"/etc/passwd.md", "x"}}),
       "the archive holds an entry named \"/etc/passwd.md\", which starts at the root of a disk"},
      {"a drive", zip({{"C:/x.md", "x"}}),
       "the archive holds an entry named \"C:/x.md\", which names a drive"},
      {"a control character", zip({{"a\x01.md", "x"}}),
       "the archive holds an entry named \"a\\x01.md\", which holds control characters"},
      {"a DEL", zip({{"a\x7f.md", "x"}}),
       "the archive holds an entry named \"a\\x7f.md\", which holds control characters"},
      {"a bomb behind 2 MB of random bytes", bombAfterNoise(),
       "\"noise.md\" unpacks to more than 100 times its packed size; the archive is refused as "
       "a zip bomb"},
      {"too many entries", zip(many, true),
       "the archive holds more than 100000 entries, more than an import takes"},
      {"cut short", good.substr(0, good.size() - 30), "the archive is damaged or cut short"},
      {"cut in the middle", good.substr(0, good.size() / 2), "the archive is damaged or cut short"},
  };
  for (const Case& c : cases) {
    Book b;
    Outcome out = run(b, c.archive);
    ASSERT_TRUE(out.err) << c.what;
    EXPECT_TRUE(out.err.message().starts_with(c.error)) << c.what << ": " << out.err.message();
    EXPECT_EQ(b.st().Used().pages, 0) << c.what;
    EXPECT_TRUE(out.report.created.empty()) << c.what;
  }
  // The size limit counts what the entries unpack to.
  Book b;
  Outcome big = run(b, good, Options{.limits = {.bytes = 4000}});
  ASSERT_TRUE(big.err);
  EXPECT_EQ(big.err.message(),
            "the archive unpacks to more than 0 MB, more than an import takes (the "
            "max_import_bytes setting)");
}

// Entry names an unpacker must not write where they say, however the archive spells them.
TEST(CleanName, RefusesNamesThatLeaveTheArchive) {
  struct Case {
    std::string name;
    std::string error;  // empty: the clean name is want
    std::string want;
  };
  const Case cases[] = {
      {"\\evil.md", "which starts at the root of a disk"},
      {"/evil.md", "which starts at the root of a disk"},
      {"a\x7f.md", "which holds control characters"},
      {"a\n.md", "which holds control characters"},
      {"a\\..\\..\\evil.md", "which climbs out of the archive"},
      {"c:evil.md", "which names a drive"},
      {"caf\xe9.md", "which is not UTF-8 text"},
      {"a\\b/./c.md", "", "a/b/c.md"},
      {"a//b.md", "", "a/b.md"},
  };
  for (const Case& c : cases) {
    auto got = CleanName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().message().ends_with(c.error)) << got.error().message();
    }
  }
}

// Entries that make no page are listed with the reason, and the rest is imported.
TEST(Import, SkippedEntriesSayWhy) {
  std::vector<File> files = {
      {"ok.md", "fine"},
      {"bad.md", "caf\xe9"},
      {"long.md", std::string(300 * 1024, 'x')},
      {"empty.md", ""},
      {"link.md", "", {}, AE_IFLNK, "ok.md"},
      {".DS_Store", "x"},
      {"nothing.png", ""},
      {"big.bin", std::string(3000, 'b')},
      {"__MACOSX/._ok.md", "x"},
  };
  Book b;
  Outcome out = run(b, zip(files), Options{.fileBytes = 2000});
  ASSERT_FALSE(out.err) << out.err.message();
  std::map<std::string, std::string> skipped;
  for (const Skipped& s : out.report.skipped) skipped[s.name] = s.reason;
  EXPECT_EQ(skipped,
            (std::map<std::string, std::string>{
                {"bad.md", "not UTF-8 text: it holds bytes that are no text"},
                {"long.md", "longer than a page may be (300 KB; a page holds at most 256 KB)"},
                {"link.md", "not a plain file (a link or a device)"},
                {".DS_Store", "hidden file"},
                {"__MACOSX/", "hidden folder"},
                {"nothing.png", "an empty file"},
                {"big.bin", "larger than an attachment may be (3 KB; at most 2 KB)"}}));
  // An empty file is a page titled by its name.
  EXPECT_EQ(out.report.pages, 2);
  EXPECT_EQ(b.byTitle("empty").Body, "");
}

TEST(Import, OneMarkdownFileIsOnePage) {
  Book b;
  Outcome out = run(b, "\xEF\xBB\xBFHello [[World]]\r\n", Options{.name = "Greeting.md"});
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.report.created.size(), 1u);
  EXPECT_EQ(b.byTitle("Greeting").Body, "Hello [[World]]");
  for (std::string_view name : {"photo.png", "notes.zip"}) {
    Outcome refused = run(b, "not a zip", Options{.name = std::string(name)});
    ASSERT_TRUE(refused.err) << name;
  }
  EXPECT_EQ(b.st().Used().pages, 1);
}

// An import that does not fit the notebook's quota is refused before anything is made, saying
// how much it needs: its pages, their text and its attachments (2 KB of them without the file).
TEST(Import, ThatDoesNotFitTheQuotaIsRefusedWhole) {
  std::string archive = zip({{"a.md", "A"},
                             {"b.md", std::string(2000, 'b')},
                             {"c.md", "C"},
                             {"d.bin", std::string(1000, 'd')}});
  struct Case {
    store::Limits quota;
    std::string error;
  };
  const Case cases[] = {
      {{.pages = 3},
       "this notebook is full: the import needs room for 3 more pages and the notebook has room "
       "for 2 (it may hold 3 pages, the trash included)"},
      {{.bytes = 3000},
       "this notebook is full: the import needs 3 KB more and the notebook has room for 3 KB (it "
       "may hold 3 KB of pages, their kept versions and files, the trash included)"},
  };
  for (const Case& c : cases) {
    Book b;
    ASSERT_TRUE(b.st().Create("Mine", "x", "").has_value());
    b.st().SetLimits(c.quota);
    for (bool dry : {true, false}) {
      StringSource src(archive);
      Outcome out = dry ? Plan(src, b.st(), {}) : Import(src, b.st(), {});
      EXPECT_EQ(out.err.message(), c.error);
      EXPECT_TRUE(is(out.err, store::ErrFull));
      EXPECT_TRUE(out.report.created.empty());
      EXPECT_EQ(b.st().Used().pages, 1);
    }
  }
}

// A chain of folders thousands deep, each with its note, nests page in page and links up the
// chain. Its time grows with the depth, not its square: the wait is generous, and was far too
// short when every folder walked the whole chain above it.
TEST(Import, AChainOfFoldersThousandsDeepNests) {
  constexpr int kDepth = 4000;
  std::vector<File> files = {{"Top.md", "beside the chain, so that it is no wrapper"}};
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += platform::Format("%x/", i);
    files.push_back({path + platform::Format("%x.md", i), platform::Format("Up: [[%x]]", i - 1)});
  }
  Book b;
  auto done = std::async(std::launch::async, [&] { return run(b, zip(files)); });
  ASSERT_EQ(done.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  Outcome out = done.get();
  ASSERT_FALSE(out.err) << out.err.message();
  ASSERT_EQ(out.report.created.size(), static_cast<size_t>(kDepth + 1));
  store::Note deepest = b.byTitle(platform::Format("%x", kDepth - 1));
  EXPECT_EQ(deepest.Body, platform::Format("Up: [[%x]]", kDepth - 2));
  int levels = 1;
  for (std::string up = deepest.Parent; !up.empty(); up = b.st().Get(up)->Parent) ++levels;
  EXPECT_EQ(levels, kDepth);
}

// An import stopped half-way (the server stopping) keeps what it made, lists it, and says why.
TEST(Import, StoppedHalfWayKeepsWhatItMade) {
  Book b;
  std::atomic<bool> stop{false};
  Options o{.stop = &stop};
  o.progress = [&](int64_t done, int64_t, const Report&) { stop = done == 2; };
  Outcome out = run(b, zip({{"a.md", "A"}, {"b.md", "B"}, {"c.md", "C"}}), o);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.message(),
            "the import stopped after 2 of 3 pages: the import was stopped: the server is "
            "shutting down");
  ASSERT_EQ(out.report.created.size(), 2u);
  EXPECT_EQ(out.report.created[0].title, "a");
  EXPECT_EQ(b.byTitle("b").Body, "B");
  b.reopen();
  EXPECT_EQ(b.st().Used().pages, 2);
}

// Links that name no file of the archive stay as they were written: above all one that climbs
// above the archive's top, which must not be taken for the file of that name at the top. A file
// embedded with ![[...]] that is no picture becomes a link to it, not an image.
TEST(Import, LinksStayUnlessTheyNameAFileOfTheArchive) {
  std::vector<File> vault = {
      {"Top.md", "top"},
      {"pic.png", "\x89PNG"},
      {"B/paper.pdf", "%PDF-1.4"},
      {"B/x.md",
       "[up](../../Top.md) [in](../Top.md) ![p](../../pic.png) ![q](../pic.png) ![[paper.pdf]] "
       "![[pic.png]] [[paper.pdf]]"},
  };
  Book b;
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  std::map<std::string, std::string> ids;
  for (const store::FileMeta& f : b.st().Files()) ids[f.Name] = f.ID;
  EXPECT_EQ(b.byTitle("x").Body,
            "[up](../../Top.md) [[Top|in]] ![p](../../pic.png) ![q](/api/files/" + ids["pic.png"] +
                ") [paper.pdf](/api/files/" + ids["paper.pdf"] + ") ![pic.png](/api/files/" +
                ids["pic.png"] + ") [paper.pdf](/api/files/" + ids["paper.pdf"] + ")");
}

// The spool gives back what it was given, at any offset, and keeps no text on disk: its file
// has no name, and the folder holds nothing.
TEST(Spool, KeepsTheUploadSealed) {
  platform::testing::TempDir tmp;
  auto spool = Spool::Create(tmp.path());
  ASSERT_TRUE(spool.has_value()) << spool.error().message();
  std::string data;
  for (int i = 0; data.size() < 200 * 1024; ++i) data += platform::Format("line %d secret\n", i);
  for (size_t at = 0; at < data.size(); at += 7777) {
    ASSERT_FALSE((*spool)->Append(std::string_view(data).substr(at, 7777)));
  }
  ASSERT_FALSE((*spool)->Finish());
  EXPECT_EQ((*spool)->Size(), data.size());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  for (uint64_t off : {uint64_t{0}, uint64_t{65535}, uint64_t{65536}, uint64_t{131000},
                       uint64_t{data.size() - 3}}) {
    std::string buf(70000, '\0');
    auto n = (*spool)->ReadAt(off, buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf.substr(0, *n), data.substr(off, 70000)) << off;
  }
  // What lies on disk, read through the descriptor: no line of the text.
  std::string disk;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(tmp.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      disk.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  EXPECT_GT(disk.size(), data.size());
  EXPECT_EQ(disk.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tarn::importer
