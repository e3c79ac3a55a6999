// The read-only queries: the paged page list behind the feeds, the sidebar's pages and
// counts, backlinks and the quick-find search. The feeds are read in the orders the store
// keeps (feeds.h), so a window costs the window and whatever filter it has; the sidebar's
// queries scan the pages in memory under the shared lock and sort what they keep. A query's
// words are looked up in the notebook's word index (search.h), so its cost follows the pages
// that hold its words, not the whole text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/feeds.h"
#include "internal/store/search.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::store {

namespace {

// The lower-cased display name. A titled page is named by its title, and lower begins with
// the lower-cased title and a line feed (a cleaned title holds none), so only untitled pages
// need lowering, into buf.
std::string_view lowerName(const Note& n, std::string& buf) {
  if (!n.Title.empty()) {
    std::string_view l = n.lower;
    return l.substr(0, l.find('\n'));
  }
  buf = platform::ToLower(n.Name);
  return buf;
}

Ref refOf(const Note& n) {
  return Ref{n.ID, n.Title, n.Name, n.Parent, n.Daily, n.Pinned, n.Aliases};
}

// Sorts refs by lower-cased name, then by ID when ties must be broken.
std::vector<Ref> byName(std::vector<const Note*> pages, bool idTieBreak) {
  std::vector<std::pair<std::string, const Note*>> keyed;
  keyed.reserve(pages.size());
  std::string buf;
  for (const Note* n : pages) keyed.emplace_back(lowerName(*n, buf), n);
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return idTieBreak && a.second->ID < b.second->ID;
  });
  std::vector<Ref> out;
  out.reserve(keyed.size());
  for (const auto& [key, n] : keyed) out.push_back(refOf(*n));
  return out;
}

}  // namespace

ListResult Store::List(std::string_view query, std::string_view tag, std::string_view view,
                       int64_t offset, int64_t limit) const {
  SearchQuery q = ParseQuery(query);
  if (tag.starts_with('#')) tag.remove_prefix(1);
  if (std::string t = platform::ToLower(tag); !t.empty()) {
    // The view's own tag always counts, however many the query named.
    if (std::find(q.tags.begin(), q.tags.end(), t) == q.tags.end()) q.tags.push_back(std::move(t));
  }
  const bool everything = q.words.empty() && q.without.empty() && q.tags.empty() && q.in.empty() &&
                          !q.pinned && !q.journal && q.before.empty() && q.after.empty() &&
                          q.error.empty();
  std::shared_lock lock(mu_);
  // The window is [from, to) of the matching pages in the feed's order.
  const uint64_t from = offset > 0 ? static_cast<uint64_t>(offset) : 0;
  const uint64_t to = limit > 0 && static_cast<uint64_t>(limit) <= UINT64_MAX - from
                          ? from + static_cast<uint64_t>(limit)
                          : UINT64_MAX;
  ListResult r;
  size_t bytes = 0;
  bool full = false;
  // A window of long pages is cut short; total still counts every match, so the caller asks
  // for the rest from the offset it got to.
  auto take = [&](const Note& n) {
    bytes += n.Title.size() + n.Body.size();
    if (bytes > kMaxListBytes && !r.notes.empty()) {
      full = true;
      return;
    }
    r.notes.push_back(n.copy());
  };
  auto walk = [&](const auto& feed) {
    if (everything) {
      // Every page of the feed matches: the window is read off the order directly.
      r.total = static_cast<int64_t>(feed.size());
      auto it = feed.begin();
      for (uint64_t i = 0; i < from && it != feed.end(); ++i) ++it;
      for (uint64_t i = from; i < to && it != feed.end() && !full; ++i, ++it) take(*it->note);
      return;
    }
    if (!q.error.empty()) return;
    std::unordered_set<const Note*> found;
    for (const Found& f :
         FindPages(q, index_, by_, scanSearch_, [](const Note&) { return true; })) {
      found.insert(f.n);
    }
    uint64_t matched = 0;
    for (const FeedEntry& e : feed) {
      if (!found.contains(e.note)) continue;
      if (matched >= from && matched < to && !full) take(*e.note);
      ++matched;
    }
    r.total = static_cast<int64_t>(matched);
  };
  if (view == "daily") {
    walk(feeds_.Journal());
  } else if (view == "trash") {
    walk(feeds_.Trashed());
  } else if (view == "pinned") {
    walk(feeds_.Pinned());
  } else {
    walk(feeds_.Live());
  }
  return r;
}

std::map<std::string, std::string> Store::Imported() const {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, n] : by_) {
    if (!n.Import.empty()) out.emplace(n.Import, id);
  }
  return out;
}

std::vector<Ref> Store::Pages() const {
  std::shared_lock lock(mu_);
  // A page in the trash gives its parent no child.
  std::unordered_set<std::string_view> parents;
  for (const auto& [id, n] : by_) {
    if (!n.Trashed && !n.Parent.empty()) parents.insert(n.Parent);
  }
  std::vector<const Note*> shown;
  for (const auto& [id, n] : by_) {
    if (n.Trashed) continue;
    bool include = !n.Daily.empty() ? !n.Body.empty()
                                    : !n.Title.empty() || !n.Parent.empty() || n.Pinned ||
                                          parents.contains(n.ID);
    if (include) shown.push_back(&n);
  }
  return byName(std::move(shown), true);
}

