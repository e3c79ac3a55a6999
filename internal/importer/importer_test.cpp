// Imports into notebooks on temporary folders, from archives made in the tests: what pages,
// links and attachments an archive becomes.
#include <gtest/gtest.h>

#include "internal/importer/import_fixture.h"
#include "internal/platform/json.h"

namespace tarn::importer {
namespace {

using namespace testing;
namespace fs = std::filesystem;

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
  // A page's own properties (aliases, tags, anything else) come back as they were.
  make({.Title = "Website Redesign",
        .Body = "---\naliases: [WR]\ntags: [web, plan]\nstatus: open\ndue: 2027-02-01\n---\n\n"
                "See [[WR]] #web",
        .Parent = projects});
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
  // Both layouts come back the same: the flat one by parent: links, the vault by folders.
  using Layout = store::Store::Layout;
  for (Layout layout : {Layout::Flat, Layout::Vault}) {
    SCOPED_TRACE(layout == Layout::Flat ? "flat" : "vault");
    std::string first = a.exported(layout);

    Book b;
    Outcome out = run(b, first);
    ASSERT_FALSE(out.err) << out.err.message();
    EXPECT_EQ(out.report.pages, 11);
    EXPECT_EQ(out.report.days, 2);
    EXPECT_TRUE(out.report.collisions.empty());
    EXPECT_TRUE(out.report.skipped.empty()) << out.report.skipped[0].name;
    EXPECT_EQ(out.report.created.size(), 13u);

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
      EXPECT_EQ(m.Aliases, n.Aliases) << k;
      EXPECT_EQ(m.Pinned, n.Pinned) << k;
      EXPECT_EQ(m.Daily, n.Daily) << k;
      EXPECT_EQ(b.titleOf(m.Parent), a.titleOf(n.Parent)) << k;
      EXPECT_EQ(platform::UnixSeconds(m.Created), platform::UnixSeconds(n.Created)) << k;
    }
    std::string second = b.exported(layout);
    EXPECT_TRUE(second == first) << "the second export differs";
    if (second != first) {
      for (auto& n : a.all()) std::cerr << "a " << n.ID << " " << n.Name << "\n";
      for (auto& n : b.all()) std::cerr << "b " << n.ID << " " << n.Name << "\n";
    }
    // Either layout read back holds all the other one says too.
    Layout other = layout == Layout::Flat ? Layout::Vault : Layout::Flat;
    EXPECT_TRUE(b.exported(other) == a.exported(other)) << "the other layout differs";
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

