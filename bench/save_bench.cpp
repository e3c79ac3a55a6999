// Saves under load: clients saving their own pages at once, each waiting for its answer as
// the server's handlers do, beside a bare loop of write + fsync + rename + folder fsync of the
// same size on the same disk, one at a time. Prints rates, p50/p99 and the ratio to the loop;
// the machine is shared, so the ratio is the figure to compare.
//
//   save_bench [folder on the disk to measure (default: the system's temporary folder)]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn::platform::Format;

constexpr size_t kBody = 2000;
constexpr auto kRun = std::chrono::seconds(3);

std::string text(int client, int n) {
  std::string b = Format("Client %d, save %d.\n", client, n);
  while (b.size() < kBody) b += "The team went through the open questions one by one. ";
  return b;
}

struct Figures {
  double rate = 0;          // per second
  double p50 = 0, p99 = 0;  // milliseconds
};

Figures summarise(std::vector<double>& ms, Clock::duration took) {
  Figures f;
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.rate = static_cast<double>(ms.size()) / std::chrono::duration<double>(took).count();
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return f;
}

// write + fsync + rename + folder fsync of one 2 KB file, one at a time, by hand.
Figures bareLoop(const std::string& dir) {
  std::string data = text(0, 0);
  std::string tmp = dir + "/bare.tmp", target = dir + "/bare";
  std::vector<double> ms;
  auto start = Clock::now();
  while (Clock::now() - start < kRun) {
    auto t0 = Clock::now();
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      std::perror("bare loop");
      std::exit(1);
    }
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return summarise(ms, Clock::now() - start);
}

// clients threads, each saving its own page (or all the same page) with the base it last saw.
Figures saves(tarn::store::Store& st, const std::vector<std::string>& ids, int clients,
              bool samePage) {
  std::vector<std::vector<double>> lat(clients);
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (int c = 0; c < clients; ++c) {
      pool.emplace_back([&, c] {
        const std::string& id = ids[samePage ? 0 : c];
        for (int n = 0; Clock::now() - start < kRun; ++n) {
          tarn::store::Change ch;
          ch.Body = text(c, n);  // no base: two clients on one page take turns
          auto t0 = Clock::now();
          tarn::store::UpdateResult r = st.Update(id, ch);
          lat[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
          if (r.err) failed = true;
        }
      });
    }
  }
  auto took = Clock::now() - start;
  if (failed) std::fprintf(stderr, "some saves failed\n");
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return summarise(all, took);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string tmpl = (base / "save-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  auto box = std::make_shared<const tarn::vault::Cipher>(
      *tarn::vault::Cipher::New(std::string(48, 'k'), "https://id.example", "bench"));
  auto st = tarn::store::Store::Open(dir + "/nb", box);
  if (!st) return 1;
  std::vector<std::string> ids;
  for (int c = 0; c < 16; ++c)
    ids.push_back((*st)->Create(Format("Page %d", c), text(c, 0), "")->ID);

  std::string bareDir = dir + "/bare";
  fs::create_directory(bareDir);
  Figures bare = bareLoop(bareDir);
  std::printf("%-34s %9s %8s %8s %8s\n", "", "per s", "p50 ms", "p99 ms", "x bare");
  auto row = [&](const char* name, const Figures& f) {
    std::printf("%-34s %9.0f %8.2f %8.2f %8.2f\n", name, f.rate, f.p50, f.p99, f.rate / bare.rate);
  };
  row("bare write+fsync+rename+dir fsync", bare);
  for (int clients : {1, 4, 16}) {
    row(Format("saves, %d clients, own pages", clients).c_str(), saves(**st, ids, clients, false));
  }
  row("saves, 16 clients, one page", saves(**st, ids, 16, true));
  st->reset();
  fs::remove_all(dir);
  return 0;
}
