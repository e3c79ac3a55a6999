// Tests of the HTTP layer: the router's rules, the static files, requests and cookies, and the
// server over loopback (framing, limits, time-outs, streaming, the worker pool, shutdown).
#include "internal/platform/http.h"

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
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/platform/http_metrics.h"
#include "internal/platform/http_parse.h"
#include "internal/platform/log.h"
#include "internal/platform/test_client.h"
#include "internal/platform/test_server.h"

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

// ---- Router ----

Router testRouter() {
  Router r;
  auto named = [](std::string name) {
    return [name](Response& w, Request& req) {
      std::string id(req.PathValue("id"));
      w.Write(name + (id.empty() ? "" : " id=" + id)).IgnoreError();
    };
  };
  // Registered in an order that puts the general patterns first: the outcome must not change.
  r.Handle("GET /", named("files"));
  r.Handle("GET /api/notes/{id}", named("getNote"));
  r.Handle("PUT /api/notes/{id}", named("updateNote"));
  r.Handle("DELETE /api/notes/{id}", named("deleteNote"));
  r.Handle("POST /api/notes/{id}/restore", named("restoreNote"));
  r.Handle("GET /api/notes", named("listNotes"));
  r.Handle("POST /api/notes", named("createNote"));
  r.Handle("GET /api/notes/daily", named("dailyLiteral"));
  r.Handle("GET /healthz", named("healthz"), Run::Quick);
  return r;
}

TEST(Router, PicksByMethodAndMostSpecificPattern) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // expected body (prefix for 404/405)
    std::string allow;     // expected Allow header
    std::string location;  // expected Location header
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "healthz", "", ""},
      {"GET", "/api/notes", 200, "listNotes", "", ""},
      {"POST", "/api/notes", 200, "createNote", "", ""},
      {"GET", "/api/notes/abc", 200, "getNote id=abc", "", ""},
      {"PUT", "/api/notes/abc", 200, "updateNote id=abc", "", ""},
      {"DELETE", "/api/notes/abc", 200, "deleteNote id=abc", "", ""},
      {"POST", "/api/notes/abc/restore", 200, "restoreNote id=abc", "", ""},
      // A literal segment beats a wildcard whatever the order of registration.
      {"GET", "/api/notes/daily", 200, "dailyLiteral", "", ""},
      // Wildcards are decoded and take exactly one segment.
      {"GET", "/api/notes/a%20b", 200, "getNote id=a b", "", ""},
      {"GET", "/api/notes/a/b", 200, "files", "", ""},
      // Everything else that is a GET falls to GET /.
      {"GET", "/", 200, "files", "", ""},
      {"GET", "/app.js", 200, "files", "", ""},
      {"GET", "/api/nothing", 200, "files", "", ""},
      // HEAD is answered by the GET pattern.
      {"HEAD", "/api/notes/x", 200, "getNote id=x", "", ""},
      // Paths matched only under other methods get 405 and the methods that would do.
      {"PATCH", "/api/notes/abc", 405, "Method Not Allowed", "DELETE, GET, HEAD, PUT", ""},
      {"POST", "/healthz", 405, "Method Not Allowed", "GET, HEAD", ""},
      {"PUT", "/api/notes", 405, "Method Not Allowed", "GET, HEAD, POST", ""},
      // Unclean paths are redirected to their clean form, query kept.
      {"GET", "/api//notes", 301, "", "", "/api/notes"},
      {"GET", "/api/./notes/../notes?q=1", 301, "", "", "/api/notes?q=1"},
      {"POST", "/a/../healthz", 301, "", "", "/healthz"},
      {"GET", "/x/..", 301, "", "", "/"},
      {"GET", "/dir/./", 301, "", "", "/dir/"},
      // A backslash is sent encoded: browsers take "/\\host" for "//host", another site.
      {"GET", "/./\\evil.example", 301, "", "", "/%5Cevil.example"},
      {"GET", "//\\evil.example/", 301, "", "", "/%5Cevil.example/"},
  };
  Router r = testRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req(c.method, c.target);
    Response w;
    r.Serve(w, req);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(w.body(), c.body + "\n");
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(w.header().Get("Allow"), c.allow);
    EXPECT_EQ(w.header().Get("Location"), c.location);
  }
}

