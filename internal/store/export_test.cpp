// The export archive, read back by another implementation: Python's zipfile module.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/store/ops_fixture.h"
#include "internal/store/store.h"

namespace tarn::store {
namespace {

using platform::Error;
using testing::T;

// What the reader found for one entry.
struct Entry {
  std::string name;
  int method = 0;
  std::vector<int64_t> dateTime;  // year, month, day, hour, minute, second
  std::string content;
  bool utf8Flag = false;
};

// Lists every entry of the archive as JSON, after checking every CRC and unpacking every file
// into a folder (which a name too long for the file system stops).
constexpr const char* kReader = R"(import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("bad entry: " + bad)
    z.extractall(sys.argv[2])
    out = [{"name": i.filename, "method": i.compress_type, "date_time": list(i.date_time),
            "utf8": bool(i.flag_bits & 0x800), "content": z.read(i).decode("utf-8")}
           for i in z.infolist()]
print(json.dumps(out))
)";

class ExportTest : public testing::NotebookTest {
 protected:
  // Whether the independent reader is there.
  static bool havePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

  // Writes the notebook's archive to a file and has Python read it back.
  std::vector<Entry> readBack(Store::Layout layout = Store::Layout::Flat) {
    std::string zip;
    Error e = st().WriteZip(
        [&](std::string_view b) {
          zip.append(b);
          return Error();
        },
        layout);
    EXPECT_FALSE(e) << e.message();
    return readZip(zip);
  }

  // Has Python read the bytes of an archive.
  std::vector<Entry> readZip(std::string_view bytes) {
    std::string zip = root() + "/export.zip";
    std::string script = root() + "/read.py";
    std::ofstream(script) << kReader;
    std::ofstream(zip, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::string out = root() + "/unpacked";
    std::filesystem::remove_all(out);
    std::string cmd = "python3 '" + script + "' '" + zip + "' '" + out + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return {};
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python3 failed: " << text;
    auto v = platform::ParseJson(text);
    EXPECT_TRUE(v.has_value()) << text;
    std::vector<Entry> entries;
    if (!v || !v->is_array()) return entries;
    for (const auto& item : v->as_array()) {
      const auto& o = item.as_object();
      Entry e;
      e.name = o.at("name").as_string().c_str();
      e.method = static_cast<int>(o.at("method").as_int64());
      for (const auto& x : o.at("date_time").as_array()) e.dateTime.push_back(x.as_int64());
      e.content = std::string(o.at("content").as_string());
      e.utf8Flag = o.at("utf8").as_bool();
      entries.push_back(std::move(e));
    }
    return entries;
  }

  // Seeds one plain page file and reopens the notebook.
  void seed(std::string_view sub, std::string_view id, std::string_view frontMatter,
            std::string_view body) {
    plain(sub, id, "---\n" + std::string(frontMatter) + "---\n\n" + std::string(body) + "\n");
  }
};

// Text that compresses poorly, so that its archive takes many blocks: count numbers.
std::string numbers(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::to_string(i * 7919 % 100003) + " ";
  return out;
}

// ZIP entry times are local wall-clock times to two seconds, as the reader sees them.
std::vector<int64_t> dosTime(platform::Time t) {
  std::time_t secs = static_cast<std::time_t>(platform::UnixSeconds(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2};
}

TEST_F(ExportTest, WritesEveryLivePageAsMarkdown) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  const char* times = "created: 2024-05-01T08:30:00.123456789Z\nupdated: 2024-05-02T09:41:27.5Z\n";
  seed("notes", "a-1", std::string("title: \"Plan\"\n") + times + "pinned: true\n",
       "Call #Alice about [[Budget]]");
  seed("notes", "a-2", std::string("title: \"plan\"\n") + times, "");
  seed("notes", "a-3", std::string("title: \"PLAN\"\n") + times, "third");
  seed("notes", "a-4", std::string("title: \"Plan 2\"\n") + times, "own name");
  seed("notes", "b-1", std::string("title: \"a/b: c?\"\n") + times, "x");
  seed("notes", "b-2", std::string("title: \"...\"\n") + times, "x");
  seed("notes", "b-3", std::string("title: \". ..\"\n") + times, "x");
  seed("notes", "b-4", std::string("title: \"Über café\"\n") + times, "ü");
  seed("notes", "b-5", std::string("parent: a-1\n") + times,
       "## A very long first line that goes on and on past sixty characters");
  seed("notes", "daily-2024-03-05", std::string(times) + "daily: 2024-03-05\n", "day");
  seed("trash", "c-1", std::string("title: \"Gone\"\n") + times, "gone");
  open();

  std::vector<Entry> entries = readBack();
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tarn/Plan.md",
                       "tarn/plan 2.md",
                       "tarn/PLAN 3.md",
                       "tarn/Plan 2 2.md",
                       "tarn/a-b- c-.md",
                       "tarn/Untitled.md",
                       "tarn/Untitled 2.md",
                       "tarn/Über café.md",
                       "tarn/A very long first line that goes on and on past sixty charac.md",
                       "tarn/Journal/2024-03-05.md",
                   }));
  const std::vector<int64_t> when = dosTime(T("2024-05-02T09:41:27.5Z"));
  for (const Entry& e : entries) {
    EXPECT_EQ(e.method, 8) << e.name;  // Deflate
    EXPECT_EQ(e.dateTime, when) << e.name;
  }
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].content,
            "---\ncreated: 2024-05-01T08:30:00Z\nupdated: 2024-05-02T09:41:27Z\npinned: true\n"
            "---\n\nCall #Alice about [[Budget]]\n");
  // A numbered name does not say the title exactly, so the front matter does.
  EXPECT_EQ(entries[1].content,
            "---\ncreated: 2024-05-01T08:30:00Z\nupdated: 2024-05-02T09:41:27Z\n"
            "title: \"plan\"\n---\n\n\n");
  EXPECT_EQ(entries[9].content,
            "---\ncreated: 2024-05-01T08:30:00Z\nupdated: 2024-05-02T09:41:27Z\n---\n\nday\n");
  EXPECT_EQ(entries[7].content.substr(entries[7].content.size() - 3), "ü\n");
  EXPECT_TRUE(entries[7].utf8Flag);
}

