// The page operations: make, read and change pages, with the rules they keep (length limit,
// unique titles, journal naming, nesting) and the rewriting of [[links]] when a page's title
// changes; the trash is in trash.cpp. Every changed page is written before its record in memory
// changes, so a failed write leaves the notebook as it was.
#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/landed.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::store {

using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Time;

bool ValidRequestKey(std::string_view key) {
  if (key.empty() || key.size() > 100) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::unique_lock<std::shared_mutex> Store::change() {
  std::unique_lock lock(mu_);
  // Counted before anything changes, and also for a change that fails or finds nothing to do:
  // a count too many only makes a kept reply be built again, one too few would keep it stale.
  ++generation_;
  return lock;
}

Error Store::checkBody(std::string_view body) {
  if (body.size() > kMaxBody) return ErrTooLong;
  return Error();
}

bool Store::underneath(std::string_view start, std::string_view id) const {
  std::string_view cur = start;
  // Without loops a walk meets each page at most once, so the notebook's size bounds it; the
  // bound only matters should the nesting ever hold a loop. A fixed bound such as 200 would
  // let a page go under its own descendant in a deeper chain, making the very loop it guards.
  for (size_t seen = 0; seen <= by_.size(); ++seen) {
    if (cur == id) return true;
    auto it = by_.find(cur);
    if (it == by_.end() || it->second.Parent.empty()) return false;
    cur = it->second.Parent;
  }
  return false;
}

Error Store::checkParent(std::string_view id, std::string_view parent) const {
  if (parent.empty()) return Error();
  auto it = by_.find(parent);
  if (it == by_.end() || it->second.Trashed || !it->second.Daily.empty()) return ErrBadParent;
  // A page not made yet is no page's parent, so the walk up (as long as the nesting is deep)
  // is needed only for one that is there.
  if (by_.contains(id) && underneath(parent, id)) return ErrBadParent;
  return Error();
}

Result<Store::Relinks> Store::relinks(std::string_view oldTitle, std::string_view newTitle,
                                      std::string_view id) const {
  // Removing a title leaves the links to it dangling rather than pointing them nowhere.
  if (newTitle.empty()) return Relinks{};
  std::string oldLower = platform::ToLower(oldTitle);
  // Live titles holding a '#', the renamed page's by its new title: a link [[Old#x]] to a page
  // called "Old#x" is no heading link.
  std::set<std::string, std::less<>> taken;
  for (const auto& [pid, page] : by_) {
    std::string_view title = pid == id ? newTitle : std::string_view(page.Title);
    if (!page.Trashed && title.find('#') != std::string_view::npos) {
      taken.insert(platform::ToLower(title));
    }
  }
  Relinks out;
  int64_t tooLong = 0;
  for (const auto& [pid, page] : by_) {
    if (pid == id || page.Trashed) continue;
    if (std::find(page.links.begin(), page.links.end(), oldLower) == page.links.end()) continue;
    std::string body = RewriteLinks(page.Body, oldLower, newTitle, taken);
    if (body == page.Body) continue;
    if (body.size() > kMaxBody) ++tooLong;
    out.emplace_back(pid, std::move(body));
  }
  if (tooLong > 0) {
    return Fail(Error::Wrap(
        platform::Format("the new title would make %d %s to this one longer than a page may "
                         "be; nothing was changed",
                         tooLong, tooLong == 1 ? "page that links" : "pages that link"),
        ErrRenameTooLong));
  }
  return out;
}

Error Store::relink(const Relinks& plan) {
  Error first;
  for (const auto& [pid, body] : plan) {
    Note& page = by_.find(pid)->second;
    Note changed = page.copy();
    changed.set(body);
    changed.Updated = Moved(page.Updated);
    changed.Request.clear();  // a retry of the last save of that page is no repeat any more
    if (Error e = keepVersion(page)) return first ? first : e;
    Error e = write(changed);
    if (!landed(e)) return first ? first : e;
    replace(page, std::move(changed));
    keep(first, e);
  }
  return first;
}

Result<Note> Store::Create(std::string_view title, std::string_view body, std::string_view parent,
                           std::string_view request) {
  return Create(NewPage{.Title = title, .Body = body, .Parent = parent, .Request = request});
}

Result<Note> Store::Create(const NewPage& p) {
  if (Error e = checkBody(p.Body)) return Fail(e);
  bool daily = !p.Daily.empty();
  if (daily && !platform::ValidDate(p.Daily)) return Fail(ErrBadDate);
  std::string clean = daily ? std::string(p.Daily) : CleanTitle(p.Title);
  if (clean.empty() && platform::TrimSpace(p.Body).empty()) return Fail(ErrEmpty);
  Time now = platform::Now();
  Time created = p.Created == Time{} ? now : p.Created;
  Note n;
  if (daily) {
    n.ID = DailyID(clean);
  } else if (ValidID(p.ID) && !IsDailyID(p.ID)) {
    n.ID = std::string(p.ID);
  } else {
    n.ID = makeID_(created);
  }
  n.Created = created;
  n.Updated = p.Updated == Time{} ? created : p.Updated;
  n.Pinned = p.Pinned;
  n.Title = clean;
  if (daily) n.Daily = clean;
  n.Parent = daily ? std::string() : std::string(p.Parent);
  std::string_view request = p.Request;
  // A key that could not ride in the page file (the routes refuse those) counts as none.
  if (!ValidRequestKey(request)) request = {};
  n.Request = std::string(request);
  if (ValidRequestKey(p.Import)) n.Import = std::string(p.Import);
  n.set(p.Body);
  // A taken title is renumbered from the title asked for, under the lock that checks it.
  auto entitle = [&] {
    if (!p.Renumber || daily) return;
    std::string free = availableTitle(clean, n.ID);
    if (free == n.Title) return;
    n.Title = std::move(free);
    n.refresh();
  };

  // Written and flushed with the notebook shared, renamed holding it exclusively, the folder
  // flush shared with other saves: as Update does, and for the same reason.
  auto repeat = [&](const Note& done) -> Result<Note> {
    // Its answer may have been the flush's failure: the page is made durable before it counts.
    if (Error e = folderSync(done.Trashed).Sync()) {
      return Fail(Error::Mark(platform::ErrNotDurable, e));
    }
    return done;
  };
  // A key names one save. A page that holds other text got the key from another save (a
  // caller that reused it, or a PUT elsewhere), so answering with it would drop this text: the
  // page is made, without the key.
  auto madeBy = [&](const std::optional<Note>& done) {
    return done && done->Title == n.Title && done->Body == n.Body;
  };
  // A journal day already there is the caller's to add to; a taken ID is drawn anew until the
  // draw is free, since every check after this one (the parent's above all) takes n.ID for the
  // new page's. Caller holds mu_.
  auto idTaken = [&]() -> Error {
    if (!by_.contains(n.ID)) return Error();
    if (daily) return ErrTitleTaken;
    do {
      n.ID = makeID_(created);
    } while (by_.contains(n.ID));
    return Error();
  };
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (std::optional<Note> done = repeated(request); madeBy(done)) {
        lock.unlock();
        return repeat(*done);
      } else if (done) {
        request = {};
        n.Request.clear();
      }
      if (Error e = idTaken()) return Fail(e);
      entitle();
      if (!daily && !n.Title.empty() && titleTaken(n.Title, n.ID)) return Fail(ErrTitleTaken);
      if (Error e = checkParent(n.ID, n.Parent)) return Fail(e);
      if (Error e = checkRoom(1, weight(n))) return Fail(e);
    }
    Result<platform::PendingFile> file = prepare(n);
    if (!file) return Fail(file.error());
    {
      auto lock = change();
      if (std::optional<Note> done = repeated(request); madeBy(done)) {
        lock.unlock();
        return repeat(*done);
      }
      // Two pages made in the same second may draw the same ID; renaming the second would
      // silently replace the first page's file.
      if (by_.contains(n.ID)) {
        if (Error e = idTaken()) return Fail(e);
        continue;
      }
      if (!daily && !n.Title.empty() && titleTaken(n.Title, n.ID)) {
        if (p.Renumber) continue;  // taken meanwhile: numbered again, written again
        return Fail(ErrTitleTaken);
      }
      if (Error e = checkParent(n.ID, n.Parent)) return Fail(e);
      if (Error e = checkRoom(1, weight(n))) return Fail(e);
      if (Error e = file->Commit()) return Fail(e);
      addPage(n.copy());
      if (!n.Request.empty()) requests_[n.Request] = n.ID;
    }
    if (Error e = notesSync_.Sync()) return Fail(Error::Mark(platform::ErrNotDurable, e));
    return n;
  }
}

