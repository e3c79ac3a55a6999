// Tests of the front door: security headers on every kind of answer, the health check, the
// built-in client's files, the route table's own answers, and the JSON reply helpers.
#include "internal/web/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/platform/encoding.h"
#include "internal/platform/json.h"
#include "internal/web/internal.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

using testing::call;
using testing::Reply;
using testing::TempDir;

// Requests go straight to the handler that Server::Handler builds over a temporary data folder,
// and the replies are compared with text written out here, so a change to a header, a route or a
// reply's wording has to be made in both places. The JSON helpers at the end run on a bare
// Response and need no server. The table below repeats by hand the values that Server::secure sets
// without condition; headers that depend on the address or the path are checked case by case.
const char* const kAlways[][2] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "font-src 'self'; media-src 'self'; frame-src 'self'; connect-src 'self'; "
     "manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'self'; "
     "frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
};

// Runs 14 requests against each of three public addresses, 42 in all. Redirects, 404s and 405s are
// among them because secure() sets its headers before the inner handler runs, so the router's own
// replies must carry them too.
TEST(Secure, PutsTheHeadersOnEveryAnswer) {
  struct Case {
    std::string method, target;
    int status;
    std::string cache;  // the Cache-Control header
  };
  // An empty cache field means the header must be absent. The no-store rows follow from the path's
  // prefix alone, so even an unknown address under /api/ or /auth/ has it, while /sw.js sets its
  // own value in its handler, after the wrapper has run.
  const Case cases[] = {
      {"GET", "/healthz", 200, ""},
      {"GET", "/", 200, ""},
      {"GET", "/main.js", 200, ""},
      {"GET", "/nothing.js", 404, ""},
      {"GET", "/index.html", 301, ""},
      {"GET", "//healthz", 301, ""},
      {"POST", "/healthz", 405, ""},
      {"GET", "/api/pages", 401, "no-store"},
      {"GET", "/api/nothing", 404, "no-store"},
      {"PATCH", "/api/notes/abc", 405, "no-store"},
      {"GET", "/auth/nothing", 404, "no-store"},
      {"HEAD", "/healthz", 200, ""},
      // The service worker is asked for anew at each start, so a new build is seen at once.
      {"GET", "/sw.js", 200, "no-cache"},
      {"GET", "/manifest.webmanifest", 200, ""},
  };
  TempDir dir;
  // An upper-case scheme is https too.
  for (std::string url :
       {"http://127.0.0.1:8490", "https://notes.example.com", "HTTPS://notes.example.com"}) {
    // The address must be in place before Handler() is called: secure() reads it once and keeps
    // the result, so each address needs its own server and handler.
    config::Config cfg = testing::testConfig(dir.path());
    cfg.PublicURL = url;
    auto srv = testing::testServer(cfg);
    platform::Handler h = srv->Handler();
    bool https = !url.starts_with("http://");
    for (const Case& c : cases) {
      SCOPED_TRACE(url + " " + c.method + " " + c.target);
      Reply r = call(h, c.method, c.target);
      EXPECT_EQ(r.status, c.status);
      for (const auto& [name, value] : kAlways) EXPECT_EQ(r.headers.Get(name), value) << name;
      EXPECT_EQ(r.headers.Get("Strict-Transport-Security"), https ? "max-age=31536000" : "");
      EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache);
    }
  }
}