// Whatever a page's text holds, its entry stays one plain file inside tarn/ (or
// tarn/Journal/): no separators, no climbing out with dots, no control characters, which
// some unpackers and file systems take as part of a path or refuse.
TEST_F(ExportTest, EntryNamesStayInsideTheArchiveFolder) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  struct Case {
    std::string id, frontMatter, body, want;
  };
  const Case cases[] = {
      {"a-1", "title: \"../../etc/passwd\"\n", "x", "tarn/-..-etc-passwd.md"},
      {"a-2", "title: \"..\\\\..\\\\win\"\n", "x", "tarn/-..-win.md"},
      {"a-3", "title: \"/abs\"\n", "x", "tarn/-abs.md"},
      {"a-4", "title: \"C:\\\\x\"\n", "x", "tarn/C--x.md"},
      // Untitled pages are named by their first line, which may hold any character.
      {"b-1", "pinned: false\n",
       "a\x01"
       "b\x1b[1mc\x7f",
       "tarn/a-b-[1mc-.md"},
      {"b-2", "pinned: false\n", "tab\there\rand\xc2\x85next", "tarn/tab-here-and-next.md"},
      {"b-3", "pinned: false\n", "\x1b\x1b", "tarn/--.md"},
  };
  for (const Case& c : cases) seed("notes", c.id, c.frontMatter, c.body);
  open();
  std::vector<std::string> names, want;
  for (const Entry& e : readBack()) names.push_back(e.name);
  for (const Case& c : cases) want.push_back(c.want);
  EXPECT_EQ(names, want);
}

