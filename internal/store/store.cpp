// The notebook folder: loading it, repairing its nesting, and writing one page safely.
#include "internal/store/store.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal/platform/cores.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/store/text.h"

namespace tarn::store {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Time;

const Error ErrNotFound = Error::Fixed("page not found");
const Error ErrEmpty = Error::Fixed("a page needs a title or some text");
const Error ErrTooLong = Error::Fixed("that page is too long");
const Error ErrConflict = Error::Fixed("this page changed somewhere else");
const Error ErrBadDate = Error::Fixed("the date must look like 2026-10-31");
const Error ErrNotInTrash = Error::Fixed("only a page in the trash can be deleted for good");
const Error ErrTitleTaken = Error::Fixed("another page already has that title");
const Error ErrJournalTitle = Error::Fixed("a journal day is named by its date");
const Error ErrBadParent =
    Error::Fixed("a page can only go inside another page, and not inside itself");
const Error ErrRenameTooLong = Error::Fixed("renaming would make linking pages too long");
const Error ErrVersionUnreadable = Error::Fixed("that version could not be read");
const Error ErrFull = Error::Fixed("this notebook is full");

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kSuffix = ".md";
// Below this many files a folder is loaded on the calling thread alone.
constexpr size_t kParallelFrom = 64;
// The threads that load a folder's files (see loadAll).
constexpr size_t kReaders = 32;

// One page file as read from a sub-folder, before it joins the store.
struct Loaded {
  Note note;
  Error err;            // the file could not be read at all
  std::string damage;   // what is wrong with a file that is no page: "cut short", "altered"
  bool plain = false;   // the file held a plain page file, to be sealed after loading
  bool opened = false;  // the file was sealed and opened with the key
  bool skip = false;    // the entry is no regular file: passed over, as other strays are
};

Error wrongKey(const std::string& path) {
  return platform::Errorf(
      "%s: %w; put the original key back (key in the settings file, or TARN_KEY)", path,
      vault::ErrWrongKey);
}

// A file that is not sealed is taken as a page only when it is text someone could have
// written: anything else (a sealed file whose first bytes were damaged, a stray binary) would
// otherwise become a page of garbage and be sealed over the original.
bool plainText(std::string_view data) {
  return data.find('\0') == std::string_view::npos && platform::IsValidUTF8(data);
}

// Whether a file is what is left of a sealed file cut short: nothing at all, a part of the
// sealed-file magic, or the magic with less than a nonce and a tag after it. None of these is
// a page someone wrote; taking one as a page would seal it over what remains of the original.
bool cutShort(std::string_view data) {
  if (data.size() < vault::kMagic.size()) return vault::kMagic.starts_with(data);
  return vault::IsSealed(data) && data.size() < vault::kMinSealed;
}

Loaded load(const vault::Cipher& box, const platform::Folder& folder, const std::string& id,
            bool trashed) {
  Loaded out;
  Result<std::optional<platform::FileContent>> file = folder.Read(id + std::string(kSuffix));
  if (!file) {
    out.err = file.error();
    return out;
  }
  if (!*file) {
    out.skip = true;  // a folder or something else under a page's name: no page file
    return out;
  }
  std::string* data = &(*file)->data;
  Time* mtime = &(*file)->modified;
  std::string text;
  if (cutShort(*data)) {
    out.damage = "cut short";
    return out;
  }
  if (vault::IsSealed(*data)) {
    Result<std::string> plain = box.Open(*data, id);
    if (!plain) {
      out.damage = "altered";
      return out;
    }
    text = std::move(*plain);
    out.opened = true;
  } else if (plainText(*data)) {
    text = std::move(*data);
    out.plain = true;
  } else {
    out.damage = "altered";
    return out;
  }
  out.note = Parse(id, text, *mtime);
  out.note.Trashed = trashed;
  return out;
}

// Whether a name is a temporary file of a page write in the earlier "<id>.md.tmp" and
// ".<id>.tmp" forms (the atomic writer's own go before the pages are listed).
bool staleTemp(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  std::string_view stem = name.substr(0, name.size() - 4);
  if (stem.ends_with(kSuffix)) return ValidID(stem.substr(0, stem.size() - kSuffix.size()));
  return stem.starts_with('.') && ValidID(stem.substr(1));
}

// The page files of one sub-folder: ".md" files whose stem is a page ID, in name order.
// Temporary files left by writes that never finished (a crash, a kill) are removed: while the
// notebook opens, no write of it is under way.
Result<std::vector<std::string>> pageFiles(const std::string& sub) {
  Result<std::vector<std::string>> names = platform::ListDir(sub);
  if (!names) return names;
  std::vector<std::string> ids;
  bool removed = false;
  for (const std::string& name : *names) {
    if (staleTemp(name)) {
      std::string file = platform::JoinPath(sub, name);
      // One that stays is tried again at the next opening; it is never loaded.
      if (platform::IsRegularFile(file) && !platform::RemoveFile(file)) removed = true;
      continue;
    }
    if (!name.ends_with(kSuffix)) continue;
    std::string stem = name.substr(0, name.size() - kSuffix.size());
    if (!ValidID(stem)) continue;
    ids.push_back(std::move(stem));
  }
  // A removal the disk loses brings the file back, and the next opening removes it again.
  if (removed) platform::SyncDir(sub).IgnoreError();
  return ids;
}

// Moves a damaged page file into the damaged folder, untouched, under its own name or, when
// that is taken by an earlier one, a numbered variant. Both folders are flushed.
Result<std::string> setAside(const std::string& from, const std::string& damagedDir) {
  if (Error e = platform::MakeDirs(damagedDir, kDirMode)) return Fail(e);
  std::string name = from.substr(from.find_last_of('/') + 1);
  std::string stem = name.substr(0, name.size() - kSuffix.size());
  for (int n = 1;; ++n) {
    std::string to = platform::JoinPath(
        damagedDir, n == 1 ? name : platform::Format("%s.%d%s", stem, n, kSuffix));
    Error e = platform::RenameNoReplace(from, to);
    if (!e) {
      if (Error s = platform::SyncDir(damagedDir)) return Fail(s);
      if (Error s = platform::SyncDir(platform::DirName(from))) return Fail(s);
      return to;
    }
    if (!platform::IsRegularFile(to) || n >= 1000) return Fail(e);
  }
}

// The bytes of every kept version's file under history/, as the byte quota counts them.
int64_t historyBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (const auto& page :
       std::filesystem::directory_iterator(platform::JoinPath(dir, "history"), ec)) {
    std::error_code pe;
    for (const auto& v : std::filesystem::directory_iterator(page.path(), pe)) {
      std::error_code se;
      auto n = v.file_size(se);
      if (!se && v.path().extension() == kSuffix) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

// Loads the given pages of one sub-folder, on several threads when there are many; the
// results keep the order of ids, so what follows sees exactly the sequential outcome.
Result<std::vector<Loaded>> loadAll(const vault::Cipher& box, const std::string& sub,
                                    const std::vector<std::string>& ids, bool trashed) {
  Result<platform::Folder> folder = platform::Folder::Open(sub);
  if (!folder) return Fail(folder.error());
  std::vector<Loaded> out(ids.size());
  auto one = [&](size_t i) { out[i] = load(box, *folder, ids[i], trashed); };
  // With the files in the page cache, reading and opening are work for the processor; from the
  // disk, each read waits, and the disk serves many at once: a cold opening of 100,000 pages
  // took 3.6 times a bare read with 32 threads when it used one thread per core. So there are
  // kReaders threads whatever the cores, which costs a warm opening little.
  size_t workers = std::max<size_t>(platform::UsableCores(), kReaders);
  if (ids.size() < kParallelFrom || workers < 2) {
    for (size_t i = 0; i < ids.size(); ++i) one(i);
    return out;
  }
  std::atomic<size_t> next{0};
  std::vector<std::jthread> pool;
  for (size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < ids.size();) one(i);
    });
  }
  pool.clear();  // joins
  return out;
}

}  // namespace

