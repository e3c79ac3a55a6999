// The open notebooks of a server: each person's notebook is opened on first use and kept.
//
// Notebooks is safe across threads. mu_ guards only the table of slots and is never held while
// a notebook opens; each slot has a latch of its own, held for its opening, so two first
// requests of one person open the notebook once and no one waits for another person's
// notebook to open.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config
namespace tarn::store {
class Store;
}  // namespace tarn::store

namespace tarn::web {

// The last GET /api/pages reply of one notebook, and the store generation it shows.
struct ReadyReply {
  std::mutex mu;
  uint64_t generation = 0;                  // guarded by mu
  std::shared_ptr<const std::string> json;  // guarded by mu; null until one is kept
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
  };

  // Opens one notebook from its folder; a seam the unit tests replace to make an opening
  // wait.
  using Opener = std::function<platform::Result<std::shared_ptr<store::Store>>(
      const config::Config& cfg, std::string_view sub, const std::string& dir)>;
  friend struct TestAccess;

  Opener open_;
  std::chrono::steady_clock::duration retry_ = std::chrono::seconds(5);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;  // guarded by mu_
};

// Returns the person's folder: users/ and the user key, the first 16 bytes of SHA-256 over
// issuer, "|" and subject in hex, under the data folder.
std::string userDir(const config::Config& cfg, std::string_view sub);

}  // namespace tarn::web
