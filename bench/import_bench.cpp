// Importing a vault of 10,000 Markdown files (100 folders of 100 notes with front matter,
// tags and links to each other): the dry run, then the import into an empty notebook, beside
// the reference of making the same 10,000 pages with the store's Create in a loop on the same
// disk. Prints the times, the rates and the ratio to the reference; the machine is shared, so the
// ratio is the figure to compare. Then archives of one chain of folders, each holding a note,
// 2,500 to 10,000 levels deep: the time per level stays the same when the import is linear in the
// depth.
//
//   import_bench [folder on the disk to measure (default: the system's temporary folder)
//                [depth of a chain to import alone, instead of the defaults...]]
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/importer/importer.h"
#include "internal/platform/format.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarn::platform::Format;

constexpr int kFolders = 100;
constexpr int kPerFolder = 100;

struct File {
  std::string name, body;
};

std::vector<File> vault() {
  std::vector<File> files;
  for (int f = 0; f < kFolders; ++f) {
    for (int n = 0; n < kPerFolder; ++n) {
      std::string body = Format(
          "---\ntags: [area%d, note]\ncreated: 2024-03-01T10:00:00Z\nstatus: draft\n---\n# Note "
          "%d of %d\n\nSee [[Note %d-%d]] and [[Folder %d/Note %d-%d#Top|the next one]].\n",
          f, n, f, f, (n + 1) % kPerFolder, (f + 1) % kFolders, (f + 1) % kFolders, n);
      while (body.size() < 1500) body += "Some words about the garden, the plans and the week. ";
      files.push_back({Format("Vault/Folder %d/Note %d-%d.md", f, f, n), body});
    }
  }
  return files;
}

la_ssize_t collect(struct archive*, void* ctx, const void* buf, size_t n) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string zip(const std::vector<File>& files) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_zip_set_compression_deflate(a);
  archive_write_set_format_option(a, "zip", "hdrcharset", "UTF-8");
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(a, &out, nullptr, collect, nullptr, nullptr);
  for (const File& f : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(f.body.size()));
    archive_write_header(a, e);
    archive_write_data(a, f.body.data(), f.body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::unique_ptr<tarn::store::Store> open(const std::string& dir) {
  auto box = tarn::vault::Cipher::New(std::string(32, 'k'), "https://id.example", "bench");
  auto st = tarn::store::Store::Open(dir, std::make_shared<const tarn::vault::Cipher>(*box));
  if (!st) {
    std::fprintf(stderr, "import_bench: %s\n", st.error().message().c_str());
    std::exit(1);
  }
  return std::move(*st);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One chain of depth folders, each holding a note that links to the one above it.
std::vector<File> deepVault(int depth) {
  std::vector<File> files;
  std::string path;
  for (int i = 0; i < depth; ++i) {
    path += Format("%x/", i);
    files.push_back({path + Format("n%x.md", i), Format("Level %d, under [[n%x]]", i, i - 1)});
  }
  return files;
}

// Imports a chain of each depth into a notebook of its own and prints the times.
int deepImports(const fs::path& root, const std::vector<int>& depths,
                const tarn::importer::Options& o) {
  for (int depth : depths) {
    std::string deep = zip(deepVault(depth));
    auto book = open((root / Format("deep-%d", depth)).string());
    tarn::importer::StringSource in(deep);
    auto t0 = Clock::now();
    tarn::importer::Outcome made = tarn::importer::Import(in, *book, o);
    double t = seconds(Clock::now() - t0);
    if (made.err) {
      std::fprintf(stderr, "import_bench: the deep import failed: %s\n",
                   made.err.message().c_str());
      return 1;
    }
    std::printf("import of a chain %d folders deep: %.2f s (%.2f ms per level)\n", depth, t,
                1000 * t / depth);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  fs::path root = base / ("import-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  tarn::importer::Options o;
  std::vector<int> depths;
  for (int i = 2; i < argc; ++i) depths.push_back(std::atoi(argv[i]));
  if (!depths.empty()) return deepImports(root, depths, o);
  std::vector<File> files = vault();
  std::string archive = zip(files);

  // The reference: the same pages made one by one through Create.
  auto ref = open((root / "reference").string());
  auto t0 = Clock::now();
  for (const File& f : files) {
    std::string title = f.name.substr(f.name.rfind('/') + 1);
    title.resize(title.size() - 3);
    if (!ref->Create(title, f.body, "")) {
      std::fprintf(stderr, "import_bench: the reference failed\n");
      return 1;
    }
  }
  double refTime = seconds(Clock::now() - t0);

  auto st = open((root / "imported").string());
  tarn::importer::StringSource dry(archive);
  t0 = Clock::now();
  tarn::importer::Outcome plan = tarn::importer::Plan(dry, *st, o);
  double planTime = seconds(Clock::now() - t0);
  tarn::importer::StringSource src(archive);
  t0 = Clock::now();
  tarn::importer::Outcome done = tarn::importer::Import(src, *st, o);
  double importTime = seconds(Clock::now() - t0);
  if (plan.err || done.err || done.report.created.size() != files.size() + kFolders + 0) {
    std::fprintf(stderr, "import_bench: the import failed: %s (%zu made)\n",
                 (done.err ? done.err : plan.err).message().c_str(), done.report.created.size());
    return 1;
  }
  std::printf(
      "import of %zu files (%.1f MB zipped): dry run %.2f s, import %.2f s (%.0f pages/s); "
      "Create loop %.2f s (%.0f pages/s); import / loop %.2f\n",
      files.size(), static_cast<double>(archive.size()) / 1e6, planTime, importTime,
      static_cast<double>(done.report.created.size()) / importTime, refTime,
      static_cast<double>(files.size()) / refTime, importTime / refTime);
  if (int rc = deepImports(root, {2500, 5000, 10000}, o)) return rc;
  fs::remove_all(root);
  return 0;
}