TEST(Router, AnswersNotFoundWithoutACatchAllAndTellsQuickRoutes) {
  Router r;
  r.Handle(
      "GET /healthz", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  r.Handle("POST /api/x", [](Response&, Request&) {});
  Request missing("GET", "/nothing");
  Response w;
  r.Serve(w, missing);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");

  EXPECT_TRUE(r.IsQuick(Request("GET", "/healthz")));
  EXPECT_FALSE(r.IsQuick(Request("POST", "/api/x")));
  // The router's own answers need no worker.
  EXPECT_TRUE(r.IsQuick(Request("GET", "/api/x")));
  EXPECT_TRUE(r.IsQuick(Request("GET", "//healthz")));
}

TEST(Router, DecodesWildcardsAndNeverMatchesAnEmptySegment) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // An escape anywhere in a segment is decoded, the last characters included.
      {"/x/abc%61", 200, "one id=abca"},
      {"/x/%61", 200, "one id=a"},
      {"/x/%41bc", 200, "one id=Abc"},
      {"/x/a%2Fb", 200, "one id=a/b"},
      {"/x/a%2fb/edit", 200, "edit id=a/b"},
      {"/x/100%25", 200, "one id=100%"},
      // A malformed escape stays as it was sent.
      {"/x/a%zz", 200, "one id=a%zz"},
      {"/x/a%6", 200, "one id=a%6"},
      // A wildcard takes one segment, never an empty one.
      {"/x/", 404, "404 page not found\n"},
      {"/x", 404, "404 page not found\n"},
      {"/x//edit", 301, ""},
      {"/x/a/b", 404, "404 page not found\n"},
  };
  Router r;
  auto named = [](std::string name) {
    return [name](Response& w, Request& req) {
      w.Write(name + " id=" + std::string(req.PathValue("id"))).IgnoreError();
    };
  };
  r.Handle("GET /x/{id}", named("one"));
  r.Handle("GET /x/{id}/edit", named("edit"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request req("GET", c.target);
    Response w;
    r.Serve(w, req);
    EXPECT_EQ(w.status(), c.status);
    if (c.status != 301) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

TEST(RouterDeathTest, RefusesAPatternRegisteredTwice) {
  const std::pair<std::string, std::string> twice[] = {
      {"GET /a", "GET /a"},
      {"GET /a/{id}", "GET /a/{name}"},
      {"POST /a/{id}/b", "POST /a/{x}/b"},
      {"GET /a/", "GET /a/"},
      {"/a", "/a"},
  };
  for (const auto& [first, second] : twice) {
    EXPECT_DEATH(
        {
          Router r;
          r.Handle(first, [](Response&, Request&) {});
          r.Handle(second, [](Response&, Request&) {});
        },
        "registered twice")
        << first << " then " << second;
  }
  // Patterns that differ in method, in a literal or in a trailing slash are different routes.
  Router r;
  for (std::string p :
       {"GET /a", "POST /a", "/a", "GET /a/", "GET /b", "GET /{id}", "GET /a/{id}", "GET /a/b"}) {
    r.Handle(p, [p](Response& w, Request&) { w.Write(p).IgnoreError(); });
  }
  Request req("GET", "/a/b");
  Response w;
  r.Serve(w, req);
  EXPECT_EQ(w.body(), "GET /a/b");
}

TEST(Redirect, EscapesTheLocationInItsBody) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a\"b", "<a href=\"/a&#34;b\">Found</a>.\n"},
      {"/a<b>", "<a href=\"/a&lt;b&gt;\">Found</a>.\n"},
      {"/a?x=1&y='2'", "<a href=\"/a?x=1&amp;y=&#39;2&#39;\">Found</a>.\n"},
      {"https://example.com/p", "<a href=\"https://example.com/p\">Found</a>.\n"},
      {"/\\evil.example", "<a href=\"/%5Cevil.example\">Found</a>.\n"},
  };
  for (const auto& [location, body] : cases) {
    Request req("GET", "/here");
    Response w;
    Redirect(w, req, location, 302);
    EXPECT_EQ(w.status(), 302);
    std::string sent = location == "/\\evil.example" ? "/%5Cevil.example" : location;
    EXPECT_EQ(w.header().Get("Location"), sent);
    EXPECT_EQ(w.body(), body);
    EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  }
  // Other methods get the Location alone.
  Request post("POST", "/here");
  Response w;
  Redirect(w, post, "/there", 303);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(w.header().Get("Location"), "/there");
}

