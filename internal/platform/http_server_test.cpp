// Tests of the HTTP server over loopback: exchanges and framing, the bounds on connections and
// memory, streamed replies, time-outs, the worker pool and the listener.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/http_parse.h"
#include "internal/platform/log.h"
#include "internal/platform/test_loopback.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Three requests go out in one write on one connection, so the replies must come back in order,
// each framed exactly enough for the next to be found.
TEST(HttpServer, AnswersKeepAliveRequestsAndHeadWithoutBody) {
  Router r;
  r.Handle("GET /x", [](Response& w, Request& req) {
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello " + req.Query("n")).IgnoreError();
  });
  Running s(testOptions(r));
  Client c(s.addr());
  ASSERT_TRUE(c.connected());
  // The HEAD request has no n, so its handler writes "hello " alone, 6 bytes against 7 for the two
  // GETs. A Content-Length of 6 can therefore only come from the HEAD reply.
  c.send(
      "GET /x?n=1 HTTP/1.1\r\nHost: a\r\n\r\nHEAD /x HTTP/1.1\r\nHost: "
      "a\r\n\r\n"
      "GET /x?n=3 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = c.read(2s, "hello 3");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\n\r\nhello 1HTTP/1.1 200 OK"), std::string::npos) << got;
  // The HEAD answer carries the length of the body it leaves out, and nothing after it: the third
  // reply follows its header at once.
  EXPECT_NE(got.find("Content-Length: 6\r\n\r\nHTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nhello 3")) << got;
  EXPECT_FALSE(c.closed());
}

