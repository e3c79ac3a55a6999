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
const Error ErrBlankFileName = Error::Fixed(
    "a file needs a name that shows: this one is only white space or invisible characters");
const Error ErrEmptyFile = Error::Fixed("the file is empty");
const Error ErrFileTooLarge = Error::Fixed("that file is too large");
const Error ErrFileInUse = Error::Fixed("this file is used in a page");
const Error ErrFileNotInTrash = Error::Fixed("only a file in the trash can be deleted for good");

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
  std::map<std::string, FileMeta, std::less<>> found;
  for (bool trashed : {false, true}) {
    std::string dir = trashed ? fileTrashDir() : filesDir();
    // The trash's folder is made when a file first goes there.
    if (!trashed) {
      if (Error e = platform::MakeDirs(dir, kDirMode)) return e;
    }
    Result<std::vector<std::string>> names = platform::ListDir(dir);
    if (!names && trashed && names.error().is(platform::ErrNotExist)) continue;
    if (!names) return names.error();
    for (const std::string& name : *names) {
      std::string path = platform::JoinPath(dir, name);
      // A move into or out of the trash is one rename, so a file is in one folder only; should
      // one be in both, the one in use wins.
      if (!ValidFileID(name) || found.contains(name)) continue;
      Result<StoredFile> f = openStored(box_, path, name);
      if (!f) {
        // Left where it is, listed nowhere: nothing is ever deleted that could not be read.
        platform::Logf("%s: %s; left in place", path, f.error().message());
        continue;
      }
      std::error_code ec;
      auto stored = std::filesystem::last_write_time(path, ec);
      f->meta.Stored = ec ? f->meta.Created
                          : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                std::chrono::file_clock::to_sys(stored));
      f->meta.Trashed = trashed;
      found.emplace(name, std::move(f->meta));
    }
  }
  int64_t bytes = 0;
  for (const auto& [id, m] : found) bytes += m.Size;
  std::lock_guard lock(filesMu_);
  files_ = std::move(found);
  fileBytes_ = bytes;
  return Error();
}

Result<FileMeta> Store::AddFile(std::string_view name, std::string_view type,
                                const FileSource& next, int64_t maxBytes, platform::Time created,
                                std::string_view page) {
  if (Error e = checkName(name)) return Fail(e);
  std::string shown = platform::ShownName(name);
  if (shown.empty()) return Fail(ErrBlankFileName);
  FileMeta meta;
  meta.Name = std::move(shown);
  meta.Type = std::string(type);
  meta.Stored = platform::Now();
  meta.Created = created == platform::Time{} ? meta.Stored : created;
  // The room left under the byte quota as the upload begins; checked again, exactly, before
  // the file is put in place.
  int64_t room = 0;
  {
    std::shared_lock pages(mu_);
    if (Error e = checkRoom(0, 1)) return Fail(e);
    if (by_.contains(page)) meta.Page = std::string(page);
    room = maxBytes_ > 0 ? maxBytes_ - bytes_ - versionBytes_ - fileBytes_ : 0;
  }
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
    if (room > 0 && sealer.size() + static_cast<int64_t>(*n) > room) {
      std::shared_lock pages(mu_);
      return Fail(checkRoom(0, sealer.size() + static_cast<int64_t>(*n)));
    }
    if (Error e = f->Append(sealer.Add(std::string_view(buf.data(), *n)))) return Fail(e);
  }
  if (sealer.size() == 0) return Fail(ErrEmptyFile);
  if (Error e = f->Append(sealer.Finish(meta))) return Fail(e);
  if (Error e = f->Finish()) return Fail(e);
  {
    // Uploads at the same time each fit the room left at their start, not both together.
    std::shared_lock pages(mu_);
    std::lock_guard lock(filesMu_);
    if (Error e = checkRoom(0, meta.Size)) return Fail(e);
    if (Error e = f->Commit()) return Fail(e);
    files_.emplace(meta.ID, meta);
    fileBytes_ += meta.Size;
    events_.Publish("file-added", meta.ID, meta.Created);
  }
  Error synced = filesSync_.Sync();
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

