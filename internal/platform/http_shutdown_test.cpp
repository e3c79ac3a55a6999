// Tests of the HTTP server's shutdown over loopback, with connections in every state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/test_loopback.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(HttpServer, ShutdownClosesIdleConnectionsAndLetsRequestsFinish) {
  Gate gate;
  Router r;
  r.Handle("GET /slow", [&](Response& w, Request&) {
    gate.wait();
    w.Write("finished").IgnoreError();
  });
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  Running s(testOptions(r));
  Client idle(s.addr()), busy(s.addr());
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(idle.read(1s, "ok").find("ok"), std::string::npos);
  busy.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gate.awaitWaiting(1));
  // The request is let finish once the shutdown has closed the idle connection, so it ends while
  // the shutdown waits for it.
  std::thread opener([&] {
    (void)idle.read(5s);
    gate.release();
  });
  Error e = s.Shutdown(5s);
  opener.join();
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(s.served().is(ErrServerClosed));
  EXPECT_TRUE(idle.closed());
  std::string got = busy.read(1s);
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("finished")) << got;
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
    Error e = shutdownWithin(*s, 2s, 20s);
    closer.join();
    EXPECT_FALSE(e) << e.message();
    for (const std::string& got : replies) EXPECT_TRUE(got.ends_with("finished")) << got;
  }
}

// Shutdown called from another thread while Serve is still starting its threads.
TEST(HttpServer, ShutdownRightAfterStartEnds) {
  for (int round = 0; round < 50; round++) {
    Router r;
    Running s(testOptions(r));
    Error e = shutdownWithin(s, 2s, 20s);
    EXPECT_FALSE(e) << e.message();
    EXPECT_TRUE(s.served().is(ErrServerClosed));
  }
}

TEST(HttpServer, ShutdownGivesUpAtItsLimit) {
  auto gate = std::make_shared<Gate>();
  Router r;
  r.Handle("GET /stuck", [gate](Response&, Request&) { gate->wait(); });
  Running s(testOptions(r));
  Client c(s.addr());
  c.send("GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(gate->awaitWaiting(1));
  Error e = s.Shutdown(200ms);
  EXPECT_TRUE(e.is(ErrShutdownTimeout));
  gate->release();
}

}  // namespace
}  // namespace tarn::platform
