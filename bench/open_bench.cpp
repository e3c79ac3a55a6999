// Opening a notebook of 10,000 and of 100,000 sealed pages of about 2 KB: the time of each
// opening (files in the page cache, so the figure is the loading work) and the resident memory
// held by the open store beside the page text it holds. Run pinned to two cores for the
// figures the goals speak of: taskset -c 0,1 open_bench [folder on the disk to use].
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/cores.h"
#include "internal/platform/format.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn::platform::Format;

// Resident memory of this process in bytes (VmRSS of /proc/self/status).
long residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  }
  return 0;
}

std::string body(int i) {
  std::string b = Format("# Notes %d\n\nWith [[Page %d]] and #project/alpha #t%d\n\n", i,
                         (i * 7) % 1000, i % 50);
  while (b.size() < 2000) {
    b += "- The team went through the open questions one by one and agreed on the next "
         "steps, owners and dates for each of them.\n";
  }
  return b;
}

// Empties the page cache so that the next reads come from the disk; false when this process
// may not (it needs root), and the cold figures are then left out.
bool dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  if (!f) return false;
  f << "3\n";
  f.flush();
  return static_cast<bool>(f);
}

// Reads every file under dir's notes and trash with the given number of threads, as a bare
// parallel read of what an opening reads; its time in milliseconds.
double readAll(const std::string& dir, size_t readers) {
  std::vector<std::string> files;
  for (const char* sub : {"/notes", "/trash"}) {
    for (const auto& e : fs::directory_iterator(dir + sub)) files.push_back(e.path().string());
  }
  auto t0 = Clock::now();
  std::atomic<size_t> next{0};
  std::vector<std::jthread> pool;
  for (size_t r = 0; r < readers; ++r) {
    pool.emplace_back([&] {
      std::vector<char> buf(1 << 16);
      for (size_t i; (i = next.fetch_add(1)) < files.size();) {
        int fd = ::open(files[i].c_str(), O_RDONLY);
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
      }
    });
  }
  pool.clear();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  auto box = std::make_shared<const tarn::vault::Cipher>(
      *tarn::vault::Cipher::New(std::string(48, 'k'), "https://id.example", "bench"));
  std::printf("usable cores: %zu\n", tarn::platform::UsableCores());
  std::printf("%-8s %10s %10s %10s %12s %12s %8s\n", "pages", "text MB", "open ms", "best ms",
              "store MB", "limit MB", "x text");
  for (int pages : {10000, 100000}) {
    std::string tmpl = (base / "open-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    std::string dir = tmpl;
    fs::create_directories(dir + "/notes");
    fs::create_directories(dir + "/trash");
    long text = 0;
    for (int i = 0; i < pages; ++i) {
      tarn::store::Note n;
      n.ID = Format("20260101-000000-%d", 1000000 + i);
      n.Created = n.Updated = tarn::platform::Now();
      n.Title = Format("Page %d", i);
      n.set(body(i));
      text += static_cast<long>(n.Title.size() + n.Body.size());
      std::ofstream(dir + (i % 20 == 0 ? "/trash/" : "/notes/") + n.ID + ".md", std::ios::binary)
          << box->Seal(tarn::store::Format(n), n.ID);
    }
    std::vector<double> ms;
    long store = 0;
    for (int run = 0; run < 4; ++run) {
      malloc_trim(0);
      long before = residentBytes();
      auto t0 = Clock::now();
      auto st = tarn::store::Store::Open(dir, box);
      double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!st) return 1;
      if (run > 0) ms.push_back(took);  // the first run also fills the page cache
      store = std::max(store, residentBytes() - before);
    }
    std::sort(ms.begin(), ms.end());
    double mb = 1024.0 * 1024.0;
    std::printf("%-8d %10.1f %10.1f %10.1f %12.1f %12.1f %8.2f\n", pages, text / mb,
                ms[ms.size() / 2], ms.front(), store / mb, (2.5 * text + 30 * mb) / mb,
                static_cast<double>(store) / static_cast<double>(text));
    // Cold: the opening, and bare reads of the same files with 8 and 32 threads, each from
    // an empty page cache.
    if (dropCaches()) {
      auto t0 = Clock::now();
      auto st = tarn::store::Store::Open(dir, box);
      double cold = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      st = {};
      dropCaches();
      double r8 = readAll(dir, 8);
      dropCaches();
      double r32 = readAll(dir, 32);
      std::printf(
          "%-8d cold open %.0f ms; bare parallel read: 8 threads %.0f ms, 32 threads "
          "%.0f ms; open / best read %.2f\n",
          pages, cold, r8, r32, cold / std::min(r8, r32));
    } else if (pages == 10000) {
      std::printf("(cold figures need root to empty the page cache)\n");
    }
    fs::remove_all(dir);
  }
  return 0;
}
