#include "internal/backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/unicode.h"

namespace tarn::backup {

const platform::Error ErrHeld = platform::Error::Fixed("the notebook is open elsewhere");
const platform::Error ErrStopped = platform::Error::Fixed("the snapshot was stopped");

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Errorf;
using platform::Fail;
using platform::Result;

// The first line of a manifest; the last is "end <files>", so one cut short is never complete.
constexpr std::string_view kHeader = "tarn snapshot 1\n";
constexpr const char* kNamePattern = "%Y%m%dT%H%M%SZ";

int64_t mtimeOf(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A notebook held elsewhere is a line "held <snapshot or -> <folder>" before the end.
constexpr std::string_view kHeldLine = "held ";

std::string manifestText(const std::vector<Entry>& entries, const std::vector<Held>& held) {
  std::string out(kHeader);
  for (const Entry& e : entries) {
    out += platform::Format("%s %d %d %s\n", e.sha256, e.size, e.mtime, e.path);
  }
  for (const Held& h : held) {
    out += platform::Format("%s%s %s\n", kHeldLine, h.from.empty() ? "-" : h.from, h.path);
  }
  out += platform::Format("end %d\n", entries.size());
  return out;
}

struct Manifest {
  std::vector<Entry> files;
  std::vector<Held> held;
};

// Whether a manifest's path names a file inside the snapshot: relative, and no part of it
// empty, "." or "..". A restore writes each file at its path under the data folder, so one that
// climbs out would write over another notebook, or anywhere.
bool inside(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (true) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<Manifest> readManifest(const std::string& snapshot) {
  std::string path = platform::JoinPath(snapshot, kManifest);
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  if (!text->starts_with(kHeader)) return Fail(Errorf("%s: not a snapshot's manifest", path));
  Manifest out;
  std::string_view rest = std::string_view(*text).substr(kHeader.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    if (line.starts_with("end ")) {
      if (!rest.empty() || line.substr(4) != std::to_string(out.files.size())) break;
      return out;
    }
    if (line.starts_with(kHeldLine)) {
      line.remove_prefix(kHeldLine.size());
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos || sp + 1 == line.size()) break;
      std::string from(line.substr(0, sp));
      out.held.push_back({std::string(line.substr(sp + 1)), from == "-" ? "" : from});
      continue;
    }
    Entry e;
    size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
    if (c == std::string_view::npos) break;
    e.sha256 = line.substr(0, a);
    std::string_view size = line.substr(a + 1, b - a - 1), mtime = line.substr(b + 1, c - b - 1);
    auto r1 = std::from_chars(size.data(), size.data() + size.size(), e.size);
    auto r2 = std::from_chars(mtime.data(), mtime.data() + mtime.size(), e.mtime);
    e.path = line.substr(c + 1);
    if (r1.ec != std::errc() || r2.ec != std::errc() || e.sha256.size() != 64 || e.path.empty()) {
      break;
    }
    if (!inside(e.path)) {
      return Fail(Errorf("%s: %q is no path inside the snapshot", path, e.path));
    }
    out.files.push_back(std::move(e));
  }
  return Fail(Errorf("%s: the manifest is cut short or damaged", path));
}

// Writes a new file of the hidden folder a snapshot is made in. No file of it is renamed or
// flushed on its own: the folder becomes a snapshot only by its rename, after one flush of the
// whole file system (syncfs), which costs a fraction of a flush per file.
Error writeNew(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return platform::ErrnoError("open", path, errno);
  Error e = platform::WriteAt(fd, data, 0, path);
  if (::close(fd) != 0 && !e) e = platform::ErrnoError("close", path, errno);
  return e;
}

// Flushes every file written on the file system of dir.
Error syncAll(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::ErrnoError("open", dir, errno);
  int r = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  return r == 0 ? Error() : platform::ErrnoError("syncfs", dir, err);
}

// Copies what a data folder holds into a snapshot being made, linking what the previous
// snapshot already has.
class Copier {
 public:
  Copier(std::string dataDir, std::string into, std::string previous, std::string skip,
         const std::atomic<bool>* stopping)
      : data_(std::move(dataDir)),
        into_(std::move(into)),
        previous_(std::move(previous)),
        skip_(std::move(skip)),
        stopping_(stopping) {
    if (previous_.empty()) return;
    if (auto old = readManifest(previous_)) {
      for (Entry& e : old->files) before_.emplace(e.path, std::move(e));
      for (Held& h : old->held) heldBefore_.emplace(h.path, std::move(h.from));
    }
  }

  // Takes the previous snapshot's copy of the notebook in the folder rel, which another process
  // holds; what it says of where the copy is from.
  Result<Held> keepPrevious(const std::string& rel) {
    Held h{rel, ""};
    if (previous_.empty()) return h;
    if (auto it = heldBefore_.find(rel); it != heldBefore_.end()) {
      h.from = it->second;  // held then too: the copy is the one before it
    } else {
      h.from = fs::path(previous_).filename().string();
    }
    std::string prefix = rel + "/";
    bool any = false;
    for (auto it = before_.lower_bound(prefix);
         it != before_.end() && it->first.starts_with(prefix); ++it) {
      any = true;
      if (Error e = stopped()) return Fail(e);
      const Entry& old = it->second;
      std::string to = target(old.path);
      if (Error e = platform::MakeDirs(platform::DirName(to), 0700)) return Fail(e);
      std::string from = platform::JoinPath(previous_, old.path);
      if (::link(from.c_str(), to.c_str()) == 0) {
        linked_++;
      } else {
        auto data = platform::ReadFile(from);
        if (!data) return Fail(data.error());
        if (Error e = writeNew(to, *data)) return Fail(e);
        copied_ += static_cast<int64_t>(data->size());
      }
      entries_.push_back(old);
    }
    if (!any) h.from.clear();
    return h;
  }

  // Copies the folder rel of the data folder (and what is under it) but the folders of
  // notebooks, which are left to the caller; those found go into notebooks.
  Error walk(const std::string& rel, std::vector<std::string>* notebooks) {
    auto names = platform::ListDir(rel.empty() ? data_ : platform::JoinPath(data_, rel));
    if (!names) return names.error();
    if (Error e = platform::MakeDirs(target(rel), 0700)) return e;
    for (const std::string& name : *names) {
      std::string sub = rel.empty() ? name : rel + "/" + name;
      std::string from = platform::JoinPath(data_, sub);
      struct stat st;
      if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed: no longer part of the data
        return platform::ErrnoError("stat", from, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        if (!skip_.empty() && fs::equivalent(from, skip_, ec)) continue;  // the backups themselves
        if (notebooks && rel == "users") {
          // A hidden folder there is a restore under way or cut short, no notebook.
          if (!name.starts_with(".")) notebooks->push_back(sub);
          continue;
        }
        if (Error e = walk(sub, rel.empty() && name == "users" ? notebooks : nullptr)) return e;
        continue;
      }
      // The control socket, links and the lock files are no data; neither is a write in
      // progress.
      if (!S_ISREG(st.st_mode) || name == "lock" || platform::IsTempName(name)) continue;
      if (name.find('\n') != std::string::npos) continue;  // no file of Tarn's is named so
      if (Error e = file(sub, st)) return e;
    }
    return Error();  // flushed with everything else before the snapshot's rename
  }

  std::vector<Entry>& entries() { return entries_; }
  int64_t linked() const { return linked_; }
  int64_t copiedBytes() const { return copied_; }

 private:
  std::string target(const std::string& rel) const {
    return rel.empty() ? into_ : platform::JoinPath(into_, rel);
  }

  Error stopped() const { return stopping_ && stopping_->load() ? ErrStopped : Error(); }

  Error file(const std::string& rel, const struct stat& st) {
    if (Error e = stopped()) return e;
    Entry e{rel, int64_t{st.st_size}, mtimeOf(st), ""};
    // A data file is replaced by a rename when it changes (and its time with it), so the same
    // size and time mean the same content as the previous snapshot's copy.
    if (auto it = before_.find(rel);
        it != before_.end() && it->second.size == e.size && it->second.mtime == e.mtime) {
      std::string old = platform::JoinPath(previous_, rel);
      if (::link(old.c_str(), target(rel).c_str()) == 0) {
        e.sha256 = it->second.sha256;
        linked_++;
        entries_.push_back(std::move(e));
        return Error();
      }
      // Another file system, or too many links: a copy of its own.
    }
    auto data = platform::ReadFile(platform::JoinPath(data_, rel));
    if (!data) {
      if (platform::is(data.error(), platform::ErrNotExist)) return Error();  // removed meanwhile
      return data.error();
    }
    e.size = static_cast<int64_t>(data->size());
    e.sha256 = platform::Hex(platform::Sha256(*data));
    if (Error err = writeNew(target(rel), *data)) return err;
    copied_ += e.size;
    entries_.push_back(std::move(e));
    return Error();
  }

  std::string data_, into_, previous_, skip_;
  const std::atomic<bool>* stopping_;
  std::map<std::string, Entry> before_;
  std::map<std::string, std::string> heldBefore_;  // folder to the snapshot its copy is from
  std::vector<Entry> entries_;
  int64_t linked_ = 0, copied_ = 0;
};

bool isSnapshotName(std::string_view name) { return TimeOf(name).has_value(); }

}  // namespace

Result<platform::Time> TimeOf(std::string_view name) {
  // 20270104T050000Z, and -2, -3, … for a second snapshot in the same second.
  int y, mo, d, h, mi, s;
  char z = 0;
  std::string text(name.substr(0, 16));
  if (name.size() < 16 ||
      std::sscanf(text.c_str(), "%4d%2d%2dT%2d%2d%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
      z != 'Z') {
    return Fail(Errorf("%q is not the name of a snapshot", name));
  }
  if (name.size() > 16) {
    std::string_view rest = name.substr(16);
    int n = 0;
    auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), n);
    if (rest[0] != '-' || ec != std::errc() || end != rest.data() + rest.size() || n < 2) {
      return Fail(Errorf("%q is not the name of a snapshot", name));
    }
  }
  using namespace std::chrono;
  year_month_day day{year(y), month(static_cast<unsigned>(mo)), std::chrono::day(d)};
  if (!day.ok() || h > 23 || mi > 59 || s > 59) {
    return Fail(Errorf("%q is not the name of a snapshot", name));
  }
  return platform::Time(sys_days(day)) + hours(h) + minutes(mi) + seconds(s);
}

