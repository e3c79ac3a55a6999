// Process-level tests of `tarn serve`: the start-up lines and warnings, the listen override,
// a busy address, the sign-in warm-up against a provider that does not answer, signals during
// a request in progress, slow clients and many idle keep-alive connections. Everything runs
// on 127.0.0.1 with ports the system picks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_dir.h"
#include "internal/platform/test_server.h"
#include "tests/serve_harness.h"
#include "tests/spawn.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Format;
using Clock = std::chrono::steady_clock;
using testing::ask;
using testing::Conn;
using testing::freePort;
using testing::get;
using testing::Tarn;

// A listening socket on 127.0.0.1 that never accepts: connections hang without an answer.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

class Serve : public ::testing::Test {
 protected:
  // Writes tarn.json with everything the check needs.
  void writeSettings(const std::string& listen, const std::string& publicURL,
                     const std::string& issuer, const std::string& allowed = "",
                     const std::string& more = "") {
    std::string text = Format(
        "{\"listen\": %q, \"data_dir\": \"data\", \"public_url\": %q, \"oidc\": {\"issuer\": %q, "
        "\"client_id\": \"tarn\", \"client_secret\": \"s\"}%s%s}",
        listen, publicURL, issuer,
        allowed.empty() ? std::string() : Format(", \"allowed\": [%q]", allowed), more);
    ASSERT_FALSE(platform::WriteFileAtomic(dir_ + "/tarn.json", text, 0600));
  }

  platform::testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

// The log lines without their date and time.
std::vector<std::string> messages(const std::string& err) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    // "YYYY/MM/DD HH:MM:SS " is 20 characters.
    out.push_back(line.size() >= 20 && line[4] == '/' ? line.substr(20) : line);
    start = end + 1;
  }
  return out;
}

const std::string kAnyone =
    "anyone Authentik lets into this application gets a notebook of their own; set \"allowed\" "
    "to limit it";