std::map<std::string, std::vector<Ref>, std::less<>> Store::KeptFileRefs(
    const std::vector<std::string>& ids) const {
  std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  std::vector<std::string> pages;
  {
    std::shared_lock lock(mu_);
    pages = versionedPages();
  }
  // The versions are read from the disk without holding up the saves; a page gone meanwhile
  // is left out below.
  std::vector<std::pair<std::string, std::string>> found;  // file, page, in reading order
  std::map<std::string, Note, std::less<>> newest;         // each page's newest version
  eachVersion(pages, [&](const std::string& page, const Note& v) {
    auto [it, added] = newest.try_emplace(page);
    if (added || v.Updated >= it->second.Updated) it->second = v.copy();
    EachFileRef(v.Body, [&](std::string_view file) {
      if (wanted.contains(file)) found.emplace_back(file, page);
    });
  });
  std::shared_lock lock(mu_);
  {
    // A damaged page's own text cannot be read: what was uploaded from its editor counts as
    // its.
    std::lock_guard files(filesMu_);
    for (const auto& [id, m] : files_) {
      if (wanted.contains(id) && damagedIDs_.contains(m.Page)) found.emplace_back(id, m.Page);
    }
  }
  std::map<std::string, std::vector<Ref>, std::less<>> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [file, page] : found) {
    if (!seen.emplace(file, page).second) continue;
    auto it = by_.find(page);
    if (it == by_.end() && !damagedIDs_.contains(page)) continue;
    const Note& n = it != by_.end() ? it->second : newest[page];
    out[file].push_back(Ref{page, n.Title, n.Name, n.Parent, n.Daily, n.Pinned});
  }
  return out;
}

Result<StoredFile> Store::OpenFile(std::string_view id) const {
  FileMeta m;
  {
    std::lock_guard lock(filesMu_);
    auto it = files_.find(id);
    if (it == files_.end()) return Fail(ErrFileNotFound);
    m = it->second;
  }
  Result<StoredFile> f = openStored(box_, filePath(m), std::string(id));
  if (!f && f.error().is(platform::ErrNotExist)) return Fail(ErrFileNotFound);
  if (f) {
    f->meta.Stored = m.Stored;
    f->meta.Trashed = m.Trashed;
  }
  return f;
}

std::vector<std::string> Store::versionedPages() const {
  std::vector<std::string> out;
  out.reserve(by_.size() + damagedIDs_.size());
  for (const auto& [id, n] : by_) out.push_back(id);
  for (const std::string& id : damagedIDs_) {
    if (!by_.contains(id)) out.push_back(id);
  }
  return out;
}

void Store::eachVersion(const std::vector<std::string>& pages,
                        const std::function<void(const std::string&, const Note&)>& fn) const {
  for (const std::string& id : pages) {
    auto names = platform::ListDir(historyDir(id));
    if (!names) continue;
    for (const std::string& name : *names) {
      if (!name.ends_with(".md")) continue;
      Result<Note> v = readVersion(id, std::string_view(name).substr(0, name.size() - 3));
      if (v) fn(id, *v);  // a version that does not open cannot be restored
    }
  }
}

void Store::dropReferred(std::set<std::string, std::less<>>& ids) const {
  auto drop = [&](const std::string& body) {
    EachFileRef(body, [&](std::string_view file) {
      if (auto it = ids.find(file); it != ids.end()) ids.erase(it);
    });
  };
  for (const auto& [id, n] : by_) drop(n.Body);
  // A damaged page's own text cannot be read: what was uploaded from its editor counts as its.
  {
    std::lock_guard lock(filesMu_);
    std::erase_if(ids, [&](const std::string& id) {
      auto it = files_.find(id);
      return it != files_.end() && damagedIDs_.contains(it->second.Page);
    });
  }
  // An earlier version may bring a file back when it is restored. The versions are read only
  // when there is something left to decide.
  if (!ids.empty()) {
    eachVersion(versionedPages(), [&](const std::string&, const Note& v) { drop(v.Body); });
  }
}

Error Store::moveFile(std::string_view id, bool toTrash) {
  FileMeta m;
  {
    std::lock_guard lock(filesMu_);
    auto it = files_.find(id);
    if (it == files_.end()) return ErrFileNotFound;
    if (it->second.Trashed == toTrash) return Error();
    m = it->second;
  }
  std::string from = filePath(m);
  m.Trashed = toTrash;
  std::string to = filePath(m);
  if (Error e = platform::MakeDirs(fileTrashDir(), kDirMode)) return e;
  if (Error e = platform::RenameNoReplace(from, to)) return e;
  {
    std::lock_guard lock(filesMu_);
    files_[m.ID] = m;
    events_.Publish(toTrash ? "file-removed" : "file-added", m.ID, platform::Now());
  }
  // The rename is done: memory follows it whatever the flushes say.
  Error e = platform::SyncDir(platform::DirName(to));
  if (Error f = platform::SyncDir(platform::DirName(from)); f && !e) e = f;
  return e ? Error::Mark(platform::ErrNotDurable, e) : Error();
}