// Replies that never have a body (204, 304) carry no Content-Length and no body, and the
// connection goes on to the next request; a 304 with a length would tell a cache the page is
// empty.
TEST(HttpServer, AnswersWithoutABodyWhereTheStatusHasNone) {
  Router r;
  r.Handle("GET /s/{code}", [](Response& w, Request& req) {
    w.SetStatus(std::stoi(std::string(req.PathValue("code"))));
    w.header().Set("ETag", "\"v1\"");
    // Written whatever the status, so it is the server that has to leave the body out for 304 and
    // 204.
    w.Write("not sent").IgnoreError();
  });
  Running s(testOptions(r));
  Client c(s.addr());
  c.send(
      "GET /s/304 HTTP/1.1\r\nHost: a\r\n\r\nGET /s/204 HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /s/200 HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = c.read(2s, "\r\n\r\nnot sent");
  // Compared whole rather than searched, so one stray header or body byte in any of the three
  // replies fails the test.
  EXPECT_EQ(got,
            "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nETag: \"v1\"\r\n\r\n"
            "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nContent-Length: 8\r\n\r\nnot sent");
  EXPECT_FALSE(c.closed());
}

// Header names and values that hold a line break would, if written out as they are, start a new
// header line of the handler's making. The server leaves such a field out whole and sends the
// others.
TEST(HttpServer, DropsHeaderFieldsThatWouldSplitTheReply) {
  Router r;
  r.Handle("GET /", [](Response& w, Request&) {
    w.header().Set("X-Fine", "yes");
    w.header().Set("X-Evil", "a\r\nSet-Cookie: stolen=1");
    w.header().Set("X-Bad\nName", "b");
    w.header().Set("Content-Length", "999");  // the server frames the reply itself
    w.Write("body").IgnoreError();
  });
  Running s(testOptions(r));
  Client c(s.addr());
  c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = c.read(2s, "body");
  EXPECT_NE(got.find("X-Fine: yes\r\n"), std::string::npos) << got;
  // Searching for the injected text anywhere shows that the field was dropped, not sent with its
  // line break replaced.
  EXPECT_EQ(got.find("stolen"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Bad"), std::string::npos) << got;
  // The length is that of "body", 4 bytes. The handler's 999 would have the client wait for bytes
  // that never come.
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("999"), std::string::npos) << got;
}

// Each request breaks a different rule: no request line that parses, a field without a colon,
// HTTP/1.1 without Host, and a target that neither starts with a slash nor has an http scheme. The
// last two pass the parser and are refused by checkHead.
TEST(HttpServer, RefusesMalformedRequestsWithoutCallingTheHandler) {
  // Handlers count through a reference, so the counter is declared ahead of the server and
  // outlives it. It is atomic because handlers run on the server's threads.
  std::atomic<int> calls{0};
  Router r;
  r.Handle(
      "GET /", [&](Response&, Request&) { calls++; }, Run::Quick);
  Running s(testOptions(r));
  const std::string bad[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n",
      "GET /x HTTP/1.1\r\n\r\n",  // no Host
      "GET x HTTP/1.1\r\nHost: a\r\n\r\n",
  };
  for (const std::string& req : bad) {
    Client c(s.addr());
    c.send(req);
    std::string got = c.read(2s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << req << got;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(calls, 0);
}

TEST(HttpServer, AcceptsLargeHeadersUpToTheLimit) {
  Router r;
  r.Handle("GET /", [](Response& w, Request& req) {
    // Answers with the number of fields received, so the client can tell that none was lost on the
    // way.
    w.Write(std::to_string(req.headers().all().size())).IgnoreError();
  });
  Running s(testOptions(r));
  auto fields = [](int n, size_t size) {
    std::string out;
    for (int i = 0; i < n; i++)
      out += "X-" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
    return out;
  };
  // 15 fields of 4 KiB: 60 KiB of headers in all, and one field of 60 KiB.
  for (auto [n, size] : {std::pair{15, 4 << 10}, std::pair{1, 60 << 10}}) {
    Client ok(s.addr());
    ok.send("GET / HTTP/1.1\r\nHost: a\r\n" + fields(n, size) + "\r\n");
    // One more than n, for the Host field: 15 large fields give 16.
    std::string want = "\r\n\r\n" + std::to_string(n + 1);
    EXPECT_NE(ok.read(5s, want).find(want), std::string::npos);
  }
  // Past 64 KiB in all, or one field past it.
  for (std::string extra : {fields(17, 4 << 10), fields(1, 100 << 10)}) {
    // 17 fields of 4 KiB make 68 KiB, past the total though each line is short. The single field
    // of 100 KiB is also past the 65000 bytes HeaderScanner allows one line, while the 60 KiB
    // field above, 61440 bytes and its name, stays under it. Both refusals are header_limit, hence
    // 431.
    Client big(s.addr());
    big.send("GET / HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n");
    EXPECT_TRUE(big.read(5s).starts_with("HTTP/1.1 431"));
  }
}

// Runs the same scenario against each of the two bounds enlist keeps. In either case a new
// connection may push out one that waits for its next request, but never one with a request in
// progress.
TEST(HttpServer, BoundsConnectionsAndShedsTheLongestIdleFirst) {
  for (bool perClient : {true, false}) {
    SCOPED_TRACE(perClient ? "per client" : "in all");
    auto gate = std::make_shared<Gate>();
    Router r;
    r.Handle("GET /slow", [gate](Response& w, Request&) {
      gate->wait();
      w.Write("slow done").IgnoreError();
    });
    r.Handle(
        "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
    ServerOptions o = testOptions(r);
    // Three slow handlers must be held at the gate at the same time below, which takes at least
    // three workers.
    o.workers = 4;
    // Zero switches the per-client bound off in enlist. For maxConnections it leaves only the
    // bound Serve derives from the descriptor limit, so one bound of 3 is tested at a time.
    o.maxConnectionsPerClient = perClient ? 3 : 0;
    o.maxConnections = perClient ? 0 : 3;
    Running s(std::move(o));
    std::vector<std::unique_ptr<Client>> c;
    for (int i = 0; i < 3; i++) {
      c.push_back(std::make_unique<Client>(s.addr()));
      c.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      // Waiting for each reply before opening the next connection fixes the order in which they
      // fall idle, which makes c[0] the longest idle.
      ASSERT_NE(c.back()->read(2s, "ok").find("ok"), std::string::npos);
    }
    // A fourth is served, and the connection idle for longest makes room for it.
    c.push_back(std::make_unique<Client>(s.addr()));
    c.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.back()->read(2s, "ok").find("ok"), std::string::npos);
    // Shed connections are closed without a word: no status line, just the end of the stream.
    EXPECT_EQ(c[0]->read(2s), "");
    EXPECT_TRUE(c[0]->closed());
    // With every connection busy there is nothing to shed: a new one is closed unanswered.
    for (int i = 1; i < 4; i++) c[i]->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    // Sending is not enough: until its handler has started, a connection could still count as idle
    // and be shed for the new one.
    ASSERT_TRUE(gate->awaitWaiting(3));
    Client refused(s.addr());
    refused.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(refused.read(2s), "");
    EXPECT_TRUE(refused.closed());
    gate->release();
    for (int i = 1; i < 4; i++) {
      EXPECT_NE(c[i]->read(2s, "slow done").find("slow done"), std::string::npos) << i;
    }
    // The refused newcomer must not have cost a busy connection its place, and keep-alive still
    // holds after the slow reply.
    EXPECT_FALSE(c[1]->closed());
  }
}

// Headers still being read count against maxRequestMemory across all connections, so many clients
// that each stay under the header limit cannot together exhaust the server.
TEST(HttpServer, BoundsTheMemoryOfPartialHeaders) {
  Router r;
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
  // 100 KiB in all, against ten clients that send 20 KiB each, 200 KiB together.
  o.maxRequestMemory = 100 << 10;
  Running s(std::move(o));
  {
    // Ten headers of 20 KiB that never end hold twice what the server allows.
    std::vector<std::unique_ptr<Client>> partial;
    int refused = 0;
    for (int i = 0; i < 10; i++) {
      partial.push_back(std::make_unique<Client>(s.addr()));
      partial.back()->send("GET / HTTP/1.1\r\nHost: a\r\nX-A: " + std::string(20 << 10, 'a'));
    }
    for (auto& p : partial) {
      // A header within the bound gets no answer because it is still incomplete, so the wait is
      // kept short for each client.
      std::string got = p->read(300ms, "\r\n\r\n");
      if (got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) refused++;
    }
    // Only some refusal is asked for, since which clients and how many depends on the order in
    // which their bytes arrive.
    EXPECT_GT(refused, 0);
  }
  // Their memory is given back when they go.
  Client ok(s.addr());
  ok.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(ok.read(2s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
}

// Each case leaves the end of the body or the host in doubt, or folds a header line. The server
// must answer once and close, so that the request sent right behind is never read as one.
TEST(HttpServer, RefusesFramingThatCouldSmuggleARequest) {
  std::atomic<int> calls{0}, smuggled{0};
  Router r;
  r.Handle("/x", [&](Response&, Request&) { calls++; });
  r.Handle("GET /smuggled", [&](Response&, Request&) { smuggled++; });
  Running s(testOptions(r));
  // A list of codings spread over several fields counts as one list, so chunked followed by a gzip
  // field ends in gzip and gives 400. "gzip, chunked" ends properly but needs a coding the server
  // cannot undo, hence 501. A Content-Length beside chunked is refused by Beast's parser, as
  // framingIsBad does not look at lengths, and folded lines by HeaderScanner.
  const std::pair<std::string, std::string> cases[] = {
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "gzip\r\n\r\n",
       "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n",
       "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "400"},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\n\r\n", "400"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nX-A: b\r\n\tc\r\n\r\n", "400"},
  };
  for (const auto& [req, status] : cases) {
    SCOPED_TRACE(req);
    // The reading without a socket (the fuzzer's) refuses the same bytes the same way.
    EXPECT_EQ(std::to_string(ParseRequest(req, ServerOptions{}).refusal), status);
    Client c(s.addr());
    c.send(req + "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
    std::string got = c.read(2s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + status)) << got;
    // Searching from position 1 skips the first status line, so any match would be a second reply.
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(smuggled, 0);
  // The forms that are fine: chunked alone, in any case, and a folded-looking body.
  Client ok(s.addr());
  // The one-byte chunk is a space, so the body holds a line that starts with a space, like a
  // folded header. HeaderScanner looks for folds only up to the empty line and must let it pass.
  ok.send(
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\n \r\n0\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = ok.read(2s, "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK");
  got += ok.read(2s, "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(calls, 1) << got;
  // Here the second request is a real one: it is reached only if the chunked body was taken off
  // the connection to its exact end.
  EXPECT_EQ(smuggled, 1) << got;
}

// Holds ParseRequest to its possible outcomes: complete, incomplete (no refusal and no request),
// too large (complete, but with a body that cannot be read) and refused.
TEST(ParseRequest, ReadsWhatTheServerReads) {
  ServerOptions o;
  // Small enough for an 11-byte body to pass it. The chunked case announces b, which is 11 in
  // hexadecimal, and fails while reading; the Content-Length case is settled from the header,
  // before any body byte.
  o.maxBodyBytes = 10;
  struct Case {
    std::string bytes;
    int refusal;
    bool complete, tooLarge;
    std::string target, body;
  };
  const Case cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, true, false, "/a?b=1", ""},
      {"GET http://x/a HTTP/1.1\r\nHost: x\r\n\r\n", 0, true, false, "/a", ""},
      {"GET http://x HTTP/1.1\r\nHost: x\r\n\r\n", 0, true, false, "/", ""},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 0, true, false, "/p", "abc"},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 0,
       true, false, "/p", "ab"},
      // Not all there yet.
      {"GET /a HTTP/1.1\r\nHost: x\r\n", 0, false, false, "", ""},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nab", 0, false, false, "", ""},
      // Past the body bound, announced or found.
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", 0, true, true, "/p", ""},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n01234567890\r\n", 0,
       true, true, "/p", ""},
      // Refused.
      {"GET a HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, false, "", ""},
      {"GET /a HTTP/1.1\r\n\r\n", 400, false, false, "", ""},
      {"GARBAGE\r\n\r\n", 400, false, false, "", ""},
      {"GET /a HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431, false,
       false, "", ""},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, false, false,
       "", ""},
  };
  for (const Case& c : cases) {
    // Cut to 80 bytes because one case is 70000 bytes long.
    SCOPED_TRACE(c.bytes.substr(0, 80));
    ParsedRequest p = ParseRequest(c.bytes, o);
    EXPECT_EQ(p.refusal, c.refusal);
    EXPECT_EQ(p.complete, c.complete);
    EXPECT_EQ(p.bodyTooLarge, c.tooLarge);
    ASSERT_EQ(p.request.has_value(), c.complete);
    if (p.request) {
      EXPECT_EQ(p.request->target(), c.target);
      p.request->SetBodyLimit(10);
      // For a body past the bound ParseRequest still hands over a request, marked so that this
      // read fails; the failure is shown as "(too large)" for the comparison.
      auto body = p.request->ReadBody();
      EXPECT_EQ(body ? *body : "(too large)", c.tooLarge ? "(too large)" : c.body);
    }
  }
}

// Once flushed with no length set, a reply goes out in chunks. The last chunk, of size 0, is what
// tells the client that the reply is whole, so an aborted one must end without it.
TEST(HttpServer, StreamsChunkedAndAbortsWithoutAFinishedReply) {
  Router r;
  r.Handle("GET /stream", [](Response& w, Request&) {
    w.header().Set("Content-Type", "application/zip");
    w.Write("ab").IgnoreError();
    // An Error is true when something failed, so EXPECT_FALSE asks for success.
    EXPECT_FALSE(w.Flush());
    EXPECT_FALSE(w.Write("cde"));
  });
  r.Handle("GET /broken", [](Response& w, Request&) {
    w.Flush().IgnoreError();
    w.Write("part").IgnoreError();
    w.Abort();
  });
  Running s(testOptions(r));
  Client c(s.addr());
  c.send("GET /stream HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = c.read(2s, "0\r\n\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n")) << got;

  Client b(s.addr());
  b.send("GET /broken HTTP/1.1\r\nHost: a\r\n\r\n");
  got = b.read(2s);
  EXPECT_TRUE(b.closed());
  // The data sent before the abort arrives, but no "0" chunk follows it, so the client can tell
  // that the reply was cut short.
  EXPECT_TRUE(got.ends_with("4\r\npart\r\n")) << got;
}

// With the length set in advance the reply is streamed under Content-Length instead of in chunks,
// and the server holds the handler to it: a longer body is refused, a shorter one ends the
// connection.
TEST(HttpServer, StreamsAReplyOfAKnownLengthWithContentLength) {
  Router r;
  r.Handle("GET /sized", [](Response& w, Request& req) {
    w.SetStreamLength(5);
    w.Write("ab").IgnoreError();
    EXPECT_FALSE(w.Flush());
    EXPECT_FALSE(w.Write("cde"));
    // Five bytes are already out, so a sixth would be taken by the client for the start of the
    // next reply.
    EXPECT_TRUE(w.Write("f")) << "past the length";
    (void)req;
  });
  r.Handle("GET /short", [](Response& w, Request&) {
    w.SetStreamLength(10);
    w.Flush().IgnoreError();
    w.Write("abc").IgnoreError();
  });
  Running s(testOptions(r));
  Client c(s.addr());
  c.send("GET /sized HTTP/1.1\r\nHost: a\r\n\r\nGET /sized HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = c.read(2s, "abcdeHTTP/1.1 200 OK");
  got += c.read(2s, "\r\n\r\nabcde");
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("chunked"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nabcde")) << got;
  EXPECT_NE(got.find("\r\n\r\nabcdeHTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_FALSE(c.closed()) << "a reply of its length keeps the connection";

  // A reply that ends before its length ends the connection, so the client sees it cut short.
  Client b(s.addr());
  b.send("GET /short HTTP/1.1\r\nHost: a\r\n\r\n");
  got = b.read(2s);
  EXPECT_TRUE(b.closed());
  EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nabc")) << got;
}

TEST(HttpServer, CutsOffSlowHeadersAndIdleConnections) {
  Router r;
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
  // The limit runs over the whole header, not between lines. The client sends a line about every
  // 100 ms, so a timer restarted by each line would never fire and the connection would still be
  // open after the ten rounds.
  o.readHeaderTimeout = 300ms;
  o.idleTimeout = 400ms;
  Running s(std::move(o));
  Client slow(s.addr());
  slow.send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 10 && !slow.closed(); i++) {
    slow.send("X-A: b\r\n");
    (void)slow.read(100ms);
  }
  EXPECT_TRUE(slow.closed());

  Client idle(s.addr());
  idle.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(idle.read(1s, "ok").find("ok"), std::string::npos);
  (void)idle.read(3s);
  EXPECT_TRUE(idle.closed());
}

// A client that stops reading must not hold a worker for ever: the write deadline makes the
// stalled Write fail, and the handler returns.
TEST(HttpServer, BoundsTheWholeResponseWithTheWriteDeadline) {
  Router r;
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;  // guarded by mu
  r.Handle("GET /big", [&](Response& w, Request&) {
    w.Flush().IgnoreError();
    std::string block(1 << 20, 'x');
    // Up to 200 MiB, far more than the socket buffers take, so a write is sure to stall.
    for (int i = 0; i < 200; i++) {
      if (w.Write(block)) {
        std::lock_guard lock(mu);
        failed = true;
        cv.notify_all();
        return;
      }
    }
  });
  ServerOptions o = testOptions(r);
  o.writeTimeout = 500ms;
  Running s(std::move(o));
  Client c(s.addr());
  c.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  // The client never reads, so the writes stall and the deadline ends the response.
  std::unique_lock lock(mu);
  // The wait gives up mu, which lets the handler report. The lock is declared after the server and
  // so is released before the server is torn down.
  EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return failed; }));
}

TEST(HttpServer, QuickRoutesAnswerWhileEveryWorkerIsBusy) {
  Gate gate;
  Router r;
  r.Handle("GET /slow", [&](Response& w, Request&) {
    gate.wait();
    w.Write("slow done").IgnoreError();
  });
  r.Handle(
      "GET /healthz", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  Running s(testOptions(r));  // two workers
  Client a(s.addr()), b(s.addr()), c(s.addr());
  for (Client* x : {&a, &b, &c}) x->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  // With two workers only two of the three slow requests can be at the gate; the third stays
  // queued, and the health check must not line up behind it.
  ASSERT_TRUE(gate.awaitWaiting(2));
  Client h(s.addr());
  h.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(h.read(2s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  gate.release();
  // The queued third request runs once a worker is free.
  for (Client* x : {&a, &b, &c})
    EXPECT_NE(x->read(2s, "slow done").find("slow done"), std::string::npos);
}

TEST(HttpServer, GoesOnAcceptingAfterRunningOutOfFileDescriptors) {
  Router r;
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  std::mutex mu;
  std::condition_variable cv;
  bool refused = false;  // guarded by mu
  // The log line is the only sign from outside that accepting failed. The sink refers to this
  // test's locals, so the former one is put back at the end.
  LogSink before = SetLogSink([&](std::string_view line) {
    if (line.find("http: could not accept a connection") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    refused = true;
    cv.notify_all();
  });
  Running s(testOptions(r));
  rlimit saved{};
  // Read after the server is up, because Listen raises the soft limit to the hard one and would
  // undo a tighter limit set earlier.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  // Each open descriptor is a symbolic link in this directory.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open += e.is_symlink();
  rlimit tight = saved;
  // Leaves room for about 40 more descriptors. Each accepted client takes two, its own and the
  // server's, so some 20 clients use them up.
  tight.rlim_cur = static_cast<rlim_t>(open + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients and the server share this process's descriptors: fill them all.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; i++) {
    // Opened only to learn whether a descriptor is left, and closed at once for the client to use.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) break;
    ::close(probe);
    clients.push_back(std::make_unique<Client>(s.addr()));
    if (!clients.back()->connected()) break;
  }
  {
    // The server has run out of descriptors once it says it cannot accept.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return refused; }));
  }
  // One more connection waits in the queue while accepting fails for want of descriptors.
  clients.pop_back();
  // The late client needs a descriptor from the same process, so some have to be freed first.
  clients.pop_back();
  Client late(s.addr());
  // The kernel completes the connection into the listen queue by itself, so this holds even while
  // the server cannot accept.
  ASSERT_TRUE(late.connected());
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  late.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // The accept loop waits up to a second between tries after repeated failures, so the reply may
  // take that long to come.
  EXPECT_NE(late.read(5s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  SetLogSink(before);
}

TEST(HttpServer, ReportsAnAddressInUse) {
  Router r;
  Running first(testOptions(r));
  ServerOptions o = testOptions(r);
  // The address the first server really listens on, port included, so the second bind must
  // collide. Reusing addresses does not allow two listeners on one port.
  o.addr = first.addr();
  HttpServer second(std::move(o));
  Error e = second.Listen();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "listen tcp " + first.addr() + ": bind: Address already in use");
}

}  // namespace
}  // namespace tarn::platform
