// Tests of the HTTP server's shutdown over loopback, with connections in every state.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/test_loopback.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Waits until the server refuses new connections: its shutdown has begun.
bool awaitRefusing(const std::string& addr) {
  for (auto until = std::chrono::steady_clock::now() + 5s;
       std::chrono::steady_clock::now() < until;) {
    if (!Client(addr).connected()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Shuts the server down on a thread of its own; the result arrives when it ends.
std::future<Result<int>> shutdownLater(Running& s, std::chrono::milliseconds limit) {
  return std::async(std::launch::async, [&s, limit] { return s.Shutdown(limit); });
}

// A stopping server still answers the connections already open, each answer closing its
// connection (so a proxy's readiness check on a kept-alive connection reads the stop instead of a
// closed connection), while a request is in progress and for its drain time when none is.
TEST(HttpServer, ShutdownAnswersTheOpenConnectionsAndLetsRequestsFinish) {
  Gate gate;
  Router r;
  r.Handle("GET /slow", [&](Response& w, Request&) {
    gate.wait();
    w.Write("finished").IgnoreError();
  });
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  // The drain time is generous, for a busy machine: the stop ends as soon as every connection has
  // closed.
  ServerOptions o = testOptions(r);
  o.drainTime = 20s;
  Running s(std::move(o));
  Client idle(s.addr()), busy(s.addr()), late(s.addr());
  for (Client* c : {&idle, &late}) {
    c->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(c->read(1s, "ok").find("ok"), std::string::npos);
  }
  busy.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gate.awaitWaiting(1));
  auto stopped = shutdownLater(s, 30s);
  ASSERT_TRUE(awaitRefusing(s.addr()));
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = idle.read(2s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  EXPECT_TRUE(idle.closed());
  gate.release();
  got = busy.read(2s);
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("finished")) << got;
  // With nothing in progress, the drain time is left to the other open connection.
  late.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  got = late.read(2s);
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  Result<int> cut = stopped.get();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, 0);
  EXPECT_TRUE(s.served().is(ErrServerClosed));
}

// A reply whose head said the connection stays open keeps it open when the stop begins while the
// reply is still being sent: the next request on it is answered (and closes it), not met by a
// close.
TEST(HttpServer, ShutdownKeepsOpenTheConnectionAReplyKeptOpen) {
  Gate gate;
  Router r;
  r.Handle("GET /stream", [&](Response& w, Request&) {
    w.Write("ab").IgnoreError();
    w.Flush().IgnoreError();
    gate.wait();
    w.Write("cd").IgnoreError();
  });
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
  o.drainTime = 20s;
  Running s(std::move(o));
  Client c(s.addr());
  c.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = c.read(2s, "2\r\nab\r\n");
  ASSERT_NE(got.find("2\r\nab\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  ASSERT_TRUE(gate.awaitWaiting(1));
  auto stopped = shutdownLater(s, 30s);
  ASSERT_TRUE(awaitRefusing(s.addr()));
  gate.release();
  got = c.read(5s, "0\r\n\r\n");
  EXPECT_TRUE(got.ends_with("2\r\ncd\r\n0\r\n\r\n")) << got;
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  got = c.read(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
  EXPECT_TRUE(c.closed());
  Result<int> cut = stopped.get();
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, 0);
}

// Clients that stopped sending or reading are cut off at the limit, and the stop still ends well:
// it says how many it cut (a connection waiting for its next request is not one of them). A
// handler still running at the limit is a stop that failed.
TEST(HttpServer, ShutdownCutsOffStuckClientsAtItsLimit) {
  auto gate = std::make_shared<Gate>();
  Router r;
  r.Handle("POST /body", [](Response& w, Request& req) {
    w.Write(req.ReadBody() ? "read" : "unread").IgnoreError();
  });
  r.Handle("GET /big",
           [](Response& w, Request&) { w.Write(std::string(64 << 20, 'x')).IgnoreError(); });
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
  o.drainTime = 0ms;
  Running s(std::move(o));
  Client idle(s.addr()), sending(s.addr()), reading(s.addr()), header(s.addr());
  // Each read returns once it has what it waits for; the bounds are for a stuck server, and
  // building the 64 MiB reply under a sanitizer on a busy machine takes seconds.
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NE(idle.read(10s, "ok").find("ok"), std::string::npos);
  sending.send("POST /body HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nten bytes.");
  reading.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NE(reading.read(20s, "\r\n\r\n").find("200 OK"), std::string::npos);
  header.send("GET / HTTP/1.1\r\nHost: a\r\n");
  // The stop waits for the reader to read its reply and the sender to send its body, which they
  // never do (the read time-out is 30 s), and ends at its limit. The limit is the server's own 5 s,
  // whose last half second is what the cut-off handlers get to return in; with a shorter one a
  // busy machine may not schedule them in time.
  Result<int> cut = shutdownWithin(s, 5s, 30s);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, 2);
  for (Client* c : {&idle, &sending, &header}) {
    (void)c->read(1s);
    EXPECT_TRUE(c->closed());
  }

  Router stuck;
  stuck.Handle("GET /stuck", [gate](Response&, Request&) { gate->wait(); });
  Running t(testOptions(stuck));
  Client c(t.addr());
  c.send("GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gate->awaitWaiting(1));
  Result<int> failed = t.Shutdown(200ms);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(ErrShutdownTimeout));
  gate->release();
}

// Shutdown with every kind of connection at once: idle keep-alive ones, ones whose handler is
// running, ones half way through their header and ones the client is closing at that moment. Each
// round must end, without an error, well within the grace period.
TEST(HttpServer, ShutdownEndsWithConnectionsInEveryState) {
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto gate = std::make_shared<Gate>();
    Router r;
    r.Handle("GET /slow", [gate](Response& w, Request&) {
      gate->wait();
      w.Write("finished").IgnoreError();
    });
    r.Handle(
        "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
    ServerOptions o = testOptions(r);
    o.workers = 4;
    o.drainTime = 50ms;
    auto s = std::make_unique<Running>(std::move(o));
    std::vector<std::unique_ptr<Client>> idle, busy, partial, closing;
    for (int i = 0; i < 6; i++) {
      idle.push_back(std::make_unique<Client>(s->addr()));
      idle.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(idle.back()->read(2s, "ok").find("ok"), std::string::npos);
      partial.push_back(std::make_unique<Client>(s->addr()));
      partial.back()->send("GET / HTTP/1.1\r\nHost: a\r\n");
      closing.push_back(std::make_unique<Client>(s->addr()));
      closing.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    for (int i = 0; i < 3; i++) {
      busy.push_back(std::make_unique<Client>(s->addr()));
      busy.back()->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    ASSERT_TRUE(gate->awaitWaiting(3));
    // The busy clients read their replies and go, as a browser would.
    std::vector<std::string> replies;
    std::thread closer([&] {
      closing.clear();
      gate->release();
      for (auto& b : busy) replies.push_back(b->read(2s, "finished"));
      busy.clear();
    });
    Result<int> cut = shutdownWithin(*s, 2s, 20s);
    closer.join();
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(*cut, 0);
    for (const std::string& got : replies) EXPECT_TRUE(got.ends_with("finished")) << got;
  }
}

// Shutdown called from another thread while Serve is still starting its threads.
TEST(HttpServer, ShutdownRightAfterStartEnds) {
  for (int round = 0; round < 50; round++) {
    Router r;
    Running s(testOptions(r));
    Result<int> cut = shutdownWithin(s, 2s, 20s);
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_TRUE(s.served().is(ErrServerClosed));
  }
}

}  // namespace
}  // namespace tarn::platform
