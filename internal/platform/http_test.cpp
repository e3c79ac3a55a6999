// Tests of the HTTP layer's parts that need no socket: the router's rules, the static files,
// requests and cookies.
#include "internal/platform/http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>

namespace tarn::platform {
namespace {

using namespace std::chrono_literals;

// ---- Router ----

Router testRouter() {
  Router r;
  // Builds a handler whose body names the route that ran, so a test can tell from the body alone
  // which pattern won. For /api/notes/abc the getNote handler writes "getNote id=abc".
  auto named = [](std::string name) {
    // The name is captured by value because the handler is called long after this factory has
    // returned, when a reference to its parameter would dangle.
    return [name](Response& w, Request& req) {
      std::string id(req.PathValue("id"));
      // A route without {id} gets an empty path value and writes its bare name, which is why the
      // table below expects plain "files" or "healthz".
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

// Runs the whole table against one router, with a fresh request and response for each row. The
// Allow and Location checks apply to every row, so a 200 that carried a stray redirect or Allow
// header would fail too.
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
    // The body of a 301 is not compared; the empty body in those rows is only a filler.
    if (c.status == 200) {
      EXPECT_EQ(w.body(), c.body);
    }
    if (c.status == 405) {
      // The table holds the text without its line end: the body sent is "Method Not Allowed"
      // followed by a newline.
      EXPECT_EQ(w.body(), c.body + "\n");
      EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    // An absent header reads as an empty string, so the rows with an empty expectation pass when
    // the router sets no Allow at all.
    EXPECT_EQ(w.header().Get("Allow"), c.allow);
    EXPECT_EQ(w.header().Get("Location"), c.location);
  }
}

TEST(Router, AnswersNotFoundWithoutACatchAllAndTellsQuickRoutes) {
  Router r;
  r.Handle(
      "GET /healthz", [](Response& w, Request&) { w.Write("ok").IgnoreError(); }, Run::Quick);
  r.Handle("POST /api/x", [](Response&, Request&) {});
  // No pattern has this path under any method, so the answer is 404; a path known under another
  // method would get 405.
  Request missing("GET", "/nothing");
  Response w;
  r.Serve(w, missing);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");

  // A route is quick only if it was registered with Run::Quick; the POST route below left that
  // argument out.
  EXPECT_TRUE(r.IsQuick(Request("GET", "/healthz")));
  EXPECT_FALSE(r.IsQuick(Request("POST", "/api/x")));
  // The router's own answers need no worker.
  EXPECT_TRUE(r.IsQuick(Request("GET", "/api/x")));
  // The clean form is /healthz, so this request is answered with a redirect, whatever the route
  // behind it is.
  EXPECT_TRUE(r.IsQuick(Request("GET", "//healthz")));
}

// The path is split into segments before its escapes are decoded. So /x/a%2Fb is a single segment
// with the id "a/b", while /x/a/b has two segments after /x and matches neither pattern. Decoding
// first would make the two the same.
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
      // The " id=" is written even when the value is empty, so a wildcard that wrongly took an
      // empty segment would show up as "one id=".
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
    // For the redirect only the status is compared.
    if (c.status != 301) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so that a death test does
// not fork a process in which earlier tests have left threads. The pairs show that a wildcard's
// name is no part of a pattern's identity: /a/{id} and /a/{name} are the same route.
TEST(RouterDeathTest, RefusesAPatternRegisteredTwice) {
  const std::pair<std::string, std::string> twice[] = {
      {"GET /a", "GET /a"},
      {"GET /a/{id}", "GET /a/{name}"},
      {"POST /a/{id}/b", "POST /a/{x}/b"},
      {"GET /a/", "GET /a/"},
      {"/a", "/a"},
  };
  // EXPECT_DEATH runs its block in a child process, so the loop goes on after each abort. The
  // router is built inside the block, which keeps one pair from colliding with another, and the
  // message is looked for in what the child wrote to stderr.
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
  // Getting past this loop is itself the check: a pair taken for duplicates would end the test
  // process.
  for (std::string p :
       {"GET /a", "POST /a", "/a", "GET /a/", "GET /b", "GET /{id}", "GET /a/{id}", "GET /a/b"}) {
    // The pattern is copied into the handler, as the loop variable is gone by the time the handler
    // runs.
    r.Handle(p, [p](Response& w, Request&) { w.Write(p).IgnoreError(); });
  }
  // Both GET /a/{id} and GET /a/b fit this path; the literal one must win although it was
  // registered last.
  Request req("GET", "/a/b");
  Response w;
  r.Serve(w, req);
  EXPECT_EQ(w.body(), "GET /a/b");
}

// The same location is written under two rules. In the body it is escaped as HTML, so a quote
// becomes &#34; and cannot end the href attribute; in the header it goes out unescaped, apart from
// the backslash.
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
    // Only the backslash row has a header that differs from the location passed in, so its
    // expected form is spelled out here instead of in another column.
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

// Only segments that are exactly "." or ".." are special; .b and ..c are ordinary names. Going up
// from the root stays at the root: /a/../../b/ enters a, returns to the root, stays there for the
// second "..", then enters b and keeps its slash, giving /b/.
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
// This table has to stay below kBig: globals in one source file are initialised in the order they
// are defined, and the last entry reads kBig.
const EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html>"},
    {"app.js", "0123456789"},
    {"style.css", "body{}"},
    {"big.js", kBig},
};

// Inflates a gzip body with zlib's own reader.
std::string gunzip(std::string_view coded) {
  // The zeroed stream makes zlib use its default allocators; inflateInit2 reads those fields, so
  // they must be set before the call.
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip wrapper, so a body in
  // the bare zlib or deflate format fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // The room is fixed at 1 MiB and does not grow. The 4001 bytes of big.js fit easily; a larger
  // result would not reach the end of the stream and would return the marker text below.
  std::string out(1 << 20, '\0');
  // zlib declares its input pointer without const, though inflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // With all the input and enough room given at once, a single call finishes the stream.
  // Z_STREAM_END also means the checksum and length in the gzip trailer agreed with the output.
  int rc = inflate(&z, Z_FINISH);
  // Cuts the buffer to the bytes produced, which otherwise would keep its trailing zeros and
  // compare unequal.
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not a whole gzip stream)";
}

// Calls the file handler directly, with no router in front, so the statuses and headers the tests
// see come from the handler itself.
Response getFileWith(const std::string& target, Headers h) {
  Request req("GET", target, std::move(h));
  Response w;
  FileServer(kFiles)(w, req);
  return w;
}

Response getFile(const std::string& target, const std::string& range = "") {
  Headers h;
  // An empty range means no Range header at all, which is not the same request as one with an
  // empty header.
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
  // The relative "./" resolves against /index.html to /, so the page is served under a single
  // address.
  Response index = getFile("/index.html");
  EXPECT_EQ(index.status(), 301);
  EXPECT_EQ(index.header().Get("Location"), "./");

  // A trailing slash makes /app.js/ a different path from the file's, and it is not redirected to
  // it.
  for (std::string missing : {"/nothing.js", "/app.js/", "/sub/index.htm"}) {
    Response w = getFile(missing);
    EXPECT_EQ(w.status(), 404) << missing;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The file has 10 bytes, at positions 0 to 9, and both ends of a range are inclusive. "bytes=-2"
// asks for the last two, so it starts at 10 - 2 = 8. An end beyond 9 is pulled back to 9, but a
// start of 10 has nothing to send and gets 416.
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
    // The body of a 416 is left unchecked.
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
  // The rows pin how the header is weighed: a quality of zero refuses a coding however it is
  // written, and an entry naming gzip outranks "*", so "gzip;q=0, *" gets the plain form.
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
    // Expected on the plain answers too, since they also depended on Accept-Encoding; without it a
    // shared cache could hand one client's form to another.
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
  // big.js is 4001 bytes, so position 3999 is the last "a" and 4000 the newline: two bytes are
  // left.
  ranged.Set("Range", "bytes=3999-");
  Response part = getFileWith("/big.js", ranged);
  EXPECT_EQ(part.status(), 206);
  EXPECT_EQ(part.body(), "a\n");
  EXPECT_FALSE(part.header().Has("Content-Encoding"));
  // A file that coding would not shrink has one form, no Vary, and its own tag.
  Headers gz;
  gz.Set("Accept-Encoding", "gzip");
  // The header and trailer of gzip alone take 18 bytes, more than the 10 of this file.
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
  // A weak tag matches like a strong one, and one match in a list is enough. The last row has the
  // right digits without the quotes, which is not a tag and so does not match.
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
    // The ETag is that of the form chosen by Accept-Encoding, whatever tag the client sent, and it
    // goes with a 304 as well as a 200.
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
  // The lower-case name checks that header names ignore case and that cookies are gathered from
  // both lines, in order.
  h.Add("cookie", "tarn_session=second");
  // In the query a plus is a space and %21 is "!", so the first q reads "a b!"; the second q does
  // not replace it. The parameter with the malformed escape is dropped.
  Request r("GET", "/api/find?q=a+b%21&empty=&q=again&bad=%zz", h, "12345");
  EXPECT_EQ(r.path(), "/api/find");
  EXPECT_EQ(r.Query("q"), "a b!");
  EXPECT_TRUE(r.HasQuery("empty"));
  EXPECT_FALSE(r.HasQuery("bad"));
  // A missing parameter and an empty one both read as "", so HasQuery is what tells them apart.
  EXPECT_EQ(r.Query("missing"), "");
  EXPECT_EQ(r.Cookie("tarn_session"), "first");
  EXPECT_EQ(r.Cookie("b"), "q");
  // Names must match whole: "tarn" is only the start of tarn_session, and "session" below only its
  // end.
  EXPECT_EQ(r.Cookie("tarn"), std::nullopt);
  EXPECT_EQ(r.Cookies("tarn_session"), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(r.Cookies("session"), std::vector<std::string>{});

  // The limit is inclusive: a body of exactly 5 bytes passes, and the 6 bytes below are refused.
  r.SetBodyLimit(5);
  EXPECT_EQ(r.ReadBody().value(), "12345");
  Request over("POST", "/", {}, "123456");
  over.SetBodyLimit(5);
  auto body = over.ReadBody();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().is(ErrTooLarge));

  // Read in pieces, the same body comes in the room given, then the end; past the limit, nothing.
  Request pieces("POST", "/", {}, "12345");
  // With room for 2 bytes the body arrives as "12", "34" and "5", and then a read of 0 ends the
  // loop. An error ends it as well, and would leave the text short.
  std::array<char, 2> buf;
  std::string got;
  for (Result<size_t> n = pieces.ReadSome(buf); n && *n > 0; n = pieces.ReadSome(buf)) {
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, "12345");
  // A new request replaces the one already refused, so this refusal comes from ReadSome alone; its
  // limit has to be set again.
  over = Request("POST", "/", {}, "123456");
  over.SetBodyLimit(5);
  // The very first piece is refused, although its 2 bytes would fit under the limit.
  auto piece = over.ReadSome(buf);
  ASSERT_FALSE(piece);
  EXPECT_TRUE(piece.error().is(ErrTooLarge));
  EXPECT_TRUE(over.bodyRefused());
}

TEST(Cookie, FormatsTheAttributesThatAreSet) {
  // The first flag is Secure and the second HttpOnly, the reverse of the order in which they are
  // written; the cookie below, with only the second set, shows which is which. 1209600 seconds are
  // 14 days.
  Cookie c{"tarn_session", "v", "/", 1209600, true, true, "Lax"};
  EXPECT_EQ(FormatCookie(c),
            "tarn_session=v; Path=/; Max-Age=1209600; HttpOnly; Secure; SameSite=Lax");
  // An age of 0 must be written out, not treated as unset: Max-Age=0 is what makes a browser
  // delete the cookie.
  Cookie gone{"tarn_signin", "", "/auth/", 0, false, true, "Lax"};
  EXPECT_EQ(FormatCookie(gone), "tarn_signin=; Path=/auth/; Max-Age=0; HttpOnly; SameSite=Lax");
  Response w;
  w.SetCookie(c);
  w.SetCookie(gone);
  // Each cookie needs a Set-Cookie line of its own, so SetCookie must add a header and not replace
  // the one before.
  EXPECT_EQ(w.header().Values("Set-Cookie").size(), 2u);
}

}  // namespace
}  // namespace tarn::platform
