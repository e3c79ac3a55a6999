// Tests of request bodies over loopback: read whole before the handler, or streamed to it in
// pieces under its limit, and the bound on the workers that wait for streamed bodies.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/format.h"
#include "internal/platform/http.h"
#include "internal/platform/test_loopback.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(HttpServer, ReadsTheBodyOnDemandUnderTheHandlersLimit) {
  Router r;
  r.Handle("POST /echo", [](Response& w, Request& req) {
    req.SetBodyLimit(10);
    auto body = req.ReadBody();
    if (!body) {
      w.SetStatus(body.error().is(ErrTooLarge) ? 413 : 400);
      return;
    }
    w.Write("got " + *body).IgnoreError();
  });
  r.Handle("GET /unread", [](Response& w, Request&) { w.Write("unread\r\n").IgnoreError(); });
  Running s(testOptions(r));
  {
    // Exactly the limit is read, by length and chunked, and the connection is kept.
    Client c(s.addr());
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_NE(c.read(2s, "got 0123456789").find("got 0123456789"), std::string::npos);
    c.send(
        "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\n01234\r\n5\r\n56789\r\n0\r\n\r\n");
    EXPECT_NE(c.read(2s, "got 0123456789").find("got 0123456789"), std::string::npos);
    EXPECT_FALSE(c.closed());
  }
  for (std::string req :
       {std::string("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\n01234567890"),
        std::string("POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n")}) {
    // One byte more is refused, and the connection ends after the reply.
    Client c(s.addr());
    c.send(req);
    std::string got = c.read(3s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(c.closed());
  }
  {
    // A client waiting for 100 Continue gets it once the handler reads.
    Client c(s.addr());
    c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_TRUE(c.read(2s, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
    c.send("hi");
    EXPECT_NE(c.read(2s, "got hi").find("got hi"), std::string::npos);
  }
  {
    // A body announced past what the server reads gets no 100 Continue: the handler's read fails
    // and the connection ends at once.
    Client c(s.addr());
    c.send(
        "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3000000\r\nExpect: "
        "100-continue\r\n\r\n");
    std::string got = c.read(2s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(c.closed());
  }
  {
    // A small unread body is read and dropped, and the connection serves the next request.
    Client c(s.addr());
    c.send(
        "GET /unread HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
        "GET /unread HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got = c.read(500ms);
    size_t first = got.find("HTTP/1.1 200 OK");
    EXPECT_NE(got.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << got;
    EXPECT_FALSE(c.closed());
  }
}

TEST(HttpServer, SlowBodiesNeverHoldAWorker) {
  Router r;
  r.Handle("POST /guarded", [](Response& w, Request&) { PlainError(w, "sign in required", 401); });
  r.Handle("POST /echo", [](Response& w, Request& req) {
    auto body = req.ReadBody();
    w.Write(body ? "got " + std::to_string(body->size()) : "failed").IgnoreError();
  });
  r.Handle("GET /fast", [](Response& w, Request&) { w.Write("fast").IgnoreError(); });
  ServerOptions o = testOptions(r);  // two workers
  o.readTimeout = 60s;
  Running s(std::move(o));
  // Three times as many bodies as workers, each with one byte of 200,000 sent: a handler that
  // waited for its body (or for the rest of an unread one) would hold its worker for a minute.
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 6; i++) {
    slow.push_back(std::make_unique<Client>(s.addr()));
    slow.back()->send(std::string("POST ") + (i % 2 ? "/guarded" : "/echo") +
                      " HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\nx");
  }
  Client fast(s.addr());
  fast.send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(fast.read(3s, "\r\n\r\nfast").find("\r\n\r\nfast"), std::string::npos);
  // Once complete, each body reaches its handler whole.
  for (int i = 0; i < 6; i++) {
    slow[i]->send(std::string(199999, 'y'));
    std::string want = i % 2 ? "401 Unauthorized" : "\r\n\r\ngot 200000";
    EXPECT_NE(slow[i]->read(3s, want).find(want), std::string::npos) << i;
  }
}

// What the streaming handler below saw of each body that failed, for the cases where the client
// cannot read the reply.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> errors;  // guarded by mu
  void add(std::string e) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(e));
    cv.notify_all();
  }
  // Waits for the next error after the n seen so far.
  std::string awaitError(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return errors.size() > n; });
    return errors.size() > n ? errors[n] : "";
  }
  size_t count() {
    std::lock_guard lock(mu);
    return errors.size();
  }
};