Result<std::vector<Entry>> ReadManifest(const std::string& snapshot) {
  auto m = readManifest(snapshot);
  if (!m) return Fail(m.error());
  return std::move(m->files);
}

Result<std::vector<Held>> ReadHeld(const std::string& snapshot) {
  auto m = readManifest(snapshot);
  if (!m) return Fail(m.error());
  return std::move(m->held);
}

void RemoveUnfinished(const std::string& backupDir) {
  for (const std::string& name :
       platform::ListDir(backupDir).value_or(std::vector<std::string>{})) {
    if (name.starts_with(".") && name.ends_with(".partial")) {
      std::error_code ec;
      fs::remove_all(platform::JoinPath(backupDir, name), ec);
    }
  }
}

std::vector<std::string> Snapshots(const std::string& backupDir) {
  std::vector<std::string> out;
  for (const std::string& name :
       platform::ListDir(backupDir).value_or(std::vector<std::string>{})) {
    if (isSnapshotName(name) && platform::IsRegularFile(platform::JoinPath(
                                    platform::JoinPath(backupDir, name), kManifest))) {
      out.push_back(name);
    }
  }
  // The names sort by time, but "-10" would come before "-2" within one second.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::pair(a.substr(0, 16), a.size()) < std::pair(b.substr(0, 16), b.size()) ||
           (a.substr(0, 16) == b.substr(0, 16) && a.size() == b.size() && a < b);
  });
  return out;
}