std::optional<Note> Store::repeated(std::string_view request) const {
  if (request.empty()) return std::nullopt;
  auto r = requests_.find(request);
  if (r == requests_.end()) return std::nullopt;
  auto it = by_.find(r->second);
  if (it == by_.end() || it->second.Request != request) return std::nullopt;
  return it->second.copy();
}

Result<Note> Store::Daily(std::string_view date) {
  if (!platform::ValidDate(date)) return Fail(ErrBadDate);
  std::string id = DailyID(date);

  auto lock = change();
  if (auto it = by_.find(id); it != by_.end()) {
    Note& page = it->second;
    if (page.Trashed) {
      Note back = page.copy();
      back.Trashed = false;
      if (Error e = untrash(page, back)) return Fail(e);
    }
    return page.copy();
  }
  Time now = platform::Now();
  Note n;
  n.ID = id;
  n.Created = now;
  n.Updated = now;
  n.Daily = std::string(date);
  n.Title = n.Daily;
  n.refresh();
  if (Error e = checkRoom(1, weight(n))) return Fail(e);
  Error e = write(n);
  if (!landed(e)) return Fail(e);
  Note& made = addPage(std::move(n));
  if (e) return Fail(e);
  return made.copy();
}

Result<Note> Store::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = by_.find(id);
  if (it == by_.end()) return Fail(ErrNotFound);
  return it->second.copy();
}

