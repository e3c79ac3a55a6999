/*
 * Reads, replaces, locks and cleans up files through direct system calls, giving failures back as
 * Error values. A replacement goes through a temporary file beside its target: Begin creates it,
 * Append fills it, Finish flushes and closes it, Commit renames it into place, and a flush of the
 * folder then makes the new name last. RemoveTempFiles later clears what interrupted writes left,
 * which it knows by the shape of the name. Two process-wide hooks are shared by these paths: a
 * test seam that can fail a step before its system call, and a watcher told how long each fsync
 * took.
 */
#include "internal/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/platform/encoding.h"
#include "internal/platform/format.h"

namespace tarn::platform {

namespace {

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result (a close can report a failed write).
  int release() {
    int r = ::close(fd_);
    // The number is given up even when close fails: it may already belong to a file another thread
    // opened, which the destructor would then close.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// The seam tests install; read on every step, so it is found through one flag first.
std::atomic<bool> seamSet{false};
std::mutex seamMu;
std::shared_ptr<const FileSeam> seam;  // guarded by seamMu

Error step(FileStep s, const std::string& path) {
  // Pairs with the release store in SetFileSeamForTest; without a seam a step costs one atomic
  // read and no lock.
  if (!seamSet.load(std::memory_order_acquire)) return Error();
  std::shared_ptr<const FileSeam> f;
  {
    std::lock_guard lock(seamMu);
    // The copy keeps the callable alive if the seam is replaced while it runs, and it is called
    // after the lock is dropped, so it may itself change the seam.
    f = seam;
  }
  return f ? (*f)(s, path) : Error();
}

// The watcher of fsync times (the metrics keep a histogram of them); read on every sync, which
// waits on the disk anyway.
std::mutex syncWatchMu;
std::shared_ptr<const SyncWatch> syncWatch;  // guarded by syncWatchMu

// fsync, timed for the watcher when there is one.
int timedSync(int fd) {
  auto start = std::chrono::steady_clock::now();
  int rc = ::fsync(fd);
  // The mutex and the watcher may overwrite errno, which callers read after a failed flush, so it
  // is saved here and put back at the end.
  int saved = errno;
  std::shared_ptr<const SyncWatch> f;
  {
    std::lock_guard lock(syncWatchMu);
    f = syncWatch;
  }
  if (f) (*f)(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  errno = saved;
  return rc;
}

// IsTempName depends on this suffix and on the random length below; after a change to either,
// temporary files left by earlier runs are no longer recognised.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempRandom = 6;  // random bytes in a temporary name, written as hex

// A fresh temporary name beside path: "." + the file's name + "." + random hex + ".tmp".
std::string tempName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // For /n/a.md this gives a name like /n/.a.md.0123456789ab.tmp, six bytes making twelve digits.
  // Staying in the target's folder keeps the final rename within one folder, so one flush of that
  // folder covers it.
  std::string name = "." + base + "." + Hex(RandomBytes(kTempRandom)) + std::string(kTempSuffix);
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

Error writeAll(int fd, std::string_view data, const std::string& tmp) {
  if (Error e = step(FileStep::kWrite, tmp)) return e;
  const char* p = data.data();
  size_t left = data.size();
  // write may take only a part: with 10 bytes left and 4 taken, the next round offers the other 6.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", tmp, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace

Error WriteAt(int fd, std::string_view data, off_t at, const std::string& name) {
  if (Error e = step(FileStep::kWrite, name)) return e;
  // pwrite is given its position each time and leaves the descriptor's own offset alone. With at
  // 100 and 30 bytes done, the next call writes at 130; empty data makes no call.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("write", name, errno);
    done += static_cast<size_t>(n);
  }
  return Error();
}

const Error ErrNotDurable =
    Error::Fixed("the change is written, but the disk did not confirm that it is kept");

Result<PendingFile> PendingFile::Prepare(const std::string& path, std::string_view data,
                                         mode_t mode) {
  Result<PendingFile> out = Begin(path, mode);
  if (!out) return out;
  if (Error e = out->Append(data)) return Fail(e);
  // A failure on either step destroys out on return, which closes and unlinks the temporary file,
  // so a caller only receives a file that is fully written and flushed.
  if (Error e = out->Finish()) return Fail(e);
  return out;
}

Result<PendingFile> PendingFile::Begin(const std::string& path, mode_t mode) {
  std::string tmp;
  int raw = -1;
  // A random name is free almost always; a clash (or a stale file by chance) draws again.
  for (int tries = 0; tries < 8 && raw < 0; ++tries) {
    tmp = tempName(path);
    // O_EXCL refuses a name that exists, even as a link, so another writer's temporary file is
    // never opened or cut short.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return Fail(ErrnoError("open", tmp, errno));
  }
  // Reached only when all eight names were taken.
  if (raw < 0) return Fail(ErrnoError("open", tmp, EEXIST));
  // From here the PendingFile owns the temporary file and removes it on every failure.
  PendingFile out(path, tmp, raw);
  // The mode given to open is narrowed by the process's umask; the file gets exactly this one.
  if (::fchmod(raw, mode) != 0) return Fail(ErrnoError("chmod", tmp, errno));
  return out;
}

Error PendingFile::Append(std::string_view data) {
  if (fd_ < 0) return Error::New("write " + path_ + ": the file is not open");
  return writeAll(fd_, data, tmp_);
}

Error PendingFile::Finish() {
  if (fd_ < 0) return Error::New("sync " + path_ + ": the file is not open");
  // The descriptor leaves the object before anything can fail, so the file counts as closed from
  // here on and a second Finish is refused; the local Fd closes it on the early returns.
  Fd fd(std::exchange(fd_, -1));
  if (Error e = step(FileStep::kSyncFile, tmp_)) return e;
  if (timedSync(fd.get()) != 0) return ErrnoError("sync", tmp_, errno);
  if (fd.release() != 0) return ErrnoError("close", tmp_, errno);
  return Error();
}

Error PendingFile::Commit() {
  if (tmp_.empty()) return Error::New("commit " + path_ + ": nothing to put in place");
  if (fd_ >= 0) return Error::New("commit " + path_ + ": the file is not finished");
  if (Error e = step(FileStep::kRename, path_)) return e;
  // rename swaps the name in one step, so a reader opening path finds either the whole old file or
  // the whole new one. On failure tmp_ stays set and the destructor removes the file.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return ErrnoError("rename", tmp_, errno);
  // An empty tmp_ tells the destructor that nothing is left to unlink.
  tmp_.clear();
  return Error();
}

// The source ends with an empty name and descriptor -1, so exactly one object closes and unlinks.
// A plain move would not guarantee that the old string is empty.
PendingFile::PendingFile(PendingFile&& o) noexcept
    : path_(std::move(o.path_)),
      tmp_(std::exchange(o.tmp_, std::string())),
      fd_(std::exchange(o.fd_, -1)) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
  if (this != &o) {
    // What this object held is given up first: an uncommitted temporary file is deleted, not
    // committed.
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
    path_ = std::move(o.path_);
    tmp_ = std::exchange(o.tmp_, std::string());
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

PendingFile::~PendingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  Result<PendingFile> f = PendingFile::Prepare(path, data, mode);
  if (!f) return f.error();
  if (Error e = f->Commit()) return e;
  // The new name is an entry of the folder, which needs its own flush to survive a power loss. By
  // now readers already see the new content, so this failure does not mean the old file is still
  // there; the mark lets callers tell the two apart.
  if (Error e = SyncDir(DirName(path))) return Error::Mark(ErrNotDurable, e);
  return Error();
}

// Lets callers that arrive together share one flush. If A is flushing when B and C arrive, both
// join the next round, one of them flushes for both, and three calls cost two flushes.
Error FolderSync::Sync() {
  std::unique_lock lock(mu_);
  // The round joined has not begun: its flush starts after this call, so it covers what the
  // caller did before.
  if (!next_) next_ = std::make_shared<Round>();
  std::shared_ptr<Round> mine = next_;
  while (!mine->done) {
    if (running_) {
      cv_.wait(lock);
      continue;
    }
    running_ = true;
    // Nobody is flushing and mine is not done, so next_ is still mine. Detaching it before the
    // lock is dropped sends later callers to a fresh round, since this flush may start too early
    // to cover their changes.
    std::shared_ptr<Round> round = std::exchange(next_, nullptr);
    lock.unlock();
    Error e = SyncDir(dir_);
    lock.lock();
    round->err = e;
    round->done = true;
    running_ = false;
    // Wakes those who joined this round, and also those of the next one, of whom one must take
    // over the flushing.
    cv_.notify_all();
  }
  return mine->err;
}

Result<FileAt> FileAt::Open(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) return Fail(ErrnoError("open", path, errno));
  // The last holder of the pointer closes the descriptor, which also covers the failing returns
  // below.
  auto fd = std::shared_ptr<const int>(new int(raw), [](const int* p) {
    ::close(*p);
    delete p;
  });
  struct stat st {};
  if (::fstat(raw, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("open " + path + ": not a regular file"));
  return FileAt(path, std::move(fd), static_cast<uint64_t>(st.st_size));
}

Result<size_t> FileAt::ReadAt(uint64_t offset, std::span<char> buf) const {
  size_t done = 0;
  // Stops short of a full buffer only at the end of the file: reading a 100-byte file at offset 80
  // into 64 bytes gives 20, and at offset 100 gives 0. pread moves no shared position, so reads
  // through one descriptor do not disturb each other.
  while (done < buf.size()) {
    ssize_t n =
        ::pread(*fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path_, errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool IsTempName(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return false;
  name.remove_suffix(kTempSuffix.size());
  constexpr size_t hex = 2 * kTempRandom;
  // "." + at least one character of the file's name + "." + the random hex.
  if (name.size() < hex + 3 || name[name.size() - hex - 1] != '.') return false;
  return name.substr(name.size() - hex).find_first_not_of("0123456789abcdef") ==
         std::string_view::npos;
}

namespace {

// Reads what is left of an open file into out.
Error readRest(int fd, const std::string& path, std::string& out) {
  char buf[65536];
  for (;;) {
    // Reads until the end and not up to a size taken earlier, so a file that grows meanwhile is
    // followed. After an error out holds what was read so far.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) return Error();
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<Folder> Folder::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  return Folder(path, fd);
}

Folder::Folder(Folder&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives nullopt for a name that is there but is a link or no regular file; a missing name is an
// error marked ErrNotExist. The name is looked up from the open descriptor, so a renamed folder is
// still the one read, and path_ only serves the messages.
Result<std::optional<FileContent>> Folder::Read(std::string_view name) const {
  std::string file = JoinPath(path_, name);
  // O_NONBLOCK: a pipe under a page's name must not stop the reader; O_NOFOLLOW: a link is no
  // page file of this folder.
  Fd fd(::openat(fd_, std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::nullopt;
    return Fail(ErrnoError("open", file, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  FileContent out;
  // The time is taken before the content, so a write that lands during the read leaves the file
  // with a newer time than the one returned, and not the reverse.
  out.modified =
      Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  out.data.reserve(static_cast<size_t>(st.st_size));
  if (Error e = readRest(fd.get(), file, out.data)) return Fail(e);
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  struct stat st;
  // The size only saves reallocations: a failed fstat or a size of 0, as files under /proc report,
  // still leads to a full read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  if (Error e = readRest(fd.get(), path, out)) return Fail(e);
  return out;
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Fail(ErrnoError("open", path, errno));
  std::vector<std::string> names;
  // readdir gives null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(ErrnoError("readdirent", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Takes over dirFd and closes it on every path, by closedir or directly. A depth of 0 looks at
// this folder alone, 1 at its direct subfolders too. Entries that cannot be examined or removed
// are passed over and not counted.
int removeTemps(int dirFd, const std::string& path, int depth, std::chrono::seconds minAge,
                std::chrono::system_clock::time_point now) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0, here = 0;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // A link is judged as itself, so it is neither entered nor removed, whatever it points at.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) folders.emplace_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsTempName(name)) continue;
    auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A young temporary file may belong to a write still going on: with minAge 60, one changed 20
    // seconds ago stays. A minAge of 0 turns the test off.
    if (minAge.count() > 0 && now - changed < minAge) continue;
    if (step(FileStep::kRemove, JoinPath(path, name))) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++here;
  }
  if (here > 0) {
    // A removal the disk loses comes back at the next opening, and goes then.
    SyncDir(path).IgnoreError();
  }
  removed += here;
  for (const std::string& name : folders) {
    // O_NOFOLLOW keeps the walk inside the tree even if the folder was swapped for a link since it
    // was listed. The listing must stay open until this loop ends, as the names are resolved
    // against it.
    int fd = ::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) removed += removeTemps(fd, JoinPath(path, name), depth - 1, minAge, now);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

int RemoveTempFiles(const std::string& dir, int depth, std::chrono::seconds minAge) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that cannot be opened counts as nothing removed. The one clock reading below serves
  // the whole walk.
  if (fd < 0) return 0;
  return removeTemps(fd, dir, depth, minAge, std::chrono::system_clock::now());
}

Error MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  std::string parent = DirName(path);
  // Parents come first: for /a/b/c with only /a there, the call for /a/b finds /a and makes /a/b,
  // then this one makes /a/b/c. The tests on "." and "/" end the recursion.
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirs(parent, mode)) return e;
  }
  // Another process may have made the folder since the stat above, so EEXIST counts as done.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (Error e = step(FileStep::kRemove, path)) return e;
  // remove also takes an empty folder, not only a file.
  if (::remove(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Error();
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (Error e = step(FileStep::kRename, to)) return e;
  // The kernel checks and renames in one step, so no file created at the target in between can be
  // overwritten, as a separate check would allow.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Error();
  }
  if (errno != EINVAL && errno != ENOSYS) return ErrnoError("rename", from, errno);
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  if (::unlink(from.c_str()) != 0) {
    // The error is built before the next call can change errno; taking the new name back leaves
    // the file under its old one.
    Error e = ErrnoError("rename", from, errno);
    ::unlink(to.c_str());
    return e;
  }
  return Error();
}

Error SyncDir(const std::string& path) {
  if (Error e = step(FileStep::kSyncDir, path)) return e;
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError("open", path, errno);
  // Some file systems cannot flush a folder; that is no reason to fail a write.
  if (timedSync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return ErrnoError("sync", path, errno);
  }
  return Error();
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirName(const std::string& path) {
  // "a.md" gives ".", "/a" gives "/", and "/x//a" gives "/x", since the doubled slash is dropped
  // as well.
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  size_t end = slash;
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // An empty a returns b untouched, leading slash included; otherwise exactly one slash joins
  // them, so "/n/" and "/a" give "/n/a".
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

void SetFileSeamForTest(FileSeam f) {
  std::lock_guard lock(seamMu);
  seam = f ? std::make_shared<const FileSeam>(std::move(f)) : nullptr;
  seamSet.store(seam != nullptr, std::memory_order_release);
}

void SetSyncWatch(SyncWatch f) {
  std::lock_guard lock(syncWatchMu);
  // An empty function removes the watcher. A flush that already copied the old one may still call
  // it after this returns.
  syncWatch = f ? std::make_shared<const SyncWatch>(std::move(f)) : nullptr;
}

const Error ErrLocked = Error::Fixed("another process holds the lock");

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// The lock is an fcntl lock, which belongs to the process: it keeps out other processes, not other
// threads, and closing any descriptor this process has on the same file drops it. The file itself
// stays behind on release.
Result<FileLock> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  FileLock lock(fd);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  // Start and length stay zero, which covers the whole file however long it grows.
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    // F_SETLK does not wait, and POSIX lets a system report a held lock with either value.
    if (errno == EACCES || errno == EAGAIN) return Fail(Errorf("%s: %w", path, ErrLocked));
    return Fail(ErrnoError("lock", path, errno));
  }
  return lock;
}

}  // namespace tarn::platform