Result<Taken> Take(const std::string& dataDir, const std::string& backupDir, const Still& still,
                   platform::Time now, const std::atomic<bool>* stopping) {
  auto started = std::chrono::steady_clock::now();
  if (Error e = platform::MakeDirs(backupDir, 0700)) return Fail(e);
  std::vector<std::string> before = Snapshots(backupDir);
  std::string name = platform::FormatUTC(now, kNamePattern);
  for (int n = 2; fs::exists(platform::JoinPath(backupDir, name)); ++n) {
    name = platform::FormatUTC(now, kNamePattern) + "-" + std::to_string(n);
  }
  std::string partial = platform::JoinPath(backupDir, "." + name + ".partial");
  std::string final = platform::JoinPath(backupDir, name);
  // Whatever stops it, the hidden folder goes: it is never taken for a snapshot.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup{partial};

  std::error_code ec;
  std::string skip = fs::exists(backupDir, ec) ? backupDir : "";
  Copier copier(dataDir, partial,
                before.empty() ? "" : platform::JoinPath(backupDir, before.back()), skip, stopping);
  std::vector<std::string> notebooks;
  if (Error e = copier.walk("", &notebooks)) return Fail(e);
  std::vector<Held> held;
  for (const std::string& rel : notebooks) {
    bool copied = false;
    Error e = still(platform::JoinPath(dataDir, rel), [&] {
      copied = true;
      return copier.walk(rel, nullptr);
    });
    if (e && is(e, ErrHeld) && !copied) {
      auto kept = copier.keepPrevious(rel);
      if (!kept) return Fail(kept.error());
      held.push_back(std::move(*kept));
      continue;
    }
    if (e && is(e, ErrStopped)) return Fail(e);
    if (e) return Fail(Errorf("the notebook in %s: %w", platform::JoinPath(dataDir, rel), e));
  }
  std::vector<Entry>& entries = copier.entries();
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  std::string manifest = platform::JoinPath(partial, kManifest);
  if (Error e = writeNew(manifest, manifestText(entries, held))) return Fail(e);
  if (Error e = syncAll(partial)) return Fail(e);
  if (::rename(partial.c_str(), final.c_str()) != 0) {
    return Fail(platform::ErrnoError("rename", partial, errno));
  }
  cleanup.dir.clear();
  if (Error e = platform::SyncDir(backupDir)) return Fail(e);

  Taken t;
  t.dir = final;
  t.files = static_cast<int64_t>(entries.size());
  for (const Entry& e : entries) t.bytes += e.size;
  t.linked = copier.linked();
  t.held = std::move(held);
  t.copiedBytes = copier.copiedBytes();
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return t;
}

