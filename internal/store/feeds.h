// The orders the feeds show pages in, kept as the pages change so that a window of a feed
// costs the window, not a sort of the notebook: newest made first for Home, Pinned and the
// trash, latest day first for the journal, latest change first for the quick find's list.
//
// Feeds holds pointers to the pages of a Store's map, each with a copy of its sort key taken
// when it joined. The Store changes a page only through Remove, the change, then Add (under
// its lock held exclusively), so every entry's key is that of the page as it is. Not safe
// across threads by itself; the Store's lock guards it.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/platform/time.h"
#include "internal/store/note.h"

namespace tarn::store {

// One page's place in a feed.
struct FeedEntry {
  platform::Time at;    // the time the order sorts by
  std::string_view id;  // the page's key in the store's map, which neither moves nor changes
  const Note* note;
  std::string day;  // the journal day, for the journal's order only
};

// Newest first, then the higher ID first: the order of Home, Pinned and the trash.
struct NewestMade {
  bool operator()(const FeedEntry& a, const FeedEntry& b) const {
    if (a.at != b.at) return a.at > b.at;
    return a.id > b.id;
  }
};
// The latest day first, then as NewestMade: the journal's order.
struct LatestDay {
  bool operator()(const FeedEntry& a, const FeedEntry& b) const {
    if (a.day != b.day) return a.day > b.day;
    return NewestMade()(a, b);
  }
};
// The latest change first, then the lower ID first: the order of a search without words.
struct LatestChange {
  bool operator()(const FeedEntry& a, const FeedEntry& b) const {
    if (a.at != b.at) return a.at > b.at;
    return a.id < b.id;
  }
};

class Feeds {
 public:
  using Made = std::set<FeedEntry, NewestMade>;
  using Days = std::set<FeedEntry, LatestDay>;
  using Changed = std::set<FeedEntry, LatestChange>;

  // Puts page n, whose key in the store's map is id, into every feed it belongs in.
  void Add(std::string_view id, const Note& n);
  // Takes page n out of every feed; n must be as it was when added.
  void Remove(std::string_view id, const Note& n);

  // Live pages, newest made first.
  const Made& Live() const { return live_; }
  // Live pinned pages, newest made first.
  const Made& Pinned() const { return pinned_; }
  // Trashed pages, newest made first.
  const Made& Trashed() const { return trashed_; }
  // Live journal days, latest first.
  const Days& Journal() const { return journal_; }
  // Live pages, latest changed first.
  const Changed& Recent() const { return recent_; }

 private:
  Made live_, pinned_, trashed_;
  Days journal_;
  Changed recent_;
};

}  // namespace tarn::store
