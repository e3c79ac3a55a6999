// The costliest inputs a person can craft for search, saving and opening, each beside an
// ordinary input of the same size in the same run:
// - search: pages of 262,141 'x' then "xyx", searched for "xyx" 50 times over (200 bytes) and
//   for one 200-byte word that agrees with every stretch of their text up to its last bytes;
// - saving: a page of 34,139 distinct #tags (the text rules find each tag and link once);
// - opening: 40 such pages.
// Run with --benchmark_repetitions=3 --benchmark_report_aggregates_only=true for medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "internal/platform/format.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace tarn::store {
namespace {

namespace fs = std::filesystem;
using platform::Format;

constexpr int kSearchPages = 20;
constexpr int kTagPages = 40;
constexpr int kTags = 34139;

std::shared_ptr<const vault::Cipher> cipher() {
  static auto c = std::make_shared<const vault::Cipher>(
      *vault::Cipher::New(std::string(48, 'k'), "https://id.example", "bench"));
  return c;
}

// A page of the longest body: 262,141 'x' and "xyx".
std::string repetitive() { return std::string(kMaxBody - 3, 'x') + "xyx"; }

// A page of the longest body in ordinary words, the reference for the repetitive one.
std::string prose() {
  std::string b;
  while (b.size() + 120 < kMaxBody) {
    b += "The team went through the open questions one by one and agreed on the next steps, "
         "owners and dates.\n";
  }
  return b;
}

// kTags distinct tags: #a0000, #a0001, ... in base 36, one per line so that the body stays
// under the limit.
std::string manyTags() {
  constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string b;
  for (int i = 0; i < kTags; ++i) {
    b += " #a";
    for (int v = i, k = 0; k < 3; ++k, v /= 36) b += kDigits[static_cast<size_t>(v % 36)];
  }
  return b;
}

// The same number of bytes of tag-shaped text that names one tag only.
std::string oneTag() {
  std::string b;
  for (int i = 0; i < kTags; ++i) b += " #a000";
  return b;
}

std::string searchQuery() {
  std::string q;
  for (int i = 0; i < 50; ++i) q += "xyx ";
  return q;
}

// One word of 200 bytes that begins and ends like every stretch of the crafted pages and
// differs from them only near its end; no page holds it.
std::string longWord() { return std::string(197, 'x') + "yxx"; }

// A notebook folder of plain page files, removed at exit.
class Folder {
 public:
  Folder(int pages, const std::string& body) {
    std::string tmpl = (fs::temp_directory_path() / "store-worst-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    fs::create_directories(fs::path(dir_) / "notes");
    fs::create_directories(fs::path(dir_) / "trash");
    platform::Time start = *platform::ParseRFC3339("2026-01-01T00:00:00Z");
    for (int i = 0; i < pages; ++i) {
      Note n;
      n.ID = Format("20260101-000000-%d", 100000 + i);
      n.Title = Format("Page %d", i);
      n.Created = n.Updated = start + std::chrono::seconds(i);
      n.Body = body;  // set() would run the very rules being measured
      std::ofstream(fs::path(dir_) / "notes" / (n.ID + ".md"), std::ios::binary)
          << cipher()->Seal(Format(n), n.ID);
    }
  }
  ~Folder() { fs::remove_all(dir_); }
  const std::string& dir() const { return dir_; }
  std::unique_ptr<Store> open() const {
    auto st = Store::Open(dir_, cipher());
    if (!st) std::abort();
    return std::move(*st);
  }

 private:
  std::string dir_;
};

Store& searchStore(bool crafted) {
  static Folder craftedDir(kSearchPages, repetitive()), plainDir(kSearchPages, prose());
  static std::unique_ptr<Store> a = craftedDir.open(), b = plainDir.open();
  return crafted ? *a : *b;
}

void BM_FindRepeatedWords(benchmark::State& state) {
  Store& st = searchStore(state.range(0) != 0);
  std::string q = searchQuery();
  for (auto _ : state) benchmark::DoNotOptimize(st.Find(q, 12));
}
BENCHMARK(BM_FindRepeatedWords)
    ->ArgName("crafted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FindLongWord(benchmark::State& state) {
  Store& st = searchStore(state.range(0) != 0);
  std::string q = longWord();
  for (auto _ : state) benchmark::DoNotOptimize(st.Find(q, 12));
}
BENCHMARK(BM_FindLongWord)
    ->ArgName("crafted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListRepeatedWords(benchmark::State& state) {
  Store& st = searchStore(state.range(0) != 0);
  std::string q = searchQuery();
  for (auto _ : state) benchmark::DoNotOptimize(st.List(q, "", "all", 0, 50));
}
BENCHMARK(BM_ListRepeatedWords)
    ->ArgName("crafted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The text rules of one save, without the disk.
void BM_RefreshManyTags(benchmark::State& state) {
  Note n;
  n.Body = state.range(0) != 0 ? manyTags() : oneTag();
  for (auto _ : state) {
    n.refresh();
    benchmark::DoNotOptimize(n.Tags);
  }
  state.counters["tags"] = static_cast<double>(n.Tags.size());
}
BENCHMARK(BM_RefreshManyTags)->ArgName("crafted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_OpenManyTags(benchmark::State& state) {
  static Folder craftedDir(kTagPages, manyTags()), plainDir(kTagPages, oneTag());
  const Folder& f = state.range(0) != 0 ? craftedDir : plainDir;
  f.open();  // warms the page cache
  for (auto _ : state) benchmark::DoNotOptimize(f.open());
}
BENCHMARK(BM_OpenManyTags)
    ->ArgName("crafted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tarn::store

BENCHMARK_MAIN();