// Every name stays within 255 bytes with ".md", cut between characters before it is made
// unique; characters that turn text around and names Windows keeps for devices are replaced,
// so that every common unpacker makes every file.
TEST_F(ExportTest, EntryNamesFitEveryFileSystem) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  auto times = [](const char* s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string emoji = "\U0001F600";  // four bytes
  struct Case {
    std::string id, title, want;
  } cases[] = {
      // 120 emoji are 480 bytes; 63 are 252, and 255 with ".md".
      {"a-1", times("\U0001F600", 120), times("\U0001F600", 63)},
      // The same name again: 62 emoji and " 2" fit, 63 would not.
      {"a-2", times("\U0001F600", 120), times("\U0001F600", 62) + " 2"},
      // One byte, then emoji: the 64th emoji would end at byte 253.
      {"a-3", "a" + times("\U0001F600", 119), "a" + times("\U0001F600", 62)},
      // 84 characters of three bytes are exactly 252.
      {"a-4", times("\u20ac", 120), times("\u20ac", 84)},
      // A cut that ends in spaces or dots loses them too.
      {"a-5", times("\u20ac", 83) + " ...x", times("\u20ac", 83)},
      {"b-1", "invoice\u202Egpj.exe", "invoice-gpj.exe"},
      {"b-2", "a\u2066b\u2069c\u200Fd\u061Ce", "a-b-c-d-e"},
      {"c-1", "CON", "CON-"},
      {"c-2", "nul.txt", "nul-.txt"},
      {"c-3", "Com1", "Com1-"},
      {"c-4", "LPT9.old.notes", "LPT9-.old.notes"},
      {"c-5", "com\u00b2", "com\u00b2-"},
      {"c-6", "aux .x", "aux -.x"},
      {"c-7", "CONSOLE", "CONSOLE"},
      {"c-8", "COM10", "COM10"},
      {"c-9", "LPT", "LPT"},
      // One name written composed and decomposed is one file where names are normalised
      // (macOS), so the second is numbered, as a name differing in case alone is.
      {"d-1", "caf\u00e9", "caf\u00e9"},
      {"d-2", "cafe\u0301", "cafe\u0301 2"},
      {"d-3", "CAFE\u0301", "CAFE\u0301 3"},
  };
  for (const Case& c : cases) seed("notes", c.id, "title: \"" + c.title + "\"\n", "x");
  open();
  std::vector<std::string> names, want;
  for (const Entry& e : readBack()) names.push_back(e.name);
  for (const Case& c : cases) want.push_back("tarn/" + c.want + ".md");
  EXPECT_EQ(names, want);
  for (const std::string& n : names) EXPECT_LE(n.size() - 5, 255u) << n;
}

// The front matter keeps what a file's name and place cannot: the title when the name does
// not say it exactly, and the parent as a link to the parent's file. The lines written before
// stay first, in their order.
TEST_F(ExportTest, FrontMatterKeepsTitleAndParent) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  const std::string times = "created: 2024-05-01T08:30:00Z\nupdated: 2024-05-02T09:41:27Z\n";
  const std::string head = "---\n" + times;
  struct Case {
    std::string id, frontMatter, body, name, front;
  } cases[] = {
      {"a-1", "title: \"Plan\"\npinned: true\n", "x", "Plan", "pinned: true\n"},
      {"a-2", "title: \"plan\"\nparent: a-1\n", "x", "plan 2",
       "title: \"plan\"\nparent: \"[[Plan]]\"\n"},
      {"a-3", "title: \"Child\"\nparent: a-2\n", "x", "Child", "parent: \"[[plan 2]]\"\n"},
      {"b-1", "title: \"a/b: \\\"c\\\" #d\"\n", "x", "a-b- -c- -d",
       "title: \"a/b: \\\"c\\\" #d\"\n"},
      {"b-2", "parent: b-1\n", "Untitled text", "Untitled text",
       "title: \"\"\nparent: \"[[a-b- -c- -d]]\"\n"},
      {"daily-2024-03-05", "daily: 2024-03-05\n", "day", "Journal/2024-03-05", ""},
  };
  for (const Case& c : cases) seed("notes", c.id, times + c.frontMatter, c.body);
  open();
  std::vector<Entry> entries = readBack();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(entries[i].name, "tarn/" + c.name + ".md");
    EXPECT_EQ(entries[i].content, head + c.front + "---\n\n" + c.body + "\n") << c.id;
  }
}

