// Benchmarks of the notebook store: the per-page text work, the cipher, and opening whole
// notebooks. Run with --benchmark_repetitions to get medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/format.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::store {
namespace {

namespace fs = std::filesystem;

// Declared above the folders object, in the same file, so it is constructed first and destroyed
// last.
const std::string kKey(48, 'k');

// Built on the first call and shared from then on, so the pages that Folders writes are sealed
// with the same cipher that Store::Open later receives.
std::shared_ptr<const vault::Cipher> cipher() {
  static auto c = std::make_shared<const vault::Cipher>(*vault::Cipher::New(kKey, "iss", "sub"));
  return c;
}

// A page body of about 2 KB: a heading, prose and lists, with a few tags and links, an inline
// code span and a fenced block.
std::string body2k(int seed) {
  std::string b = platform::Format("# Meeting notes %d\n\n", seed);
  b += "Discussed the #project/alpha roadmap with [[Alice]] and [[Bob|bob]]. #meeting\n\n";
  b += "```\nconst x = `#not-a-tag` [[not a link]];\n```\n\n";
  b += "- [ ] Follow up on the budget, see [[Budget 2026]] and `inline code` (#todo)\n";
  // Whole lines are added until the size reaches 2000, so a body overshoots by less than one line.
  while (b.size() < 2000) {
    b += "- The team went through the open questions one by one and agreed on the next "
         "steps, owners and dates for each of them.\n";
  }
  return b;
}

// The ID counts up from 100000, so page(1) gets 20260101-000000-100001, the ID that BM_Parse
// passes in.
Note page(int i) {
  Note n;
  n.ID = platform::Format("20260101-000000-%d", 100000 + i);
  n.Created = n.Updated = platform::Now();
  n.Title = platform::Format("Page %d", i);
  n.set(body2k(i));
  return n;
}

void BM_Refresh(benchmark::State& state) {
  Note n = page(1);
  for (auto _ : state) {
    n.refresh();
    benchmark::DoNotOptimize(n.Name);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n.Body.size()));
}
BENCHMARK(BM_Refresh);

void BM_Parse(benchmark::State& state) {
  // This is the store's own Format, which turns a note into file text, not platform::Format. It
  // runs before the loop and stays out of the timing.
  std::string file = Format(page(1));
  for (auto _ : state) {
    Note n = Parse("20260101-000000-100001", file, platform::Time{});
    benchmark::DoNotOptimize(n.Tags);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_Parse);

void BM_Seal(benchmark::State& state) {
  std::string file = Format(page(1));
  for (auto _ : state) benchmark::DoNotOptimize(cipher()->Seal(file, "p1"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_Seal);

void BM_Open(benchmark::State& state) {
  // Seal and Open must be given the same second argument, here "p1".
  std::string sealed = cipher()->Seal(Format(page(1)), "p1");
  for (auto _ : state) benchmark::DoNotOptimize(cipher()->Open(sealed, "p1"));
  // Counts sealed bytes, whereas BM_Seal counts the plain text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sealed.size()));
}
BENCHMARK(BM_Open);

// Notebook folders made once per size and removed at exit.
class Folders {
 public:
  ~Folders() {
    for (auto& [n, dir] : dirs_) fs::remove_all(dir);
  }
  // The benchmark library may call a benchmark function several times while it settles on an
  // iteration count, so a folder is built once per size and reused. The returned reference stays
  // valid because a std::map does not move its elements on insertion.
  const std::string& get(int pages) {
    auto it = dirs_.find(pages);
    if (it != dirs_.end()) return it->second;
    std::string tmpl = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    fs::create_directories(fs::path(tmpl) / "notes");
    fs::create_directories(fs::path(tmpl) / "trash");
    for (int i = 0; i < pages; ++i) {
      Note n = page(i);
      // Pages 0, 20, 40 and so on go to the trash: 50 of 1000.
      bool trashed = i % 20 == 0;
      // The temporary stream closes at the end of the statement, so each file is written out
      // before the store is opened. The ID is both the file name and the argument to Seal.
      std::ofstream(fs::path(tmpl) / (trashed ? "trash" : "notes") / (n.ID + ".md"),
                    std::ios::binary)
          << cipher()->Seal(Format(n), n.ID);
    }
    return dirs_.emplace(pages, tmpl).first->second;
  }

 private:
  std::map<int, std::string> dirs_;
};

Folders folders;

void BM_StoreOpen(benchmark::State& state) {
  const std::string& dir = folders.get(static_cast<int>(state.range(0)));
  // Warm the page cache so the figure is the loading work, not the disk.
  if (!Store::Open(dir, cipher())) state.SkipWithError("open failed");
  for (auto _ : state) {
    // The store is destroyed at the end of each pass, so its teardown is timed too and only one is
    // open at once.
    auto st = Store::Open(dir, cipher());
    if (!st) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Wall time also counts waiting and work on other threads, which the main thread's CPU time would
// miss.
BENCHMARK(BM_StoreOpen)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarn::store

BENCHMARK_MAIN();
