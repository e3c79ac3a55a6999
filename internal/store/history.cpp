// Earlier versions of pages: kept sealed in history/<page id>/<updated time>.md before a change
// replaces a page's title or body, thinned as they age, listed, read and removed with the page.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::store {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Time;

namespace {

constexpr std::string_view kSuffix = ".md";

// The associated data of a version file: it opens only as that version of that page.
std::string versionData(std::string_view id, std::string_view time) {
  return std::string(id) + "@" + std::string(time);
}

// The size of a file, 0 when it cannot be read.
int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

// Lines added and removed from older to newer, counted as the lines each has that the other
// lacks (a multiset difference: a moved line counts as unchanged).
std::pair<int64_t, int64_t> lineChanges(std::string_view older, std::string_view newer) {
  std::unordered_map<std::string, int64_t> count;
  auto each = [](std::string_view text, auto f) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      f(text.substr(start, nl - start));
      start = nl + 1;
    }
  };
  each(older, [&](std::string_view l) { ++count[std::string(l)]; });
  each(newer, [&](std::string_view l) { --count[std::string(l)]; });
  int64_t added = 0, removed = 0;
  for (const auto& [line, c] : count) {
    if (c > 0) removed += c;
    if (c < 0) added -= c;
  }
  return {added, removed};
}

}  // namespace

std::vector<std::string> ThinVersions(std::vector<Time> times, Time now) {
  std::sort(times.begin(), times.end(), std::greater<>());
  using std::chrono::hours;
  std::set<int64_t> buckets;
  std::vector<std::string> drop;
  size_t kept = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    Time t = times[i];
    auto age = now - t;
    int64_t bucket;
    int64_t secs = platform::UnixSeconds(t);
    if (age < hours(24)) {
      bucket = -1 - static_cast<int64_t>(i);  // each its own
    } else if (age < hours(24 * 7)) {
      bucket = 1'000'000'000'000 + secs / 3600;
    } else if (age < hours(24 * 90)) {
      bucket = 2'000'000'000'000 + secs / 86400;
    } else {
      bucket = 3'000'000'000'000 + secs / (86400 * 7);
    }
    // The newest version is always kept; after it, the newest of each bucket, 200 at most.
    bool keep = i == 0 || (buckets.insert(bucket).second && kept < kMaxVersions);
    if (i == 0) buckets.insert(bucket);
    if (keep) {
      ++kept;
    } else {
      drop.push_back(platform::FormatRFC3339(t));
    }
  }
  return drop;
}

std::string Store::historyDir(std::string_view id) const {
  return platform::JoinPath(platform::JoinPath(dir_, "history"), id);
}

bool Store::versionDue(std::string_view id) const {
  std::lock_guard lock(keptMu_);
  auto it = lastKept_.find(id);
  return it == lastKept_.end() || platform::Now() - it->second >= kVersionEvery;
}

Error Store::keepVersion(const Note& old) const {
  if (Error e = writeVersion(old)) return e;
  std::lock_guard lock(keptMu_);
  lastKept_[old.ID] = platform::Now();
  return Error();
}

Error Store::writeVersion(const Note& v) const {
  std::string time = platform::FormatRFC3339(v.Updated);
  std::string folder = historyDir(v.ID);
  std::string file = platform::JoinPath(folder, time + std::string(kSuffix));
  if (!platform::IsRegularFile(file)) {
    if (Error e = platform::MakeDirs(folder, 0700)) return e;
    Note plain = v.copy();
    plain.Trashed = false;
    std::string sealed = box_->Seal(Format(plain), versionData(v.ID, time));
    Error e = platform::WriteFileAtomic(file, sealed, 0600);
    if (!e || e.is(platform::ErrNotDurable)) versionBytes_ += static_cast<int64_t>(sealed.size());
    // A version that is on disk but not flushed is no reason to refuse the save: the page's
    // own write comes next and reports the disk's state.
    if (e && !e.is(platform::ErrNotDurable)) return e;
  }
  // Thinning is housekeeping: a version that stays is thinned at the next keep.
  if (auto names = platform::ListDir(folder)) {
    std::vector<Time> times;
    for (const std::string& name : *names) {
      if (!name.ends_with(kSuffix)) continue;
      if (auto t = platform::ParseRFC3339(name.substr(0, name.size() - kSuffix.size()))) {
        times.push_back(*t);
      }
    }
    for (const std::string& t : ThinVersions(std::move(times), platform::Now())) {
      std::string path = platform::JoinPath(folder, t + std::string(kSuffix));
      int64_t n = sizeOf(path);
      if (!platform::RemoveFile(path)) versionBytes_ -= n;
    }
  }
  return Error();
}

Error Store::dropHistory(std::string_view id) const {
  std::string folder = historyDir(id);
  auto names = platform::ListDir(folder);
  if (!names) return names.error().is(platform::ErrNotExist) ? Error() : names.error();
  for (const std::string& name : *names) {
    std::string path = platform::JoinPath(folder, name);
    int64_t n = name.ends_with(kSuffix) ? sizeOf(path) : 0;
    if (Error e = platform::RemoveFile(path)) return e;
    versionBytes_ -= n;
  }
  if (Error e = platform::RemoveFile(folder)) return e;
  std::lock_guard lock(keptMu_);
  lastKept_.erase(std::string(id));
  return Error();
}