// As a vault, pages lie in folders mirroring the tree: a page with subpages is Name/Name.md
// with them beside it, days lie in Journal/ (whose name no page takes) and their subpages at
// the top with a parent: link, since a day is no folder.
TEST_F(ExportTest, VaultNestsPagesInFolders) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  const std::string times = "created: 2024-05-01T08:30:00Z\nupdated: 2024-05-02T09:41:27Z\n";
  const std::string head = "---\n" + times;
  struct Case {
    std::string id, frontMatter, name, front;
  } cases[] = {
      {"a-1", "title: \"Plan\"\npinned: true\n", "Plan/Plan", "pinned: true\n"},
      {"a-2", "title: \"plan\"\nparent: a-1\n", "Plan/plan 2/plan 2", "title: \"plan\"\n"},
      {"a-3", "title: \"Child\"\nparent: a-2\n", "Plan/plan 2/Child", ""},
      {"b-1", "title: \"Journal\"\n", "Journal 2", "title: \"Journal\"\n"},
      {"b-2", "title: \"Under the trash\"\nparent: t-1\n", "Under the trash", ""},
      {"c-1", "title: \"Of the day\"\nparent: daily-2024-03-05\n", "Of the day",
       "parent: \"[[Journal/2024-03-05]]\"\n"},
      {"daily-2024-03-05", "daily: 2024-03-05\n", "Journal/2024-03-05", ""},
  };
  for (const Case& c : cases) seed("notes", c.id, times + c.frontMatter, "x");
  seed("trash", "t-1", times + "title: \"Gone\"\n", "x");
  open();
  std::vector<Entry> entries = readBack(Store::Layout::Vault);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(entries[i].name, "tarn/" + c.name + ".md") << c.id;
    EXPECT_EQ(entries[i].content, head + c.front + "---\n\nx\n") << c.id;
  }
}

// A page's own properties and Tarn's keys are one front matter block (Obsidian reads only the
// first); properties that hold one of Tarn's keys keep a block of their own under Tarn's.
TEST_F(ExportTest, OwnPropertiesShareTheFrontMatter) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  const std::string times = "created: 2024-05-01T08:30:00Z\nupdated: 2024-05-02T09:41:27Z\n";
  struct Case {
    std::string id, body, content;
  } cases[] = {
      {"a-1", "---\naliases: [WR]\nstatus: done\n---\n\n# Plan",
       "---\n" + times + "title: \"\"\naliases: [WR]\nstatus: done\n---\n\n# Plan\n"},
      {"a-2", "---\n---\ntext", "---\n" + times + "title: \"\"\n---\ntext\n"},
      {"a-3", "---\ncreated: 2020-01-01\n---\nx",
       "---\n" + times + "title: \"\"\n---\n\n---\ncreated: 2020-01-01\n---\nx\n"},
      {"a-4", "---\nstatus: open\n...\nx",
       "---\n" + times + "title: \"\"\n---\n\n---\nstatus: open\n...\nx\n"},
  };
  for (const Case& c : cases) seed("notes", c.id, times, c.body);
  open();
  std::vector<Entry> entries = readBack();
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].content, cases[i].content) << cases[i].id;
  }
}

