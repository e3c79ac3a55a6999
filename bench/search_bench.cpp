// The word index beside SQLite FTS5 on the same pages: build time, size, and the times of a
// rare word, a common word's first 50 results, a prefix and a phrase. Pages are about 2 KB of
// words drawn from a vocabulary of 50,000 with Zipf-like frequencies, so there are rare and
// common words as in written text. 100,000 pages by default; TARN_BENCH_MILLION=1 adds
// 1,000,000 (a few minutes and several GB of memory). Run pinned: taskset -c 0,1.
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/platform/format.h"
#include "internal/store/index.h"
#include "internal/store/search.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarn::store::Note;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string wordOf(size_t i) {
  static const char* syll[] = {"ka", "lo", "mi", "ne", "su", "ra", "to", "vi", "de", "po",
                               "an", "el", "or", "ut", "is", "ba", "ce", "fu", "gi", "ho"};
  std::string w;
  size_t n = i + 20;
  while (n > 0) {
    w += syll[n % 20];
    n /= 20;
  }
  return w;
}

// The median of runs of fn, in milliseconds.
template <class F>
double median(F fn, int runs = 9) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    fn();
    t.push_back(ms(a, Clock::now()));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void run(size_t pages) {
  constexpr size_t kVocab = 50000;
  std::vector<std::string> vocab;
  for (size_t i = 0; i < kVocab; ++i) vocab.push_back(wordOf(i));
  // Zipf-like: word k drawn with weight 1/(k+1).
  std::vector<double> weights(kVocab);
  for (size_t k = 0; k < kVocab; ++k) weights[k] = 1.0 / static_cast<double>(k + 1);
  std::discrete_distribution<size_t> draw(weights.begin(), weights.end());
  std::mt19937 rng(7);
  tarn::store::PageMap map;
  std::vector<const Note*> all;
  size_t textBytes = 0;
  for (size_t i = 0; i < pages; ++i) {
    Note n;
    n.ID = tarn::platform::Format("p%d", static_cast<int>(i));
    n.Title = vocab[draw(rng)] + " " + vocab[draw(rng)];
    n.Name = n.Title;
    std::string b = "# " + vocab[draw(rng)] + "\n";
    while (b.size() < 2000) b += vocab[draw(rng)] + (rng() % 12 == 0 ? ".\n" : " ");
    // One page in 20,000 holds the rare word.
    if (i % 20000 == 7) b += " zyxwvut";
    n.Body = std::move(b);
    textBytes += n.Title.size() + n.Body.size();
    auto [it, ok] = map.emplace(n.ID, std::move(n));
    all.push_back(&it->second);
  }
  size_t before = mallinfo2().uordblks;
  auto t0 = Clock::now();
  tarn::store::Index index;
  index.Build(all);
  double buildMs = ms(t0, Clock::now());
  size_t indexBytes = mallinfo2().uordblks - before;

  // FTS5 keeps its index in a file (a million pages' would not fit in memory beside the rest),
  // read from the page cache once warm.
  std::string dbPath = (std::filesystem::temp_directory_path() /
                        ("search-bench-" + std::to_string(::getpid()) + ".db"))
                           .string();
  sqlite3* db = nullptr;
  sqlite3_open(dbPath.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE VIRTUAL TABLE p USING fts5(title, body)", nullptr, nullptr, nullptr);
  auto f0 = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO p(rowid, title, body) VALUES(?, ?, ?)", -1, &ins, nullptr);
  int64_t row = 0;
  for (const Note* n : all) {
    sqlite3_bind_int64(ins, 1, ++row);
    sqlite3_bind_text(ins, 2, n->Title.data(), static_cast<int>(n->Title.size()), SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, n->Body.data(), static_cast<int>(n->Body.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double ftsBuild = ms(f0, Clock::now());
  sqlite3_int64 ftsBytes = 0;
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()",
                       -1, &s, nullptr);
    if (sqlite3_step(s) == SQLITE_ROW) ftsBytes = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }

  auto ours = [&](const std::string& q) {
    tarn::store::SearchQuery sq = tarn::store::ParseQuery(q);
    std::vector<tarn::store::Found> f = tarn::store::FindRanked(
        sq, index, map, false, [](const Note&) { return true; }, 50);
    return f.size();
  };
  auto fts = [&](const std::string& q) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT rowid FROM p WHERE p MATCH ? ORDER BY rank LIMIT 50", -1, &s,
                       nullptr);
    sqlite3_bind_text(s, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
    size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW) ++n;
    sqlite3_finalize(s);
    return n;
  };
  std::printf("\n%zu pages, %.0f MB of text\n", pages, static_cast<double>(textBytes) / 1e6);
  std::printf("%-22s %14s %14s\n", "", "word index", "SQLite FTS5");
  std::printf("%-22s %14.0f %14.0f\n", "build ms", buildMs, ftsBuild);
  std::printf("%-22s %14.1f %14.1f\n", "size MB (FTS5: file)",
              static_cast<double>(indexBytes) / 1e6, static_cast<double>(ftsBytes) / 1e6);
  std::printf("%-22s %14.2f\n", "size x text",
              static_cast<double>(indexBytes) / static_cast<double>(textBytes));
  struct Q {
    const char* what;
    std::string ours, fts;
  } queries[] = {
      {"rare word", "zyxwvut", "zyxwvut"},
      {"common word, 50", vocab[1], vocab[1]},
      {"two common words, 50", vocab[1] + " " + vocab[2], vocab[1] + " " + vocab[2]},
      {"prefix", vocab[300].substr(0, 4), vocab[300].substr(0, 4) + "*"},
      {"phrase", "\"" + vocab[3] + " " + vocab[5] + "\"", "\"" + vocab[3] + " " + vocab[5] + "\""},
  };
  for (const Q& q : queries) {
    size_t a = 0, b = 0;
    double x = median([&] { a = ours(q.ours); });
    double y = median([&] { b = fts(q.fts); });
    std::printf("%-22s %11.2f ms %11.2f ms   (%zu, %zu hits)\n", q.what, x, y, a, b);
  }
  sqlite3_close(db);
  std::filesystem::remove(dbPath);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  run(100000);
  if (const char* m = std::getenv("TARN_BENCH_MILLION"); m && std::string(m) == "1") run(1000000);
}
