// Tests of attachments: the sealed chunked file, the store's uploads, reads and sweep.
#include "internal/platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/platform/test_files.h"
#include "internal/store/ops_fixture.h"

namespace tarn::store::testing {
namespace {

// Content that differs from place to place, so a chunk moved or repeated shows.
std::string patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((i * 31 + i / kChunkSize) % 253);
  return out;
}

// A source that hands out text in pieces of at most step bytes, then fails with err if set.
FileSource pieces(const std::string& text, size_t step, platform::Error err = {}) {
  auto at = std::make_shared<size_t>(0);
  return [&text, step, at, err](std::span<char> buf) -> platform::Result<size_t> {
    size_t n = std::min({step, buf.size(), text.size() - *at});
    if (n == 0 && err) return platform::Fail(err);
    std::copy_n(text.data() + *at, n, buf.data());
    *at += n;
    return n;
  };
}

std::string readAll(const StoredFile& f, uint64_t from, uint64_t length, platform::Error* err) {
  std::string out;
  *err = f.Read(from, length, [&](std::string_view piece) {
    out.append(piece);
    return platform::Error();
  });
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class AttachmentsTest : public NotebookTest {
 protected:
  std::string filesDir() const { return root() + "/notebook/files"; }
  std::vector<std::string> onDisk() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(filesDir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  FileMeta add(const std::string& content, std::string_view name = "photo.png") {
    auto m = st().AddFile(name, "image/png", pieces(content, 10000), 0);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? *m : FileMeta{};
  }
};

TEST_F(AttachmentsTest, ManyChunksComeBackWholeAndByRangeAfterReopening) {
  // Three full chunks and a part, given in pieces that never line up with them.
  std::string content = patterned(3 * kChunkSize + 123);
  auto m = st().AddFile("Scan 2026 – été.pdf", "application/pdf", pieces(content, 7777), 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(ValidFileID(m->ID)) << m->ID;
  EXPECT_EQ(m->Size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(m->Sha256, platform::Hex(platform::Sha256(content)));

  // On disk: sealed, the content nowhere in clear, and the layout's sizes add up.
  std::string disk = slurp(filesDir() + "/" + m->ID);
  EXPECT_TRUE(disk.starts_with("TARNF1\n"));
  EXPECT_EQ(disk.find(content.substr(1000, 64)), std::string::npos);
  EXPECT_EQ(disk.find("Scan 2026"), std::string::npos);
  uint32_t record = 0;
  for (size_t i = disk.size() - 4; i < disk.size(); i++) {
    record = record << 8 | static_cast<unsigned char>(disk[i]);
  }
  EXPECT_EQ(disk.size(), 7 + content.size() + 4 * 28 + record + 4);

  auto again = reopen();
  ASSERT_NE(again, nullptr);
  std::vector<FileMeta> listed = again->Files();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Name, "Scan 2026 – été.pdf");
  EXPECT_EQ(listed[0].Type, "application/pdf");
  EXPECT_EQ(listed[0].Sha256, m->Sha256);
  EXPECT_EQ(platform::UnixSeconds(listed[0].Created), platform::UnixSeconds(m->Created));
  auto f = again->OpenFile(m->ID);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  struct Case {
    uint64_t from, length;
  } cases[] = {
      {0, content.size()},         // whole
      {0, 1},                      // first byte
      {kChunkSize - 1, 2},         // across the first boundary
      {kChunkSize, kChunkSize},    // exactly the second chunk
      {100, 2 * kChunkSize + 5},   // across two boundaries
      {3 * kChunkSize + 100, 23},  // the end of the last chunk
      {content.size(), 0},         // nothing, at the end
  };
  for (const Case& c : cases) {
    platform::Error err;
    std::string got = readAll(*f, c.from, c.length, &err);
    EXPECT_FALSE(err) << c.from << " " << err.message();
    EXPECT_TRUE(got == content.substr(c.from, c.length)) << c.from << "+" << c.length;
  }
  platform::Error err;
  readAll(*f, content.size() - 1, 2, &err);
  EXPECT_TRUE(err) << "a read past the end";
}

TEST_F(AttachmentsTest, AFileTamperedWithCutOrSwappedDoesNotOpen) {
  std::string content = patterned(3 * kChunkSize);
  FileMeta a = add(content);
  FileMeta b = add(patterned(kChunkSize / 2));
  const std::string pa = filesDir() + "/" + a.ID, pb = filesDir() + "/" + b.ID;
  const std::string good = slurp(pa), other = slurp(pb);
  const size_t sealed = kChunkSize + 28;
  auto chunk = [&](int i) { return good.substr(7 + i * sealed, sealed); };
  std::string swapped = good;
  swapped.replace(7, sealed, chunk(1));
  swapped.replace(7 + sealed, sealed, chunk(0));
  std::string flipped = good;
  flipped[7 + sealed + 100] ^= 1;
  std::string lastTwice = good;  // the last chunk in the place of the one before it
  lastTwice.replace(7 + sealed, sealed, chunk(2));
  // Everything after the chunks is the record and its length.
  std::string inserted = good;
  inserted.insert(7 + 3 * sealed, "extra");
  std::string recordFlipped = good;
  recordFlipped[good.size() - 10] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    bool opens;            // the record still opens: the damage shows when the content is read
    uint64_t rangeAt = 0;  // a range of 100 bytes here reads only a damaged chunk
  } cases[] = {
      {"two chunks swapped", swapped, true, 10},
      {"a byte of a chunk flipped", flipped, true, kChunkSize + 50},
      {"a chunk repeated", lastTwice, true, kChunkSize + 10},
      {"a byte of the record flipped", recordFlipped, false},
      {"cut short by a byte", good.substr(0, good.size() - 1), false},
      {"bytes inserted before the record", inserted, false},
      {"cut after the chunks", good.substr(0, 7 + 3 * sealed), false},
      {"a chunk dropped", good.substr(0, 7 + sealed) + good.substr(7 + 2 * sealed), false},
      {"the other file's bytes under this ID", other, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    spit(pa, c.bytes);
    auto f = st().OpenFile(a.ID);
    if (!c.opens) {
      ASSERT_FALSE(f.has_value());
      EXPECT_TRUE(f.error().is(ErrFileDamaged)) << f.error().message();
      continue;
    }
    ASSERT_TRUE(f.has_value()) << f.error().message();
    platform::Error err;
    readAll(*f, 0, content.size(), &err);
    EXPECT_TRUE(err.is(ErrFileDamaged)) << err.message();
    // A range is not checked against the whole file's SHA-256: each chunk must be bound to
    // its place on its own.
    std::string part = readAll(*f, c.rangeAt, 100, &err);
    EXPECT_TRUE(err.is(ErrFileDamaged)) << err.message();
    EXPECT_EQ(part, "") << "no byte of a damaged chunk goes out";
  }
  spit(pa, good);
  auto f = st().OpenFile(a.ID);
  ASSERT_TRUE(f.has_value());
  platform::Error err;
  EXPECT_TRUE(readAll(*f, 0, content.size(), &err) == content);
  EXPECT_FALSE(err);
}

TEST_F(AttachmentsTest, BadUploadsAreRefusedAndLeaveNothingBehind) {
  std::string content = patterned(200000);
  struct Case {
    const char* what;
    std::string name;
    std::string content;
    int64_t max;
    platform::Error sourceErr;
    platform::Error want;
  } cases[] = {
      {"no name", "", content, 0, {}, ErrBadFileName},
      {"a slash", "a/b.png", content, 0, {}, ErrBadFileName},
      {"a backslash", "a\\b.png", content, 0, {}, ErrBadFileName},
      {"a line feed", "a\nb.png", content, 0, {}, ErrBadFileName},
      {"a NUL", std::string("a\0b", 3), content, 0, {}, ErrBadFileName},
      {"DEL", "a\x7f", content, 0, {}, ErrBadFileName},
      {"a C1 control", "a\xc2\x85", content, 0, {}, ErrBadFileName},
      {"not UTF-8", "a\xff.png", content, 0, {}, ErrBadFileName},
      {"dot dot", "..", content, 0, {}, ErrBadFileName},
      {"only spaces", " \u3000 ", content, 0, {}, ErrBlankFileName},
      {"only zero-width characters", "\u200B\u2060\uFEFF", content, 0, {}, ErrBlankFileName},
      {"256 bytes", std::string(256, 'a'), content, 0, {}, ErrBadFileName},
      {"empty content", "a.png", "", 0, {}, ErrEmptyFile},
      {"one byte past the limit", "a.png", content, 199999, {}, ErrFileTooLarge},
      {"cut off mid-upload", "a.png", content, 0, platform::ErrBodyCut, platform::ErrBodyCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = st().AddFile(c.name, "image/png", pieces(c.content, 30000, c.sourceErr), c.max);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().is(c.want)) << m.error().message();
    EXPECT_EQ(onDisk(), std::vector<std::string>{});
  }
  EXPECT_TRUE(st().Files().empty());
  // Exactly the limit, and a name of 255 bytes, go through.
  auto m =
      st().AddFile(std::string(251, 'n') + ".png", "image/png", pieces(content, 30000), 200000);
  EXPECT_TRUE(m.has_value()) << m.error().message();
  // A name that reorders itself to pass for another kind of file is kept with the reordering
  // made visible, in the record too.
  m = st().AddFile("invoice\u202Efdp.exe", "application/pdf", pieces(content, 30000), 0);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Name, "invoice\uFFFDfdp.exe");
  open();
  EXPECT_EQ(st().OpenFile(m->ID)->meta.Name, "invoice\uFFFDfdp.exe");
}

TEST_F(AttachmentsTest, AFullDiskLeavesNoPartialFileAndThePagesAsTheyWere) {
  Note page = make("Trip", "before");
  std::string content = patterned(5 * kChunkSize);
  for (platform::FileStep failing :
       {platform::FileStep::kWrite, platform::FileStep::kSyncFile, platform::FileStep::kRename}) {
    SCOPED_TRACE(static_cast<int>(failing));
    size_t seen = 0;
    platform::testing::FileWatch watch([&](platform::FileStep s, const std::string&) {
      // The third write fails: some of the file is on disk by then.
      return s == failing && (s != platform::FileStep::kWrite || ++seen == 3);
    });
    auto m = st().AddFile("big.png", "image/png", pieces(content, kChunkSize), 0);
    ASSERT_FALSE(m.has_value());
    EXPECT_NE(m.error().message().find("input/output error"), std::string::npos)
        << m.error().message();
    EXPECT_EQ(onDisk(), std::vector<std::string>{});
  }
  EXPECT_TRUE(st().Files().empty());
  EXPECT_EQ(get(page.ID).Body, "before");
  expectDiskMatchesMemory();
  // In place, but its folder not flushed: a power loss could still take the file away, so the
  // upload is not reported stored.
  platform::testing::FileWatch watch([&](platform::FileStep s, const std::string& path) {
    return s == platform::FileStep::kSyncDir && path == filesDir();
  });
  auto m = st().AddFile("big.png", "image/png", pieces(content, kChunkSize), 0);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().is(platform::ErrNotDurable)) << m.error().message();
  EXPECT_GE(watch.find(platform::FileStep::kSyncDir, filesDir()), 0);
}

// An import keeps the archive's created time, years back; its files, linked or not, are the
// person's to delete, never the sweep's.
TEST_F(AttachmentsTest, OnlyAnEditorsUploadItsPageWentOnWithoutGoesToTheFilesTrash) {
  Note draft = make("Draft", "text");
  Note other = make("Other");
  auto upload = [&](std::string_view content, std::string_view page, platform::Time created = {}) {
    auto m = st().AddFile("f.png", "image/png", pieces(std::string(content), 3), 0, created, page);
    EXPECT_TRUE(m.has_value()) << m.error().message();
    return m ? *m : FileMeta{};
  };
  platform::Time longAgo = platform::FromUnixSeconds(1500000000);
  FileMeta imported = upload("imported", "", longAgo);
  FileMeta left = upload("left out", draft.ID);
  FileMeta used = upload("used", draft.ID);
  FileMeta elsewhere = upload("used by another page", draft.ID);
  FileMeta inTrash = upload("used by a trashed page", draft.ID);
  FileMeta inVersion = upload("used by a version", draft.ID);
  FileMeta unknownPage = upload("from a page not in the notebook", "20200101-000000-abcdef");
  EXPECT_EQ(left.Page, draft.ID);
  EXPECT_EQ(unknownPage.Page, "");
  EXPECT_EQ(imported.Created, longAgo);
  auto ref = [](const FileMeta& m) { return "![](/api/files/" + m.ID + ")"; };
  ASSERT_TRUE(st().Update(draft.ID, Change{.Body = ref(inVersion), .Keep = true}).note);
  ASSERT_TRUE(st().Update(draft.ID, Change{.Body = ref(used), .Keep = true}).note);
  ASSERT_TRUE(st().Update(other.ID, Change{.Body = ref(elsewhere)}).note);
  trashed("Gone", ref(inTrash));

  // Within a day of its upload nothing goes, and after it only the file its page never used.
  platform::Time now = platform::Now();
  EXPECT_EQ(st().SweepFiles(now + std::chrono::hours(23)), 0);
  open();  // the page it came from is kept in the file's record
  EXPECT_EQ(st().SweepFiles(now + std::chrono::hours(25)), 1);
  EXPECT_EQ(st().SweepFiles(now + std::chrono::hours(24 * 1000)), 0);
  EXPECT_FALSE(fs::exists(filesDir() + "/" + left.ID));
  EXPECT_TRUE(fs::exists(filesDir() + "/trash/" + left.ID)) << "in the trash, not away";
  std::map<std::string, bool> trashedNow;
  for (const FileMeta& m : st().Files()) trashedNow[m.ID] = m.Trashed;
  EXPECT_EQ(trashedNow, (std::map<std::string, bool>{{imported.ID, false},
                                                     {left.ID, true},
                                                     {used.ID, false},
                                                     {elsewhere.ID, false},
                                                     {inTrash.ID, false},
                                                     {inVersion.ID, false},
                                                     {unknownPage.ID, false}}));
  platform::Error err;
  EXPECT_EQ(readAll(*st().OpenFile(left.ID), 0, 8, &err), "left out") << "still served";
  EXPECT_EQ(refIDs(st().KeptFileRefs({inVersion.ID, imported.ID})[inVersion.ID]),
            std::vector<std::string>{draft.ID});
  EXPECT_FALSE(st().KeptFileRefs({imported.ID}).contains(imported.ID));
  open();
  EXPECT_TRUE(st().OpenFile(left.ID)->meta.Trashed) << "the trash holds across openings";
  EXPECT_EQ(st().Used().trashedFiles, 1);
  EXPECT_EQ(st().Used().trashBytes, 8 + 4 + 40) << "the file, and the trashed page's text";
  EXPECT_EQ(st().Used().files, 6);
}

TEST_F(AttachmentsTest, DeletingAFileIsThePersonsDecisionThroughTheFilesTrash) {
  FileMeta loose = add("loose"), used = add("used"), old = add("old");
  Note page = make("Trip", "![](/api/files/" + used.ID + ") ![](/api/files/" + old.ID + ")");
  ASSERT_TRUE(st().Update(page.ID, Change{.Body = "no pictures now", .Keep = true}).note);
  trashed("Gone", "![](/api/files/" + used.ID + ")");
  ASSERT_TRUE(st().Update(page.ID, Change{.Body = "![](/api/files/" + used.ID + ")"}).note);

  // What a page, a trashed page or a kept version refers to cannot go to the trash.
  EXPECT_TRUE(st().TrashFile(used.ID).is(ErrFileInUse));
  EXPECT_TRUE(st().TrashFile(old.ID).is(ErrFileInUse)) << "a kept version refers to it";
  EXPECT_TRUE(st().TrashFile("0123456789abcdef01234567").is(ErrFileNotFound));
  EXPECT_TRUE(st().PurgeFile(loose.ID).is(ErrFileNotInTrash));
  ASSERT_FALSE(st().TrashFile(loose.ID));
  std::vector<std::string> want{old.ID, "trash", used.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(onDisk(), want);
  ASSERT_FALSE(st().RestoreFile(loose.ID));
  EXPECT_TRUE(fs::exists(filesDir() + "/" + loose.ID));
  EXPECT_FALSE(st().OpenFile(loose.ID)->meta.Trashed);

  // Purged for good only from the trash, one at a time or all at once.
  FileMeta more = add("more");
  ASSERT_FALSE(st().TrashFile(loose.ID));
  ASSERT_FALSE(st().TrashFile(more.ID));
  ASSERT_FALSE(st().PurgeFile(loose.ID));
  EXPECT_TRUE(st().OpenFile(loose.ID).error().is(ErrFileNotFound));
  EXPECT_TRUE(st().RestoreFile(loose.ID).is(ErrFileNotFound));
  EmptyResult emptied = st().EmptyFileTrash();
  EXPECT_FALSE(emptied.err);
  EXPECT_EQ(emptied.count, 1);
  EXPECT_TRUE(fs::is_empty(filesDir() + "/trash"));
  EXPECT_EQ(st().Used().fileBytes, 7);  // "used" and "old"

  // Once the page and its versions are gone for good, nothing refers to "old" any more; it
  // stays all the same, listed as used nowhere, until the person deletes it.
  ASSERT_TRUE(st().Trash(page.ID).has_value());
  ASSERT_FALSE(st().Purge(page.ID));
  EXPECT_TRUE(st().KeptFileRefs({old.ID}).empty());
  EXPECT_EQ(st().SweepFiles(platform::Now() + std::chrono::hours(24 * 365)), 0);
  EXPECT_TRUE(fs::exists(filesDir() + "/" + old.ID));
  EXPECT_FALSE(st().TrashFile(old.ID));

  // The opening removes what an upload left half written, in the trash too, and keeps the rest.
  spit(filesDir() + "/." + used.ID + ".0123456789ab.tmp", "half");
  spit(filesDir() + "/trash/." + old.ID + ".0123456789ab.tmp", "half");
  open();
  want = {"trash", used.ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(onDisk(), want);
  EXPECT_EQ(fs::directory_iterator(filesDir() + "/trash")->path().filename(), old.ID);
  EXPECT_EQ(st().Used().files, 1);
  EXPECT_EQ(st().Used().trashedFiles, 1);
}

// A link to a file in the trash (pasted again, or on a page brought back) keeps the file: it is
// neither deleted for good nor emptied away, and emptying the trash takes it back out.
TEST_F(AttachmentsTest, AFileAPageLinksToAgainIsNotDeletedFromTheTrash) {
  FileMeta back = add("back"), rubbish = add("rubbish");
  ASSERT_FALSE(st().TrashFile(back.ID));
  ASSERT_FALSE(st().TrashFile(rubbish.ID));
  make("Pasted again", "[it](/api/files/" + back.ID + ")");

  EXPECT_TRUE(st().PurgeFile(back.ID).is(ErrFileInUse));
  EmptyResult emptied = st().EmptyFileTrash();
  EXPECT_FALSE(emptied.err);
  EXPECT_EQ(emptied.count, 1);
  EXPECT_TRUE(st().OpenFile(rubbish.ID).error().is(ErrFileNotFound));
  platform::Result<StoredFile> kept = st().OpenFile(back.ID);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->meta.Trashed);
  EXPECT_TRUE(fs::exists(filesDir() + "/" + back.ID));
}

// A page whose file is damaged still refers to its files through its kept versions, which stay
// readable and come back as a new page.
TEST_F(AttachmentsTest, ADamagedPageKeepsItsFilesAndItsHistory) {
  Note draft = make("Draft");
  FileMeta picture = add("picture");
  auto m = st().AddFile("u.png", "image/png", pieces("from the editor", 4), 0, {}, draft.ID);
  ASSERT_TRUE(m.has_value());
  Note page = make("Trip", "![](/api/files/" + picture.ID + ")");
  ASSERT_TRUE(st().Update(page.ID, Change{.Body = "later text", .Keep = true}).note);
  auto kept = st().History(page.ID);
  ASSERT_TRUE(kept.has_value() && kept->size() == 1);
  std::string file = notesFile(page.ID);
  std::string bytes = slurp(file);
  bytes[bytes.size() - 5] ^= 1;
  spit(file, bytes);
  open();
  ASSERT_EQ(st().Damaged().size(), 1u);
  EXPECT_TRUE(st().IsDamaged(page.ID));

  EXPECT_TRUE(st().TrashFile(picture.ID).is(ErrFileInUse));
  EXPECT_EQ(refIDs(st().KeptFileRefs({picture.ID})[picture.ID]), std::vector<std::string>{page.ID});
  // What the damaged page's own text referred to is unknown, so nothing moves on its own.
  EXPECT_EQ(st().SweepFiles(platform::Now() + std::chrono::hours(48)), 0);
  EXPECT_TRUE(fs::exists(filesDir() + "/" + m->ID));

  auto h = st().History(page.ID);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(h->size(), 1u);
  EXPECT_EQ((*h)[0].Title, "Trip");
  std::string time = platform::FormatRFC3339((*h)[0].Time);
  EXPECT_EQ(st().VersionOf(page.ID, time)->Body, "![](/api/files/" + picture.ID + ")");
  UpdateResult back = st().RestoreVersion(page.ID, time, {});
  ASSERT_TRUE(back.note) << back.err.message();
  EXPECT_NE(back.note->ID, page.ID) << "a page of its own";
  EXPECT_EQ(back.note->Title, "Trip");
  EXPECT_EQ(back.note->Body, "![](/api/files/" + picture.ID + ")");
  EXPECT_TRUE(fs::exists(root() + "/notebook/damaged/" + page.ID + ".md")) << "left untouched";

  // At the next opening the page is still known as damaged from its folder.
  open();
  EXPECT_TRUE(st().Damaged().empty());
  EXPECT_TRUE(st().IsDamaged(page.ID));
  EXPECT_TRUE(st().History(page.ID).has_value());
  EXPECT_EQ(st().SweepFiles(platform::Now() + std::chrono::hours(48)), 0);
  EXPECT_TRUE(st().History("20200101-000000-abcdef").error().is(ErrNotFound));
}

// For every Markdown file of an archive, the targets of its links and images, each resolved from
// the file's folder and decoded, and whether the archive holds it; and every other entry's
// SHA-256. Read by Python's zipfile, another implementation than the writer's.
constexpr const char* kLinkReader =
    R"py(import hashlib, json, posixpath, re, sys, urllib.parse, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    if z.testzip() is not None:
        sys.exit("bad entry")
    names = set(z.namelist())
    out = {"links": {}, "files": {}}
    for name in sorted(names):
        data = z.read(name)
        if not name.endswith(".md"):
            out["files"][name] = hashlib.sha256(data).hexdigest()
            continue
        found = []
        for target in re.findall(r"\]\(([^)\s]+)\)", data.decode("utf-8")):
            path = posixpath.normpath(posixpath.join(posixpath.dirname(name),
                                                     urllib.parse.unquote(target)))
            found.append([target, path, path in names])
        out["links"][name] = found
print(json.dumps(out))
)py";

TEST_F(AttachmentsTest, TheExportCarriesEveryReferredFileAndLinksItRelatively) {
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::string photo = "\x89PNG\r\n\x1a\n" + patterned(100000), other = "\x89PNG\r\n\x1a\nother";
  FileMeta a = add(photo, "photo.png"), b = add(other, "Photo.PNG");
  FileMeta odd = add("odd", "my (1) photo #2.png"), loose = add("loose", "loose.png");
  FileMeta trashOnly = add("trash", "trash.png"), broken = add("broken", "broken.png");
  Note trip =
      make("Trip", "![photo](/api/files/" + a.ID + ") again ![](/api/files/" + a.ID +
                       ")\n[odd](/api/files/" + odd.ID + ") [gone](/api/files/" + broken.ID + ")");
  make("Other", "![other](/api/files/" + b.ID + ")");
  auto day = st().Daily("2026-10-31");
  ASSERT_TRUE(day.has_value());
  ASSERT_TRUE(st().Update(day->ID, Change{.Body = "![](/api/files/" + a.ID + ")"}).note);
  trashed("Old", "![](/api/files/" + trashOnly.ID + ")");
  std::string disk = slurp(filesDir() + "/" + broken.ID);
  disk[10] ^= 1;
  spit(filesDir() + "/" + broken.ID, disk);

  Note leg = make("Leg", "![](/api/files/" + b.ID + ")", trip.ID);
  // Flat, the files lie in files/ beside the pages; as a vault, in Attachments/, and Trip is
  // Trip/Trip.md with its subpage beside it.
  struct Layout {
    Store::Layout layout;
    std::string dir, trip, leg;
  } layouts[] = {
      {Store::Layout::Flat, "files", "tarn/Trip.md", "tarn/Leg.md"},
      {Store::Layout::Vault, "Attachments", "tarn/Trip/Trip.md", "tarn/Trip/Leg.md"},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.dir);
    const std::string& d = l.dir;
    const std::string up = l.trip.substr(5).find('/') == std::string::npos ? "" : "../";
    std::string zip;
    platform::Error e = st().WriteZip(
        [&](std::string_view bytes) {
          zip.append(bytes);
          return platform::Error();
        },
        l.layout);
    ASSERT_FALSE(e) << e.message();
    spit(root() + "/export.zip", zip);
    spit(root() + "/links.py", kLinkReader);
    FILE* p = ::popen(("python3 " + root() + "/links.py " + root() + "/export.zip").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ASSERT_EQ(::pclose(p), 0) << text;
    auto v = platform::ParseJson(text);
    ASSERT_TRUE(v.has_value()) << text;
    const auto& links = v->at("links").as_object();
    const auto& files = v->at("files").as_object();

    auto linksOf = [&](const char* name) {
      std::vector<std::string> out;
      for (const auto& l : links.at(name).as_array()) {
        const auto& t = l.as_array();
        out.push_back(std::string(t[0].as_string()) + " -> " + std::string(t[1].as_string()) +
                      (t[2].as_bool() ? "" : " (missing)"));
      }
      return out;
    };
    EXPECT_EQ(linksOf(l.trip.c_str()),
              (std::vector<std::string>{
                  up + d + "/photo.png -> tarn/" + d + "/photo.png",
                  up + d + "/photo.png -> tarn/" + d + "/photo.png",
                  up + d + "/my%20%281%29%20photo%20-2.png -> tarn/" + d + "/my (1) photo -2.png",
                  "/api/files/" + broken.ID + " -> /api/files/" + broken.ID + " (missing)",
              }));
    EXPECT_EQ(linksOf(l.leg.c_str()),
              std::vector<std::string>{up + d + "/Photo%202.PNG -> tarn/" + d + "/Photo 2.PNG"});
    EXPECT_EQ(linksOf("tarn/Other.md"),
              std::vector<std::string>{d + "/Photo%202.PNG -> tarn/" + d + "/Photo 2.PNG"});
    EXPECT_EQ(linksOf("tarn/Journal/2026-10-31.md"),
              std::vector<std::string>{"../" + d + "/photo.png -> tarn/" + d + "/photo.png"});
    // Each referred file once, whole; the loose one, the trashed page's and the damaged one not.
    std::map<std::string, std::string> got;
    for (const auto& [name, sum] : files) got[std::string(name)] = std::string(sum.as_string());
    EXPECT_EQ(got,
              (std::map<std::string, std::string>{
                  {"tarn/" + d + "/photo.png", platform::Hex(platform::Sha256(photo))},
                  {"tarn/" + d + "/Photo 2.PNG", platform::Hex(platform::Sha256(other))},
                  {"tarn/" + d + "/my (1) photo -2.png", platform::Hex(platform::Sha256("odd"))},
              }));
  }
  // The pages themselves keep the notebook's own links.
  EXPECT_EQ(get(trip.ID).Body.find("files/photo.png"), std::string::npos);
  EXPECT_NE(get(trip.ID).Body.find("/api/files/" + a.ID), std::string::npos);
  (void)loose;
  (void)leg;
}

}  // namespace
}  // namespace tarn::store::testing
