// The sealed form of an attachment: its content in chunks and a record of what it is, each
// sealed with the notebook's cipher, so that a file of any size is written and read as a stream.
//
//   "TARNF1\n" | chunk 0 | ... | chunk n-1 | record | record length (4 bytes, big-endian)
//
// Every chunk but the last holds kChunkSize bytes of content and the last the rest (an empty
// content has one empty chunk). A chunk is nonce | ciphertext | tag, with "tarn file chunk",
// NUL, the file's ID, NUL, the chunk's index (8 bytes, big-endian) and 1 for the last chunk or 0
// as associated data: a chunk moved, dropped, repeated, cut or taken from another file does not
// open. The record is the JSON {"name","type","size","created","sha256"} (and "page" for an
// upload from a page's editor) sealed the same way
// with "tarn file record", NUL, the ID; its size fixes how many chunks there are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/encoding.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"
#include "internal/vault/vault.h"

namespace tarn::store {

// The first bytes of every sealed attachment.
inline constexpr std::string_view kFileMagic = "TARNF1\n";
// The content bytes of one chunk.
inline constexpr size_t kChunkSize = 64 << 10;

// What an attachment is.
struct FileMeta {
  std::string ID;
  std::string Name;  // the file name it was uploaded with
  std::string Type;  // the media type it was uploaded with, such as "image/png"
  int64_t Size = 0;  // bytes of content
  platform::Time Created{};
  std::string Sha256;  // of the content, lower-case hex
  // The page it was uploaded from in that page's editor; empty for an import or a script.
  std::string Page;
  // When it came into this notebook (the file's time on disk; not sealed). The day of grace
  // before an unused upload goes to the files' trash counts from here, not from Created, which
  // an import takes from the archive.
  platform::Time Stored{};
  bool Trashed = false;  // in the files' trash (not sealed: the folder says it)
};

// Reported for a sealed attachment that does not open: cut short, altered, another file's or
// another key's.
extern const platform::Error ErrFileDamaged;

// Seals content as it comes. Not safe across threads.
class FileSealer {
 public:
  FileSealer(std::shared_ptr<const vault::Cipher> box, std::string id);
  // Takes the next content bytes; returns the sealed bytes to append (the magic first, then
  // every chunk completed).
  std::string Add(std::string_view data);
  // Ends the content and returns the last sealed bytes (the last chunk, the record and its
  // length); meta's Size and Sha256 are set from the content first, its ID from the sealer.
  std::string Finish(FileMeta& meta);
  // The content bytes taken so far.
  int64_t size() const { return size_; }

 private:
  std::string chunk(std::string_view plain, bool last);
  std::shared_ptr<const vault::Cipher> box_;
  std::string id_;
  std::string pending_;  // content not yet sealed, less than one chunk
  uint64_t index_ = 0;
  int64_t size_ = 0;
  bool started_ = false;
  platform::Sha256Hash hash_;
};

// Reads bytes of a sealed file at an offset into the buffer: how many (fewer only at its end).
using ReadAt = std::function<platform::Result<size_t>(uint64_t offset, std::span<char> into)>;
// Takes a piece of content; an error stops the reading.
using ContentSink = std::function<platform::Error(std::string_view)>;

// Reads one sealed attachment. Safe across threads when its ReadAt is.
class FileOpener {
 public:
  // Reads and checks the record of a file of fileSize bytes sealed for id: ErrFileDamaged when
  // it does not open or its sizes do not add up.
  [[nodiscard]] static platform::Result<FileOpener> Open(std::shared_ptr<const vault::Cipher> box,
                                                         std::string id, uint64_t fileSize,
                                                         ReadAt read);
  // What the record says.
  const FileMeta& meta() const { return meta_; }
  // Hands the content bytes [from, from + length) to sink in order, each chunk opened before any
  // of its bytes go out. Fails with ErrFileDamaged at the first chunk that does not open (the
  // bytes before it have gone out), or when a whole read does not give the recorded SHA-256.
  [[nodiscard]] platform::Error Read(uint64_t from, uint64_t length, const ContentSink& sink) const;

 private:
  FileOpener() = default;
  std::shared_ptr<const vault::Cipher> box_;
  ReadAt read_;
  FileMeta meta_;
};

// Calls fn with each attachment ID that text refers to as /api/files/<id>, in order.
void EachFileRef(std::string_view text, const std::function<void(std::string_view)>& fn);

// Returns a new attachment ID: 24 random lower-case hex digits.
std::string NewFileID();
// Reports whether text has the shape of an attachment ID.
bool ValidFileID(std::string_view text);

}  // namespace tarn::store
