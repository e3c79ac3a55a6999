// Files and folders. Every file is written whole: into a temporary file beside it, flushed
// to stable storage, renamed over the old one, and the folder flushed after the rename, so
// a power loss leaves the old or the new file, never an empty or torn one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace tarn::platform {

// Marks the error of a write or removal that took effect (the new file is in place, the old
// one is gone) but whose folder could not be flushed, so a power loss may still undo it.
extern const Error ErrNotDurable;

// Reported by LockFile when another process holds the lock.
extern const Error ErrLocked;

// A lock on a file held by this process until destroyed (or moved from).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// Takes the write lock of a file, made with mode 0600 if missing, without waiting. The lock
// is a POSIX record lock (fcntl), which also holds across NFS, and belongs to the process:
// another process is refused with ErrLocked, this process may take it again.
[[nodiscard]] Result<FileLock> LockFile(const std::string& path);

// A file written and flushed under a temporary name in its target's folder, not yet in place.
// The temporary file is made with O_EXCL | O_NOFOLLOW under a random name (see IsTempName),
// so nothing already there, a link included, is ever written through; it is removed when the
// PendingFile goes without Commit, and on every failure.
class PendingFile {
 public:
  // Writes data to a new temporary file beside path with exactly the given permissions, and
  // flushes it.
  [[nodiscard]] static Result<PendingFile> Prepare(const std::string& path, std::string_view data,
                                                   mode_t mode);
  // Makes an empty temporary file beside path with exactly the given permissions, to be written
  // in pieces with Append and flushed with Finish before Commit (a file too long to hold, such
  // as an upload).
  [[nodiscard]] static Result<PendingFile> Begin(const std::string& path, mode_t mode);
  // Appends data to a file made by Begin.
  [[nodiscard]] Error Append(std::string_view data);
  // Flushes and closes a file made by Begin.
  [[nodiscard]] Error Finish();
  // Renames the temporary file over the target. The folder is not flushed: call SyncDir (once
  // for any number of renames in one folder) before the change counts as durable.
  [[nodiscard]] Error Commit();

  const std::string& path() const { return path_; }

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&& o) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

 private:
  PendingFile(std::string path, std::string tmp, int fd)
      : path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
  std::string path_;
  std::string tmp_;  // empty once committed or moved from
  int fd_ = -1;      // open until Finish
};

// Flushes one folder for many writers at once (group commit). Sync returns the result of a
// flush that began after Sync was called, so it covers every rename or removal made in the
// folder before the call; writers that arrive while a flush runs share the next one.
class FolderSync {
 public:
  explicit FolderSync(std::string dir) : dir_(std::move(dir)) {}
  [[nodiscard]] Error Sync();

 private:
  struct Round {
    bool done = false;
    Error err;
  };
  const std::string dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Round> next_;  // guarded by mu_: the round not yet begun, if anyone waits
  bool running_ = false;         // guarded by mu_
};

// Writes data to path through a temporary file with the given permissions; see above. When
// only the folder flush after the rename fails, the error is marked ErrNotDurable.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Writes all of data into the open file fd from offset at (a file that has no path, such as an
// unnamed temporary one, is written in place this way); name says which file in an error.
[[nodiscard]] Error WriteAt(int fd, std::string_view data, off_t at, const std::string& name);
// Whether a folder entry's name has the shape of WriteFileAtomic's temporary files.
bool IsTempName(std::string_view name);
// Removes the temporary files of writes that were cut short (a crash, a kill: IsTempName's
// shape) from the folder dir and its sub-folders down to depth levels below it, never through
// a link. Where a lock says no write is under way, every one goes; in a folder another process
// may be writing in, pass minAge, and only those unchanged for that long go. Each folder a file
// went from is flushed. Returns how many went; what cannot be read or removed stays, to be
// tried at the next opening.
int RemoveTempFiles(const std::string& dir, int depth,
                    std::chrono::seconds minAge = std::chrono::seconds(0));
// A whole file as read by Folder::Read: its bytes and last modification time.
struct FileContent {
  std::string data;
  Time modified{};
};

// An open folder whose files are read by name, without walking the folder's path each time
// (for reading many files of one folder). The descriptor closes with the Folder.
class Folder {
 public:
  [[nodiscard]] static Result<Folder> Open(const std::string& path);
  // Reads the regular file name in the folder; nullopt when the entry is something else (a
  // folder, a link, a pipe), which is never read or waited on. A missing file gives an error
  // marked ErrNotExist.
  [[nodiscard]] Result<std::optional<FileContent>> Read(std::string_view name) const;

  Folder(Folder&& o) noexcept;
  Folder& operator=(Folder&&) = delete;
  Folder(const Folder&) = delete;
  ~Folder();

 private:
  Folder(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// A regular file open for reading at offsets, by any number of threads at once; it closes with
// the last copy. Its size is the one it had when opened.
class FileAt {
 public:
  // Opens the regular file at path (never through a link); a missing one gives an error marked
  // ErrNotExist.
  [[nodiscard]] static Result<FileAt> Open(const std::string& path);
  // The file's size in bytes.
  uint64_t size() const { return size_; }
  // Reads into buf from offset: how many bytes (fewer only at the end of the file).
  [[nodiscard]] Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) const;

 private:
  FileAt(std::string path, std::shared_ptr<const int> fd, uint64_t size)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size) {}
  std::string path_;
  std::shared_ptr<const int> fd_;
  uint64_t size_ = 0;
};

// Reads a whole file. A missing file gives an error marked ErrNotExist.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Lists the names in a folder (no "." or ".."), in byte order of the names.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& path);
// Makes a folder and its parents with the given permissions; an existing folder is fine.
[[nodiscard]] Error MakeDirs(const std::string& path, mode_t mode);
// Removes a file (or an empty folder). The folder is not flushed.
[[nodiscard]] Error RemoveFile(const std::string& path);
// Renames from over to, which must not exist yet (an error then, marked by EEXIST's text).
// Neither folder is flushed.
[[nodiscard]] Error RenameNoReplace(const std::string& from, const std::string& to);
// Flushes a folder's entries (after a rename or a removal in it).
[[nodiscard]] Error SyncDir(const std::string& path);
// Whether a regular file is at path.
bool IsRegularFile(const std::string& path);
// The folder part of a path ("." when it has none), as a person would name it.
std::string DirName(const std::string& path);
// Joins two path parts with one slash.
std::string JoinPath(std::string_view a, std::string_view b);

// Called with the seconds each fsync of a file or folder took, on the thread that waited.
using SyncWatch = std::function<void(double seconds)>;
// Installs the watcher (the metrics' fsync histogram), or removes it with an empty function.
void SetSyncWatch(SyncWatch f);

// The steps of writing and removing files that tests can watch and make fail.
enum class FileStep { kWrite, kSyncFile, kRename, kRemove, kSyncDir };
// Called before each step with the step and the path it acts on (the temporary file for
// kWrite and kSyncFile, the target for kRename, the folder for kSyncDir); an error it returns
// becomes the step's result and the step is not done.
using FileSeam = std::function<Error(FileStep, const std::string&)>;
// Installs a seam for tests, or removes it with an empty function. Never used outside tests.
void SetFileSeamForTest(FileSeam seam);

}  // namespace tarn::platform
