// What changed in a notebook, as a numbered list of recent changes that open event streams
// follow. An event names a page or an attachment and its new updated time, never any text, so
// what a stream carries tells nothing of the notebook to whoever sees it.
//
// Numbers keep rising across openings of the notebook (the first of an opening is taken from
// the clock), so a number from before a restart is never taken for a later change. EventLog is
// safe across threads; listeners are called under its lock, in number order, and must neither
// block nor call back into the log or the store.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/time.h"

namespace tarn::store {

// One change: its number, what happened ("made", "saved", "renamed", "moved", "pinned",
// "trashed", "restored", "purged", "file-added", "file-removed", "preferences"), the page's or
// attachment's ID (empty for the preferences) and the page's updated time after it.
struct Event {
  uint64_t Seq = 0;
  std::string Kind;
  std::string ID;
  platform::Time Updated{};
};

// Writes an event's JSON form: {"seq":..,"kind":..,"id":..,"updated":..}.
std::string EventJSON(const Event& e);

class EventLog {
 public:
  // How many recent events are kept for a stream that comes back after a break.
  static constexpr size_t kWindow = 1024;
  using Listener = std::function<void(const Event&)>;

  EventLog();
  // Numbers and records a change, and tells every listener.
  void Publish(std::string_view kind, std::string_view id, platform::Time updated);
  // The number of the last change (that of the opening when none came yet).
  uint64_t Last() const;
  // Adds a listener, first handing it, in the same step, the events after seq from the window
  // (none when seq is the last, or not given). When seq is not one this log can follow on from
  // (too old, or from the future), it is handed a "reload" event numbered as the last instead.
  // Returns the listener's key.
  uint64_t Listen(Listener l, std::optional<uint64_t> after);
  // Removes a listener; when this returns it is no longer being called.
  void Unlisten(uint64_t key);

 private:
  mutable std::mutex mu_;
  uint64_t last_;                           // guarded by mu_
  std::deque<Event> recent_;                // guarded by mu_: the last kWindow events
  std::map<uint64_t, Listener> listeners_;  // guarded by mu_
  uint64_t nextKey_ = 1;                    // guarded by mu_
};

}  // namespace tarn::store
