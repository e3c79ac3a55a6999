// The entries of an upload, read with the import's limits: a ZIP archive through libarchive, or
// one Markdown file as an archive of one entry. Inside the importer module only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/importer/importer.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace tarn::importer {

// One entry of the upload.
struct Entry {
  enum class Type { File, Folder, Other };
  std::string name;  // the clean path: '/' between parts, no empty, "." or ".." parts
  Type type = Type::File;
  platform::Time modified{};  // zero when the archive gives none
};

// Reads entries one after the other; each entry's data may be read once, before the next
// entry. Every refusal (an escaping name, too many entries or bytes, a zip bomb, a damaged
// archive) is an error that ends the reading.
class Reader {
 public:
  // Opens the upload: a ZIP archive when it begins like one, else one Markdown file named name.
  [[nodiscard]] static platform::Result<std::unique_ptr<Reader>> Open(Source& src,
                                                                      const Limits& limits,
                                                                      std::string_view name);
  virtual ~Reader() = default;
  // Returns the next entry, or nothing at the end.
  [[nodiscard]] virtual platform::Result<std::optional<Entry>> Next() = 0;
  // Reads the next bytes of the current entry's data into buf: how many, 0 at its end.
  [[nodiscard]] virtual platform::Result<size_t> ReadSome(std::span<char> buf) = 0;
  // Reads the rest of the current entry's data, keeping at most max bytes in out; returns the
  // entry's whole size (the rest is read and counted, not kept).
  [[nodiscard]] platform::Result<int64_t> Read(std::string& out, size_t max);
};

// Returns the clean form of an entry name, or the reason it is refused: absolute, a drive
// letter, a ".." part, control characters, not UTF-8. Backslashes count as separators.
[[nodiscard]] platform::Result<std::string> CleanName(std::string_view name);

}  // namespace tarn::importer
