// Attachments: each a sealed file files/<id> (see sealed_file.h), listed in memory from their
// records, referred to by pages as /api/files/<id>.
#include "internal/platform/files.h"

#include <filesystem>
#include <set>

#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"

namespace tarn::store {

using platform::Error;
using platform::Fail;
using platform::Result;

const Error ErrFileNotFound = Error::Fixed("file not found");
const Error ErrBadFileName = Error::Fixed(
    "a file needs a name of at most 255 bytes without slashes, backslashes or control characters");
const Error ErrEmptyFile = Error::Fixed("the file is empty");
const Error ErrFileTooLarge = Error::Fixed("that file is too large");

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr size_t kMaxName = 255;

Error checkName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName || name == "." || name == ".." ||
      !platform::IsValidUTF8(name)) {
    return ErrBadFileName;
  }
  for (size_t i = 0; i < name.size();) {
    platform::Rune r = platform::DecodeRune(name, i);
    if (r.r == '/' || r.r == '\\' || r.r < 0x20 || (r.r >= 0x7f && r.r < 0xa0)) {
      return ErrBadFileName;
    }
    i += r.len;
  }
  return Error();
}

Result<StoredFile> openStored(std::shared_ptr<const vault::Cipher> box, const std::string& path,
                              std::string id) {
  Result<platform::FileAt> f = platform::FileAt::Open(path);
  if (!f) return Fail(f.error());
  uint64_t size = f->size();
  Result<FileOpener> opener =
      FileOpener::Open(std::move(box), std::move(id), size,
                       [file = std::move(*f)](uint64_t offset, std::span<char> into) {
                         return file.ReadAt(offset, into);
                       });
  if (!opener) return Fail(opener.error());
  FileMeta meta = opener->meta();
  return StoredFile{std::move(meta), std::move(*opener)};
}

}  // namespace

Error Store::loadFiles() {
  std::string dir = filesDir();
  if (Error e = platform::MakeDirs(dir, kDirMode)) return e;
  Result<std::vector<std::string>> names = platform::ListDir(dir);
  if (!names) return names.error();
  std::map<std::string, FileMeta, std::less<>> found;
  for (const std::string& name : *names) {
    std::string path = platform::JoinPath(dir, name);
    if (!ValidFileID(name)) continue;
    Result<StoredFile> f = openStored(box_, path, name);
    if (!f) {
      // Left where it is: nothing refers to a damaged file's content that could be saved, and
      // the sweep only removes what it can read.
      platform::Logf("%s: %s; left in place", path, f.error().message());
      continue;
    }
    std::error_code ec;
    auto stored = std::filesystem::last_write_time(path, ec);
    f->meta.Stored = ec ? f->meta.Created
                        : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                              std::chrono::file_clock::to_sys(stored));
    found.emplace(name, std::move(f->meta));
  }
  std::lock_guard lock(filesMu_);
  files_ = std::move(found);
  return Error();
}

