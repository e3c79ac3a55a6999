// The HTTP server's shared state: the I/O contexts, the acceptor, the worker pool and the register
// of open connections with their bounds. Asio only; the connection itself (on Beast) is reached
// through ConnBase and StartConnection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/http_worker_pool.h"

namespace tarn::platform::detail {

using Clock = std::chrono::steady_clock;

// What the register of connections knows of one connection.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection if it is waiting for a request (any thread, never under the server's
  // lock: the caller's reference may be the last, and the destructor takes it).
  virtual void closeIfIdle() = 0;
  // Closes the connection whatever it is doing: its reads and writes fail at once (any thread,
  // never under the server's lock).
  virtual void cut() = 0;
  // Ends a held reply once what its feed has queued is written, with the reply's proper end, so
  // its client sees a stream that finished rather than one broken off (any thread).
  virtual void endFeed() {}

  // The client's address without the port.
  const std::string& client() const { return client_; }
  // Whether the connection waits for a request, and since when (any thread).
  bool waiting() const { return waiting_; }
  Clock::rep waitingSince() const { return waitingSince_; }
  // Whether no request is in progress: it waits for one, or for the rest of its header (any
  // thread).
  bool idle() const { return idle_; }
  // Whether it is serving a held reply (Response::Hold), which only ends when its feed does or
  // the connection closes: shutdown closes such connections first, at once.
  bool feeding() const { return feeding_; }
  // Whether it was closed to make room; it then no longer counts against the bounds.
  bool shed() const { return shed_; }
  // Marks the connection as shed (under the server's lock).
  void markShed() { shed_ = true; }

 protected:
  // Sets whether the connection waits for a request (its own task).
  void setWaiting(bool w) {
    if (w) waitingSince_ = Clock::now().time_since_epoch().count();
    waiting_ = w;
  }
  // Sets whether a request is in progress (its own task).
  void setIdle(bool i) { idle_ = i; }
  void setFeeding(bool f) { feeding_ = f; }
  std::string client_;

 private:
  std::atomic<bool> waiting_{true};
  std::atomic<Clock::rep> waitingSince_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> idle_{true};
  std::atomic<bool> shed_{false};
  std::atomic<bool> feeding_{false};
};

// The server's shared state, reached by every connection.
struct ServerCore {
  ServerOptions opts;
  // One context per I/O thread: a connection lives on one thread, with no locking between its
  // steps. The acceptor lives on the first.
  std::vector<std::unique_ptr<boost::asio::io_context>> iocs;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep;
  size_t next = 0;  // the context of the next connection; accept loop only
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<WorkerPool> workers;
  std::vector<std::thread> ioThreads;
  std::atomic<bool> closing{false};

  // Bytes held by partial headers and bodies being read, across every connection.
  std::atomic<size_t> held{0};
  // The bound on open connections in all (by the setting and the open-file limit).
  int connLimit = 0;
  // The worker threads; a worker running a handler that reads a streamed body waits for its
  // client, so at most half of them may, and one key at most its share of those.
  int workerCount = 1;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<ConnBase*> conns;             // guarded by mu
  int counted = 0;                                 // guarded by mu: conns less the shed ones
  std::unordered_map<std::string, int> perClient;  // guarded by mu: the same by address
  bool serving = false;                            // guarded by mu
  bool stopped = false;                            // guarded by mu: Shutdown was called
  bool clean = true;                               // guarded by mu: no handler may still be running

  std::mutex slotsMu;
  int streaming = 0;                                  // guarded by slotsMu
  std::unordered_map<std::string, int> streamsByKey;  // guarded by slotsMu

  explicit ServerCore(ServerOptions o);
  // After an exchange of many bytes: has a worker give the allocator's free pages back to the
  // system a second after such exchanges stop (at most 5 s after the first). A large reply's
  // many pieces are freed across the threads' arenas, where they would otherwise stay resident
  // for good.
  void returnFreedMemorySoon();
  void armReturn(Clock::time_point since);
  std::atomic<Clock::rep> lastLarge{0};
  std::atomic<bool> returnArmed{false};
  std::optional<boost::asio::steady_timer> returnTimer;  // on the accept context
  // Takes a streamed-body slot for key; false when the server or the key has none free.
  bool takeStreamSlot(const std::string& key);
  void releaseStreamSlot(const std::string& key);
  boost::asio::io_context& acceptContext() { return *iocs.front(); }
  // Stops the I/O threads and joins them.
  void stopContexts();
  boost::asio::awaitable<void> acceptLoop();
  // Registers a new connection within the bounds, closing an idle one to make room when needed;
  // false when the connection is to be closed at once.
  bool enlist(ConnBase* c);
  // Takes a connection out of the register (from its destructor).
  void retire(ConnBase* c);
};

// Starts serving an accepted connection on the context its socket belongs to.
void StartConnection(ServerCore& srv, boost::asio::ip::tcp::socket s);

// The address and port as host:port, the host in brackets for IPv6.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace tarn::platform::detail
