// The open event streams of a server (GET /api/events): their bounds, and the one ticker that
// ends a stream whose session or token has ended and keeps the quiet ones alive through proxies.
// A stream itself holds no thread: its connection writes what its feed is given.
//
// Streams is safe across threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http.h"

namespace tarn::web {

class Streams {
 public:
  // At most this many streams per person (a tab each) and in all; past either, the person's
  // oldest stream closes to make room, with an "evicted" event first.
  static constexpr size_t kPerPerson = 8;
  static constexpr size_t kInAll = 2048;
  // A stream that sent nothing for this long gets a comment line, so a proxy keeps it open.
  static constexpr std::chrono::seconds kQuiet{25};
  // How often the ticker looks at every stream: a session that ends stops its streams within it.
  static constexpr std::chrono::milliseconds kTick{400};

  struct Stream {
    std::string person;
    std::weak_ptr<platform::Feed> feed;
    // Whether the session or token the stream was opened with is still in force.
    std::function<bool()> inForce;
    // When something was last pushed, as steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> sent{0};
    void justSent() { sent = std::chrono::steady_clock::now().time_since_epoch().count(); }
  };

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // Adds a stream within the bounds, ending the person's oldest ones to make room; false when
  // every stream of the server belongs to others.
  [[nodiscard]] bool Add(const std::shared_ptr<Stream>& s);
  // Forgets a stream (once its connection is done with it).
  void Remove(const Stream* s);
  // How many streams are open.
  size_t Count() const;

 private:
  void tick();
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Stream>>, std::less<>> byPerson_;  // mu_
  size_t count_ = 0;                                                                  // mu_
  std::condition_variable_any wake_;
  std::jthread ticker_;  // last: it stops before the members it uses go; started by Add
};

}  // namespace tarn::web
