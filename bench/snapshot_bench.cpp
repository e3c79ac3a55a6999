// A snapshot of a data folder of 10,000 sealed pages of about 2 KB, the second one after 1% of
// the pages changed: its time and the disk it adds (blocks allocated, counted once however many
// links a file has), beside `cp -al` of the same folder (links only, no manifest, no hashing).
// The first snapshot, which copies everything, is shown for scale.
//   snapshot_bench [folder on the disk to use]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "internal/backup/backup.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/time.h"
#include "internal/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bytes of disk allocated to the files under dir whose inodes are not in seen (adding them).
long long allocated(const std::string& dir, std::set<ino_t>& seen) {
  long long bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    if (seen.insert(st.st_ino).second) bytes += static_cast<long long>(st.st_blocks) * 512;
  }
  return bytes;
}

std::string page(int i, int round) {
  std::string b = tarn::platform::Format("# Notes %d (%d)\n\n", i, round);
  while (b.size() < 2000) b += "- The team went through the open questions one by one.\n";
  return b;
}

double ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  std::string tmpl = (base / "snapshot-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  std::string root = tmpl, data = root + "/data", backups = root + "/backups";
  auto box = *tarn::vault::Cipher::New(std::string(48, 'k'), "https://id.example", "bench");
  std::string notes = data + "/users/0123456789abcdef0123456789abcdef/notes";
  fs::create_directories(notes);
  const int pages = 10000;
  for (int i = 0; i < pages; ++i) {
    std::string id = tarn::platform::Format("p%05d", i);
    if (tarn::platform::WriteFileAtomic(notes + "/" + id + ".md", box.Seal(page(i, 0), id), 0600)) {
      return 1;
    }
  }
  auto still = [](const std::string&, const std::function<tarn::platform::Error()>& copy) {
    return copy();
  };
  std::set<ino_t> seen;
  allocated(data, seen);

  auto t0 = Clock::now();
  auto first = tarn::backup::Take(data, backups, still, tarn::platform::Now());
  double firstMs = ms(t0);
  if (!first) return std::fprintf(stderr, "%s\n", first.error().message().c_str()), 1;
  long long firstDisk = allocated(first->dir, seen);

  for (int i = 0; i < pages; i += 100) {  // 1% of the pages change
    std::string id = tarn::platform::Format("p%05d", i);
    if (tarn::platform::WriteFileAtomic(notes + "/" + id + ".md", box.Seal(page(i, 1), id), 0600)) {
      return 1;
    }
  }
  allocated(data, seen);  // the changed pages' new files are the data's, not the snapshot's
  t0 = Clock::now();
  auto second =
      tarn::backup::Take(data, backups, still, tarn::platform::Now() + std::chrono::seconds(1));
  double secondMs = ms(t0);
  if (!second) return std::fprintf(stderr, "%s\n", second.error().message().c_str()), 1;
  long long secondDisk = allocated(second->dir, seen);

  std::string linked = root + "/cp-al";
  t0 = Clock::now();
  std::string cmd = "cp -al '" + data + "' '" + linked + "'";
  if (std::system(cmd.c_str()) != 0) return 1;
  double cpMs = ms(t0);
  long long cpDisk = allocated(linked, seen);

  std::printf("snapshot of %d pages of 2 KB (%.1f MB of files)\n", pages,
              static_cast<double>(second->bytes) / 1e6);
  std::printf("%-34s %10s %12s\n", "", "ms", "extra disk KB");
  std::printf("%-34s %10.0f %12lld\n", "first snapshot (copies all)", firstMs, firstDisk / 1024);
  std::printf("%-34s %10.0f %12lld\n", "snapshot after 1% changed", secondMs, secondDisk / 1024);
  std::printf("%-34s %10.0f %12lld\n", "cp -al of the same folder", cpMs, cpDisk / 1024);
  std::printf("(the second snapshot linked %lld files and copied %lld)\n",
              static_cast<long long>(second->linked),
              static_cast<long long>(second->files - second->linked));
  fs::remove_all(root);
  return 0;
}
