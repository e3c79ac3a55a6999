// Appending to a page, for scripts and assistants: the text goes at the end as a paragraph of
// its own, through the ordinary save, so it is durable, kept in history and never lost to a
// save made at the same time.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"

namespace tarn::store {

using platform::Fail;
using platform::Result;

namespace {

// How many tries an append has before it gives up to saves that keep landing under it.
constexpr int kAppendAttempts = 16;

// The body with text after it as a paragraph of its own.
std::string appended(std::string_view body, std::string_view text) {
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  std::string out(body);
  if (!out.empty()) out += "\n\n";
  out += text;
  return out;
}

}  // namespace

Result<Note> Store::Append(std::string_view id, std::string_view text, std::string_view request) {
  if (platform::TrimSpace(text).empty()) return Fail(ErrEmpty);
  if (!ValidRequestKey(request)) request = {};
  // Appends take turns, so that a retry sent while its first try is still running finds the
  // key the first try leaves.
  std::lock_guard turn(appendMu_);
  if (!request.empty()) {
    for (const auto& [key, page] : appended_) {
      if (key == request && page == id) return Get(id);
    }
  }
  // A save of the page landing between the reading and the writing makes the write stale; it
  // is then planned again on the newer text, so two appends at once both land.
  for (int attempt = 0;; attempt++) {
    auto n = Get(id);
    if (!n) return Fail(n.error());
    if (n->Trashed) return Fail(ErrNotFound);
    Change c;
    c.Body = appended(n->Body, text);
    c.Base = n->Updated;
    c.Request = std::string(request);
    UpdateResult res = Update(id, c);
    if (res.err && is(res.err, ErrConflict) && attempt < kAppendAttempts) continue;
    if (res.err) return Fail(res.err);
    if (!request.empty()) {
      appended_.emplace_back(std::string(request), std::string(id));
      if (appended_.size() > kAppendKeys) appended_.pop_front();
    }
    return std::move(*res.note);
  }
}

std::map<std::string, Ref, std::less<>> Store::Titled(
    const std::vector<std::string>& titles) const {
  std::map<std::string, Ref, std::less<>> found;
  std::set<std::string_view> wanted(titles.begin(), titles.end());
  if (wanted.empty()) return found;
  std::shared_lock lock(mu_);
  for (const auto& [id, n] : by_) {
    if (n.Trashed || n.Title.empty()) continue;
    // lower begins with the lower-cased title and a line feed.
    std::string_view title = std::string_view(n.lower).substr(0, n.lower.find('\n'));
    if (wanted.contains(title)) {
      found.try_emplace(std::string(title),
                        Ref{n.ID, n.Title, n.Name, n.Parent, n.Daily, n.Pinned});
    }
  }
  return found;
}

}  // namespace tarn::store