TEST(Handler, AnswersTheHealthCheckTheClientAndTheRoutersOwnReplies) {
  TempDir dir;
  auto srv = testing::testServer(testing::testConfig(dir.path()));
  platform::Handler h = srv->Handler();
  Reply health = call(h, "GET", "/healthz");
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(health.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // Ready until the server says it is stopping; the health check stays as it is.
  Reply ready = call(h, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  EXPECT_TRUE(h.isQuick(platform::Request("GET", "/readyz")));
  // Only sets a flag that the /readyz handler reads at each request, so the handler built earlier
  // turns from 200 to 503 without being built again.
  srv->Stopping();
  Reply stopping = call(h, "GET", "/readyz");
  EXPECT_EQ(stopping.status, 503);
  EXPECT_EQ(stopping.body, "shutting down\n");
  EXPECT_EQ(stopping.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(call(h, "GET", "/healthz").status, 200);
  // The health check and the files never wait for a worker.
  EXPECT_TRUE(h.isQuick(platform::Request("GET", "/healthz")));
  EXPECT_TRUE(h.isQuick(platform::Request("GET", "/main.js")));
  EXPECT_FALSE(h.isQuick(platform::Request("GET", "/api/pages")));

  // Asks for each embedded file by its own name. index.html is the exception: its name redirects,
  // and its contents are read from "/" instead, so r is replaced before the checks that follow.
  for (const platform::EmbeddedFile& f : staticFiles()) {
    Reply r = call(h, "GET", "/" + std::string(f.name));
    if (f.name == "index.html") {
      EXPECT_EQ(r.status, 301);
      r = call(h, "GET", "/");
    }
    EXPECT_EQ(r.status, 200) << f.name;
    // The worker's text follows the two constants the server puts before it.
    if (f.name == "sw.js") {
      EXPECT_TRUE(r.body.starts_with("const BUILD = \"")) << r.body.substr(0, 80);
      EXPECT_TRUE(r.body.ends_with(f.data));
    } else {
      EXPECT_EQ(r.body, f.data) << f.name;
    }
    std::string_view type = r.headers.Get("Content-Type");
    if (f.name.ends_with(".png")) {
      EXPECT_EQ(type, "image/png") << f.name;
      // The PNG signature holds both a CR LF and a lone LF, so this also fails if embedding the
      // file changed its line endings.
      EXPECT_TRUE(f.data.starts_with("\x89PNG\r\n\x1a\n")) << f.name;
    } else if (f.name.ends_with(".svg")) {
      EXPECT_EQ(type, "image/svg+xml") << f.name;
    } else if (f.name.ends_with(".woff2")) {
      EXPECT_EQ(type, "font/woff2") << f.name;
      EXPECT_TRUE(f.data.starts_with("wOF2")) << f.name;
    } else if (f.name.ends_with(".webmanifest")) {
      EXPECT_EQ(type, "application/manifest+json") << f.name;
    } else {
      EXPECT_TRUE(type.ends_with("; charset=utf-8")) << f.name;
    }
  }
  // The client's files, the highlighter and the Markdown engine with its footnotes plugin, the
  // YAML reader's modules and the maths typesetter with its fonts (each with its licence), and
  // the app icons rendered to PNG.
  EXPECT_EQ(staticFiles().size(), 178u);

  Reply missing = call(h, "GET", "/api/nothing");
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  Reply patch = call(h, "PATCH", "/api/notes/abc");
  EXPECT_EQ(patch.status, 405);
  // The whole value is compared, so a method added to or taken from this route changes the
  // expected text. HEAD is listed beside GET, and the names are in alphabetical order.
  EXPECT_EQ(patch.headers.Get("Allow"), "DELETE, GET, HEAD, PUT");
  EXPECT_EQ(call(h, "POST", "/healthz").headers.Get("Allow"), "GET, HEAD");

  Reply noSession = call(h, "GET", "/api/pages");
  EXPECT_EQ(noSession.status, 401);
  // This is the form failCode writes: code first even when empty, the message with its first
  // letter raised, and a closing newline. The router's 404 above stays plain text, although its
  // path is under /api/ as well.
  EXPECT_EQ(noSession.body, "{\"code\":\"\",\"error\":\"Sign in required\"}\n");
  EXPECT_EQ(noSession.headers.Get("Content-Type"), "application/json");
}

// Gives the worker's constants: BUILD, and FILES as a list.
struct WorkerConstants {
  std::string build;
  std::vector<std::string> files;
};
// Uses EXPECT throughout, since gtest's ASSERT macros need a function that returns void. A failed
// check therefore doesn't stop the parsing, and the steps below guard themselves where they can.
WorkerConstants workerConstants(platform::Handler& h) {
  Reply r = call(h, "GET", "/sw.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  WorkerConstants out;
  const std::string buildLine = "const BUILD = \"", filesLine = "const FILES = ";
  size_t end = r.body.find('\n');
  std::string first = r.body.substr(0, end);
  EXPECT_TRUE(first.starts_with(buildLine) && first.ends_with("\";")) << first;
  // The prefix has 15 characters and the closing quote and semicolon 2, so a line of 49 leaves a
  // build of 32. Without this guard a shorter line would make the unsigned subtraction wrap round.
  if (first.size() > buildLine.size() + 2) {
    out.build = first.substr(buildLine.size(), first.size() - buildLine.size() - 2);
  }
  std::string second = r.body.substr(end + 1, r.body.find('\n', end + 1) - end - 1);
  EXPECT_TRUE(second.starts_with(filesLine) && second.ends_with(";")) << second;
  // What lies between the prefix and the final semicolon is a JSON array, so the ordinary parser
  // can read it.
  auto list =
      platform::ParseJson(second.substr(filesLine.size(), second.size() - filesLine.size() - 1));
  EXPECT_TRUE(list && list->is_array()) << second;
  if (list && list->is_array()) {
    for (const auto& v : list->as_array()) out.files.emplace_back(v.as_string());
  }
  return out;
}

TEST(Worker, KeysItsCacheByTheBuildAndKeepsTheClientsFilesOnly) {
  TempDir dir;
  auto srv = testing::testServer(testing::testConfig(dir.path()));
  // Built with TARN_CLIENT_STAMP expected to be unset: a stamp in the environment would be mixed
  // into the hash, and the comparison with the files' own hash would fail.
  platform::Handler h = srv->Handler();
  WorkerConstants w = workerConstants(h);

  // The build is the hash of every file's name and contents, as embed.cmake lists them.
  std::string sums;
  // "/" comes first and stands for index.html; the rest keep the order of staticFiles(), because
  // the lists are compared element by element.
  std::vector<std::string> expected{"/"};
  for (const platform::EmbeddedFile& f : staticFiles()) {
    sums += std::string(f.name) + "=" + platform::Hex(platform::Sha256(f.data)) + "\n";
    if (f.name != "index.html" && f.name != "sw.js") expected.push_back("/" + std::string(f.name));
  }
  // The server sends the first 32 of the 64 hex digits of the SHA-256.
  EXPECT_EQ(w.build, platform::Hex(platform::Sha256(sums)).substr(0, 32));
  EXPECT_EQ(w.files, expected);
  for (std::string wanted : {"/manifest.webmanifest", "/icon-192.png", "/style.css", "/main.js"}) {
    EXPECT_NE(std::find(w.files.begin(), w.files.end(), wanted), w.files.end()) << wanted;
  }
  for (const std::string& f : w.files) {
    EXPECT_FALSE(f.starts_with("/api/") || f.starts_with("/auth/") || f == "/sw.js") << f;
  }

  // A stamp stands for another build: each stamp its own hash, the same files kept.
  std::vector<std::string> builds{w.build};
  // "next" comes twice to show that the hash depends on the stamp alone. builds then holds the
  // unstamped build at 0, "next" at 1 and 3, and "after" at 2.
  for (const char* stamp : {"next", "after", "next"}) {
    ::setenv("TARN_CLIENT_STAMP", stamp, 1);
    // The worker's text is made once, inside Handler(), so the variable has to be set only during
    // this call and can be removed before the request.
    platform::Handler stamped = srv->Handler();
    ::unsetenv("TARN_CLIENT_STAMP");
    WorkerConstants s = workerConstants(stamped);
    EXPECT_EQ(s.build.size(), 32u);
    EXPECT_EQ(s.files, expected);
    builds.push_back(s.build);
  }
  EXPECT_NE(builds[1], builds[0]);
  EXPECT_NE(builds[2], builds[1]);
  EXPECT_EQ(builds[3], builds[1]) << "the same stamp, the same build";
  // The first handler still serves the text it captured; building stamped ones from the same
  // Server doesn't alter it.
  EXPECT_EQ(workerConstants(h).build, builds[0]);
}

TEST(New, RunsTheSettingsCheck) {
  // A default Config has no public address, and New must return the check's error, naming that
  // setting, instead of a server.
  auto made = Server::New(config::Holder::FromConfig(config::Config{}), "v1");
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().message().find("public_url"), std::string::npos) << made.error().message();
  TempDir dir;
  EXPECT_TRUE(Server::New(config::Holder::FromConfig(testing::testConfig(dir.path())), "v1"));
}

// The token index and the data folder's own files are shared by every server on the folder,
// so a starting server removes only the temporaries no write has touched for an hour.
TEST(New, RemovesTheStaleTemporariesOfTheSharedFiles) {
  TempDir tmp;
  namespace fs = std::filesystem;
  // The folder has to exist before the server starts, as the test puts its own files there first.
  fs::create_directories(tmp.path() + "/users");
  std::string stale[] = {tmp.path() + "/users/.tokens.0123456789ab.tmp",
                         tmp.path() + "/.tarn.json.0123456789ab.tmp"};
  std::string fresh[] = {tmp.path() + "/users/.tokens.ba9876543210.tmp",
                         tmp.path() + "/.tarn.json.ba9876543210.tmp"};
  for (const std::string& f : stale) {
    // The unnamed stream closes at the end of this statement, so its write is finished before the
    // time is set back; a later flush would make the file look new again.
    std::ofstream(f) << "cut";
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(2));
  }
  for (const std::string& f : fresh) std::ofstream(f) << "being written";
  // The clean-up runs in the Server's constructor, so no handler or request is needed. Two hours
  // is past its limit of one, and the files just written are well within it.
  auto srv = testing::testServer(testing::testConfig(tmp.path()));
  for (const std::string& f : stale) EXPECT_FALSE(fs::exists(f)) << f;
  for (const std::string& f : fresh) EXPECT_TRUE(fs::exists(f)) << f;
}

TEST(FailCode, UpperCasesTheFirstLetterAndEscapes) {
  struct Case {
    int status;
    std::string message, code, body;
  };
  // "élan" starts with a two-byte character, so raising the first byte alone would break it;
  // failCode decodes a whole rune and skips its full length. The empty message must not be decoded
  // at all.
  const Case cases[] = {
      {401, "sign in required", "", R"({"code":"","error":"Sign in required"})"},
      {409, "title taken", "title_taken", R"({"code":"title_taken","error":"Title taken"})"},
      {400, "élan <b> & co", "", R"({"code":"","error":"Élan \u003cb\u003e \u0026 co"})"},
      {500, "", "", R"({"code":"","error":""})"},
  };
  for (const Case& c : cases) {
    platform::Response w;
    failCode(w, c.status, c.message, c.code);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body + "\n");
    EXPECT_EQ(w.header().Get("Content-Type"), "application/json");
  }
  platform::Response w;
  std::string json;
  platform::JsonWriter(json).BeginObject().Field("t", "a\u2028b").EndObject();
  writeJSON(w, json);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\"t\":\"a\\u2028b\"}\n");
}

