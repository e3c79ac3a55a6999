// Reading an upload's entries with the import's limits. A ZIP archive is read through
// libarchive's seeking reader, which trusts the archive's central directory as every unpacker
// does; the packed bytes it takes are counted against the unpacked bytes it gives, so that a
// zip bomb is refused long before its size would be reached.
#include "internal/importer/reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace tarn::importer {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Bytes asked of the source at a time.
constexpr size_t kBlock = 64 * 1024;
// Unpacked bytes allowed beyond the ratio, so that small, well-packed files pass.
constexpr int64_t kSlack = 1 << 20;

Error tooManyEntries(const Limits& l) {
  return platform::Errorf("the archive holds more than %d entries, more than an import takes",
                          l.entries);
}

Error tooLarge(const Limits& l) {
  return platform::Errorf(
      "the archive unpacks to more than %d MB, more than an import takes (the "
      "max_import_bytes setting)",
      l.bytes / 1'000'000);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// libarchive turns entry names into the thread's locale, and in the "C" locale a server runs in
// any name beyond ASCII fails to convert; the reading thread takes C.UTF-8 while it reads.
class Utf8Locale {
 public:
  Utf8Locale() : mine_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (mine_) was_ = uselocale(mine_);
  }
  ~Utf8Locale() {
    if (!mine_) return;
    uselocale(was_);
    freelocale(mine_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t mine_;
  locale_t was_ = LC_GLOBAL_LOCALE;
};

class ZipReader : public Reader {
 public:
  ZipReader(Source& src, const Limits& l) : src_(src), limits_(l), buf_(kBlock, '\0') {}

  Error open() {
    a_.reset(archive_read_new());
    if (!a_) return Error::New("reading the archive: out of memory");
    archive_read_support_format_zip_seekable(a_.get());
    archive_read_set_read_callback(a_.get(), readBlock);
    archive_read_set_seek_callback(a_.get(), seekTo);
    archive_read_set_skip_callback(a_.get(), skipOver);
    archive_read_set_callback_data(a_.get(), this);
    if (archive_read_open1(a_.get()) != ARCHIVE_OK) return failure();
    return Error();
  }

  Result<std::optional<Entry>> Next() override {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a_.get(), &e);
    if (r == ARCHIVE_EOF) return std::optional<Entry>();
    if (r < ARCHIVE_WARN) return Fail(failure());
    if (++entries_ > limits_.entries) return Fail(tooManyEntries(limits_));
    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    if (!raw) {
      const char* msg = archive_error_string(a_.get());
      return Fail(platform::Errorf("the archive holds an entry whose name cannot be read (%s)",
                                   msg ? msg : "no name"));
    }
    // A name without the archive's UTF-8 mark comes as its bytes; one that is no UTF-8 is in
    // the code page the old ZIP programs wrote.
    std::string read =
        platform::IsValidUTF8(raw) ? std::string(raw) : platform::FromCodePage437(raw);
    auto name = CleanName(read);
    if (!name) return Fail(name.error());
    Entry out;
    out.name = std::move(*name);
    mode_t type = archive_entry_filetype(e);
    bool link = archive_entry_symlink(e) != nullptr || archive_entry_hardlink(e) != nullptr;
    out.type = link               ? Entry::Type::Other
               : type == AE_IFREG ? Entry::Type::File
               : type == AE_IFDIR ? Entry::Type::Folder
                                  : Entry::Type::Other;
    if (archive_entry_mtime_is_set(e)) {
      out.modified = platform::FromUnixSeconds(archive_entry_mtime(e)) +
                     std::chrono::nanoseconds(archive_entry_mtime_nsec(e));
    }
    // What the directory says an entry holds counts at once, read or not, so that an archive
    // claiming more than the limit is refused before any of it is unpacked.
    declared_ = archive_entry_size_is_set(e) ? std::max<int64_t>(0, archive_entry_size(e)) : 0;
    unpacked_ += declared_;
    if (unpacked_ > limits_.bytes) return Fail(tooLarge(limits_));
    current_ = out.name;
    handedAtHeader_ = handed_;
    total_ = 0;
    return std::optional<Entry>(std::move(out));
  }

  Result<size_t> ReadSome(std::span<char> buf) override {
    la_ssize_t n = archive_read_data(a_.get(), buf.data(), buf.size());
    if (n < 0) return Fail(failure());
    if (n == 0) return size_t{0};
    total_ += n;
    readAll_ += n;
    if (total_ > declared_) {
      unpacked_ += std::min<int64_t>(n, total_ - declared_);
      if (unpacked_ > limits_.bytes) return Fail(tooLarge(limits_));
    }
    // The packed bytes taken since the entry began, with one block of read-ahead allowed.
    int64_t packed = static_cast<int64_t>(handed_ - handedAtHeader_) + kBlock;
    if (total_ > limits_.ratio * packed + kSlack ||
        readAll_ > limits_.ratio * static_cast<int64_t>(handed_) + kSlack) {
      return Fail(platform::Errorf(
          "%q unpacks to more than %d times its packed size; the archive is refused as a zip "
          "bomb",
          current_, limits_.ratio));
    }
    return static_cast<size_t>(n);
  }

 private:
  // The error behind a failed libarchive call: the source's, else libarchive's.
  Error failure() {
    if (sourceErr_) return sourceErr_;
    const char* msg = archive_error_string(a_.get());
    return platform::Errorf("the archive is damaged or cut short: %s",
                            msg ? msg : "it could not be read");
  }

  static la_ssize_t readBlock(struct archive*, void* ctx, const void** out) {
    auto* self = static_cast<ZipReader*>(ctx);
    auto n = self->src_.ReadAt(self->pos_, self->buf_);
    if (!n) {
      self->sourceErr_ = n.error();
      return ARCHIVE_FATAL;
    }
    self->pos_ += *n;
    self->handed_ += *n;
    *out = self->buf_.data();
    return static_cast<la_ssize_t>(*n);
  }

  static la_int64_t seekTo(struct archive*, void* ctx, la_int64_t off, int whence) {
    auto* self = static_cast<ZipReader*>(ctx);
    int64_t size = static_cast<int64_t>(self->src_.Size());
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(self->pos_)
                                        : size;
    int64_t to = base + off;
    if (to < 0) return ARCHIVE_FATAL;
    self->pos_ = static_cast<uint64_t>(std::min(to, size));
    return static_cast<la_int64_t>(self->pos_);
  }

  static la_int64_t skipOver(struct archive*, void* ctx, la_int64_t n) {
    auto* self = static_cast<ZipReader*>(ctx);
    uint64_t left = self->src_.Size() - std::min(self->pos_, self->src_.Size());
    uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(std::max<la_int64_t>(n, 0)), left);
    self->pos_ += step;
    return static_cast<la_int64_t>(step);
  }

  Utf8Locale locale_;  // first: libarchive is freed while it still holds
  Source& src_;
  Limits limits_;
  std::unique_ptr<struct archive, ArchiveFree> a_;
  std::string buf_;
  uint64_t pos_ = 0;
  uint64_t handed_ = 0;  // bytes given to libarchive in all
  uint64_t handedAtHeader_ = 0;
  int64_t entries_ = 0;
  int64_t unpacked_ = 0;  // bytes counted against limits_.bytes
  int64_t readAll_ = 0;   // bytes unpacked in all
  int64_t declared_ = 0;
  int64_t total_ = 0;  // bytes of the current entry read so far
  std::string current_;
  Error sourceErr_;
};