// A route that takes its body as a stream in pieces of at most 64 KiB and answers with what it got:
// the length and a hash of the bytes. With ?early it sends a first line as soon
// as the first piece is in; ?limit=n sets the body's limit (8 MiB otherwise); ?pause=ms waits
// that long after each piece, as a handler busy with what it got.
Router streamingRouter(std::shared_ptr<Seen> seen) {
  Router r;
  r.Handle(
      "POST /up",
      [seen](Response& w, Request& req) {
        req.SetBodyLimit(req.HasQuery("limit") ? std::stoul(req.Query("limit")) : 8 << 20);
        std::array<char, 64 << 10> buf;
        std::string all;
        bool early = req.HasQuery("early");
        while (true) {
          Result<size_t> n = req.ReadSome(buf);
          if (!n) {
            seen->add(n.error().message());
            if (!w.streaming()) {
              PlainError(w, n.error().message(), n.error().is(ErrTooLarge) ? 413 : 400);
            }
            return;
          }
          if (*n == 0) break;
          all.append(buf.data(), *n);
          if (req.HasQuery("pause")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(req.Query("pause"))));
          }
          if (early) {
            early = false;
            w.Write("first\n").IgnoreError();
            w.Flush().IgnoreError();
          }
        }
        w.Write(Format("got %d hash %d\n", all.size(), std::hash<std::string>{}(all)))
            .IgnoreError();
      },
      Run::Stream);
  r.Handle("GET /fast", [](Response& w, Request&) { w.Write("fast").IgnoreError(); });
  return r;
}

// Bytes that differ from place to place, so a piece lost, doubled or moved changes the hash.
std::string patterned(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((i * 7 + i / 65536) % 251);
  return out;
}

std::string gotLine(const std::string& body) {
  return Format("got %d hash %d\n", body.size(), std::hash<std::string>{}(body));
}