Error Store::TrashFile(std::string_view id) {
  // Saves wait while mu_ is held, so no page can come to refer to the file between the look
  // at the pages and the move.
  std::shared_lock pages(mu_);
  std::set<std::string, std::less<>> one{std::string(id)};
  {
    std::lock_guard lock(filesMu_);
    if (!files_.contains(id)) return ErrFileNotFound;
  }
  dropReferred(one);
  if (one.empty()) return ErrFileInUse;
  return moveFile(id, true);
}

Error Store::RestoreFile(std::string_view id) {
  std::shared_lock pages(mu_);
  return moveFile(id, false);
}

Error Store::PurgeFile(std::string_view id) {
  // Saves wait while mu_ is held, so no page can come to refer to the file between the look
  // at the pages and the removal.
  std::shared_lock pages(mu_);
  {
    std::lock_guard lock(filesMu_);
    auto it = files_.find(id);
    if (it == files_.end()) return ErrFileNotFound;
    if (!it->second.Trashed) return ErrFileNotInTrash;
  }
  // A page may have come to link to a file after it went to the trash (a link pasted again, a
  // page or version restored): deleting it then would leave that page pointing nowhere.
  std::set<std::string, std::less<>> one{std::string(id)};
  dropReferred(one);
  if (one.empty()) return ErrFileInUse;
  return removeTrashed(id);
}

Error Store::removeTrashed(std::string_view id) {
  std::lock_guard lock(filesMu_);
  auto it = files_.find(id);
  if (it == files_.end()) return ErrFileNotFound;
  if (!it->second.Trashed) return ErrFileNotInTrash;
  if (Error e = platform::RemoveFile(filePath(it->second)); e && !e.is(platform::ErrNotExist)) {
    return e;
  }
  fileBytes_ -= it->second.Size;
  events_.Publish("file-removed", id, platform::Now());
  files_.erase(it);
  if (Error e = platform::SyncDir(fileTrashDir())) return Error::Mark(platform::ErrNotDurable, e);
  return Error();
}

EmptyResult Store::EmptyFileTrash() {
  std::shared_lock pages(mu_);
  std::set<std::string, std::less<>> unused;
  {
    std::lock_guard lock(filesMu_);
    for (const auto& [id, m] : files_) {
      if (m.Trashed) unused.insert(id);
    }
  }
  std::set<std::string, std::less<>> trashed = unused;
  dropReferred(unused);
  EmptyResult r;
  // What a page links to again is no longer rubbish: it leaves the trash instead.
  auto note = [&](const Error& e) {
    if (e.is(platform::ErrNotDurable)) {
      if (!r.err) r.err = e;
      return true;
    }
    if (e && !e.is(ErrFileNotFound) && !e.is(ErrFileNotInTrash)) r.err = e;
    return !e;
  };
  for (const std::string& id : trashed) {
    if (unused.contains(id)) continue;
    if (!note(moveFile(id, false)) && r.err && !r.err.is(platform::ErrNotDurable)) return r;
  }
  for (const std::string& id : unused) {
    Error e = removeTrashed(id);
    bool done = note(e) || e.is(platform::ErrNotDurable);
    if (r.err && !r.err.is(platform::ErrNotDurable)) break;
    if (done) ++r.count;
  }
  return r;
}

int64_t Store::SweepFiles(platform::Time now) {
  std::shared_lock pages(mu_);
  // A damaged page's text cannot be read, so whether it refers to an upload is unknown.
  if (!damagedIDs_.empty()) return 0;
  std::set<std::string, std::less<>> unused;
  {
    std::lock_guard lock(filesMu_);
    for (const auto& [id, m] : files_) {
      // Only an upload from a page's editor: a file that came otherwise (an import, a script)
      // stays until the person deletes it. The page must still be there, so that what it
      // referred to in its versions is known.
      if (!m.Trashed && !m.Page.empty() && by_.contains(m.Page) && now - m.Stored >= kFileGrace) {
        unused.insert(id);
      }
    }
  }
  if (unused.empty()) return 0;
  dropReferred(unused);
  int64_t moved = 0;
  for (const std::string& id : unused) {
    Error e = moveFile(id, true);
    if (e && !e.is(platform::ErrNotDurable)) {
      platform::Logf("%s: not moved to the files' trash: %s", id, e.message());
      continue;
    }
    ++moved;
  }
  return moved;
}

}  // namespace tarn::store