Result<FileMeta> Store::AddFile(std::string_view name, std::string_view type,
                                const FileSource& next, int64_t maxBytes, platform::Time created) {
  if (Error e = checkName(name)) return Fail(e);
  std::string shown = platform::ShownName(name);
  if (shown.empty()) return Fail(ErrBadFileName);
  FileMeta meta;
  meta.Name = std::move(shown);
  meta.Type = std::string(type);
  meta.Stored = platform::Now();
  meta.Created = created == platform::Time{} ? meta.Stored : created;
  std::string id = NewFileID();
  std::string path = platform::JoinPath(filesDir(), id);
  // From here every failure drops the temporary file with f.
  Result<platform::PendingFile> f = platform::PendingFile::Begin(path, kFileMode);
  if (!f) return Fail(f.error());
  FileSealer sealer(box_, id);
  std::vector<char> buf(kChunkSize);
  while (true) {
    Result<size_t> n = next(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (maxBytes > 0 && sealer.size() + static_cast<int64_t>(*n) > maxBytes) {
      return Fail(ErrFileTooLarge);
    }
    if (Error e = f->Append(sealer.Add(std::string_view(buf.data(), *n)))) return Fail(e);
  }
  if (sealer.size() == 0) return Fail(ErrEmptyFile);
  if (Error e = f->Append(sealer.Finish(meta))) return Fail(e);
  if (Error e = f->Finish()) return Fail(e);
  if (Error e = f->Commit()) return Fail(e);
  Error synced = filesSync_.Sync();
  {
    std::lock_guard lock(filesMu_);
    files_.emplace(meta.ID, meta);
  }
  if (synced) return Fail(Error::Mark(platform::ErrNotDurable, synced));
  return meta;
}

std::vector<FileMeta> Store::Files() const {
  std::vector<FileMeta> out;
  {
    std::lock_guard lock(filesMu_);
    for (const auto& [id, m] : files_) out.push_back(m);
  }
  std::stable_sort(out.begin(), out.end(), [](const FileMeta& a, const FileMeta& b) {
    return std::tie(a.Created, a.Stored) < std::tie(b.Created, b.Stored);
  });
  return out;
}

std::map<std::string, std::vector<Ref>, std::less<>> Store::FileRefs() const {
  std::map<std::string, std::vector<Ref>, std::less<>> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, n] : by_) {
    std::set<std::string, std::less<>> seen;
    EachFileRef(n.Body, [&](std::string_view file) {
      if (!seen.emplace(file).second) return;
      out[std::string(file)].push_back(Ref{n.ID, n.Title, n.Name, n.Parent, n.Daily, n.Pinned});
    });
  }
  return out;
}

Result<StoredFile> Store::OpenFile(std::string_view id) const {
  platform::Time stored{};
  {
    std::lock_guard lock(filesMu_);
    auto it = files_.find(id);
    if (it == files_.end()) return Fail(ErrFileNotFound);
    stored = it->second.Stored;
  }
  Result<StoredFile> f = openStored(box_, platform::JoinPath(filesDir(), id), std::string(id));
  if (!f && f.error().is(platform::ErrNotExist)) return Fail(ErrFileNotFound);
  if (f) f->meta.Stored = stored;
  return f;
}

int64_t Store::SweepFiles(platform::Time now) {
  // Saves wait while the sweep holds mu_, so no page can come to refer to a file between the
  // look at the pages and the removal.
  std::shared_lock pages(mu_);
  std::set<std::string, std::less<>> referred;
  for (const auto& [id, n] : by_) {
    EachFileRef(n.Body, [&](std::string_view file) { referred.emplace(file); });
  }
  std::set<std::string, std::less<>> unused;
  {
    std::lock_guard lock(filesMu_);
    for (const auto& [id, m] : files_) {
      if (!referred.contains(id) && now - m.Stored >= kFileGrace) unused.insert(id);
    }
  }
  if (unused.empty()) return 0;
  // An earlier version of a page may bring a file back when it is restored, so what the kept
  // versions refer to stays too. They are read only when there is something to remove.
  for (const auto& [id, n] : by_) {
    auto names = platform::ListDir(historyDir(id));
    if (!names) continue;
    for (const std::string& name : *names) {
      if (unused.empty()) break;
      if (!name.ends_with(".md")) continue;
      Result<Note> v = readVersion(id, std::string_view(name).substr(0, name.size() - 3));
      if (!v) continue;  // a version that does not open cannot be restored
      EachFileRef(v->Body, [&](std::string_view file) {
        if (auto it = unused.find(file); it != unused.end()) unused.erase(it);
      });
    }
  }
  std::lock_guard lock(filesMu_);
  int64_t removed = 0;
  for (const std::string& id : unused) {
    if (Error e = platform::RemoveFile(platform::JoinPath(filesDir(), id))) {
      platform::Logf("%s: not removed: %s", id, e.message());
      continue;
    }
    files_.erase(id);
    ++removed;
  }
  if (removed > 0) filesSync_.Sync().IgnoreError();  // a file back after a crash goes next time
  return removed;
}

}  // namespace tarn::store