TEST(CleanPath, CollapsesSlashesAndDotsAndKeepsTheTrailingSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/a/../../b/", "/b/"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// ---- Static files ----

const std::string kBig = std::string(4000, 'a') + "\n";
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html>"},
    {"app.js", "0123456789"},
    {"style.css", "body{}"},
    {"big.js", kBig},
};

// Inflates a gzip body with zlib's own reader.
std::string gunzip(std::string_view coded) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not a whole gzip stream)";
}

Response getFileWith(const std::string& target, Headers h) {
  Request req("GET", target, std::move(h));
  Response w;
  FileServer(kFiles)(w, req);
  return w;
}

Response getFile(const std::string& target, const std::string& range = "") {
  Headers h;
  if (!range.empty()) h.Set("Range", range);
  Request req("GET", target, h);
  Response w;
  FileServer(kFiles)(w, req);
  return w;
}

TEST(FileServer, ServesFilesWithTheirTypesAndNoModificationTime) {
  struct Case {
    std::string target, type, body;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/app.js", "text/javascript; charset=utf-8", "0123456789"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
  };
  for (const Case& c : cases) {
    Response w = getFile(c.target);
    EXPECT_EQ(w.status(), 200) << c.target;
    EXPECT_EQ(w.header().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
    EXPECT_FALSE(w.header().Has("Last-Modified"));
  }
  Response index = getFile("/index.html");
  EXPECT_EQ(index.status(), 301);
  EXPECT_EQ(index.header().Get("Location"), "./");

  for (std::string missing : {"/nothing.js", "/app.js/", "/sub/index.htm"}) {
    Response w = getFile(missing);
    EXPECT_EQ(w.status(), 404) << missing;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(FileServer, AnswersSingleByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=4-2", 416, "", "bytes */10"},
      {"pages=1-2", 416, "", "bytes */10"},
      // Several ranges are answered with the whole file, which every client must accept.
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const Case& c : cases) {
    Response w = getFile("/app.js", c.range);
    EXPECT_EQ(w.status(), c.status) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(w.body(), c.body) << c.range;
    }
    EXPECT_EQ(w.header().Get("Content-Range"), c.contentRange) << c.range;
  }
}

TEST(FileServer, SendsGzipWhenTakenAndTagsEachForm) {
  // The tag is the first half of the content's SHA-256 (as computed by Python's hashlib).
  const std::string tag = "\"c7dd7fa1466969d5e211e829bcd21773\"";
  const std::string gzTag = "\"c7dd7fa1466969d5e211e829bcd21773-gzip\"";
  struct Case {
    std::string acceptEncoding;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"br;q=1.0, gzip;q=0.5", true},
      {"*", true},
      {"deflate, br", false},
      {"identity", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acceptEncoding);
    Headers h;
    if (!c.acceptEncoding.empty()) h.Set("Accept-Encoding", c.acceptEncoding);
    Response w = getFileWith("/big.js", h);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header().Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/javascript; charset=utf-8");
    if (c.gzip) {
      EXPECT_EQ(w.header().Get("Content-Encoding"), "gzip");
      EXPECT_EQ(w.header().Get("ETag"), gzTag);
      EXPECT_LT(w.body().size(), kBig.size());
      EXPECT_EQ(gunzip(w.body()), kBig);
    } else {
      EXPECT_FALSE(w.header().Has("Content-Encoding"));
      EXPECT_EQ(w.header().Get("ETag"), tag);
      EXPECT_EQ(w.body(), kBig);
    }
  }
  // A range is cut from the plain bytes, whatever the client takes.
  Headers ranged;
  ranged.Set("Accept-Encoding", "gzip");
  ranged.Set("Range", "bytes=3999-");
  Response part = getFileWith("/big.js", ranged);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "a\n");
  EXPECT_FALSE(part.header().Has("Content-Encoding"));
  // A file that coding would not shrink has one form, no Vary, and its own tag.
  Headers gz;
  gz.Set("Accept-Encoding", "gzip");
  Response small = getFileWith("/app.js", gz);
  EXPECT_EQ(small.body(), "0123456789");
  EXPECT_FALSE(small.header().Has("Content-Encoding"));
  EXPECT_FALSE(small.header().Has("Vary"));
  EXPECT_EQ(small.header().Get("ETag"), "\"84d89877f0d4041efb6bf91a16f0248f\"");
}