Store::Plan Store::plan(const Note& stored, const Change& c) const {
  Plan p;
  if (!c.Request.empty() && stored.Request == c.Request) {
    // A repeat of the save that last wrote this page, sent again because its answer was lost.
    p.answer = UpdateResult{stored.copy(), Error()};
    p.flush = true;
    return p;
  }
  auto refuse = [&](Error e) {
    p.answer = UpdateResult{std::nullopt, std::move(e)};
    return std::move(p);
  };
  if (c.Body) {
    if (Error e = checkBody(*c.Body)) return refuse(e);
  }
  Note& n = p.n;
  n = stored.copy();
  // Setting a body counts as a change even when the text is the same: the editor's save is
  // what the base time guards.
  bool content = c.Body.has_value();
  std::optional<std::string> title;
  if (c.Title) {
    title = CleanTitle(*c.Title);
    if (*title != n.Title) {
      if (!n.Daily.empty()) return refuse(ErrJournalTitle);
      if (!title->empty() && titleTaken(*title, n.ID)) return refuse(ErrTitleTaken);
      content = true;
    }
  }
  std::optional<std::string> body = c.Body;
  // Pinning and moving never lose anyone's text, so they are not checked against the base.
  if (content && c.Base != Time{} && stored.Updated != c.Base) {
    // A stale base whose text is what the page already holds loses nothing: it is the same
    // save arriving again, or the same text saved elsewhere. Only pin and parent still apply.
    Note same = stored.copy();
    if (c.Body) same.set(*c.Body);
    if ((title && *title != stored.Title) || same.Body != stored.Body) {
      if (!c.BaseBody) {
        p.answer = UpdateResult{stored.copy(), ErrConflict};
        return p;
      }
      // Another save came in since the base: both are kept where they changed different lines.
      Note base = stored.copy();
      base.set(*c.BaseBody);
      std::string baseTitle = c.BaseTitle ? CleanTitle(*c.BaseTitle) : stored.Title;
      std::string oursTitle = title ? *title : baseTitle;
      Merged merged = Merge3(base.Body, c.Body ? same.Body : base.Body, stored.Body);
      std::optional<std::string> mergedTitle;
      if (oursTitle == baseTitle) {
        mergedTitle = stored.Title;
      } else if (stored.Title == baseTitle || stored.Title == oursTitle) {
        mergedTitle = oursTitle;
      } else {
        merged.conflicts.insert(merged.conflicts.begin(),
                                MergeConflict{baseTitle, oursTitle, stored.Title, 0});
      }
      if (!merged.clean()) {
        p.answer = UpdateResult{stored.copy(), ErrConflict, false, std::move(merged.conflicts)};
        return p;
      }
      if (Error e = checkBody(merged.text)) return refuse(e);
      title = std::move(mergedTitle);
      body = std::move(merged.text);
      p.merged = true;
    } else if (!c.Pinned && !c.Parent) {
      p.answer = UpdateResult{stored.copy(), Error()};
      p.flush = true;
      return p;
    } else {
      content = false;
    }
  }
  if (content && title) n.Title = std::move(*title);
  if (c.Parent) {
    if (!n.Daily.empty() && !c.Parent->empty()) return refuse(ErrBadParent);
    if (Error e = checkParent(n.ID, *c.Parent)) return refuse(e);
    n.Parent = *c.Parent;
  }
  if (c.Pinned) n.Pinned = *c.Pinned;
  if (body && content) {
    n.set(*body);
  } else {
    n.refresh();
  }
  if (content) {
    n.Updated = Moved(stored.Updated);
    n.Request = ValidRequestKey(c.Request) ? c.Request : std::string();
  }
  p.renames = !stored.Title.empty() && stored.Title != n.Title;
  return p;
}