std::string NewID(Time t) {
  return platform::FormatUTC(t, "%Y%m%d-%H%M%S") + "-" + platform::Hex(platform::RandomBytes(3));
}

Time Moved(Time prev) {
  Time now = platform::Now();
  if (now > prev) return now;
  return prev + std::chrono::microseconds(1);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                           std::shared_ptr<const vault::Cipher> box) {
  if (!box) return Fail(Error::New("a notebook needs an encryption key"));
  std::unique_ptr<Store> st(new Store(dir, std::move(box)));
  // Writes cut short (a crash, a kill) leave temporary files beside their targets: in the
  // folder itself (the person's own files), its page, trash, file and damaged folders, and each
  // page's history. The notebook's lock is held, so no write of it is under way.
  platform::RemoveTempFiles(dir, 2);
  // Plain files to seal once loading is done, and copies that lost to the other folder.
  std::vector<std::pair<std::string, bool>> plain;
  std::vector<std::string> losers;
  // Files that are no page although they lie where pages do, and whether the key opened any.
  std::vector<DamagedFile> damaged;
  bool keyOpened = false;
  for (bool trashed : {false, true}) {
    std::string sub = platform::JoinPath(dir, trashed ? "trash" : "notes");
    if (Error e = platform::MakeDirs(sub, kDirMode)) return Fail(e);
    Result<std::vector<std::string>> ids = pageFiles(sub);
    if (!ids) return Fail(ids.error());
    Result<std::vector<Loaded>> loaded = loadAll(*st->box_, sub, *ids, trashed);
    if (!loaded) return Fail(loaded.error());
    std::vector<Loaded>& pages = *loaded;
    for (size_t i = 0; i < pages.size(); ++i) {
      Loaded& p = pages[i];
      if (p.err) return Fail(p.err);
      if (p.skip) continue;
      if (!p.damage.empty()) {
        damaged.push_back(
            {platform::JoinPath(sub, (*ids)[i] + std::string(kSuffix)), "", std::move(p.damage)});
        continue;
      }
      keyOpened = keyOpened || p.opened;
      std::string id = p.note.ID;
      if (p.plain) plain.emplace_back(id, trashed);
      auto it = st->by_.find(id);
      if (it == st->by_.end()) {
        st->by_.emplace(id, std::move(p.note));
        continue;
      }
      // The same page in notes and in trash: a move between them was cut short. The later
      // version wins, the trash on a tie (trashing and restoring do not move Updated).
      if (p.note.Updated >= it->second.Updated) {
        losers.push_back(st->path(it->second));
        it->second = std::move(p.note);
      } else {
        losers.push_back(st->path(p.note));
      }
    }
  }
  // A key that opens one sealed file is this notebook's key, since each file carries its own
  // check; what does not open then is damaged, and the rest of the notebook can be used.
  // When the key opens none, the key is what is wrong, and nothing is touched.
  if (!damaged.empty() && !keyOpened) return Fail(wrongKey(damaged.front().From));
  std::string damagedDir = platform::JoinPath(dir, "damaged");
  for (DamagedFile& d : damaged) {
    Result<std::string> to = setAside(d.From, damagedDir);
    if (!to) return Fail(to.error());
    d.To = std::move(*to);
    platform::Logf("%s: damaged (%s); moved to %s", d.From, d.What, d.To);
  }
  st->damaged_ = std::move(damaged);
  // Pages set aside at earlier openings too: their versions stay readable and count as
  // referring to files. A numbered name (<id>.2.md) is a later copy of the same page.
  if (auto names = platform::ListDir(damagedDir)) {
    for (const std::string& name : *names) {
      std::string id = name.substr(0, name.find('.'));
      if (name.ends_with(kSuffix) && !st->by_.contains(id)) st->damagedIDs_.insert(id);
    }
  }
  st->versionBytes_ = historyBytes(dir);
  for (const auto& [id, n] : st->by_) {
    if (!n.Request.empty()) st->requests_[n.Request] = id;
  }
  st->mend();
  std::vector<const Note*> all;
  all.reserve(st->by_.size());
  for (const auto& [id, n] : st->by_) {
    st->bytes_ += weight(n);
    st->feeds_.Add(id, n);
    st->countTitle(n, 1);
    all.push_back(&n);
  }
  st->index_.Build(all);
  for (const auto& [id, trashed] : plain) {
    const Note& n = st->by_.at(id);
    if (n.Trashed != trashed) continue;  // lost to its copy in the other folder
    if (Error e = st->write(n)) return Fail(e);
  }
  // A copy that stays would be weighed again at every opening; removing it settles the choice.
  // Should a removal fail, the next opening decides the same way, so it is not an error.
  std::set<std::string> synced;
  for (const std::string& path : losers) {
    if (platform::RemoveFile(path)) continue;
    // A removal the disk loses is decided again the same way at the next opening.
    if (synced.insert(platform::DirName(path)).second)
      platform::SyncDir(platform::DirName(path)).IgnoreError();
  }
  if (Error e = st->loadFiles()) return Fail(e);
  st->SweepFiles(platform::Now());
  return st;
}