Result<std::vector<Damage>> CheckFiles(const std::string& snapshot) {
  auto entries = ReadManifest(snapshot);
  if (!entries) return Fail(entries.error());
  // The snapshot's own files: links are not followed, so a file reached through one (a link in
  // its place, or in place of a folder above it) is none of them, whatever bytes it has.
  std::set<std::string> own;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(snapshot, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    std::string rel = it->path().lexically_relative(snapshot).generic_string();
    if (rel != kManifest) own.insert(std::move(rel));
  }
  if (ec) return Fail(platform::ErrnoError("read", snapshot, ec.value()));
  std::vector<Damage> out;
  std::set<std::string> listed;
  for (const Entry& e : *entries) {
    listed.insert(e.path);
    std::string path = platform::JoinPath(snapshot, e.path);
    if (!own.contains(e.path) && fs::exists(fs::symlink_status(path, ec))) {
      out.push_back({e.path, "reached through a symbolic link, not the snapshot's own file"});
      continue;
    }
    auto data = platform::ReadFile(path);
    if (!data) {
      out.push_back({e.path, platform::is(data.error(), platform::ErrNotExist)
                                 ? "missing"
                                 : data.error().message()});
    } else if (static_cast<int64_t>(data->size()) != e.size) {
      out.push_back({e.path, platform::Format("%d bytes instead of %d", data->size(), e.size)});
    } else if (platform::Hex(platform::Sha256(*data)) != e.sha256) {
      out.push_back({e.path, "its content differs from the manifest's SHA-256"});
    }
  }
  for (const std::string& rel : own) {
    if (!listed.contains(rel)) out.push_back({rel, "not in the manifest"});
  }
  return out;
}

Result<Keep> ParseKeep(std::string_view text) {
  Keep k;
  std::string_view rest = platform::TrimSpace(text);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view part = platform::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    std::string_view unit(end, part.data() + part.size());
    int* into = unit == "d" ? &k.days : unit == "w" ? &k.weeks : unit == "m" ? &k.months : nullptr;
    if (ec != std::errc() || n <= 0 || !into) {
      return Fail(Errorf(
          "backup_keep must be counts of days, weeks and months such as 7d,4w,12m (got %q)", text));
    }
    *into = n;
  }
  return k;
}

std::vector<std::string> Thin(const std::vector<std::string>& names, const Keep& keep,
                              platform::Time now) {
  if (keep.days == 0 && keep.weeks == 0 && keep.months == 0) return {};
  using namespace std::chrono;
  // Each rule keeps the newest snapshot of each of its last periods (counted back from now).
  std::set<std::string> kept;
  if (!names.empty()) kept.insert(names.back());
  for (auto [count, period] : {std::pair{keep.days, hours(24)}, std::pair{keep.weeks, hours(168)},
                               std::pair{keep.months, hours(720)}}) {
    std::map<int64_t, std::string> newest;  // periods back from now to the newest in it
    for (const std::string& n : names) {
      auto t = TimeOf(n);
      if (!t) continue;
      int64_t back = (now - *t) / period;
      if (back < 0) kept.insert(n);  // taken after now: the clock went back, so keep it
      if (back >= 0 && back < count) newest[back] = n;  // names come oldest first
    }
    for (const auto& [back, n] : newest) kept.insert(n);
  }
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (!kept.contains(n)) out.push_back(n);
  }
  return out;
}

}  // namespace tarn::backup