TEST(FileServer, AnswersNotModifiedToAMatchingTag) {
  const std::string tag = "\"c7dd7fa1466969d5e211e829bcd21773\"";
  const std::string gzTag = "\"c7dd7fa1466969d5e211e829bcd21773-gzip\"";
  struct Case {
    std::string ifNoneMatch, acceptEncoding;
    int status;
  };
  const Case cases[] = {
      {tag, "", 304},
      {"W/" + tag, "", 304},
      {"\"other\", " + tag, "", 304},
      {"*", "", 304},
      {gzTag, "gzip", 304},
      {"\"other\"", "", 200},
      // The tag of the other form is another representation.
      {gzTag, "", 200},
      {tag, "gzip", 200},
      {"c7dd7fa1466969d5e211e829bcd21773", "", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch + " / " + c.acceptEncoding);
    Headers h;
    h.Set("If-None-Match", c.ifNoneMatch);
    if (!c.acceptEncoding.empty()) h.Set("Accept-Encoding", c.acceptEncoding);
    Response w = getFileWith("/big.js", h);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header().Get("ETag"), c.acceptEncoding.empty() ? tag : gzTag);
    EXPECT_EQ(w.header().Get("Vary"), "Accept-Encoding");
    if (c.status == 304) {
      EXPECT_EQ(w.body(), "");
    }
  }
}

// ---- Requests, responses and cookies ----

TEST(Request, ReadsQueryCookiesAndTheBodyUnderItsLimit) {
  Headers h;
  h.Add("Cookie", "a=1; tarn_session=first; b=\"q\"");
  h.Add("cookie", "tarn_session=second");
  Request r("GET", "/api/find?q=a+b%21&empty=&q=again&bad=%zz", h, "12345");
  EXPECT_EQ(r.path(), "/api/find");
  EXPECT_EQ(r.Query("q"), "a b!");
  EXPECT_TRUE(r.HasQuery("empty"));
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Cookie("tarn_session"), "first");
  EXPECT_EQ(r.Cookie("b"), "q");
  EXPECT_EQ(r.Cookie("tarn"), std::nullopt);
  EXPECT_EQ(r.Cookies("tarn_session"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(r.Cookies("session"), std::vector<std::string>{});

  r.SetBodyLimit(5);
  EXPECT_EQ(r.ReadBody().value(), "12345");
  Request over("POST", "/", {}, "123456");
  over.SetBodyLimit(5);
  auto body = over.ReadBody();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(ErrTooLarge));

  // Read in pieces, the same body comes in the room given, then the end; past the limit, nothing.
  Request pieces("POST", "/", {}, "12345");
  std::array<char, 2> buf;
  std::string got;
  for (Result<size_t> n = pieces.ReadSome(buf); n && *n > 0; n = pieces.ReadSome(buf)) {
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "12345");
  over = Request("POST", "/", {}, "123456");
  over.SetBodyLimit(5);
  auto piece = over.ReadSome(buf);
  ASSERT_FALSE(piece);
  EXPECT_TRUE(piece.error().is(ErrTooLarge));
  EXPECT_TRUE(over.bodyRefused());
}

TEST(Cookie, FormatsTheAttributesThatAreSet) {
  Cookie c{"tarn_session", "v", "/", 1209600, true, true, "Lax"};
  EXPECT_EQ(FormatCookie(c),
            "tarn_session=v; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Lax");
  Cookie gone{"tarn_signin", "", "/auth/", 0, false, true, "Lax"};
  EXPECT_EQ(FormatCookie(gone), "tarn_signin=; Path=/auth/; Max-Age=0; HttpOnly; SameSite=Lax");
  Response w;
  w.SetCookie(c);
  w.SetCookie(gone);
  EXPECT_EQ(w.header().Values("Set-Cookie").size(), 2u);
}

// ---- The server over loopback ----

