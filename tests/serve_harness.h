// Running the built tarn binary's server in process-level tests: a free port, a client
// connection with bounded reads, requests with a session cookie, and the running process with its
// standard error collected. Everything is on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/spawn.h"

namespace tarn::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A port that was free a moment ago.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One client connection with bounded reads.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  void send(std::string_view s) {
    while (ok_ && !s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ok_ = false;
        return;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until `until` is seen, the peer closes, or the limit passes.
  std::string read(std::chrono::milliseconds limit, std::string_view until) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end && (until.empty() || got_.find(until) == std::string::npos)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool ok_ = false;
  bool closed_ = false;
  std::string got_;
};

// GET path on a fresh connection; the reply's text, or "" when none came within the limit.
inline std::string get(int port, const std::string& path, std::chrono::milliseconds limit = 2s) {
  Conn c(port);
  if (!c.ok()) return "";
  c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return c.read(limit, "");
}

// A running tarn process whose standard error is collected as it comes.
class Tarn {
 public:
  Tarn(const std::vector<std::string>& args, const std::string& dir,
       const std::map<std::string, std::string>& env = {}) {
    Spawned child = SpawnTarn(args, dir, env, false);
    EXPECT_GT(child.pid, 0) << "could not start " << TARN_BIN;
    pid_ = child.pid;
    reader_ = std::thread([this, fd = child.err] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  ~Tarn() {
    // A server that ended before the test waited for it ended unexpectedly (a crash, a
    // sanitizer's report): show why.
    bool unexpected = pid_ > 0 && status_ < 0 && wait(0ms) >= 0;
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
    if (reader_.joinable()) reader_.join();
    std::string text = err();
    if (HasSanitizerReport(text)) {
      ADD_FAILURE() << "tarn serve reported a fault; its standard error:\n" << text;
    } else if (unexpected) {
      std::cerr << "tarn serve exited with status " << status_
                << " before the test stopped it; its standard error:\n"
                << text;
    }
  }

  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits until standard error holds text; false when the limit passes first.
  bool waitFor(std::string_view text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (err().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until the health check answers on port.
  bool waitHealthy(int port, std::chrono::milliseconds limit = 30s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (get(port, "/healthz", 1s).find("\r\n\r\nok\n") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Waits for the process to end; its exit status, or -1 when it is still running.
  int wait(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (status_ < 0) {
      int ws = 0;
      pid_t r = ::waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        // The process has ended, but its last lines may still sit in the pipe: the reader
        // ends at the pipe's end, and only then is everything it wrote in err().
        if (reader_.joinable()) reader_.join();
        break;
      }
      if (Clock::now() >= end) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;  // guarded by mu_
};

// One request with the session cookie on a fresh connection; the whole reply.
inline std::string ask(int port, const std::string& cookie, const std::string& method,
                       const std::string& path, const std::string& body = "") {
  Conn c(port);
  c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tarn_session=" + cookie +
         "\r\nX-Tarn: 1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  return c.read(10s, "");
}

}  // namespace tarn::testing
