/*
 * Add and Remove choose a page's sets by the same tests and build equal keys, so an erase finds
 * its insert.
 */
#include "internal/store/feeds.h"

namespace tarn::store {

void Feeds::Add(std::string_view id, const Note& n) {
  FeedEntry made{n.Created, id, &n, {}};
  if (n.Trashed) {
    trashed_.insert(made);
    // A trashed page joins no other set, even when pinned.
    return;
  }
  live_.insert(made);
  if (n.Pinned) pinned_.insert(made);
  if (!n.Daily.empty()) journal_.insert(FeedEntry{n.Created, id, &n, n.Daily});
  recent_.insert(FeedEntry{n.Updated, id, &n, {}});
}

void Feeds::Remove(std::string_view id, const Note& n) {
  FeedEntry made{n.Created, id, &n, {}};
  if (n.Trashed) {
    trashed_.erase(made);
    return;
  }
  live_.erase(made);
  if (n.Pinned) pinned_.erase(made);
  // LatestDay compares the day first, so without it this erase would match nothing.
  if (!n.Daily.empty()) journal_.erase(FeedEntry{n.Created, id, &n, n.Daily});
  recent_.erase(FeedEntry{n.Updated, id, &n, {}});
}

}  // namespace tarn::store