// One Markdown file: an archive of one entry.
class FileReader : public Reader {
 public:
  FileReader(Source& src, const Limits& l, std::string name)
      : src_(src), limits_(l), name_(std::move(name)) {}

  Result<std::optional<Entry>> Next() override {
    if (done_) return std::optional<Entry>();
    done_ = true;
    if (static_cast<int64_t>(src_.Size()) > limits_.bytes) return Fail(tooLarge(limits_));
    return std::optional<Entry>(Entry{name_, Entry::Type::File, {}});
  }

  Result<size_t> ReadSome(std::span<char> buf) override {
    auto n = src_.ReadAt(off_, buf);
    if (!n) return Fail(n.error());
    off_ += *n;
    return *n;
  }

 private:
  Source& src_;
  Limits limits_;
  std::string name_;
  bool done_ = false;
  uint64_t off_ = 0;
};

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         platform::EqualFoldASCII(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

Result<int64_t> Reader::Read(std::string& out, size_t max) {
  out.clear();
  int64_t total = 0;
  std::vector<char> block(kBlock);
  for (;;) {
    auto n = ReadSome(block);
    if (!n) return Fail(n.error());
    if (*n == 0) return total;
    total += static_cast<int64_t>(*n);
    if (out.size() < max) out.append(block.data(), std::min(*n, max - out.size()));
  }
}

Result<std::string> CleanName(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return Fail(platform::Errorf("the archive holds an entry named %q, which %s", name, why));
  };
  if (!platform::IsValidUTF8(name)) return refuse("is not UTF-8 text");
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return refuse("holds control characters");
  }
  if (name.starts_with('/') || name.starts_with('\\'))
    return refuse("starts at the root of a disk");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return refuse("names a drive");
  }
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") return refuse("climbs out of the archive");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

Result<std::unique_ptr<Reader>> Reader::Open(Source& src, const Limits& limits,
                                             std::string_view name) {
  char head[4] = {};
  auto n = src.ReadAt(0, head);
  if (!n) return Fail(n.error());
  std::string_view magic(head, *n);
  if (magic == std::string_view("PK\x03\x04", 4) || magic == std::string_view("PK\x05\x06", 4) ||
      magic == std::string_view("PK\x07\x08", 4)) {
    auto zip = std::make_unique<ZipReader>(src, limits);
    if (Error e = zip->open()) return Fail(e);
    return std::unique_ptr<Reader>(std::move(zip));
  }
  std::string_view base = name.substr(std::min(name.size(), name.find_last_of("/\\") + 1));
  if (base.empty()) base = "Imported note.md";
  if (endsWithFold(base, ".zip")) {
    return Fail(Error::New("the file is not a ZIP archive (it does not begin like one)"));
  }
  if (!endsWithFold(base, ".md") && !endsWithFold(base, ".markdown")) {
    return Fail(Error::New("only a ZIP archive or Markdown files (.md) can be imported"));
  }
  auto clean = CleanName(base);
  if (!clean) return Fail(clean.error());
  return std::unique_ptr<Reader>(std::make_unique<FileReader>(src, limits, std::move(*clean)));
}

}  // namespace tarn::importer
