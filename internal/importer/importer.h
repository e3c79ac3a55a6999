// Import of Markdown notes into a notebook: a ZIP archive (a Tarn export, an Obsidian vault,
// any folder of Markdown files) or one Markdown file.
//
// An upload is read twice from its Source: once to plan every page (titles, journal days,
// nesting, collisions, what is skipped and why) and once to make them, so that a link in the
// first file already knows the title the last file's page gets, and no more than one file's
// text is held in memory at a time. Pages are made through the store's ordinary Create and
// Update, which keep its quotas, its durability and its locks; nothing that was in the
// notebook before is changed, except a journal day the upload also holds, which keeps its text
// and gets the imported text added under a line "Imported on <date>" (a day in the trash stays
// there: its text comes in as a page named for the day with " (imported)").
//
// Each page keeps a key made of the upload's SHA-256 and its entry's name, so importing the same
// upload again makes only what is missing and reports the rest as "already imported".
//
// Plan and Import may run on any thread; a Source belongs to one call at a time.
#pragma once

#include <atomic>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace tarn::store {
class Store;
}  // namespace tarn::store

namespace tarn::importer {

// Where an upload's bytes are read from, at any offset (a ZIP archive's directory is at its end).
class Source {
 public:
  virtual ~Source() = default;
  // The number of bytes.
  virtual uint64_t Size() const = 0;
  // Reads up to buf.size() bytes at off; fewer only at the end.
  [[nodiscard]] virtual platform::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) = 0;
};

// Bytes held in memory.
class StringSource : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  [[nodiscard]] platform::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) override;

 private:
  std::string data_;
};

// An upload kept on disk for the two readings, sealed chunk by chunk under a key that exists only
// in this object's memory, in a file that has no name from the moment it is made: the notes never
// lie on disk in the clear, and a crash leaves nothing anyone can read. Append until Finish, then
// read; not safe across threads.
class Spool : public Source {
 public:
  // Makes the spool in dir (which must exist).
  [[nodiscard]] static platform::Result<std::unique_ptr<Spool>> Create(const std::string& dir);
  // Adds bytes at the end.
  [[nodiscard]] platform::Error Append(std::string_view data);
  // Seals what is left; Append may not follow.
  [[nodiscard]] platform::Error Finish();
  uint64_t Size() const override { return size_; }
  [[nodiscard]] platform::Result<size_t> ReadAt(uint64_t off, std::span<char> buf) override;

  ~Spool() override;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

 private:
  struct Sealer;
  Spool(int fd, std::unique_ptr<Sealer> sealer);
  // Seals pending_ as chunk n and writes it in its place.
  [[nodiscard]] platform::Error flushChunk();
  // Reads and opens chunk n into chunk_.
  [[nodiscard]] platform::Error load(uint64_t n);

  int fd_;
  std::unique_ptr<Sealer> sealer_;
  uint64_t size_ = 0;
  std::string pending_;  // bytes appended since the last whole chunk
  bool finished_ = false;
  uint64_t loaded_ = UINT64_MAX;  // the chunk held in chunk_
  std::string chunk_;
};

// The bounds an upload is held to; past any of them it is refused, and nothing is made.
struct Limits {
  int64_t bytes = 1'000'000'000;  // unpacked bytes in all (the max_import_bytes setting)
  int64_t entries = 100'000;      // entries of the archive, folders and skipped ones included
  int64_t ratio = 100;            // unpacked bytes per packed byte past which it is a zip bomb
};

// A page whose title was taken and what it became; for a journal day already in the notebook
// the imported text was added to it.
struct Collision {
  std::string name;
  std::string became;
  bool appended = false;
};
// An entry that makes no page, and why.
struct Skipped {
  std::string name;
  std::string reason;
};
// A page the import made, or the journal day it added to (appended).
struct Made {
  std::string id;
  std::string title;
  bool appended = false;
};

// What an import makes (a plan) or made.
struct Report {
  int64_t pages = 0;  // pages, folder pages included
  int64_t days = 0;   // journal days
  int64_t files = 0;  // attachments (images and other files that are no notes)
  std::vector<Collision> collisions;
  std::vector<Skipped> skipped;
  std::vector<Made> created;
  // Attachments that no note links to, by their entries' names: kept all the same.
  std::vector<std::string> unlinked;
};

struct Options {
  Limits limits;
  // The uploaded file's name: a single Markdown file is titled by it.
  std::string name;
  // The most bytes one attachment may have (the max_file_mb setting); 0 for no limit.
  int64_t fileBytes = 0;
  // When the import runs, for the line "Imported on <date>"; zero for now.
  platform::Time now{};
  // The upload's SHA-256 (32 bytes, as platform::Sha256 gives it), which keys what it makes;
  // empty to have the import read the upload once more for it.
  std::string archive;
  // Told how many of the planned pages and files are done, and the report so far, at each one.
  std::function<void(int64_t done, int64_t total, const Report& sofar)> progress;
  // Set to stop an import between two pages.
  const std::atomic<bool>* stop = nullptr;
};

// Writes a report's JSON form: {pages, days, files, collisions, skipped[, created]}.
void WriteJson(platform::JsonWriter& w, const Report& r, bool created);
// Reads a report's JSON form back into r (an empty report).
[[nodiscard]] platform::Error ReadJson(const boost::json::value& v, Report& r);

// The report and the error that stopped the reading or the import, if any. A refused upload
// made nothing; an import stopped half-way lists in created what it made.
struct Outcome {
  Report report;
  platform::Error err;
};

// Returns the import key a page made from an upload's entry keeps (see store::Note::Import):
// the start of the upload's SHA-256 in hex, '-', the start of the SHA-256 of the entry's name.
std::string ImportKey(std::string_view archive, std::string_view name);
// Why an entry that an earlier import of the same upload made is skipped.
inline constexpr std::string_view kAlreadyImported = "already imported";

// Reads the upload and reports what an import would make, changing nothing.
Outcome Plan(Source& src, const store::Store& st, const Options& o);
// Plans, then makes the pages.
Outcome Import(Source& src, store::Store& st, const Options& o);

}  // namespace tarn::importer