TEST(HttpServer, StreamsLargeBodiesToTheHandlerAsTheyArrive) {
  auto seen = std::make_shared<Seen>();
  Running s(testOptions(streamingRouter(seen)));
  {
    // Five megabytes by length, then another request on the same connection.
    std::string body = patterned(5 << 20);
    Client c(s.addr());
    c.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got = c.read(20s, "\r\n\r\nfast");
    EXPECT_NE(got.find("\r\n\r\n" + gotLine(body)), std::string::npos) << got.substr(0, 300);
    EXPECT_TRUE(got.ends_with("\r\n\r\nfast")) << got.substr(0, 300);
  }
  {
    // Three megabytes in chunks of 100,000 bytes, with 100 Continue asked for and given.
    std::string body = patterned(3 << 20);
    Client c(s.addr());
    c.send(
        "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nExpect: "
        "100-continue\r\n\r\n");
    EXPECT_TRUE(c.read(5s, "\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
    std::string coded;
    for (size_t at = 0; at < body.size(); at += 100000) {
      std::string piece = body.substr(at, 100000);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      coded += size + piece + "\r\n";
    }
    c.send(coded + "0\r\n\r\n");
    std::string want = gotLine(body);
    std::string got = c.read(20s, want);
    EXPECT_NE(got.find(want), std::string::npos) << got.substr(0, 300);
  }
  {
    // The handler has the first bytes while the rest is still to be sent. Its reply starts
    // before the body is read, so the connection ends after it, though the handler reads the
    // rest: the request sent after the body is not answered.
    std::string body = patterned(1 << 20);
    Client c(s.addr());
    c.send("POST /up?early HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body.substr(0, 1000));
    std::string first = c.read(5s, "first\n");
    EXPECT_NE(first.find("6\r\nfirst\n\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nConnection: close\r\n"), std::string::npos) << first;
    c.send(body.substr(1000) + "GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string want = Format("got %d hash %d", body.size(), std::hash<std::string>{}(body));
    std::string rest = c.read(5s);
    EXPECT_NE(rest.find(want), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("\r\n0\r\n\r\n")) << rest;
    EXPECT_TRUE(c.closed());
  }
}

TEST(HttpServer, RefusesAStreamedBodyPastItsLimitAndReportsOneCutOff) {
  auto seen = std::make_shared<Seen>();
  ServerOptions o = testOptions(streamingRouter(seen));
  o.readTimeout = 2s;
  Running s(std::move(o));
  {
    // Announced past the limit: refused before any of it is read, with no 100 Continue.
    Client c(s.addr());
    c.send(
        "POST /up?limit=1000 HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\nExpect: "
        "100-continue\r\n\r\n");
    std::string got = c.read(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\nrequest body too large\n")) << got;
    EXPECT_TRUE(c.closed());
  }
  {
    // A client that sends its whole large body anyway still reads the refusal: the server drains
    // what follows its reply instead of resetting the connection.
    Client c(s.addr());
    c.send("POST /up?limit=1000 HTTP/1.1\r\nHost: a\r\nContent-Length: 20000000\r\n\r\n");
    EXPECT_TRUE(c.send(std::string(20000000, 'x'))) << "the connection was reset";
    std::string got = c.read(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413 Request Entity Too Large\r\n")) << got;
    EXPECT_TRUE(c.closed());
  }
  {
    // Sent past it in chunks: exactly the limit goes through, one byte more does not.
    Client ok(s.addr());
    ok.send(
        "POST /up?limit=1000 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3e8\r\n" +
        std::string(1000, 'a') + "\r\n0\r\n\r\n");
    EXPECT_NE(ok.read(5s, "got 1000 ").find("got 1000 "), std::string::npos);
    Client over(s.addr());
    over.send(
        "POST /up?limit=1000 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3e8\r\n" +
        std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n");
    std::string got = over.read(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
    EXPECT_TRUE(over.closed());
  }
  {
    // The client ends the connection half way.
    Client c(s.addr());
    c.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(200000, 'x'));
    c.shutdownSend();
    std::string got = c.read(5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
    EXPECT_TRUE(got.ends_with("request body cut off: the connection ended before the body did\n"))
        << got;
  }
  {
    // The client stops sending: cut off at the read time-out.
    size_t before = seen->count();
    Client c(s.addr());
    c.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'));
    EXPECT_EQ(seen->awaitError(before), "request body cut off: the client stopped sending");
    c.read(5s);
    EXPECT_TRUE(c.closed());
  }
}

TEST(HttpServer, HoldsAtMostHalfTheWorkersInStreamedBodies) {
  auto seen = std::make_shared<Seen>();
  Running s(testOptions(streamingRouter(seen)));  // two workers: one may wait for a body
  Client slow(s.addr());
  slow.send("POST /up?early HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" +
            std::string(1000, 'x'));
  ASSERT_NE(slow.read(5s, "first\n").find("first\n"), std::string::npos);
  Client second(s.addr());
  second.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
  std::string got = second.read(5s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  Client fast(s.addr());
  fast.send("GET /fast HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(fast.read(5s, "\r\n\r\nfast").find("\r\n\r\nfast"), std::string::npos);
  slow.send(std::string(1000, 'y'));
  // The streamed reply's last chunk goes out once the handler has returned.
  std::string end = slow.read(5s, "\r\n0\r\n\r\n");
  EXPECT_NE(end.find("got 2000 "), std::string::npos) << end;
  EXPECT_TRUE(end.ends_with("\r\n0\r\n\r\n")) << end;
  // With the first done, the place is free again.
  Client third(s.addr());
  third.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_NE(third.read(5s, "got 10 ").find("got 10 "), std::string::npos);
}

TEST(HttpServer, RefusesAStreamedBodyPastTheBoundWithTheSitesOwnReply) {
  auto seen = std::make_shared<Seen>();
  ServerOptions o = testOptions(streamingRouter(seen));
  o.handler.busy = [](Response& w, Request& r) {
    w.header().Set("Content-Type", "application/json");
    w.Write("{\"error\":\"busy with " + r.path() + "\"}").IgnoreError();
  };
  Running s(std::move(o));
  Client slow(s.addr());
  slow.send("POST /up?early HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n" +
            std::string(1000, 'x'));
  ASSERT_NE(slow.read(5s, "first\n").find("first\n"), std::string::npos);
  // Sent with the whole body, which the server never reads: the reply still arrives whole.
  Client second(s.addr());
  second.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n" +
              std::string(100000, 'z'));
  std::string got = second.read(5s, "}");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
  EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"error\":\"busy with /up\"}")) << got;
  slow.send(std::string(1000, 'y'));
  EXPECT_NE(slow.read(5s, "\r\n0\r\n\r\n").find("got 2000 "), std::string::npos);
}

// Each key (a person, for the site) holds only its share of the streamed-body slots, so one
// key's slow uploads leave the others' room; requests without a key count by their address.
TEST(HttpServer, EachKeyHoldsOnlyItsShareOfTheStreamedBodies) {
  auto seen = std::make_shared<Seen>();
  ServerOptions o = testOptions(streamingRouter(seen));
  o.workers = 16;  // eight streamed bodies at once, two for each key
  o.handler.streamKey = [](const Request& r) { return std::string(r.Header("X-Key")); };
  Running s(std::move(o));
  auto start = [&](std::string_view key) {
    auto c = std::make_unique<Client>(s.addr());
    c->send("POST /up?early HTTP/1.1\r\nHost: a\r\nX-Key: " + std::string(key) +
            "\r\nContent-Length: 2000\r\n\r\n" + std::string(1000, 'x'));
    return c;
  };
  auto refused = [](Client& c) {
    return c.read(5s).starts_with("HTTP/1.1 503 Service Unavailable\r\n");
  };
  std::vector<std::unique_ptr<Client>> held;
  for (std::string_view key : {"ann", "ann", "", ""}) {
    held.push_back(start(key));
    ASSERT_NE(held.back()->read(5s, "first\n").find("first\n"), std::string::npos) << key;
  }
  EXPECT_TRUE(refused(*start("ann")));
  EXPECT_TRUE(refused(*start("")));
  auto bob = start("bob");
  EXPECT_NE(bob->read(5s, "first\n").find("first\n"), std::string::npos);
  // The first of Ann's done, she has room for one again.
  held.front()->send(std::string(1000, 'y'));
  EXPECT_NE(held.front()->read(5s, "\r\n0\r\n\r\n").find("got 2000 "), std::string::npos);
  auto after = start("ann");
  EXPECT_NE(after->read(5s, "first\n").find("first\n"), std::string::npos);
}

// After its first window a streamed body must keep up the minimum rate, counted over the time
// spent waiting for it: a client that trickles is cut off within two windows whatever the
// limit, one that keeps up goes through however long it takes, and a handler slow to take the
// bytes does not count against the client.
TEST(HttpServer, CutsOffAStreamedBodyThatTricklesBelowTheMinimumRate) {
  auto seen = std::make_shared<Seen>();
  ServerOptions o = testOptions(streamingRouter(seen));
  o.readTimeout = 60s;  // so only the rate can cut
  o.bodyRateWindow = 400ms;
  o.minBodyRate = 20000;  // 8,000 bytes a window
  Running s(std::move(o));
  {
    size_t before = seen->count();
    Client c(s.addr());
    c.send("POST /up?limit=1000000000 HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(10000, 'x'));
    // A byte every 50 ms: the client never stops, and never keeps up.
    for (int i = 0; i < 100 && seen->count() == before; i++) {
      c.send("x");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(seen->awaitError(before), "request body cut off: the client sends too slowly");
    (void)c.read(5s);
    EXPECT_TRUE(c.closed());
  }
  {
    // 2,000 bytes every 50 ms for two seconds: five windows, each with 16,000 bytes.
    std::string body = patterned(80000);
    Client c(s.addr());
    c.send("POST /up HTTP/1.1\r\nHost: a\r\nContent-Length: 80000\r\n\r\n");
    for (size_t at = 0; at < body.size(); at += 2000) {
      c.send(body.substr(at, 2000));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(c.read(5s, "\n").find(gotLine(body)), std::string::npos);
  }
  {
    // The whole body at once to a handler that takes longer than a window over each piece.
    std::string body = patterned(200000);
    Client c(s.addr());
    c.send("POST /up?pause=600 HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" + body);
    EXPECT_NE(c.read(20s, "\n").find(gotLine(body)), std::string::npos);
  }
}

}  // namespace
}  // namespace tarn::platform
