// The sources an upload is read from: bytes in memory, and the sealed spool on disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "internal/importer/importer.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/vault/vault.h"

namespace tarn::importer {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Bytes of upload per sealed chunk, and what sealing adds to each (magic, nonce, tag).
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSealing = vault::kMinSealed;

}  // namespace

Result<size_t> StringSource::ReadAt(uint64_t off, std::span<char> buf) {
  if (off >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - off);
  std::memcpy(buf.data(), data_.data() + off, n);
  return n;
}

// The spool's cipher: a key of random bytes made for this spool alone, never written anywhere.
// Each chunk is sealed for its number, so chunks cannot be swapped or moved.
struct Spool::Sealer {
  vault::Cipher box;
};

Spool::Spool(int fd, std::unique_ptr<Sealer> sealer) : fd_(fd), sealer_(std::move(sealer)) {}

Spool::~Spool() { ::close(fd_); }

Result<std::unique_ptr<Spool>> Spool::Create(const std::string& dir) {
  auto box =
      vault::Cipher::New(platform::Base64URL(platform::RandomBytes(32)), "import spool", "upload");
  if (!box) return Fail(box.error());
  // A file without a name: gone with its descriptor, whatever ends the process.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path =
        platform::JoinPath(dir, ".spool." + platform::Hex(platform::RandomBytes(6)) + ".tmp");
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return Fail(platform::ErrnoError("open", dir, errno));
  return std::unique_ptr<Spool>(new Spool(fd, std::make_unique<Sealer>(Sealer{std::move(*box)})));
}

Error Spool::flushChunk() {
  uint64_t n = (size_ - pending_.size()) / kChunk;
  std::string sealed = sealer_->box.Seal(pending_, std::to_string(n));
  off_t at = static_cast<off_t>(n * (kChunk + kSealing));
  if (Error e = platform::WriteAt(fd_, sealed, at, "the import spool")) return e;
  pending_.clear();
  return Error();
}

Error Spool::Append(std::string_view data) {
  if (finished_) return Error::New("the import spool is already finished");
  while (!data.empty()) {
    size_t take = std::min(data.size(), kChunk - pending_.size());
    pending_.append(data.substr(0, take));
    size_ += take;
    data.remove_prefix(take);
    if (pending_.size() == kChunk) {
      if (Error e = flushChunk()) return e;
    }
  }
  return Error();
}

Error Spool::Finish() {
  if (finished_) return Error();
  finished_ = true;
  if (pending_.empty()) return Error();
  return flushChunk();
}

Error Spool::load(uint64_t n) {
  if (loaded_ == n) return Error();
  uint64_t plain = std::min<uint64_t>(kChunk, size_ - n * kChunk);
  std::string sealed(plain + kSealing, '\0');
  off_t at = static_cast<off_t>(n * (kChunk + kSealing));
  for (size_t done = 0; done < sealed.size();) {
    ssize_t r =
        ::pread(fd_, sealed.data() + done, sealed.size() - done, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return platform::ErrnoError("read", "the import spool", errno);
    if (r == 0) return Error::New("the import spool is cut short");
    done += static_cast<size_t>(r);
  }
  auto open = sealer_->box.Open(sealed, std::to_string(n));
  if (!open) return Error::Wrap("the import spool does not open", open.error());
  chunk_ = std::move(*open);
  loaded_ = n;
  return Error();
}

Result<size_t> Spool::ReadAt(uint64_t off, std::span<char> buf) {
  if (!finished_) return Fail(Error::New("the import spool is still being written"));
  size_t got = 0;
  while (got < buf.size() && off < size_) {
    uint64_t n = off / kChunk;
    if (Error e = load(n)) return Fail(e);
    size_t in = static_cast<size_t>(off - n * kChunk);
    size_t take = std::min(buf.size() - got, chunk_.size() - in);
    std::memcpy(buf.data() + got, chunk_.data() + in, take);
    got += take;
    off += take;
  }
  return got;
}

}  // namespace tarn::importer