// A connected client socket with a bounded read.
class Client {
 public:
  explicit Client(const std::string& addr) {
    std::tie(fd_, connected_) = testing::ConnectLoopback(addr);
  }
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
  Error Shutdown(std::chrono::milliseconds limit) {
    shut_ = true;
    Error e = srv_->Shutdown(limit);
    thread_.join();
    return e;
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
Error shutdownWithin(Running& s, std::chrono::milliseconds limit, std::chrono::milliseconds bound) {
  auto result = std::make_shared<std::promise<Error>>();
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

ServerOptions testOptions(Router r) {
  ServerOptions o;
  o.handler = r.handler();
  o.ioThreads = 2;
  o.workers = 2;
  return o;
}

TEST(HttpServer, AnswersKeepAliveRequestsAndHeadWithoutBody) {
  Router r;
  r.Handle("GET /x", [](Response& w, Request& req) {
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello " + req.Query("n")).IgnoreError();
  });
  Running s(testOptions(r));
  Client c(s.addr());
  ASSERT_TRUE(c.connected());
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
  EXPECT_EQ(got.find("stolen"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Bad"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 4\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("999"), std::string::npos) << got;
}

TEST(HttpServer, RefusesMalformedRequestsWithoutCallingTheHandler) {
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
    std::string want = "\r\n\r\n" + std::to_string(n + 1);
    EXPECT_NE(ok.read(5s, want).find(want), std::string::npos);
  }
  // Past 64 KiB in all, or one field past it.
  for (std::string extra : {fields(17, 4 << 10), fields(1, 100 << 10)}) {
    Client big(s.addr());
    big.send("GET / HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n");
    EXPECT_TRUE(big.read(5s).starts_with("HTTP/1.1 431"));
  }
}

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
// as the first piece is in; ?limit=n sets the body's limit (8 MiB otherwise).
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
    // The handler has the first bytes while the rest is still to be sent.
    std::string body = patterned(1 << 20);
    Client c(s.addr());
    c.send("POST /up?early HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body.substr(0, 1000));
    std::string first = c.read(5s, "first\n");
    EXPECT_NE(first.find("6\r\nfirst\n\r\n"), std::string::npos) << first;
    c.send(body.substr(1000));
    std::string want = Format("got %d hash %d", body.size(), std::hash<std::string>{}(body));
    EXPECT_NE(c.read(20s, want).find(want), std::string::npos);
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
    o.workers = 4;
    o.maxConnectionsPerClient = perClient ? 3 : 0;
    o.maxConnections = perClient ? 0 : 3;
    Running s(std::move(o));
    std::vector<std::unique_ptr<Client>> c;
    for (int i = 0; i < 3; i++) {
      c.push_back(std::make_unique<Client>(s.addr()));
      c.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
      ASSERT_NE(c.back()->read(2s, "ok").find("ok"), std::string::npos);
    }
    // A fourth is served, and the connection idle for longest makes room for it.
    c.push_back(std::make_unique<Client>(s.addr()));
    c.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(c.back()->read(2s, "ok").find("ok"), std::string::npos);
    EXPECT_EQ(c[0]->read(2s), "");
    EXPECT_TRUE(c[0]->closed());
    // With every connection busy there is nothing to shed: a new one is closed unanswered.
    for (int i = 1; i < 4; i++) c[i]->send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(gate->awaitWaiting(3));
    Client refused(s.addr());
    refused.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(refused.read(2s), "");
    EXPECT_TRUE(refused.closed());
    gate->release();
    for (int i = 1; i < 4; i++) {
      EXPECT_NE(c[i]->read(2s, "slow done").find("slow done"), std::string::npos) << i;
    }
    EXPECT_FALSE(c[1]->closed());
  }
}

TEST(HttpServer, BoundsTheMemoryOfPartialHeaders) {
  Router r;
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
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
      std::string got = p->read(300ms, "\r\n\r\n");
      if (got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) refused++;
    }
    EXPECT_GT(refused, 0);
  }
  // Their memory is given back when they go.
  Client ok(s.addr());
  ok.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(ok.read(2s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
}

TEST(HttpServer, RefusesFramingThatCouldSmuggleARequest) {
  std::atomic<int> calls{0}, smuggled{0};
  Router r;
  r.Handle("/x", [&](Response&, Request&) { calls++; });
  r.Handle("GET /smuggled", [&](Response&, Request&) { smuggled++; });
  Running s(testOptions(r));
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
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    EXPECT_TRUE(c.closed());
  }
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(smuggled, 0);
  // The forms that are fine: chunked alone, in any case, and a folded-looking body.
  Client ok(s.addr());
  ok.send(
      "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\n \r\n0\r\n\r\n"
      "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = ok.read(2s, "Content-Length: 0\r\n\r\nHTTP/1.1 200 OK");
  got += ok.read(2s, "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(calls, 1) << got;
  EXPECT_EQ(smuggled, 1) << got;
}

TEST(ParseRequest, ReadsWhatTheServerReads) {
  ServerOptions o;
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
    SCOPED_TRACE(c.bytes.substr(0, 80));
    ParsedRequest p = ParseRequest(c.bytes, o);
    EXPECT_EQ(p.refusal, c.refusal);
    EXPECT_EQ(p.complete, c.complete);
    EXPECT_EQ(p.bodyTooLarge, c.tooLarge);
    ASSERT_EQ(p.request.has_value(), c.complete);
    if (p.request) {
      EXPECT_EQ(p.request->target(), c.target);
      p.request->SetBodyLimit(10);
      auto body = p.request->ReadBody();
      EXPECT_EQ(body ? *body : "(too large)", c.tooLarge ? "(too large)" : c.body);
    }
  }
}

TEST(HttpServer, CountsRequestsForTheMetricsScrape) {
  auto metrics = std::make_shared<Metrics>();
  Router r;
  r.Handle("GET /x/{id}", [](Response& w, Request&) { w.Write("hello").IgnoreError(); });
  r.Handle(
      "GET /q", [](Response& w, Request&) { w.Write("q").IgnoreError(); }, Run::Quick);
  ServerOptions o = testOptions(r);
  o.metrics = metrics;
  Running s(std::move(o));
  ServerOptions mo;
  mo.handler = Handler{MetricsHandler(metrics), nullptr, nullptr, nullptr};
  Running scrape(std::move(mo));
  auto scrapeText = [&] {
    Client c(scrape.addr());
    c.send("GET /metrics HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    return c.read(2s);
  };
  std::string before = scrapeText();
  EXPECT_NE(before.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << before;
  EXPECT_NE(before.find("\ntarn_http_open_connections 0\n"), std::string::npos) << before;
  EXPECT_EQ(before.find("tarn_http_requests_total{"), std::string::npos) << before;

  Client c(s.addr());
  c.send(
      "GET /x/1 HTTP/1.1\r\nHost: a\r\n\r\nGET /x/2 HTTP/1.1\r\nHost: a\r\n\r\n"
      "GET /q HTTP/1.1\r\nHost: a\r\n\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(c.read(2s, "404 page not found\n").find("404 page not found\n"), std::string::npos);
  // A request is counted once its reply is written, which the client can see first: scrape
  // until the last one is counted (bounded).
  std::string after = scrapeText();
  for (auto end = std::chrono::steady_clock::now() + 5s;
       after.find("status=\"404\"} 1\n") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    after = scrapeText();
  }
  for (std::string line : {
           "tarn_http_requests_total{route=\"GET /x/{id}\",status=\"200\"} 2\n",
           "tarn_http_requests_total{route=\"GET /q\",status=\"200\"} 1\n",
           "tarn_http_requests_total{route=\"\",status=\"404\"} 1\n",
           "tarn_http_request_duration_seconds_count{route=\"GET /x/{id}\"} 2\n",
           "tarn_http_request_duration_seconds_bucket{route=\"GET /x/{id}\",le=\"+Inf\"} 2\n",
           "tarn_http_open_connections 1\n",
       }) {
    EXPECT_NE(after.find(line), std::string::npos) << line << after;
  }
  // Bytes: four requests of at least 30 bytes read, four replies of at least 40 written.
  auto value = [&](std::string_view name) {
    size_t at = after.find("\n" + std::string(name) + " ");
    return at == std::string::npos ? -1 : std::stoll(after.substr(at + name.size() + 2));
  };
  EXPECT_GE(value("tarn_http_request_bytes_total"), 4 * 30);
  EXPECT_GE(value("tarn_http_response_bytes_total"), 4 * 40);
  // Counters of other modules.
  metrics->Add("tarn_saves_total", "Saves.", "outcome=\"ok\"");
  metrics->Add("tarn_saves_total", "Saves.", "outcome=\"ok\"");
  std::string last = scrapeText();
  EXPECT_NE(last.find("# TYPE tarn_saves_total counter\ntarn_saves_total{outcome=\"ok\"} 2\n"),
            std::string::npos);
  EXPECT_EQ(testing::MetricsTextProblem(last), "") << last;
}

TEST(Metrics, GaugesDiskTimesAndProcessSeriesAreReadAtEachScrape) {
  using testing::SampleValue;
  Metrics m;
  std::atomic<int> open{2};
  m.Gauge("tarn_notebooks_open", "Notebooks held in memory.", [&] { return open.load(); });
  AddProcessGauges(m);
  // 50 us, 3 ms and 20 s: the first bucket, the 5 ms one, and only +Inf.
  for (double s : {0.00005, 0.003, 20.0}) m.Time("tarn_fsync_seconds", "Fsync times.", s);
  std::string first = m.Render();
  EXPECT_EQ(testing::MetricsTextProblem(first), "") << first;
  EXPECT_EQ(SampleValue(first, "tarn_notebooks_open"), 2);
  for (auto [series, want] : std::initializer_list<std::pair<const char*, double>>{
           {"tarn_fsync_seconds_bucket{le=\"0.0001\"}", 1},
           {"tarn_fsync_seconds_bucket{le=\"0.0025\"}", 1},
           {"tarn_fsync_seconds_bucket{le=\"0.005\"}", 2},
           {"tarn_fsync_seconds_bucket{le=\"10\"}", 2},
           {"tarn_fsync_seconds_bucket{le=\"+Inf\"}", 3},
           {"tarn_fsync_seconds_count", 3}}) {
    EXPECT_EQ(SampleValue(first, series), want) << series << "\n" << first;
  }
  EXPECT_NEAR(SampleValue(first, "tarn_fsync_seconds_sum"), 20.00305, 1e-6);
  // This test's process holds megabytes, not bytes and not terabytes.
  double rss = SampleValue(first, "process_resident_memory_bytes");
  EXPECT_GT(rss, 1 << 20);
  EXPECT_LT(rss, 64.0 * (1 << 30));
  double fds = SampleValue(first, "process_open_fds");
  EXPECT_GE(fds, 3);  // standard input, output and error

  open = 5;
  int extra[3];
  for (int& fd : extra) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string second = m.Render();
  for (int fd : extra) ::close(fd);
  EXPECT_EQ(SampleValue(second, "tarn_notebooks_open"), 5);
  EXPECT_EQ(SampleValue(second, "process_open_fds"), fds + 3) << second;
}

TEST(HttpServer, StreamsChunkedAndAbortsWithoutAFinishedReply) {
  Router r;
  r.Handle("GET /stream", [](Response& w, Request&) {
    w.header().Set("Content-Type", "application/zip");
    w.Write("ab").IgnoreError();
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
  EXPECT_TRUE(got.ends_with("4\r\npart\r\n")) << got;
}

TEST(HttpServer, StreamsAReplyOfAKnownLengthWithContentLength) {
  Router r;
  r.Handle("GET /sized", [](Response& w, Request& req) {
    w.SetStreamLength(5);
    w.Write("ab").IgnoreError();
    EXPECT_FALSE(w.Flush());
    EXPECT_FALSE(w.Write("cde"));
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

TEST(HttpServer, BoundsTheWholeResponseWithTheWriteDeadline) {
  Router r;
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;  // guarded by mu
  r.Handle("GET /big", [&](Response& w, Request&) {
    w.Flush().IgnoreError();
    std::string block(1 << 20, 'x');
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
  ASSERT_TRUE(gate.awaitWaiting(2));
  Client h(s.addr());
  h.send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(h.read(2s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  gate.release();
  // The queued third request runs once a worker is free.
  for (Client* x : {&a, &b, &c})
    EXPECT_NE(x->read(2s, "slow done").find("slow done"), std::string::npos);
}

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

TEST(HttpServer, GoesOnAcceptingAfterRunningOutOfFileDescriptors) {
  Router r;
  r.Handle(
      "GET /", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  std::mutex mu;
  std::condition_variable cv;
  bool refused = false;  // guarded by mu
  LogSink before = SetLogSink([&](std::string_view line) {
    if (line.find("http: could not accept a connection") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    refused = true;
    cv.notify_all();
  });
  Running s(testOptions(r));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open += e.is_symlink();
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Clients and the server share this process's descriptors: fill them all.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 200; i++) {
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
  clients.pop_back();
  Client late(s.addr());
  ASSERT_TRUE(late.connected());
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  late.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(late.read(5s, "\r\n\r\nok").find("\r\n\r\nok"), std::string::npos);
  SetLogSink(before);
}

TEST(HttpServer, ReportsAnAddressInUse) {
  Router r;
  Running first(testOptions(r));
  ServerOptions o = testOptions(r);
  o.addr = first.addr();
  HttpServer second(std::move(o));
  Error e = second.Listen();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "listen tcp " + first.addr() + ": bind: Address already in use");
}

}  // namespace
}  // namespace tarn::platform
