// Benchmarks of the page operations, queries and export on a notebook of 10,000 pages of about
// 2 KB each (tags, links, some journal days, a few pages in the trash); the feeds and search
// also on one of 100,000 such pages (about 200 MB of text). Run with
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::store {
namespace {

namespace fs = std::filesystem;
using platform::Format;

constexpr int kPages = 10000;
constexpr int kManyPages = 100000;
// How many pages link to the hub page that the rename benchmark renames.
constexpr int kHubLinks = 100;

std::shared_ptr<const vault::Cipher> cipher() {
  static auto c = std::make_shared<const vault::Cipher>(
      *vault::Cipher::New(std::string(48, 'k'), "https://id.example", "bench"));
  return c;
}

std::string pageID(int i) { return Format("20260101-000000-%d", 100000 + i); }

// About 2 KB of text with tags, links, an inline code span and a fenced block; one page in
// a hundred mentions the hub (and the word "overview").
std::string body(int i) {
  std::string b = Format(
      "# Notes %d\n\nWith [[Page %d]] and [[Page %d|the other one]]. #project/alpha "
      "#t%d\n\n",
      i, (i * 7) % kPages, (i * 13) % kPages, i % 50);
  if (i % (kPages / kHubLinks) == 1) b += "See [[Hub]] for the overview.\n\n";
  b += "```\n[[Hub]] is not a link in here #nope\n```\n\n";
  b += "- [ ] Follow up on the budget with `inline code` (#todo)\n";
  while (b.size() < 2000) {
    b += "- The team went through the open questions one by one and agreed on the next "
         "steps, owners and dates for each of them.\n";
  }
  return b;
}

// The notebook folder and its open store, made once for all benchmarks.
class Notebook {
 public:
  explicit Notebook(int pages) {
    std::string tmpl = (fs::temp_directory_path() / "store-ops-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    fs::create_directories(fs::path(dir_) / "notes");
    fs::create_directories(fs::path(dir_) / "trash");
    platform::Time start = *platform::ParseRFC3339("2026-01-01T00:00:00Z");
    for (int i = 0; i < pages; ++i) {
      Note n;
      if (i % 25 == 0 && i != 0) {
        // Every 25th page is a journal day; page 0 is the hub.
        n.Daily = platform::UTCDate(start - std::chrono::days(i / 25));
        n.ID = "daily-" + n.Daily;
        n.Title = n.Daily;
      } else {
        n.ID = pageID(i);
        n.Title = i == 0 ? "Hub" : Format("Page %d", i);
      }
      n.Created = n.Updated = start + std::chrono::seconds(i);
      n.Pinned = i % 97 == 0;
      n.set(body(i));
      bool trashed = i % 50 == 7;
      std::ofstream(fs::path(dir_) / (trashed ? "trash" : "notes") / (n.ID + ".md"),
                    std::ios::binary)
          << cipher()->Seal(Format(n), n.ID);
    }
    auto st = Store::Open(dir_, cipher());
    if (!st) std::abort();
    st_ = std::move(*st);
  }
  ~Notebook() { fs::remove_all(dir_); }
  Store& st() { return *st_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<Store> st_;
};

Notebook& nb() {
  static Notebook n(kPages);
  return n;
}

// The notebook of the benchmark's argument: kPages or kManyPages pages.
Store& sized(const benchmark::State& state) {
  if (state.range(0) == kPages) return nb().st();
  static Notebook many(kManyPages);
  return many.st();
}

// The Home window: the 50 newest pages.
void BM_ListDefault(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.List("", "", "all", 0, 50));
}
BENCHMARK(BM_ListDefault)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

// A window further down Home.
void BM_ListDeep(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.List("", "", "all", 1000, 50));
}
BENCHMARK(BM_ListDeep)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

void BM_ListJournal(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.List("", "", "daily", 0, 50));
}
BENCHMARK(BM_ListJournal)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

void BM_ListPinned(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.List("", "", "pinned", 0, 50));
}
BENCHMARK(BM_ListPinned)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

void BM_ListTagAndWord(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.List("budget", "project", "all", 0, 50));
}
BENCHMARK(BM_ListTagAndWord)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

void BM_FindOneWord(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.Find("budget", 12));
}
BENCHMARK(BM_FindOneWord)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

void BM_FindTwoWords(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.Find("open owners", 12));
}
BENCHMARK(BM_FindTwoWords)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

// A word in one page of a hundred.
void BM_FindRareWord(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.Find("overview", 12));
}
BENCHMARK(BM_FindRareWord)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

// The quick find before anything is typed: the 12 latest changed pages.
void BM_FindEmpty(benchmark::State& state) {
  Store& st = sized(state);
  for (auto _ : state) benchmark::DoNotOptimize(st.Find("", 12));
}
BENCHMARK(BM_FindEmpty)->Arg(kPages)->Arg(kManyPages)->Unit(benchmark::kMillisecond);

void BM_Summary(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nb().st().Summary());
}
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond);

void BM_Pages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nb().st().Pages());
}
BENCHMARK(BM_Pages)->Unit(benchmark::kMillisecond);

void BM_Backlinks(benchmark::State& state) {
  std::string id = pageID(0);
  for (auto _ : state) benchmark::DoNotOptimize(nb().st().Backlinks(id));
}
BENCHMARK(BM_Backlinks)->Unit(benchmark::kMillisecond);

// The baseline for an update: writing and flushing one sealed page file of the same size.
void BM_WriteFileAtomic(benchmark::State& state) {
  std::string sealed = cipher()->Seal(body(3), pageID(3));
  std::string path = (fs::path(nb().dir()) / "notes" / "bench-baseline.md").string();
  for (auto _ : state) {
    if (platform::WriteFileAtomic(path, sealed, 0600)) state.SkipWithError("write failed");
  }
  fs::remove(path);
}
BENCHMARK(BM_WriteFileAtomic)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateBody(benchmark::State& state) {
  std::string id = pageID(3);
  std::string a = body(3), b = body(3) + "\nOne more line.";
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    UpdateResult r = nb().st().Update(id, {.Body = flip ? b : a});
    if (r.err) state.SkipWithError("update failed");
  }
}
BENCHMARK(BM_UpdateBody)->Unit(benchmark::kMillisecond)->UseRealTime();

// Renaming the hub page rewrites the links of the 100 pages that point to it.
void BM_UpdateTitleRelink(benchmark::State& state) {
  std::string id = pageID(0);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    UpdateResult r = nb().st().Update(id, {.Title = flip ? "Hub renamed" : "Hub"});
    if (r.err) state.SkipWithError("rename failed");
  }
  state.counters["rewritten"] = static_cast<double>(nb().st().Backlinks(id).size());
}
BENCHMARK(BM_UpdateTitleRelink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteZip(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    platform::Error e = nb().st().WriteZip([&](std::string_view b) {
      bytes += static_cast<int64_t>(b.size());
      return platform::Error();
    });
    if (e) state.SkipWithError("export failed");
  }
  state.counters["archive_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_WriteZip)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarn::store

BENCHMARK_MAIN();
