// The open notebooks of a server: each person's notebook is opened on first use and kept
// until nobody has used it for the idle time of the settings (30 minutes by default). While
// open it holds the lock file in its folder, so a second server on the same folder answers
// that person with ErrOpenElsewhere instead of keeping a copy that overwrites the other's.
//
// Servers behind a proxy that routes each person to one of them pass notebooks between them:
// a server refused a notebook's lock leaves a request file (handover) in the notebook's folder
// and waits a moment for the lock; the holder looks for request files twice a second and lets
// go of a notebook it has not used for a few seconds. A notebook in use stays where it is.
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>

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

// What a server keeps in memory of a notebook's small files (its access tokens, the sessions
// signed out) while it holds the notebook's lock. Each kind is made empty on first use and
// read from its file by its own code, under the lock; all of it is forgotten when the notebook
// closes, so a server that opens the notebook again, after another server had it, reads the
// files afresh instead of answering from what it read before.
//
// Kept is safe across threads; each kind guards its own state with a mutex of its own.
class Kept {
 public:
  explicit Kept(std::string dir) : dir_(std::move(dir)) {}
  // Returns this notebook's T, made with T() on first use; it lives as long as the Kept.
  template <class T>
  T& Of() {
    std::lock_guard lock(mu_);
    std::shared_ptr<void>& p = by_[std::type_index(typeid(T))];
    if (!p) p = std::make_shared<T>();
    return *static_cast<T*>(p.get());
  }
  // The notebook's folder.
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> by_;  // guarded by mu_
};

// One open notebook, its kept sidebar reply and what is kept of its small files.
struct Book {
  std::shared_ptr<store::Store> st;
  std::shared_ptr<ReadyReply> sidebar;
  std::shared_ptr<Kept> kept;
};

// Whose notebook a folder is, as an admission found it; name and email only name the person
// in the log lines.
struct Owner {
  std::string sub, name, email;
};

// Says, under a notebook's lock and from what is kept of it, whose notebook it is, or refuses.
using Admit = std::function<platform::Result<Owner>(Kept&)>;

class Notebooks {
 public:
  Notebooks();

  // Returns the person's open notebook, opening it on first use; name and email only name
  // the person in the log lines. A failed opening is answered again without reading the
  // folder for five seconds; after that the next call tries again.
  [[nodiscard]] platform::Result<Book> Get(const config::Config& cfg, std::string_view sub,
                                           std::string_view name, std::string_view email);
  // Returns the notebook in the existing folder dir once admit, called while this server holds
  // the notebook's lock, has said whose it is (an access token names only the folder). A
  // refusal is admit's error, and leaves a closed notebook closed; ErrOpenElsewhere comes
  // before any admission.
  [[nodiscard]] platform::Result<Book> Enter(const config::Config& cfg, const std::string& dir,
                                             const Admit& admit);

  // Calls copy while the notebook in the folder dir cannot change: its lock held (taken for the
  // call when the notebook is not open here; ErrOpenElsewhere when another server has it) and,
  // when it is open, its changes held back.
  [[nodiscard]] platform::Error Still(const std::string& dir,
                                      const std::function<platform::Error()>& copy);

  // Returns the notebook in folder dir when this server has it open, without opening it or
  // asking another server for it.
  [[nodiscard]] std::optional<Book> IfOpen(const std::string& dir);

  // How many notebooks are in memory now and how many pages they hold (for the metrics).
  struct Held {
    int64_t notebooks = 0;
    int64_t pages = 0;
  };
  Held Holding();
  // Calls counted (from the sweeper's thread) for each notebook handed over to another server
  // that asked for it; set before the first request.
  void OnHandOver(std::function<void()> counted) { onHandOver_ = std::move(counted); }

