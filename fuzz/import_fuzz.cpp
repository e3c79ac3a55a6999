// Any bytes read as an upload: the reader never crashes, never gives an entry name that could
// escape the archive, and holds to its limits; planning the pages of what it reads never crashes
// and makes nothing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/importer/importer.h"
#include "internal/importer/reader.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"

using namespace tarn;

namespace {

constexpr const char* kTarget = "import_fuzz";

// An empty notebook to plan against, made once in a folder of its own and removed at exit.
struct Notebook {
  std::string dir =
      (std::filesystem::temp_directory_path() / ("tarn-import-fuzz-" + std::to_string(::getpid())))
          .string();
  std::unique_ptr<store::Store> st;
  Notebook() {
    auto box = vault::Cipher::New(std::string(32, 'k'), "iss", "sub");
    auto s = store::Store::Open(dir, std::make_shared<const vault::Cipher>(*box));
    fuzz::Check(s.has_value(), kTarget, "the notebook did not open");
    st = std::move(*s);
  }
  ~Notebook() {
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

store::Store& notebook() {
  static Notebook book;
  return *book.st;
}

// Whether a name stays inside the archive: relative, no "." or ".." or empty parts, no
// backslash, no control character, UTF-8.
bool clean(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.ends_with('/')) return false;
  if (!platform::IsValidUTF8(name) || name.find('\\') != std::string_view::npos) return false;
  bool letter =
      !name.empty() && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (letter && name.size() >= 2 && name[1] == ':') return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  const importer::Limits limits{.bytes = 1 << 20, .entries = 64, .ratio = 100};
  importer::StringSource src(bytes);
  auto reader = importer::Reader::Open(src, limits, "upload.md");
  if (reader) {
    int64_t entries = 0, unpacked = 0;
    std::string out;
    for (;;) {
      auto next = (*reader)->Next();
      if (!next || !*next) break;
      ++entries;
      fuzz::Check(entries <= limits.entries, kTarget, "more entries than the limit");
      fuzz::Check((*next)->name.empty() || clean((*next)->name), kTarget, "an escaping name");
      auto n = (*reader)->Read(out, 4096);
      if (!n) break;
      fuzz::Check(out.size() <= 4096 && static_cast<int64_t>(out.size()) <= *n, kTarget,
                  "kept more than asked");
      unpacked += *n;
      fuzz::Check(unpacked <= limits.bytes, kTarget, "unpacked past the limit");
    }
  }
  int64_t before = notebook().Used().pages;
  importer::Options o;
  o.limits = limits;
  o.name = "upload.md";
  importer::StringSource again(std::move(bytes));
  importer::Outcome plan = importer::Plan(again, notebook(), o);
  fuzz::Check(plan.report.created.empty() && notebook().Used().pages == before, kTarget,
              "a plan made pages");
  return 0;
}