TEST_F(Serve, LogsTheStartUpLinesAndNeverCallsThisMachineRemote) {
  BlackHole provider;  // the warm-up's warning comes later, not among these lines
  std::string issuer = Format("http://127.0.0.1:%d/", provider.port());
  struct Case {
    std::string publicURL, allowed;
    std::string shown;   // the address in the start-up line
    std::string more{};  // more settings
    std::map<std::string, std::string> env{};
  };
  // A plain http address is accepted only when it points at this machine, by the same rule as
  // the settings check, so none of these is warned about as "not https".
  const Case cases[] = {
      {"http://localhost:8490", "", "http://localhost:8490"},
      {"http://127.0.0.1:8490", "ann@example.com", "http://127.0.0.1:8490"},
      {"http://[::1]:8490", "", "http://[::1]:8490"},
      {"http://tarn.localhost:8490", "", "http://tarn.localhost:8490"},
      {"https://notes.example.com", "", "https://notes.example.com"},
      {"HTTPS://notes.example.com/", "", "https://notes.example.com"},
      // Members of a group are let in, not anyone; the provider is named as the settings say.
      {"http://localhost:8490", "", "http://localhost:8490", R"(, "allowed_groups": ["staff"])"},
      {"http://localhost:8490", "", "http://localhost:8490", "", {{"TARN_OIDC_NAME", "Keycloak"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.publicURL);
    int port = freePort();
    writeSettings(Format("127.0.0.1:%d", port), c.publicURL, issuer, c.allowed, c.more);
    Tarn t({"serve"}, dir_, c.env);
    ASSERT_TRUE(t.waitHealthy(port));
    t.signal(SIGTERM);
    EXPECT_EQ(t.wait(20s), 0);
    std::vector<std::string> want = {
        Format("tarn v0.2.0: notes are kept in data; open %s", c.shown),
        Format("sign-in goes through %s; the redirect URI to allow there is %s/auth/callback",
               issuer, c.shown),
    };
    if (c.allowed.empty() && c.more.empty()) {
      want.push_back(c.env.empty() ? kAnyone
                                   : "anyone Keycloak lets into this application gets a notebook "
                                     "of their own; set \"allowed\" to limit it");
    }
    std::vector<std::string> got = messages(t.err());
    ASSERT_GE(got.size(), want.size()) << t.err();
    got.resize(want.size());
    EXPECT_EQ(got, want) << t.err();
    EXPECT_EQ(t.err().find("not https"), std::string::npos) << t.err();
    if (!c.allowed.empty() || !c.more.empty()) {
      EXPECT_EQ(t.err().find("lets into this application"), std::string::npos) << t.err();
    }
  }
}

TEST_F(Serve, ListenFlagOutranksTheFileAndTheEnvironmentAndLeavesTheFile) {
  BlackHole provider;
  int port = freePort();
  writeSettings("127.0.0.1:1", "http://127.0.0.1:8490",
                Format("http://127.0.0.1:%d/", provider.port()));
  Tarn t({"serve", "-listen", Format("127.0.0.1:%d", port)}, dir_,
         {{"TARN_LISTEN", "127.0.0.1:2"}});
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  t.signal(SIGINT);
  EXPECT_EQ(t.wait(20s), 0);
  std::string after = *platform::ReadFile(dir_ + "/tarn.json");
  EXPECT_NE(after.find("\"listen\": \"127.0.0.1:1\""), std::string::npos) << after;
  EXPECT_EQ(after.find(std::to_string(port)), std::string::npos) << after;
}

TEST_F(Serve, AnAddressInUseEndsWithStatusOneAfterTheStartUpLines) {
  BlackHole taken;  // listening already
  BlackHole provider;
  writeSettings(Format("127.0.0.1:%d", taken.port()), "http://localhost:8490",
                Format("http://127.0.0.1:%d/", provider.port()));
  Tarn t({"serve"}, dir_);
  EXPECT_EQ(t.wait(20s), 1);
  std::vector<std::string> got = messages(t.err());
  ASSERT_GE(got.size(), 4u) << t.err();
  EXPECT_TRUE(got[0].starts_with("tarn v0.2.0: notes are kept in")) << t.err();
  EXPECT_EQ(got[2], kAnyone);
  std::string want =
      Format("tarn: listen tcp 127.0.0.1:%d: bind: Address already in use", taken.port());
  EXPECT_NE(t.err().find("\n" + want + "\n"), std::string::npos) << t.err();
  EXPECT_LT(t.err().find(kAnyone), t.err().find(want));
}

TEST_F(Serve, WarnsWithinFifteenSecondsWhenTheProviderDoesNotAnswer) {
  BlackHole provider;
  int port = freePort();
  writeSettings(Format("127.0.0.1:%d", port), "http://localhost:8490",
                Format("http://127.0.0.1:%d/", provider.port()));
  auto start = Clock::now();
  Tarn t({"serve"}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  // The health check keeps answering while the warm-up waits for the provider.
  EXPECT_EQ(t.err().find("warning: "), std::string::npos) << t.err();
  ASSERT_TRUE(t.waitFor("(sign-in will work once Authentik is reachable)\n", 16s)) << t.err();
  EXPECT_LT(Clock::now() - start, 16s);
  std::vector<std::string> got = messages(t.err());
  ASSERT_EQ(got.size(), 4u) << t.err();  // three start-up lines and the warning
  EXPECT_TRUE(got[3].starts_with("warning: ")) << t.err();
  EXPECT_NE(get(port, "/healthz").find("\r\n\r\nok\n"), std::string::npos);
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(20s), 0);
}

// A stop lets the request in progress finish, and answers the readiness checks that come on the
// connections already open meanwhile.
TEST_F(Serve, AnInterruptLetsARequestInProgressFinish) {
  // The provider answers the warm-up's discovery after a second, and the sign-in request's
  // only once the test has seen the shutdown begin, so the request is still in progress when
  // the server stops, however slowly the machine runs. Both answers are errors. The sign-in
  // request is sent once the warm-up has said its discovery failed: on a busy machine the
  // warm-up's thread may otherwise ask after it, and the sign-in would get the first answer.
  std::atomic<bool> release = false;
  std::atomic<int> seen = 0;
  platform::testing::TestServer provider([&](const platform::testing::TestRequest&) {
    if (seen++ == 0) {
      std::this_thread::sleep_for(1s);
    } else {
      for (auto until = Clock::now() + 15s; !release && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
    }
    platform::testing::TestReply r;
    r.status = 500;
    r.body = "{}";
    return r;
  });
  int port = freePort();
  writeSettings(Format("127.0.0.1:%d", port), "http://localhost:8490", provider.url() + "/");
  Tarn t({"serve"}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  // A readiness check on a kept-alive connection, as a proxy makes them.
  Conn probe(port);
  probe.send("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(probe.read(5s, "ready\n").find("\r\n\r\nready\n"), std::string::npos);
  ASSERT_TRUE(t.waitFor("(sign-in will work once Authentik is reachable)\n", 16s)) << t.err();
  Conn c(port);
  c.send("GET /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The provider answers one request at a time: the warm-up's discovery first, then the one
  // the sign-in request makes. Once that second one has arrived, the request is in progress.
  auto until = Clock::now() + 15s;
  while (provider.requests().size() < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(provider.requests().size(), 2u) << t.err();
  t.signal(SIGINT);
  t.signal(SIGINT);  // a second interrupt does not cut the shutdown short
  // A stopping server takes no new connections: once one is refused, the shutdown has begun.
  for (auto until = Clock::now() + 15s; Conn(port).ok() && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  // The connections already open are still answered, and the check reads that the server stops.
  probe.send("GET /readyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string ready = probe.read(5s, "shutting down\n");
  EXPECT_TRUE(ready.find("HTTP/1.1 503 Service Unavailable\r\n") != std::string::npos) << ready;
  EXPECT_NE(ready.find("\r\nConnection: close\r\n"), std::string::npos) << ready;
  EXPECT_TRUE(ready.ends_with("\r\n\r\nshutting down\n")) << ready;
  release = true;
  std::string reply = c.read(8s, "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 ")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_EQ(t.wait(20s), 0) << t.err();
  // Nothing is logged on shutdown.
  EXPECT_EQ(t.err().find("shutdown"), std::string::npos) << t.err();
}

// A client that stops sending its body holds its connection until the read time-out (30 s); the
// stop cuts it off at its own time-out, says so, and still ends well.
TEST_F(Serve, AStopThatCutsOffAStuckClientEndsWithStatusZero) {
  BlackHole provider;
  int port = freePort();
  writeSettings(Format("127.0.0.1:%d", port), "http://localhost:8490",
                Format("http://127.0.0.1:%d/", provider.port()));
  Tarn t({"serve"}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  Conn stuck(port);
  stuck.send(
      "POST /api/notes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"title\":");
  Conn idle(port);
  idle.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_NE(idle.read(5s, "ok\n").find("\r\n\r\nok\n"), std::string::npos);
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(20s), 0) << t.err();
  EXPECT_NE(t.err().find("stopped: 1 connection that had not finished in 5 s was cut off\n"),
            std::string::npos)
      << t.err();
  (void)stuck.read(1s, "");
  EXPECT_TRUE(stuck.closed());
}

TEST_F(Serve, CutsOffAClientThatSendsItsHeadersTooSlowly) {
  BlackHole provider;
  int port = freePort();
  writeSettings(Format("127.0.0.1:%d", port), "http://localhost:8490",
                Format("http://127.0.0.1:%d/", provider.port()));
  Tarn t({"serve"}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  Conn slow(port);
  auto start = Clock::now();
  slow.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  while (!slow.closed() && Clock::now() - start < 14s) {
    slow.send("X: y\r\n");
    (void)slow.read(500ms, "HTTP/1.1");
  }
  EXPECT_TRUE(slow.closed());
  EXPECT_GE(Clock::now() - start, 9s);
  EXPECT_EQ(slow.read(10ms, "").find("200 OK"), std::string::npos);
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(20s), 0);
}

TEST_F(Serve, MetricsListenServesCountersThatMoveWithRequests) {
  BlackHole provider;
  int port = freePort(), metrics = freePort();
  writeSettings(Format("127.0.0.1:%d", port), "http://localhost:8490",
                Format("http://127.0.0.1:%d/", provider.port()), "",
                Format(", \"metrics_listen\": \"127.0.0.1:%d\"", metrics));
  Tarn t({"serve"}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  std::string first = get(metrics, "/metrics");
  EXPECT_NE(first.find("# TYPE tarn_http_requests_total counter"), std::string::npos) << first;
  auto healthz = [](const std::string& text) {
    std::string key = "tarn_http_requests_total{route=\"GET /healthz\",status=\"200\"} ";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + key.size()));
  };
  int before = healthz(first);
  for (int i = 0; i < 3; i++) EXPECT_NE(get(port, "/healthz").find("ok"), std::string::npos);
  std::string after = get(metrics, "/metrics");
  EXPECT_EQ(healthz(after), before + 3);
  EXPECT_EQ(platform::testing::MetricsTextProblem(after), "") << after;
  // The server's own gauges are there before anyone signed in, with sane values.
  using platform::testing::SampleValue;
  for (std::string type : {"tarn_notebooks_open gauge", "tarn_pages gauge",
                           "process_resident_memory_bytes gauge", "process_open_fds gauge"}) {
    EXPECT_NE(after.find("# TYPE " + type + "\n"), std::string::npos) << type << after;
  }
  EXPECT_EQ(SampleValue(after, "tarn_notebooks_open"), 0);
  EXPECT_GT(SampleValue(after, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(SampleValue(after, "process_open_fds"), 4);  // stdio and two listeners at least
  // The main address does not show them.
  EXPECT_TRUE(get(port, "/metrics").starts_with("HTTP/1.1 404")) << get(port, "/metrics");
}

TEST_F(Serve, ManyIdleKeepAliveConnectionsDoNotStopTheHealthCheck) {
  constexpr int kIdle = 2000;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kIdle + 100 && lim.rlim_max >= kIdle + 100) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < kIdle + 100) GTEST_SKIP() << "too few file descriptors for this test";

  BlackHole provider;
  int port = freePort();
  // All of them come from one address, so the bound per client is raised above them.
  writeSettings(Format("127.0.0.1:%d", port), "http://localhost:8490",
                Format("http://127.0.0.1:%d/", provider.port()), "",
                Format(", \"max_connections_per_client\": %d", kIdle + 10));
  Tarn t({"serve"}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();

  // Each connection asks once and keeps its connection open, idle.
  std::vector<std::unique_ptr<Conn>> idle;
  auto deadline = Clock::now() + 60s;
  for (int i = 0; i < kIdle && Clock::now() < deadline; i++) {
    idle.push_back(std::make_unique<Conn>(port));
    idle.back()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  int answered = 0;
  for (auto& c : idle) {
    if (c->read(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::max(deadline - Clock::now(), Clock::duration(10ms))),
                "\r\n\r\nok\n")
            .find("\r\n\r\nok\n") != std::string::npos) {
      answered++;
    }
  }
  EXPECT_EQ(answered, kIdle);
  int open = 0;
  for (auto& c : idle) open += c->closed() ? 0 : 1;
  EXPECT_EQ(open, kIdle) << "the connections stay open for the next request";

  // With all of them idle, a new client is answered at once.
  auto start = Clock::now();
  EXPECT_NE(get(port, "/healthz", 5s).find("\r\n\r\nok\n"), std::string::npos);
  EXPECT_LT(Clock::now() - start, 5s);
  // And an idle one can still ask again.
  idle.front()->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  idle.front()->read(5s, "");
  idle.clear();
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(20s), 0);
}

// A data folder, settings file and session cookie written by version 1 (the committed fixture)
// open in the server: the person is signed in and reads every page, and nothing is rewritten.
TEST_F(Serve, OpensTheVersionOneNotebookWithItsSessionCookie) {
  const std::string fixture = TARN_FIXTURES;
  fs::copy(fixture + "/data", dir_ + "/data", fs::copy_options::recursive);
  fs::copy_file(fixture + "/tarn.json", dir_ + "/tarn.json");
  auto cookie = platform::ReadFile(fixture + "/session-cookie.txt");
  ASSERT_TRUE(cookie.has_value());
  int port = freePort();
  Tarn t({"serve", "-listen", Format("127.0.0.1:%d", port)}, dir_);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();

  auto ask = [&](const std::string& path) {
    Conn c(port);
    c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: tarn_session=" + *cookie +
           "\r\nConnection: close\r\n\r\n");
    return c.read(10s, "");
  };
  std::string page = ask("/api/notes/20260101-090000-0a0b0c");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  EXPECT_NE(page.find("\"title\":\"Plans \\u0026 ideas\""), std::string::npos) << page;
  EXPECT_NE(page.find("Trip to Z\xC3\xBCrich with #travel"), std::string::npos) << page;
  std::string trashed = ask("/api/notes/20260105-120000-3c4d5e");
  EXPECT_NE(trashed.find("\"title\":\"Old draft\""), std::string::npos) << trashed;
  for (std::string id : {"20260102-100000-1a2b3c", "daily-2026-01-03", "20260104-110000-2b3c4d",
                         "20260104-120000-4d5e6f", "20260105-120000-3c4d5e"}) {
    std::string reply = ask("/api/notes/" + id);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
    EXPECT_NE(reply.find("\"id\":\"" + id + "\""), std::string::npos) << reply;
  }
  std::string pages = ask("/api/pages");
  EXPECT_NE(pages.find("\"counts\":{\"all\":5,\"pinned\":1,\"daily\":1,\"trash\":1}"),
            std::string::npos)
      << pages;
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(20s), 0) << t.err();
  for (const auto& e : fs::recursive_directory_iterator(fixture + "/data")) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), fixture).string();
    EXPECT_EQ(platform::ReadFile(dir_ + "/" + rel).value_or("gone"),
              platform::ReadFile(e.path().string()).value_or("?"))
        << rel;
  }
}

TEST_F(Serve, ASecondServerOnTheSameFolderLeavesTheNotebookToTheFirst) {
  const std::string fixture = TARN_FIXTURES;
  fs::copy(fixture + "/data", dir_ + "/data", fs::copy_options::recursive);
  fs::copy_file(fixture + "/tarn.json", dir_ + "/tarn.json");
  std::string cookie = platform::ReadFile(fixture + "/session-cookie.txt").value_or("");
  ASSERT_FALSE(cookie.empty());
  int pa = freePort(), pb = freePort();
  Tarn a({"serve", "-listen", Format("127.0.0.1:%d", pa)}, dir_);
  ASSERT_TRUE(a.waitHealthy(pa)) << a.err();
  Tarn b({"serve", "-listen", Format("127.0.0.1:%d", pb)}, dir_);
  ASSERT_TRUE(b.waitHealthy(pb)) << b.err();

  std::string made = ask(pa, cookie, "POST", "/api/notes", R"({"title":"From A"})");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 201 ")) << made;
  // The second server neither reads nor writes the notebook the first one holds.
  for (const auto& [method, path, body] :
       {std::tuple<std::string, std::string, std::string>{"GET", "/api/pages", ""},
        {"POST", "/api/notes", R"({"title":"From B"})"}}) {
    std::string reply = ask(pb, cookie, method, path, body);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply;
    EXPECT_NE(reply.find("\"error\":\"This notebook is open on another Tarn server\""),
              std::string::npos)
        << reply;
  }
  EXPECT_TRUE(b.waitFor("is open on another Tarn server", 5s)) << b.err();

  // Once the first server is gone, the second opens the notebook, with the first's page.
  a.signal(SIGTERM);
  ASSERT_EQ(a.wait(20s), 0) << a.err();
  std::string pages;
  auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    pages = ask(pb, cookie, "GET", "/api/pages");
    if (pages.starts_with("HTTP/1.1 200 ")) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(pages.starts_with("HTTP/1.1 200 ")) << pages << b.err();
  EXPECT_NE(pages.find("\"counts\":{\"all\":6,"), std::string::npos) << pages;
  EXPECT_NE(pages.find("From A"), std::string::npos);
  EXPECT_EQ(pages.find("From B"), std::string::npos);
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(20s), 0) << b.err();
}

}  // namespace
}  // namespace tarn
