// The trash: moving a page into it (its live children move up a level) and back out (under a
// free title, at the top when its parent is gone), deleting a trashed page for good with its
// versions, and emptying the trash. Every changed page is written before its record in memory
// changes, so a failed write leaves the notebook as it was.
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/files.h"
#include "internal/platform/time.h"
#include "internal/store/landed.h"
#include "internal/store/store.h"

namespace tarn::store {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Removes a file; one that is already gone counts as removed. When flush is set and the file
// was there, its folder is flushed, so that the removal outlasts a power cut; a flush that
// fails gives an error marked ErrNotDurable (the file is gone all the same).
Error removeGone(const std::string& path, bool flush) {
  Error e = platform::RemoveFile(path);
  if (e) return e.is(platform::ErrNotExist) ? Error() : e;
  if (!flush) return Error();
  if (Error s = platform::SyncDir(platform::DirName(path))) {
    return Error::Mark(platform::ErrNotDurable, s);
  }
  return Error();
}

}  // namespace

Error Store::untrash(Note& page, Note& back) {
  std::string oldPath = path(page);
  Error wrote = write(back);
  if (!landed(wrote)) return wrote;
  // Until the trash copy is gone for good, the next opening would find the page in both
  // folders and keep the trash copy (they share their updated time), undoing the answer.
  Error removed = removeGone(oldPath, true);
  if (!landed(removed)) {
    // Both copies stay only if this removal fails as well; the next opening then keeps the
    // trash copy, which is what memory still says.
    removeGone(path(back), true).IgnoreError();
    return removed;
  }
  replace(page, std::move(back));  // a restored page may give way with "title 2"
  keep(wrote, removed);
  return wrote;
}

Result<Note> Store::Trash(std::string_view id) { return setTrashed(id, true); }

Result<Note> Store::Restore(std::string_view id) { return setTrashed(id, false); }

Result<Note> Store::setTrashed(std::string_view id, bool toTrash) {
  auto lock = change();
  auto it = by_.find(id);
  if (it == by_.end()) return Fail(ErrNotFound);
  Note& page = it->second;
  if (page.Trashed == toTrash) return page.copy();
  std::string oldPath = path(page);
  Note n = page.copy();
  n.Trashed = toTrash;

  Error first;
  if (toTrash) {
    // Live children must not hang under a page in the trash: they move up one level.
    for (auto& [cid, child] : by_) {
      if (cid == page.ID || child.Trashed || child.Parent != page.ID) continue;
      Note up = child.copy();
      up.Parent = page.Parent;
      Error e = write(up);
      if (!landed(e)) return Fail(e);
      replace(child, std::move(up));
      keep(first, e);
    }
  } else {
    if (!n.Parent.empty()) {
      auto parent = by_.find(n.Parent);
      if (parent == by_.end() || parent->second.Trashed) n.Parent.clear();
    }
    // A live page may have taken the title meanwhile; the restored page gives way. This is
    // no rename: links are not rewritten and Updated stays.
    n.Title = availableTitle(n.Title, n.ID);
    if (!n.Daily.empty()) n.Title = n.Daily;
    n.refresh();
    if (n.Title != page.Title) {
      if (Error e = keepVersion(page)) return Fail(e);
    }
    if (Error e = untrash(page, n)) return Fail(e);
    return page.copy();
  }
  Error e = write(n);
  if (!landed(e)) return Fail(e);
  replace(page, std::move(n));
  keep(first, e);
  // A live copy left behind loses to the trash copy at the next opening (same updated time),
  // so its removal needs neither success nor a flush for the answer to hold.
  platform::RemoveFile(oldPath).IgnoreError();
  if (first) return Fail(first);
  return page.copy();
}

Error Store::Purge(std::string_view id) {
  auto lock = change();
  auto it = by_.find(id);
  if (it == by_.end()) return ErrNotFound;
  Note& page = it->second;
  if (!page.Trashed) return ErrNotInTrash;
  // The versions hold the page's text too, so they go before it: a failure leaves the page in
  // the trash, to be deleted again, rather than its text on the disk unseen.
  if (Error e = dropHistory(page.ID)) return e;
  // A Trash whose removal failed leaves the live copy behind; without the trash copy beside
  // it, that copy would bring the page back at the next opening. It goes first, so a failure
  // here leaves the trashed page whole.
  Note live;
  live.ID = page.ID;
  Error e = removeGone(path(live), true);
  if (!landed(e)) return e;
  Error gone = removeGone(path(page), true);
  if (!landed(gone)) return gone;
  if (!page.Request.empty()) requests_.erase(page.Request);
  erasePage(it);
  keep(e, gone);
  // The files only this page referred to may go now.
  lock.unlock();
  SweepFiles(platform::Now());
  return e;
}

EmptyResult Store::EmptyTrash() {
  auto lock = change();
  EmptyResult r;
  for (auto it = by_.begin(); it != by_.end();) {
    if (!it->second.Trashed) {
      ++it;
      continue;
    }
    Note live;
    live.ID = it->second.ID;
    // The versions first, as for one page deleted for good.
    if (Error e = dropHistory(it->second.ID)) {
      r.err = e;
      break;
    }
    if (Error e = removeGone(path(live), false)) {
      r.err = e;
      break;
    }
    if (Error e = removeGone(path(it->second), false)) {
      r.err = e;
      break;
    }
    if (!it->second.Request.empty()) requests_.erase(it->second.Request);
    it = erasePage(it);
    ++r.count;
  }
  // One flush of each folder covers every removal before it. The pages removed stay removed
  // in memory whatever happens here, as they are on disk.
  if (r.count > 0) {
    for (const char* sub : {"notes", "trash"}) {
      if (Error e = platform::SyncDir(platform::JoinPath(dir_, sub)); e && !r.err) {
        r.err = Error::Mark(platform::ErrNotDurable, e);
      }
    }
  }
  if (r.count > 0) {
    lock.unlock();
    SweepFiles(platform::Now());
  }
  return r;
}

}  // namespace tarn::store