 private:
  // One person's place in the table: the latch held while the notebook opens, and the
  // notebook once open.
  struct Slot {
    std::mutex latch;
    std::shared_ptr<store::Store> st;  // guarded by latch
    std::shared_ptr<ReadyReply> sidebar;
    std::shared_ptr<Kept> kept;  // guarded by latch: made with the lock, dropped with it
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

  // Enter, with the notebook named in the log lines as "the notebook <named>", making its
  // folder first when make.
  platform::Result<Book> enter(const config::Config& cfg, const std::string& dir,
                               const std::string& named, bool make, const Admit& admit);
  // Takes the notebook's lock (when not held), admits the request and opens the notebook
  // (when not open). Caller holds slot.latch.
  platform::Result<Book> admitted(const config::Config& cfg, const std::string& dir,
                                  const std::string& named, bool make, Slot& slot,
                                  const Admit& admit);
  // How long a failed opening is answered again without trying.
  std::chrono::steady_clock::duration pauseAfter(const platform::Error& failed) const;
  // Closes the notebooks nobody asked for in the idle time before now, releasing their
  // memory and locks; one still in use by a request stays.
  void sweep(std::chrono::steady_clock::time_point now);
  // Lets go of the notebooks another server asked for (a request file in their folder) that
  // nobody has used since handoverIdle_ before now.
  void handOver(std::chrono::steady_clock::time_point now);
  // Closes an open notebook and releases its lock. Caller holds mu_ and slot.latch, and has
  // checked that no request holds the notebook.
  static void close(Slot& slot);
  // Takes the notebook's lock; when another server holds it, asks that server for the
  // notebook and waits up to askWait_ for the lock.
  platform::Result<platform::FileLock> take(const std::string& dir, const std::string& named);

  // Opens one notebook from its folder; a seam the unit tests replace to make an opening
  // wait.
  using Opener = std::function<platform::Result<std::shared_ptr<store::Store>>(
      const config::Config& cfg, std::string_view sub, const std::string& dir)>;
  friend struct TestAccess;

  Opener open_;
  std::chrono::steady_clock::duration retry_ = std::chrono::seconds(5);
  // How long a request waits for a notebook another server holds, once it has asked for it.
  std::chrono::steady_clock::duration askWait_ = std::chrono::seconds(1);
  // A refusal because another server holds the notebook is answered again for about as long as
  // one request waits, so the requests queued behind that one do not each wait in turn.
  std::chrono::steady_clock::duration elsewhereRetry_ = std::chrono::seconds(1);
  // How long a notebook asked for must have been unused before it is handed over: longer than
  // a request waits, so a person whose requests come to two servers at once is not passed back
  // and forth, and short enough that a change of routing moves people within seconds.
  std::chrono::steady_clock::duration handoverIdle_ = std::chrono::seconds(3);
  std::function<void()> onHandOver_;
  // How many folders one look for requests reads at most (2,000 a second), and the folder
  // it read last, where the next one goes on from.
  size_t looksPerTick_ = 1000;
  std::string lookedLast_;                // guarded by mu_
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

// A notebook's lock and what is kept of it, held by a command run outside a server: while it
// lives, no server opens the notebook.
struct Hold {
  platform::FileLock lock;
  std::shared_ptr<Kept> kept;
};
// Takes the lock of the person's notebook for a command run outside a server; an error marked
// ErrOpenElsewhere when a server has the notebook open. Never called inside a server: a second
// lock of the same file in one process would end the server's own when it closes.
[[nodiscard]] platform::Result<Hold> HoldNotebook(const config::Config& cfg, std::string_view sub);

// Returns the person's folder: users/ and the user key, the first 16 bytes of SHA-256 over
// issuer, "|" and subject in hex, under the data folder.
std::string userDir(const config::Config& cfg, std::string_view sub);
// Returns the user key alone.
std::string userKey(const config::Config& cfg, std::string_view sub);
// Returns the folder of the user key key (as userDir names it), under the data folder.
std::string folderOf(const config::Config& cfg, std::string_view key);

}  // namespace tarn::web