void Store::replace(Note& stored, Note n) {
  bytes_ += weight(n) - weight(stored);
  if (n.Request != stored.Request) {
    if (!stored.Request.empty()) requests_.erase(stored.Request);
    if (!n.Request.empty()) requests_[n.Request] = n.ID;
  }
  std::string_view id = by_.find(stored.ID)->first;
  feeds_.Remove(id, stored);
  index_.Remove(&stored);
  countTitle(stored, -1);
  publish(&stored, n);
  stored = std::move(n);
  feeds_.Add(id, stored);
  index_.Add(&stored);
  countTitle(stored, 1);
}

Note& Store::addPage(Note n) {
  bytes_ += weight(n);
  auto [it, added] = by_.emplace(n.ID, std::move(n));
  feeds_.Add(it->first, it->second);
  index_.Add(&it->second);
  countTitle(it->second, 1);
  publish(nullptr, it->second);
  return it->second;
}

void Store::publish(const Note* was, const Note& now) {
  std::string_view kind = "saved";
  if (was == nullptr) {
    kind = "made";
  } else if (was->Trashed != now.Trashed) {
    kind = now.Trashed ? "trashed" : "restored";
  } else if (was->Title != now.Title) {
    kind = "renamed";
  } else if (was->Parent != now.Parent) {
    kind = "moved";
  } else if (was->Pinned != now.Pinned) {
    kind = "pinned";
  }
  events_.Publish(kind, now.ID, now.Updated);
}

Store::PageMap::iterator Store::erasePage(PageMap::iterator it) {
  bytes_ -= weight(it->second);
  feeds_.Remove(it->first, it->second);
  index_.Remove(&it->second);
  countTitle(it->second, -1);
  events_.Publish("purged", it->first, platform::Now());
  return by_.erase(it);
}