TEST_F(ExportTest, OnlyTrashedPagesGiveAnEmptyArchive) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  seed("trash", "c-1", "title: \"Gone\"\n", "gone");
  open();
  EXPECT_TRUE(readBack().empty());
}

// A sink that gives up (the browser broke off) ends the export with its own error, and is
// not called again.
TEST_F(ExportTest, StopsAtTheFirstSinkError) {
  std::string big = numbers(20000);
  for (int i = 0; i < 8; ++i) make("Page " + std::to_string(i), big);
  const Error gone = Error::New("connection reset");
  size_t calls = 0, after = 0;
  size_t total = 0;
  Error e = st().WriteZip([&](std::string_view b) {
    ++calls;
    total += b.size();
    if (total > 100000) {
      ++after;
      return gone;
    }
    return Error();
  });
  EXPECT_TRUE(is(e, gone)) << (e ? e.message() : "no error");
  EXPECT_EQ(after, 1u);
  EXPECT_GT(calls, 1u);
  // The notebook is untouched and can be exported again.
  EXPECT_EQ(StoreAccess::pages(st()).size(), 8u);
  EXPECT_FALSE(st().WriteZip([](std::string_view) { return Error(); }));
}

// The heap in use, in bytes, as the C library counts it (small blocks and mapped ones).
size_t heapInUse() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A broken export gives back everything it took. Each export that stopped in the middle of an
// entry used to keep the compressor's state (about 330 KB), so fifty of them kept megabytes.
TEST_F(ExportTest, BrokenExportsKeepNoMemory) {
  std::string big = numbers(20000);
  for (int i = 0; i < 4; ++i) make("Page " + std::to_string(i), big);
  const Error gone = Error::New("connection reset");
  auto broken = [&] {
    size_t total = 0;
    return st().WriteZip([&](std::string_view b) {
      total += b.size();
      return total > 70000 ? gone : Error();
    });
  };
  // The first run settles the library's own one-time allocations.
  EXPECT_TRUE(is(broken(), gone));
  size_t before = heapInUse();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(is(broken(), gone));
  size_t after = heapInUse();
  EXPECT_LT(after, before + 1024 * 1024) << "kept " << (after - before) << " bytes";
}

// The archive is made from a copy taken at its start: a reader that stops taking bytes holds
// up no save, and the archive shows the notebook as it was when the export began.
TEST_F(ExportTest, AStalledReaderHoldsUpNoSave) {
  if (!havePython())
    GTEST_SKIP() << "python3 is not installed; no independent reader for the archive";
  sequentialIDs();
  std::string big = numbers(30000);
  Note a = make("Alpha", big);
  make("Beta", "before");

  std::mutex mu;
  std::condition_variable cv;
  bool inSink = false, saved = false;
  std::string zip;
  std::thread exporter([&] {
    Error e = st().WriteZip([&](std::string_view b) {
      std::unique_lock lock(mu);
      if (!inSink) {
        inSink = true;
        cv.notify_all();
        // A bound, not a speed: without the copy the save below waits for this to run out.
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return saved; });
      }
      zip.append(b);
      return Error();
    });
    EXPECT_FALSE(e) << e.message();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return inSink; }));
  }
  auto save = std::async(std::launch::async, [&] {
    return st().Update(a.ID, {.Title = "Alpha renamed", .Body = "after"});
  });
  bool done = save.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(mu);
    saved = true;
  }
  cv.notify_all();
  exporter.join();
  EXPECT_TRUE(done) << "the save waited for the stalled export";
  UpdateResult r = save.get();
  EXPECT_FALSE(r.err) << r.err.message();

  std::vector<Entry> entries = readZip(zip);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "tarn/Alpha.md");
  EXPECT_TRUE(entries[0].content.ends_with("\n\n" + a.Body + "\n"));
  EXPECT_EQ(entries[1].name, "tarn/Beta.md");
  EXPECT_EQ(get(a.ID).Body, "after");
}

}  // namespace
}  // namespace tarn::store
