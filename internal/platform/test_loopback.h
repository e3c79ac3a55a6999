// A server on 127.0.0.1 and raw client sockets for the HTTP server's tests over loopback. Test code
// only.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "internal/platform/http.h"
#include "internal/platform/test_client.h"

namespace tarn::platform::testing {

using namespace std::chrono_literals;

// A connected client socket with a bounded read.
class Client {
 public:
  explicit Client(const std::string& addr) { std::tie(fd_, connected_) = ConnectLoopback(addr); }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  // Sends everything; false when the server closed or reset the connection first.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until the server closes or `limit` passes; stops early once `until` is seen.
  std::string read(std::chrono::milliseconds limit, std::string_view until = {}) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    std::string out = std::move(got_);
    got_.clear();
    return out;
  }
  bool closed() const { return closed_; }
  // Ends the sending side: the server reads the end of the stream, and can still answer.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// A server on 127.0.0.1:0 serving on its own thread until the test ends.
class Running {
 public:
  explicit Running(ServerOptions opts) {
    opts.addr = "127.0.0.1:0";
    srv_ = std::make_unique<HttpServer>(std::move(opts));
    Error e = srv_->Listen();
    EXPECT_FALSE(e) << e.message();
    thread_ = std::thread([this] { served_ = srv_->Serve(); });
  }
  ~Running() {
    if (!shut_) Shutdown(5s).IgnoreError();
  }
  Result<int> Shutdown(std::chrono::milliseconds limit) {
    shut_ = true;
    Result<int> cut = srv_->Shutdown(limit);
    thread_.join();
    return cut;
  }
  std::string addr() const { return srv_->Addr(); }
  Error served() const { return served_; }

 private:
  std::unique_ptr<HttpServer> srv_;
  std::thread thread_;
  Error served_;
  bool shut_ = false;
};

// Shuts the server down with the given limit; a shutdown that has not returned after `bound` has
// hung, and the test process ends at once with a message, since its threads cannot be taken back.
inline Result<int> shutdownWithin(Running& s, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds bound) {
  auto result = std::make_shared<std::promise<Result<int>>>();
  auto done = result->get_future();
  std::thread([&s, limit, result] { result->set_value(s.Shutdown(limit)); }).detach();
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "the server's shutdown hung\n");
    std::_Exit(1);
  }
  return done.get();
}

// A gate that handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;  // guarded by mu
  void wait() {
    std::unique_lock lock(mu);
    waiting++;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool awaitWaiting(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return waiting >= n; });
  }
};

inline ServerOptions testOptions(Router r) {
  ServerOptions o;
  o.handler = r.handler();
  o.ioThreads = 2;
  o.workers = 2;
  return o;
}
}  // namespace tarn::platform::testing
