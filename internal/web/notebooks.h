// The open notebooks of a server: each person's notebook is opened on first use and kept
// until nobody has used it for the idle time of the settings (30 minutes by default). While
// open it holds the lock file in its folder, so a second server on the same folder answers
// that person with ErrOpenElsewhere instead of keeping a copy that overwrites the other's.
//
// Notebooks is safe across threads. mu_ guards only the table of slots and is never held while
// a notebook opens; each slot has a latch of its own, held for its opening, so two first
// requests of one person open the notebook once and no one waits for another person's
// notebook to open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/platform/error.h"
#include "internal/platform/files.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config
namespace tarn::store {
class Store;
}  // namespace tarn::store

namespace tarn::web {

// The replies of one notebook kept until it changes (the sidebar's, the first windows of the
// feeds without a filter), by what they answer, and the store generation they all show.
struct ReadyReply {
  std::mutex mu;
  // Guarded by mu.
  uint64_t generation = 0;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> json;
};

// One open notebook and its kept sidebar reply.
struct Book {
  std::shared_ptr<store::Store> st;
  std::shared_ptr<ReadyReply> sidebar;
};

class Notebooks {
 public:
  Notebooks();

  // Returns the person's open notebook, opening it on first use; name and email only name
  // the person in the log lines. A failed opening is answered again without reading the
  // folder for five seconds; after that the next call tries again.
  [[nodiscard]] platform::Result<Book> Get(const config::Config& cfg, std::string_view sub,
                                           std::string_view name, std::string_view email);

  // How many notebooks are in memory now and how many pages they hold (for the metrics).
  struct Held {
    int64_t notebooks = 0;
    int64_t pages = 0;
  };
  Held Holding();

 private:
  // One person's place in the table: the latch held while the notebook opens, and the
  // notebook once open.
  struct Slot {
    std::mutex latch;
    std::shared_ptr<store::Store> st;  // guarded by latch
    std::shared_ptr<ReadyReply> sidebar;
    // The last failed opening and when it was: the notebook is not read again before retry_
    // has passed, so one broken notebook cannot keep the disk busy for every request.
    std::chrono::steady_clock::time_point failedAt;  // guarded by latch
    platform::Error failed;                          // guarded by latch
    // Held while the notebook is in memory, so no other server opens it meanwhile.
    platform::FileLock lock;                     // guarded by latch
    std::chrono::steady_clock::time_point used;  // guarded by latch: the last Get
    // The open notebook as the metrics see it, without waiting on a latch held for an opening.
    std::weak_ptr<store::Store> seen;  // guarded by Notebooks::mu_
  };

  // Closes the notebooks nobody asked for in the idle time before now, releasing their
  // memory and locks; one still in use by a request stays.
  void sweep(std::chrono::steady_clock::time_point now);

  // Opens one notebook from its folder; a seam the unit tests replace to make an opening
  // wait.
  using Opener = std::function<platform::Result<std::shared_ptr<store::Store>>(
      const config::Config& cfg, std::string_view sub, const std::string& dir)>;
  friend struct TestAccess;

  Opener open_;
  std::chrono::steady_clock::duration retry_ = std::chrono::seconds(5);
  std::atomic<int64_t> idleMinutes_{30};  // from the settings at each Get
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;  // guarded by mu_
  // Starts the sweeper thread once.
  void startSweeper();
  std::once_flag started_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: it stops before the members it uses go
};

// Reported when another Tarn server holds the notebook's lock.
extern const platform::Error ErrOpenElsewhere;

// Returns the person's folder: users/ and the user key, the first 16 bytes of SHA-256 over
// issuer, "|" and subject in hex, under the data folder.
std::string userDir(const config::Config& cfg, std::string_view sub);

}  // namespace tarn::web