SummaryResult Store::Summary() const {
  std::shared_lock lock(mu_);
  SummaryResult r;
  struct Counted {
    int64_t count = 0;
    int64_t within = 0;
  };
  std::unordered_map<std::string_view, Counted> tags;
  std::vector<std::string_view> above;  // one page's tags and the tags above them, each once
  for (const auto& [id, n] : by_) {
    if (n.Trashed) {
      ++r.counts.Trash;
      continue;
    }
    ++r.counts.All;
    if (n.Pinned) ++r.counts.Pinned;
    if (!n.Daily.empty()) ++r.counts.Daily;
    above.clear();
    auto once = [&](std::string_view t) {
      if (std::find(above.begin(), above.end(), t) == above.end()) above.push_back(t);
    };
    for (const std::string& t : n.Tags) {
      ++tags[t].count;
      once(t);
      // work/projects/q3 is under work/projects and under work.
      for (size_t slash = t.find('/'); slash != std::string::npos; slash = t.find('/', slash + 1)) {
        if (slash > 0 && t[slash - 1] != '/') once(std::string_view(t).substr(0, slash));
      }
    }
    for (std::string_view t : above) ++tags[t].within;
  }
  r.tags.reserve(tags.size());
  for (const auto& [t, c] : tags) r.tags.push_back(TagCount{std::string(t), c.count, c.within});
  std::sort(r.tags.begin(), r.tags.end(), [](const TagCount& a, const TagCount& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return a.Tag < b.Tag;
  });
  return r;
}

std::vector<Ref> Store::Backlinks(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = by_.find(id);
  if (it == by_.end()) return {};
  // Pages are linked by title or alias, so a page named only from its body has no backlinks.
  // An alias that is a live page's title names that page, and one that two live pages share
  // names neither.
  std::vector<std::string> names;
  if (!it->second.Title.empty()) names.push_back(platform::ToLower(it->second.Title));
  for (const std::string& a : it->second.Aliases) {
    std::string name = platform::ToLower(a);
    if (!titles_.contains(name) && std::ranges::find(names, name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  if (names.empty()) return {};
  size_t titled = it->second.Title.empty() ? 0 : 1;  // names before this are titles
  std::vector<bool> shared(names.size(), false);
  std::vector<std::pair<const Note*, size_t>> links;  // a page and a name it links by
  for (const auto& [pid, n] : by_) {
    if (pid == id || n.Trashed) continue;
    for (size_t k = titled; k < names.size(); ++k) {
      for (const std::string& a : n.Aliases)
        shared[k] = shared[k] || platform::ToLower(a) == names[k];
    }
    for (size_t k = 0; k < names.size(); ++k) {
      if (std::ranges::find(n.links, names[k]) != n.links.end()) links.emplace_back(&n, k);
    }
  }
  std::vector<const Note*> from;
  for (const auto& [n, k] : links) {
    if (!shared[k] && (from.empty() || from.back() != n)) from.push_back(n);
  }
  return byName(std::move(from), false);
}

std::vector<std::string> Store::AliasNotices(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = by_.find(id);
  if (it == by_.end() || it->second.Aliases.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& a : it->second.Aliases) {
    std::string name = platform::ToLower(a);
    const Note* other = nullptr;
    bool title = false;
    for (const auto& [pid, n] : by_) {
      if (pid == id || n.Trashed) continue;
      if (platform::ToLower(n.Title) == name) {
        other = &n;
        title = true;
        break;
      }
      if (!other && std::ranges::any_of(n.Aliases, [&](const std::string& b) {
            return platform::ToLower(b) == name;
          })) {
        other = &n;
      }
    }
    if (!other) continue;
    std::string who = other->Title.empty() ? other->Name : other->Title;
    out.push_back(title ? "\"" + a + "\" is the title of the page \"" + who + "\", so [[" + a +
                              "]] links there"
                        : "\"" + a + "\" is also an alias of \"" + who + "\", so [[" + a +
                              "]] links to neither page");
  }
  return out;
}

FindResult Store::Search(std::string_view query, int64_t limit) const {
  SearchQuery q = ParseQuery(query);
  FindResult r;
  if (!q.error.empty()) {
    r.error = std::move(q.error);
    return r;
  }
  auto live = [](const Note& n) { return !n.Trashed; };
  std::shared_lock lock(mu_);
  std::vector<Found> found;
  if (q.words.empty() && q.without.empty() && q.tags.empty() && q.in.empty() && !q.pinned &&
      !q.journal && q.before.empty() && q.after.empty()) {
    // Without words or filters every page is an equal hit, and the feed's order is the answer.
    for (const FeedEntry& e : feeds_.Recent()) {
      if (limit > 0 && found.size() >= static_cast<uint64_t>(limit)) break;
      found.push_back({e.note, 0, 0});
    }
  } else {
    found = FindRanked(q, index_, by_, scanSearch_, live, limit);
    // Close matches only when nothing matched as written, so that they never drown exact hits.
    if (found.empty() && Close(q, index_)) {
      found = FindRanked(q, index_, by_, scanSearch_, live, limit);
      if (!found.empty()) {
        r.notice = "No exact match; showing close matches for \"" +
                   std::string(platform::TrimSpace(query)) + "\"";
      }
    }
  }
  r.hits.reserve(found.size());
  for (const Found& f : found) {
    Hit h;
    static_cast<Ref&>(h) = refOf(*f.n);
    // A hit whose name holds the words needs no line to show why it matched; snippets are
    // made for the hits returned, never for every candidate.
    if (!q.words.empty() && !NameHoldsAll(f, q)) h.Snippet = Snippet(f.n->Body, q, h.Marks);
    r.hits.push_back(std::move(h));
  }
  return r;
}

}  // namespace tarn::store