// Saves run in three steps so that they do not queue behind each other's disk flushes: the
// new file is sealed, written and flushed under its temporary name with the notebook shared;
// then, holding it exclusively only for that, the page is checked to be as it was seen and the
// file renamed into place; last, the folder flush is shared with every save renamed meanwhile
// (FolderSync). The answer comes after the flush, so it still means the page is durable; two
// saves of one page still apply in the order they take the lock, and a save whose page moved
// on since it was seen is planned again (and may then meet a stale base: 409).
UpdateResult Store::Update(std::string_view id, const Change& c) {
  // Saves of one page wait for each other here rather than race and plan again; the lock is
  // one of a few shared by hashing, taken before mu and never while holding it.
  std::unique_lock pageLock(saving_[std::hash<std::string_view>{}(id) % saving_.size()]);
  for (int attempt = 0; attempt < kSaveAttempts; ++attempt) {
    Plan p;
    Note seen;
    std::optional<Note> old;
    {
      std::shared_lock lock(mu_);
      auto it = by_.find(id);
      if (it == by_.end()) return {std::nullopt, ErrNotFound};
      p = plan(it->second, c);
      if (p.renames) break;  // links in other pages follow a rename: done as one change
      // The text being replaced is kept first when a version is due.
      if (!p.answer && p.n.Updated != it->second.Updated && (c.Keep || versionDue(id))) {
        old = it->second.copy();
        // With the text it replaces kept, the notebook grows by the whole new text.
        if (Error e = checkRoom(0, weight(p.n))) return {std::nullopt, e};
      }
      seen.Updated = it->second.Updated;
      seen.Trashed = it->second.Trashed;
      seen.Pinned = it->second.Pinned;
      seen.Parent = it->second.Parent;
      seen.Title = it->second.Title;
      seen.Request = it->second.Request;
    }
    if (p.answer) {
      if (p.flush) {
        if (Error e = folderSync(seen.Trashed).Sync()) {
          return {std::nullopt, Error::Mark(platform::ErrNotDurable, e)};
        }
      }
      return *std::move(p.answer);
    }
    if (old) {
      if (Error e = keepVersion(*old)) return {std::nullopt, e};
    }
    Result<platform::PendingFile> file = prepare(p.n);
    if (!file) return {std::nullopt, file.error()};
    Note saved;
    {
      auto lock = change();
      auto it = by_.find(id);
      if (it == by_.end()) return {std::nullopt, ErrNotFound};
      const Note& now = it->second;
      if (now.Updated != seen.Updated || now.Trashed != seen.Trashed || now.Pinned != seen.Pinned ||
          now.Parent != seen.Parent || now.Title != seen.Title || now.Request != seen.Request) {
        continue;  // changed meanwhile: plan again from what it is now
      }
      // The parent may have gone to the trash meanwhile, and other pages may have grown.
      if (c.Parent) {
        if (Error e = checkParent(p.n.ID, p.n.Parent)) return {std::nullopt, e};
      }
      if (Error e = checkRoom(0, weight(p.n) - weight(now))) return {std::nullopt, e};
      if (Error e = file->Commit()) return {std::nullopt, e};
      replace(it->second, std::move(p.n));
      saved = it->second.copy();
    }
    pageLock.unlock();  // the next save of this page may prepare while this one is flushed
    if (Error e = folderSync(saved.Trashed).Sync()) {
      return {std::nullopt, Error::Mark(platform::ErrNotDurable, e)};
    }
    return {std::move(saved), Error(), p.merged};
  }
  return updateLocked(id, c);
}

UpdateResult Store::updateLocked(std::string_view id, const Change& c) {
  auto lock = change();
  auto it = by_.find(id);
  if (it == by_.end()) return {std::nullopt, ErrNotFound};
  Plan p = plan(it->second, c);
  bool merged = p.merged;
  if (p.answer) {
    if (p.flush) {
      if (Error e = flushFolder(it->second)) return {std::nullopt, e};
    }
    return *std::move(p.answer);
  }
  // The links to a renamed page are rewritten in memory first: a rename that would make any
  // linking page too long, or the notebook pass its quota, is refused before anything is
  // written.
  Relinks links;
  if (p.renames) {
    Result<Relinks> r = relinks(it->second.Title, p.n.Title, p.n.ID);
    if (!r) return {std::nullopt, r.error()};
    links = std::move(*r);
  }
  int64_t growth = weight(p.n) - weight(it->second);
  // Each page whose links are rewritten keeps its text before as a version too.
  for (const auto& [pid, body] : links) {
    const Note& linking = by_.at(pid);
    growth += static_cast<int64_t>(body.size()) - static_cast<int64_t>(linking.Body.size()) +
              weight(linking);
  }
  bool version = p.n.Updated != it->second.Updated && (p.renames || c.Keep || versionDue(id));
  // The text replaced stays as a version, which counts toward the quota as text does.
  if (version) growth += weight(it->second);
  if (Error e = checkRoom(0, growth)) return {std::nullopt, e};
  if (Error e = version ? keepVersion(it->second) : Error()) return {std::nullopt, e};
  Error e = write(p.n);
  if (!landed(e)) return {std::nullopt, e};

  replace(it->second, std::move(p.n));
  const Note& now = it->second;
  if (e) return {std::nullopt, e};
  // The page itself is saved; the error says that other pages may keep their old links.
  if (Error e = relink(links)) return {now.copy(), e, merged};
  return {now.copy(), Error(), merged};
}

platform::FolderSync& Store::folderSync(bool trashed) const {
  return trashed ? trashSync_ : notesSync_;
}

Error Store::flushFolder(const Note& n) const {
  if (Error e = platform::SyncDir(platform::DirName(path(n)))) {
    return Error::Mark(platform::ErrNotDurable, e);
  }
  return Error();
}

}  // namespace tarn::store
