// The notebook folder: loading it, repairing its nesting, and writing one page safely.
#include "internal/store/store.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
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

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kSuffix = ".md";
// Below this many files a folder is loaded on the calling thread alone.
constexpr size_t kParallelFrom = 64;

// One page file as read from a sub-folder, before it joins the store.
struct Loaded {
  Note note;
  Error err;
  bool plain = false;  // the file held a plain page file, to be sealed after loading
};

Error wrongKey(const std::string& path) {
  return platform::Errorf(
      "%s: %w; put the original key back (key in the settings file, or TARN_KEY)", path,
      vault::ErrWrongKey);
}

Result<Time> modTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(platform::ErrnoError("stat", path, errno));
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A file that is not sealed is taken as a page only when it is text someone could have
// written: anything else (a sealed file whose first bytes were damaged, a stray binary) would
// otherwise become a page of garbage and be sealed over the original.
bool plainText(std::string_view data) {
  return data.find('\0') == std::string_view::npos && platform::IsValidUTF8(data);
}

Loaded load(const vault::Cipher& box, const std::string& path, const std::string& id,
            bool trashed) {
  Loaded out;
  Result<std::string> data = platform::ReadFile(path);
  if (!data) {
    out.err = data.error();
    return out;
  }
  Result<Time> mtime = modTime(path);
  if (!mtime) {
    out.err = mtime.error();
    return out;
  }
  std::string text;
  if (vault::IsSealed(*data)) {
    Result<std::string> plain = box.Open(*data, id);
    if (!plain) {
      out.err = wrongKey(path);
      return out;
    }
    text = std::move(*plain);
  } else if (plainText(*data)) {
    text = std::move(*data);
    out.plain = true;
  } else {
    out.err = wrongKey(path);
    return out;
  }
  out.note = parse(id, text, *mtime);
  out.note.Trashed = trashed;
  return out;
}

// The page files of one sub-folder: ".md" files whose stem is a page ID, in name order.
Result<std::vector<std::string>> pageFiles(const std::string& sub) {
  Result<std::vector<std::string>> names = platform::ListDir(sub);
  if (!names) return names;
  std::vector<std::string> ids;
  for (const std::string& name : *names) {
    if (!name.ends_with(kSuffix)) continue;
    std::string stem = name.substr(0, name.size() - kSuffix.size());
    if (!ValidID(stem) || !platform::IsRegularFile(platform::JoinPath(sub, name))) continue;
    ids.push_back(std::move(stem));
  }
  return ids;
}

// Loads the given pages of one sub-folder, on several threads when there are many; the
// results keep the order of ids, so what follows sees exactly the sequential outcome.
std::vector<Loaded> loadAll(const vault::Cipher& box, const std::string& sub,
                            const std::vector<std::string>& ids, bool trashed) {
  std::vector<Loaded> out(ids.size());
  auto one = [&](size_t i) {
    out[i] = load(box, platform::JoinPath(sub, ids[i] + std::string(kSuffix)), ids[i], trashed);
  };
  size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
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

std::string newID(Time t) {
  return platform::FormatUTC(t, "%Y%m%d-%H%M%S") + "-" + platform::Hex(platform::RandomBytes(3));
}

Time moved(Time prev) {
  Time now = platform::Now();
  if (now > prev) return now;
  return prev + std::chrono::microseconds(1);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                           std::shared_ptr<const vault::Cipher> box) {
  if (!box) return Fail(Error::New("a notebook needs an encryption key"));
  std::unique_ptr<Store> st(new Store(dir, std::move(box)));
  // Plain files to seal once loading is done, and copies that lost to the other folder.
  std::vector<std::pair<std::string, bool>> plain;
  std::vector<std::string> losers;
  for (bool trashed : {false, true}) {
    std::string sub = platform::JoinPath(dir, trashed ? "trash" : "notes");
    if (Error e = platform::MakeDirs(sub, kDirMode)) return Fail(e);
    Result<std::vector<std::string>> ids = pageFiles(sub);
    if (!ids) return Fail(ids.error());
    std::vector<Loaded> pages = loadAll(*st->box, sub, *ids, trashed);
    for (Loaded& p : pages) {
      if (p.err) return Fail(p.err);
      std::string id = p.note.ID;
      if (p.plain) plain.emplace_back(id, trashed);
      auto it = st->by.find(id);
      if (it == st->by.end()) {
        st->by.emplace(id, std::move(p.note));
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
  st->mend();
  for (const auto& [id, trashed] : plain) {
    const Note& n = st->by.at(id);
    if (n.Trashed != trashed) continue;  // lost to its copy in the other folder
    if (Error e = st->write(n)) return Fail(e);
  }
  // A copy that stays would be weighed again at every opening; removing it settles the choice.
  // Should a removal fail, the next opening decides the same way, so it is not an error.
  std::set<std::string> synced;
  for (const std::string& path : losers) {
    if (platform::RemoveFile(path)) continue;
    if (synced.insert(platform::DirName(path)).second)
      (void)platform::SyncDir(platform::DirName(path));
  }
  return st;
}

std::string Store::path(const Note& n) const {
  return platform::JoinPath(platform::JoinPath(dir, n.Trashed ? "trash" : "notes"),
                            n.ID + std::string(kSuffix));
}

Error Store::write(const Note& n) const {
  return platform::WriteFileAtomic(path(n), box->Seal(format(n), n.ID), kFileMode);
}

void Store::mend() {
  for (auto& [id, n] : by) {
    if (n.Parent.empty()) continue;
    auto parent = by.find(n.Parent);
    if (parent == by.end() || (parent->second.Trashed && !n.Trashed) || !n.Daily.empty()) {
      n.Parent.clear();
      continue;
    }
    std::unordered_set<std::string_view> seen{id};
    for (auto cur = parent; cur != by.end();) {
      if (!seen.insert(cur->first).second) {
        n.Parent.clear();
        break;
      }
      if (cur->second.Parent.empty()) break;
      cur = by.find(cur->second.Parent);
    }
  }
}

bool Store::titleTaken(std::string_view title, std::string_view id) const {
  re2::StringPiece t(title.data(), title.size());
  if (RE2::FullMatch(t, datePattern()) && !id.starts_with("daily-")) return true;
  std::string want = platform::ToLower(title);
  for (const auto& [pid, p] : by) {
    if (pid == id || p.Trashed || p.Title.empty()) continue;
    // lower begins with the lower-cased title and a line feed; a title never holds one, but
    // fall back to lower-casing it should one ever do.
    bool same = p.Title.find('\n') == std::string::npos
                    ? p.lower.size() > want.size() && p.lower[want.size()] == '\n' &&
                          p.lower.starts_with(want)
                    : platform::ToLower(p.Title) == want;
    if (same) return true;
  }
  return false;
}

std::string Store::free(std::string_view title, std::string_view id) const {
  if (title.empty() || !titleTaken(title, id)) return std::string(title);
  for (int64_t n = 2;; ++n) {
    std::string candidate = platform::Format("%s %d", title, n);
    if (!titleTaken(candidate, id)) return candidate;
  }
}

}  // namespace tarn::store