Result<Note> Store::readVersion(std::string_view id, std::string_view time) const {
  auto t = platform::ParseRFC3339(time);
  // Only the canonical spelling names a file, so no other text can reach the folder.
  if (!t || platform::FormatRFC3339(*t) != time) return Fail(ErrNotFound);
  std::string file = platform::JoinPath(historyDir(id), std::string(time) + std::string(kSuffix));
  Result<std::string> data = platform::ReadFile(file);
  if (!data) {
    if (data.error().is(platform::ErrNotExist)) return Fail(ErrNotFound);
    return Fail(data.error());
  }
  Result<std::string> plain = box_->Open(*data, versionData(id, time));
  if (!plain) return Fail(ErrVersionUnreadable);
  Note n = Parse(id, *plain, *t);
  return n;
}

Result<std::vector<Version>> Store::History(std::string_view id) const {
  Note current;  // a damaged page's text is unknown: its newest version is compared with none
  {
    std::shared_lock lock(mu_);
    auto it = by_.find(id);
    if (it == by_.end() && !damagedIDs_.contains(id)) return Fail(ErrNotFound);
    if (it != by_.end()) current = it->second.copy();
  }
  std::vector<Version> out;
  auto names = platform::ListDir(historyDir(id));
  if (!names) {
    if (names.error().is(platform::ErrNotExist)) return out;
    return Fail(names.error());
  }
  std::vector<std::string> times;
  for (const std::string& name : *names) {
    if (!name.ends_with(kSuffix)) continue;
    std::string time = name.substr(0, name.size() - kSuffix.size());
    auto t = platform::ParseRFC3339(time);
    if (t && platform::FormatRFC3339(*t) == time) times.push_back(time);
  }
  std::sort(times.begin(), times.end(), [](const std::string& a, const std::string& b) {
    return *platform::ParseRFC3339(a) > *platform::ParseRFC3339(b);
  });
  std::string newer = current.Body;
  for (const std::string& time : times) {
    Version v;
    v.Time = *platform::ParseRFC3339(time);
    Result<Note> n = readVersion(id, time);
    if (!n) {
      v.Unreadable = true;
    } else {
      v.Title = n->Title;
      v.Chars = static_cast<int64_t>(platform::CountRunes(n->Body));
      auto [added, removed] = lineChanges(n->Body, newer);
      v.Added = added;
      v.Removed = removed;
      newer = n->Body;
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<Note> Store::VersionOf(std::string_view id, std::string_view time) const {
  {
    std::shared_lock lock(mu_);
    if (!by_.contains(id) && !damagedIDs_.contains(id)) return Fail(ErrNotFound);
  }
  return readVersion(id, time);
}

UpdateResult Store::RestoreVersion(std::string_view id, std::string_view time, Time base) {
  Result<Note> v = VersionOf(id, time);
  if (!v) return {std::nullopt, v.error()};
  bool damaged = false;
  {
    std::shared_lock lock(mu_);
    damaged = !by_.contains(id);
  }
  if (damaged) {
    // The page's own file is set aside untouched; the version comes back as a page of its own,
    // beside its old parent when that is still there.
    NewPage n;
    n.Title = v->Title;
    n.Body = v->Body;
    n.Parent = v->Parent;
    n.Renumber = true;
    Result<Note> made = Create(n);
    if (!made && made.error().is(ErrBadParent)) {
      n.Parent = {};
      made = Create(n);
    }
    if (!made) return {std::nullopt, made.error()};
    return {std::move(*made), Error()};
  }
  Change c;
  c.Title = v->Title;
  c.Body = v->Body;
  c.Base = base;
  c.Keep = true;
  return Update(id, c);
}

Result<Time> Store::KeepText(std::string_view id, std::string_view title, std::string_view body) {
  if (Error e = checkBody(body)) return Fail(e);
  // Saves of the page wait meanwhile, so none takes the time this version is given.
  std::unique_lock pageLock(saving_[std::hash<std::string_view>{}(id) % saving_.size()]);
  Note v;
  {
    std::shared_lock lock(mu_);
    auto it = by_.find(id);
    if (it == by_.end()) return Fail(ErrNotFound);
    v = it->second.copy();
    if (v.Daily.empty()) v.Title = CleanTitle(title);
    v.Body = std::string(body);
    // The version counts toward the byte quota as the text of a save does.
    if (Error e = checkRoom(0, weight(v))) return Fail(e);
  }
  // Versions are named by their time: this one takes one that no version of the page has, so
  // that it never stands in for another.
  v.Updated = std::max(platform::Now(), v.Updated + std::chrono::microseconds(1));
  auto taken = [&] {
    return platform::IsRegularFile(platform::JoinPath(
        historyDir(v.ID), platform::FormatRFC3339(v.Updated) + std::string(kSuffix)));
  };
  for (int i = 0; i < 1000 && taken(); ++i) v.Updated += std::chrono::microseconds(1);
  if (Error e = writeVersion(v)) return Fail(e);
  return v.Updated;
}

std::vector<Ref> Store::DamagedPages() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const std::string& id : damagedIDs_) {
      if (!by_.contains(id)) ids.push_back(id);
    }
  }
  std::vector<Ref> out;
  for (const std::string& id : ids) {
    std::optional<Note> newest;
    eachVersion({id}, [&](const std::string&, const Note& v) {
      if (!newest || v.Updated > newest->Updated) newest = v.copy();
    });
    if (newest) out.push_back(Ref{id, newest->Title, newest->Name, "", newest->Daily, false});
  }
  return out;
}

}  // namespace tarn::store
