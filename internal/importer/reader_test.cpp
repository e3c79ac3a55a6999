// Archives an import refuses or skips in part, the names it does not take, and the spool the
// upload waits in.
#include <gtest/gtest.h>

#include "internal/importer/import_fixture.h"

namespace tarn::importer {
namespace {

using namespace testing;
namespace fs = std::filesystem;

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