  // As a vault: the files under Attachments/, linked from pages two folders down too.
  auto bed = a.st().Create({.Title = "Bed", .Body = "![](/api/files/" + photo + ")"});
  ASSERT_TRUE(bed.has_value());
  ASSERT_FALSE(a.st().Update(bed->ID, {.Parent = a.byTitle("Garden").ID}).err);
  std::string vault = a.exported(store::Store::Layout::Vault);
  Book c;
  out = run(c, vault);
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.report.files, 2);
  was = entries(vault);
  EXPECT_EQ(was["tarn/Attachments/photo 1.png"], "\x89PNG\r\n\x1a\n");
  EXPECT_NE(was["tarn/Garden/Bed.md"].find("](../Attachments/photo%201.png)"), std::string::npos);
  EXPECT_EQ(entries(c.exported(store::Store::Layout::Vault)), was);
  EXPECT_TRUE(c.exported(store::Store::Layout::Vault) == vault);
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
      {"Vault/Areas/Home/Home.md",
       "The house\n\n| bed | plan |\n|-|-|\n| ![[photo.png\\|100]] | "
       "[[Plans\\|the plans]] ![[paper.pdf\\|50]] |\n\n![[photo.png|20x30]]"},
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
  // In a table Obsidian escapes the bar: the link reaches its page, a picture keeps its size.
  EXPECT_EQ(home.Body, "The house\n\n| bed | plan |\n|-|-|\n| ![photo.png\\|100](/api/files/" +
                           files["photo.png"] +
                           ") | [[Home plans\\|the plans]] [paper.pdf](/api/files/" +
                           files["paper.pdf"] + ") |\n\n![photo.png|20x30](/api/files/" +
                           files["photo.png"] + ")")
      << "Home/Home.md is the folder's note";
  EXPECT_EQ(plans.Parent, home.ID);
  EXPECT_EQ(garden.Body,
            "---\ntags: [garden]\nstatus: growing\n---\n# Beds\nSee [[Home plans#Spring|spring "
            "plans]] and ![photo.png](/api/files/" +
                files["photo.png"] + ")");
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

// Notes of one name in different folders are named after their place, the nearest folder that
// tells them apart first, then more; numbers only when no place is free. Links by path reach
// each, and the report lists the names.
TEST(Import, CollidingNamesTakeTheirPlace) {
  Book b;
  ASSERT_TRUE(b.st().Create({.Title = "Plan (A)"}).has_value());
  std::vector<File> vault = {
      {"Vault/Plan.md", "top"},
      {"Vault/Projects/Website Redesign/Plan.md", "b"},
      {"Vault/Projects/Other/Notes/Plan.md", "c"},
      {"Vault/Work/Notes/Plan.md", "d"},
      {"Vault/A/Plan.md", "e"},
      {"Vault/Index.md",
       "[[Projects/Website Redesign/Plan]] [[Work/Notes/Plan|d]] [[Other/Notes/Plan]] [[A/Plan]] "
       "[[Plan]]"},
  };
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  std::map<std::string, std::string> became;
  for (const Collision& c : out.report.collisions) became[c.name] = c.became;
  EXPECT_EQ(became, (std::map<std::string, std::string>{
                        {"Vault/Projects/Website Redesign/Plan.md", "Plan (Website Redesign)"},
                        {"Vault/Projects/Other/Notes/Plan.md", "Plan (Notes)"},
                        {"Vault/Work/Notes/Plan.md", "Plan (Work/Notes)"},
                        {"Vault/A/Plan.md", "Plan 2"},
                        {"Work/Notes/", "Notes (Work)"},  // a folder's page as well
                    }));
  EXPECT_EQ(b.byTitle("Plan (Website Redesign)").Body, "b");
  EXPECT_EQ(b.byTitle("Plan (Work/Notes)").Body, "d");
  EXPECT_EQ(b.byTitle("Index").Body,
            "[[Plan (Website Redesign)]] [[Plan (Work/Notes)|d]] [[Plan (Notes)]] [[Plan 2]] "
            "[[Plan]]");
}

// Files of the vault that no note links to are kept, and the report lists them (as its JSON
// record keeps them).
TEST(Import, FilesNoNoteLinksToAreKeptAndListed) {
  std::vector<File> vault = {
      {"Vault/a.md", "![[pic.png]] and [the paper](sub/paper.pdf)"},
      {"Vault/pic.png", "\x89PNG"},
      {"Vault/sub/paper.pdf", "%PDF-1.4"},
      {"Vault/sub/lone.pdf", "%PDF-1.4 lone"},
      {"Vault/unused.png", "\x89PNG unused"},
  };
  Book b;
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(b.st().Files().size(), 4u);
  std::vector<std::string> want = {"Vault/sub/lone.pdf", "Vault/unused.png"};
  std::vector<std::string> got = out.report.unlinked;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  std::string json;
  platform::JsonWriter w(json);
  WriteJson(w, out.report, true);
  Report back;
  ASSERT_FALSE(ReadJson(*platform::ParseJson(json), back));
  std::sort(back.unlinked.begin(), back.unlinked.end());
  EXPECT_EQ(back.unlinked, want);
}

// A link by name reaches the note of that name before a folder's empty page of it, wherever
// each lies; the note beside its folder is the folder's page.
TEST(Import, LinksByNameReachTheNoteBeforeAFolder) {
  std::vector<File> vault = {
      {"Vault/Import notes/From Notion.md", "sub"},
      {"Vault/Guide/Import notes.md", "The note"},
      {"Vault/Guide/Setup.md", "s"},
      {"Vault/Guide/Setup/Steps.md", "[[Setup]]"},
      {"Vault/Other.md", "See [[Import notes]], [[Import notes#Part|part]] and [[Setup]]"},
  };
  Book b;
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(b.byTitle("Other").Body,
            "See [[Import notes]], [[Import notes#Part|part]] and [[Setup]]");
  EXPECT_EQ(b.byTitle("Import notes").Body, "The note");
  EXPECT_EQ(b.byTitle("Import notes 2").Body, "") << "the folder's own page";
  EXPECT_EQ(b.byTitle("Steps").Parent, b.byTitle("Setup").ID);
  EXPECT_EQ(b.byTitle("Setup").Body, "s");
}

// A vault imported and exported again gives back every note at its path with its text, except
// what changes by design, listed here: the archive's folder is tarn/; the front matter gains
// created: and updated:; a note that shares its name with another is named after its place,
// and links to it follow.
TEST(Import, AVaultComesBackAtItsPaths) {
  struct Note {
    std::string path, text, back, backText;  // back and backText empty: as it was
  } notes[] = {
      {"Projects/Projects.md", "All projects", "", ""},
      {"Projects/Garden/Garden.md", "---\naliases:\n  - Beds\nstatus: growing\n---\n\nThe beds", "",
       ""},
      {"Projects/Garden/Plan.md", "Dig, then [[Beds|the beds]]", "", ""},
      {"Projects/House/Plan.md", "| a | b |\n|-|-|\n| [[Garden\\|g]] | ![[photo.png\\|100]] |",
       "Projects/House/Plan (House).md",
       "| a | b |\n|-|-|\n| [[Garden\\|g]] | ![photo.png\\|100](../../Attachments/photo.png) |"},
      {"Notes.md",
       "---\ncount: 3\nratio: 0.5\ndone: false\nnothing: null\nwhen: 2024-01-02\nlist: [a, b]\n"
       "map:\n  k: v\n---\n\n![[Garden]] ![[Garden#Beds]] ![[photo.png]]",
       "",
       "---\ncount: 3\nratio: 0.5\ndone: false\nnothing: null\nwhen: 2024-01-02\n"
       "list: [a, b]\nmap:\n  k: v\n---\n\n![[Garden]] ![[Garden#Beds]] "
       "![photo.png](Attachments/photo.png)"},
  };
  std::vector<File> vault;
  for (const Note& n : notes) vault.push_back({"Vault/" + n.path, n.text});
  vault.push_back({"Vault/photo.png", "\x89PNG"});
  vault.push_back({"Vault/loose.pdf", "%PDF"});
  Book b;
  Outcome out = run(b, zip(vault));
  ASSERT_FALSE(out.err) << out.err.message();
  // Every link to a note reaches it: by name, by alias, escaped in a table, embedded.
  std::vector<std::string> from;
  for (const store::Ref& r : b.st().Backlinks(b.byTitle("Garden").ID)) from.push_back(r.Title);
  std::sort(from.begin(), from.end());
  EXPECT_EQ(from, (std::vector<std::string>{"Notes", "Plan", "Plan (House)"}));
  auto back = entries(b.exported(store::Store::Layout::Vault));
  for (const Note& n : notes) {
    std::string path = "tarn/" + (n.back.empty() ? n.path : n.back);
    ASSERT_TRUE(back.contains(path)) << path;
    // Tarn's own keys come first in the front matter; the page's properties follow.
    std::string text = back[path];
    const std::string head = "---\ncreated: 2025-06-01T10:00:00Z\nupdated: 2025-06-01T10:00:00Z\n";
    ASSERT_TRUE(text.starts_with(head)) << path << "\n" << text;
    text = text.substr(head.size());
    text = text.starts_with("---\n\n") ? text.substr(5) : "---\n" + text;
    ASSERT_TRUE(text.ends_with("\n"));
    text.pop_back();
    EXPECT_EQ(text, n.backText.empty() ? n.text : n.backText) << path;
  }
  // A folder without a note of its own comes back with an empty one; an attachment no note
  // links to stays in the notebook but not in the export.
  EXPECT_TRUE(back.contains("tarn/Projects/House/House.md"));
  EXPECT_FALSE(back.contains("tarn/Attachments/loose.pdf"));
  EXPECT_TRUE(back.contains("tarn/Attachments/photo.png"));
}

}  // namespace
}  // namespace tarn::importer
