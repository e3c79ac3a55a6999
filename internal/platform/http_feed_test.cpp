// Held replies over loopback: a feed's pieces reach its client as they are pushed, with no worker
// held meanwhile; a client that goes, an ended feed, a reader that falls behind and a shutdown
// each end the reply, and the handler's OnDone then runs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/test_loopback.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Running;
using testing::testOptions;

// The feeds the test's route held, each with a promise kept when the connection is done with it.
struct Feeds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Feed>> held;
  std::vector<std::shared_ptr<std::promise<void>>> done;
  size_t bound = 256 << 10;

  void route(Router& r) {
    r.Handle("GET /feed", [this](Response& w, Request&) {
      w.header().Set("Content-Type", "text/event-stream");
      auto f = std::make_shared<Feed>(bound);
      auto d = std::make_shared<std::promise<void>>();
      f->OnDone([d] { d->set_value(); });
      w.Hold(f);
      std::lock_guard lock(mu);
      held.push_back(f);
      done.push_back(d);
      cv.notify_all();
    });
  }
  // Waits until n feeds are held; the nth.
  std::shared_ptr<Feed> await(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 5s, [&] { return held.size() >= n; })) return nullptr;
    return held[n - 1];
  }
  bool finished(size_t i) {
    std::future<void> f;
    {
      std::lock_guard lock(mu);
      f = done[i]->get_future();
    }
    return f.wait_for(10s) == std::future_status::ready;
  }
};

TEST(HeldReply, PiecesGoOutAsPushedWithoutHoldingAWorker) {
  Feeds feeds;
  Router r;
  feeds.route(r);
  r.Handle("GET /plain", [](Response& w, Request&) { w.Write("plain").IgnoreError(); });
  Running s(testOptions(r));  // two workers
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 1; i <= 3; ++i) {
    clients.push_back(std::make_unique<Client>(s.addr()));
    clients.back()->send("GET /feed HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string head = clients.back()->read(5s, "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
    ASSERT_NE(feeds.await(i), nullptr);
  }
  // Three feeds open on two workers, and an ordinary request is still answered.
  Client plain(s.addr());
  plain.send("GET /plain HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(plain.read(5s, "plain").ends_with("plain"));
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(feeds.held[i]->Push("data: " + std::to_string(i) + "\n\n"));
    std::string want = "9\r\ndata: " + std::to_string(i) + "\n\n\r\n";
    EXPECT_EQ(clients[i]->read(5s, want), want);
  }

  // The client goes: the feed ends, and its handler learns it.
  clients[0].reset();
  ASSERT_TRUE(feeds.finished(0));
  EXPECT_TRUE(feeds.held[0]->ended());
  EXPECT_FALSE(feeds.held[0]->Push("data: late\n\n"));

  // The feed ends: the client sees the connection close.
  feeds.held[1]->End();
  clients[1]->read(5s);
  EXPECT_TRUE(clients[1]->closed());
  ASSERT_TRUE(feeds.finished(1));

  // A feed ended after a last piece: the client reads it and the reply's end, then the close.
  feeds.held[2]->EndAfter("event: bye\n\n");
  EXPECT_FALSE(feeds.held[2]->Push("data: too late\n\n"));
  EXPECT_EQ(clients[2]->read(5s), "c\r\nevent: bye\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(clients[2]->closed());
  ASSERT_TRUE(feeds.finished(2));
}

TEST(HeldReply, AReaderThatFallsBehindIsCutOff) {
  Feeds feeds;
  feeds.bound = 4096;
  Router r;
  feeds.route(r);
  Running s(testOptions(r));
  Client c(s.addr());
  c.send("GET /feed HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_NE(c.read(5s, "\r\n\r\n").find("200 OK"), std::string::npos);
  std::shared_ptr<Feed> f = feeds.await(1);
  ASSERT_NE(f, nullptr);
  // The client reads nothing: the socket's buffers fill, then the feed's bound is passed.
  std::string piece(1000, 'x');
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) refused = !f->Push(piece);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(f->ended());
  ASSERT_TRUE(feeds.finished(0));
  for (int i = 0; i < 1000 && !c.closed(); ++i) c.read(100ms);
  EXPECT_TRUE(c.closed());
}

TEST(HeldReply, ShutdownClosesHeldRepliesFirst) {
  Feeds feeds;
  Router r;
  feeds.route(r);
  ServerOptions o = testOptions(r);
  o.drainTime = 20s;
  Running s(std::move(o));
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 1; i <= 3; ++i) {
    clients.push_back(std::make_unique<Client>(s.addr()));
    clients.back()->send("GET /feed HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_NE(clients.back()->read(5s, "\r\n\r\n").find("200 OK"), std::string::npos);
    ASSERT_NE(feeds.await(i), nullptr);
  }
  // Held replies wait for nothing: the stop neither waits out its drain time for them nor
  // counts them among the connections it had to cut off at its limit.
  Result<int> cut = testing::shutdownWithin(s, 10s, 15s);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, 0);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(feeds.finished(i));
    // Each reply ends properly, so its client knows it finished rather than broke off.
    EXPECT_EQ(clients[i]->read(5s), "0\r\n\r\n");
    EXPECT_TRUE(clients[i]->closed());
  }
}

}  // namespace
}  // namespace tarn::platform