void Store::SetLimits(Limits l) {
  maxPages_ = l.pages;
  maxBytes_ = l.bytes;
}

Limits Store::Quota() const { return Limits{maxPages_, maxBytes_}; }

Usage Store::Used() const {
  Usage u;
  {
    std::shared_lock lock(mu_);
    u.pages = static_cast<int64_t>(by_.size());
    for (const auto& [id, n] : by_) (n.Trashed ? u.trashBytes : u.pageBytes) += weight(n);
    u.versionBytes = versionBytes_;
  }
  {
    std::lock_guard lock(filesMu_);
    for (const auto& [id, m] : files_) {
      (m.Trashed ? u.trashedFiles : u.files) += 1;
      (m.Trashed ? u.trashBytes : u.fileBytes) += m.Size;
    }
  }
  u.bytes = u.pageBytes + u.versionBytes + u.fileBytes + u.trashBytes;
  return u;
}

namespace {

// 2000000000 as "2 GB", 5000000 as "5 MB", anything else in bytes.
std::string sizeText(int64_t n) {
  if (n >= 1'000'000'000 && n % 1'000'000'000 == 0)
    return platform::Format("%d GB", n / 1'000'000'000);
  if (n >= 1'000'000 && n % 1'000'000 == 0) return platform::Format("%d MB", n / 1'000'000);
  return platform::Format("%d bytes", n);
}

}  // namespace

Error Store::checkRoom(int64_t pages, int64_t bytes) const {
  int64_t maxPages = maxPages_, maxBytes = maxBytes_;
  // Only a change that adds is held back: one that shrinks a notebook over its quota (after
  // the quota was lowered) always goes through.
  if (pages > 0 && maxPages > 0 && static_cast<int64_t>(by_.size()) + pages > maxPages) {
    return platform::Errorf("%w: it may hold %d pages, the trash included", ErrFull, maxPages);
  }
  if (bytes > 0 && maxBytes > 0 && bytes_ + versionBytes_ + fileBytes_ + bytes > maxBytes) {
    return platform::Errorf(
        "%w: it may hold %s of pages, their kept versions and files, the trash included", ErrFull,
        sizeText(maxBytes));
  }
  return Error();
}

std::string Store::path(const Note& n) const {
  return platform::JoinPath(platform::JoinPath(dir_, n.Trashed ? "trash" : "notes"),
                            n.ID + std::string(kSuffix));
}

Error Store::write(const Note& n) const {
  return platform::WriteFileAtomic(path(n), box_->Seal(Format(n), n.ID), kFileMode);
}

Result<platform::PendingFile> Store::prepare(const Note& n) const {
  return platform::PendingFile::Prepare(path(n), box_->Seal(Format(n), n.ID), kFileMode);
}

void Store::mend() {
  for (auto& [id, n] : by_) {
    if (n.Parent.empty()) continue;
    auto parent = by_.find(n.Parent);
    if (parent == by_.end() || (parent->second.Trashed && !n.Trashed) || !n.Daily.empty()) {
      n.Parent.clear();
      continue;
    }
    std::unordered_set<std::string_view> seen{id};
    for (auto cur = parent; cur != by_.end();) {
      if (!seen.insert(cur->first).second) {
        n.Parent.clear();
        break;
      }
      if (cur->second.Parent.empty()) break;
      cur = by_.find(cur->second.Parent);
    }
  }
}

void Store::countTitle(const Note& n, int64_t by) {
  if (n.Trashed || n.Title.empty()) return;
  auto it = titles_.try_emplace(platform::ToLower(n.Title), 0).first;
  if ((it->second += by) <= 0) titles_.erase(it);
}

bool Store::titleTaken(std::string_view title, std::string_view id) const {
  re2::StringPiece t(title.data(), title.size());
  if (RE2::FullMatch(t, datePattern()) && !IsDailyID(id)) return true;
  std::string want = platform::ToLower(title);
  auto bearers = titles_.find(want);
  if (bearers == titles_.end()) return false;
  // The page itself does not take its own title away.
  auto self = by_.find(id);
  bool own = self != by_.end() && !self->second.Trashed && !self->second.Title.empty() &&
             platform::ToLower(self->second.Title) == want;
  return bearers->second > (own ? 1 : 0);
}

std::string Store::availableTitle(std::string_view title, std::string_view id) const {
  if (title.empty() || !titleTaken(title, id)) return std::string(title);
  for (int64_t n = 2;; ++n) {
    std::string candidate = platform::Format("%s %d", title, n);
    if (!titleTaken(candidate, id)) return candidate;
  }
}

platform::Error Store::Still(const std::function<platform::Error()>& fn) {
  std::unique_lock lock(mu_);
  return fn();
}

}  // namespace tarn::store
