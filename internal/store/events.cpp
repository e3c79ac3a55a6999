// The notebook's numbered list of recent changes.
#include "internal/store/events.h"

#include <chrono>
#include <utility>

#include "internal/platform/json.h"

namespace tarn::store {

std::string EventJSON(const Event& e) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject()
      .Field("seq", static_cast<int64_t>(e.Seq))
      .Field("kind", e.Kind)
      .Field("id", e.ID)
      .Field("updated",
             e.Updated == platform::Time{} ? std::string() : platform::FormatRFC3339(e.Updated))
      .EndObject();
  return out;
}

EventLog::EventLog()
    // Microseconds since 1970: an opening after a restart starts past every number of the
    // last one, unless that one made a million changes a second.
    : last_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(platform::Now().time_since_epoch())
              .count())) {}

void EventLog::Publish(std::string_view kind, std::string_view id, platform::Time updated) {
  std::lock_guard lock(mu_);
  Event e{++last_, std::string(kind), std::string(id), updated};
  for (auto& [key, l] : listeners_) l(e);
  recent_.push_back(std::move(e));
  if (recent_.size() > kWindow) recent_.pop_front();
}

uint64_t EventLog::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

uint64_t EventLog::Listen(Listener l, std::optional<uint64_t> after) {
  std::lock_guard lock(mu_);
  if (after) {
    // The window follows on from the number before its first event.
    uint64_t from = recent_.empty() ? last_ : recent_.front().Seq - 1;
    if (*after < from || *after > last_) {
      l(Event{last_, "reload", "", {}});
    } else {
      for (const Event& e : recent_) {
        if (e.Seq > *after) l(e);
      }
    }
  }
  uint64_t key = nextKey_++;
  listeners_.emplace(key, std::move(l));
  return key;
}

void EventLog::Unlisten(uint64_t key) {
  std::lock_guard lock(mu_);
  listeners_.erase(key);
}

}  // namespace tarn::store