TEST(Decode, ReportsBadBodiesAndTheSizeLimit) {
  struct Case {
    std::string body;
    size_t limit;
    bool ok;
    int status;
    std::string error;  // prefix of the error message sent
  };
  // The NUL case gives its length, 13 bytes of JSON and one more, because a plain C string would
  // end before the NUL. {"title":5} is valid JSON and is refused only by the field reader, and the
  // last body has 22 bytes against a limit of 10.
  const Case cases[] = {
      {R"({"title":"a"})", 100, true, 200, ""},
      {"\r\n {\"title\":\"a\"} \n", 100, true, 200, ""},
      {R"({"title":"a"} trailing)", 100, false, 400,
       R"(Bad request: invalid character "t" after top-level value)"},
      {std::string("{\"title\":\"a\"}\0", 14), 100, false, 400,
       R"(Bad request: invalid character "\x00" after top-level value)"},
      {"", 100, false, 400, "Bad request: EOF"},
      {"{", 100, false, 400, "Bad request: "},
      {R"({"title":5})", 100, false, 400, "Bad request: "},
      {R"({"title":"0123456789"})", 10, false, 413, "Request too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    platform::Request r("POST", "/api/notes", {}, c.body);
    r.SetBodyLimit(c.limit);
    platform::Response w;
    std::string title;
    // The callback gets the parsed value and returns the field reader's error, so a wrong type
    // ends in a 400 just as a syntax error does.
    bool ok = decodeInto(w, r, [&](const boost::json::value& v) {
      return platform::JsonFields(v, "input").Str("title", title).error();
    });
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(title, "a");
      // On success nothing may have been written, since the response still belongs to the handler
      // that asked for the body.
      EXPECT_EQ(w.body(), "");
      continue;
    }
    EXPECT_EQ(w.status(), c.status);
    auto v = platform::ParseJson(w.body());
    ASSERT_TRUE(v);
    std::string error(v->at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

}  // namespace
}  // namespace tarn::web
