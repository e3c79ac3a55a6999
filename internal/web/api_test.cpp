// The signed-in guard, the per-person notebooks and every notes route, driven with synthetic
// requests through the site handler and a session cookie sealed by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_server.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

// Reaches the server's private notebook look-up.
struct TestAccess {
  // Makes the opening of one person's notebook signal reached, then wait for released;
  // returns the count of that person's openings.
  static std::shared_ptr<std::atomic<int>> slowOpening(Server& s, std::string sub,
                                                       std::promise<void>& reached,
                                                       std::shared_future<void> released) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto real = s.books_.open_;
    s.books_.open_ = [=, &reached](const config::Config& cfg, std::string_view who,
                                   const std::string& dir) {
      if (who == sub && ++*count == 1) {
        reached.set_value();
        released.wait();
      }
      return real(cfg, who, dir);
    };
    return count;
  }
  // Runs the idle sweep as if it were now plus ahead.
  static void sweep(Server& s, std::chrono::minutes ahead) {
    s.books_.sweep(std::chrono::steady_clock::now() + ahead);
  }
  static platform::Result<std::shared_ptr<store::Store>> notebook(Server& s,
                                                                  const config::Config& c,
                                                                  std::string_view sub) {
    auto b = s.books_.Get(c, sub, "Ann", "ann@example.com");
    if (!b) return platform::Fail(b.error());
    return b->st;
  }
  // Sets the pause before a failed opening is tried again; call between requests only.
  static void setOpenRetry(Server& s, std::chrono::steady_clock::duration d) {
    s.books_.retry_ = d;
  }
};

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::call;
using testing::Reply;
using testing::signedIn;

const std::string kMissing = "20240101-000000-abcdef";

class API : public ::testing::Test {
 protected:
  API() : cfg(testing::testConfig(tmp.path())), srv(testing::testServer(cfg)), h(srv->Handler()) {
    cookie = testing::sessionCookie(cfg);
  }

  Reply get(const std::string& target) { return call(h, "GET", target, signedIn(cookie)); }
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(h, method, target, signedIn(cookie), body);
  }
  // Makes a page and returns its reply's JSON.
  json::object create(const std::string& title, const std::string& body = "") {
    json::object in{{"title", title}, {"body", body}};
    Reply r = send("POST", "/api/notes", json::serialize(in));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).as_object();
  }
  std::string idOf(const json::object& o) { return std::string(o.at("id").as_string()); }
  std::string notebookDir(std::string_view issuer, std::string_view sub) {
    std::string key =
        platform::Hex(platform::Sha256(std::string(issuer) + "|" + std::string(sub)).substr(0, 16));
    return tmp.path() + "/users/" + key;
  }

  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  platform::Handler h;
  std::string cookie;
};

json::object parse(const Reply& r) { return json::parse(r.body).as_object(); }
std::string errorOf(const Reply& r) { return std::string(parse(r).at("error").as_string()); }

TEST_F(API, PagesReplyIsSentGzipToClientsThatTakeIt) {
  for (int i = 0; i < 30; i++) create("Page " + std::to_string(i), "text of the page");
  Reply plain = get("/api/pages");
  ASSERT_EQ(plain.status, 200);
  ASSERT_GT(plain.body.size(), 1024u);
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  for (int round = 0; round < 2; round++) {
    // After a change the coded form follows the new plain one.
    if (round == 1) {
      create("One more");
      plain = get("/api/pages");
    }
    platform::Headers h = signedIn(cookie);
    h.Set("Accept-Encoding", "gzip, deflate");
    Reply coded = call(this->h, "GET", "/api/pages", h);
    EXPECT_EQ(coded.status, 200);
    EXPECT_EQ(coded.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(coded.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(coded.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_LT(coded.body.size(), plain.body.size());
    // Read back by Python's gzip module.
    std::string file = tmp.path() + "/pages.gz";
    ASSERT_FALSE(platform::WriteFileAtomic(file, coded.body, 0600));
    FILE* py = ::popen(
        ("python3 -c 'import gzip,sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " +
         file)
            .c_str(),
        "r");
    ASSERT_NE(py, nullptr);
    std::string back;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, py)) > 0;) back.append(buf, n);
    ::pclose(py);
    EXPECT_EQ(back, plain.body) << round;
  }
}

TEST_F(API, GuardAnswers401BeforeTheHeaderCheck) {
  // No session: 401 whatever the method and headers.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/pages"},    {"HEAD", "/api/pages"},
      {"POST", "/api/notes"},   {"PUT", "/api/notes/" + kMissing},
      {"DELETE", "/api/trash"}, {"GET", "/api/me"},
  };
  for (const auto& [method, target] : routes) {
    Reply r = call(h, method, target);
    EXPECT_EQ(r.status, 401) << method << " " << target;
    EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"Sign in required\"}\n") << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
  // A forged or relabelled cookie is no session either.
  SessionData s{"ann-sub", "Ann", "", "", platform::UnixSeconds(platform::Now()) + 60};
  for (std::string bad :
       {std::string("tarn_session=") + seal("flow", FlowData{}, cfg),
        std::string("tarn_session=") + seal("session", s, cfg) + "0",
        std::string("tarn_session=") + std::string(8000, 'A') + "." + std::string(64, '0')}) {
    platform::Headers hd;
    hd.Add("Cookie", bad);
    EXPECT_EQ(call(h, "GET", "/api/pages", hd).status, 401);
  }
  EXPECT_FALSE(fs::exists(tmp.path() + "/users")) << "no notebook opens without a session";
}

TEST_F(API, GuardDemandsXTarnOnEveryMethodButGet) {
  struct Case {
    std::string method, target, xTarn;
  };
  const Case refused[] = {
      {"POST", "/api/notes", ""},     {"POST", "/api/notes", "0"},
      {"POST", "/api/notes", "true"}, {"PUT", "/api/notes/" + kMissing, ""},
      {"DELETE", "/api/trash", ""},   {"HEAD", "/api/pages", ""},
      {"POST", "/api/logout", ""},    {"POST", "/api/daily", " 1"},
  };
  for (const Case& c : refused) {
    platform::Headers hd = signedIn(cookie, false);
    if (!c.xTarn.empty()) hd.Add("X-Tarn", c.xTarn);
    Reply r = call(h, c.method, c.target, hd, R"({"title":"Made anyway","date":"2024-03-05"})");
    EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " X-Tarn=" << c.xTarn;
    EXPECT_EQ(errorOf(r), "Missing X-Tarn header");
  }
  // 403 comes before the notebook is opened, so nothing was made.
  EXPECT_FALSE(fs::exists(tmp.path() + "/users"));
  Reply r = call(h, "GET", "/api/pages", signedIn(cookie, false));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("counts").as_object().at("all").as_int64(), 0);
}

TEST_F(API, NotebookFolderIsNamedByTheUserKey) {
  config::Config c = testing::testConfig(tmp.path());
  std::string dir = tmp.path() + "/users/3344c227a6794042e145d3831d8e9853";  // issuer|abc
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  { std::ofstream(dir + "/owner.txt") << "someone\n"; }
  std::string abc = testing::sessionCookie(c, "abc");
  ASSERT_EQ(call(h, "POST", "/api/notes", signedIn(abc), R"({"title":"Kept"})").status, 201);
  EXPECT_FALSE(fs::exists(dir + "/owner.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/notes"), fs::directory_iterator()), 1);

  // After a restart the same person reaches the same notebook.
  auto again = testing::testServer(c);
  Reply r = call(again->Handler(), "GET", "/api/notes", signedIn(abc));
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);

  // One trailing slash less in the issuer is another folder (and key): an empty notebook,
  // while the old folder stays as it was.
  c.OIDC.Issuer.pop_back();
  auto other = testing::testServer(c);
  r = call(other->Handler(), "GET", "/api/notes", signedIn(abc));
  EXPECT_EQ(parse(r).at("total").as_int64(), 0);
  EXPECT_TRUE(fs::exists(tmp.path() + "/users/5d1d926709d4b4751c334f7ecaae67de/notes"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/notes"), fs::directory_iterator()), 1);
}

TEST_F(API, TwoFirstRequestsOpenTheNotebookOnce) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::shared_ptr<store::Store>>> got;
  for (int i = 0; i < 4; i++) {
    got.push_back(std::async(std::launch::async, [&] {
      start.wait();
      auto st = TestAccess::notebook(*srv, cfg, "ann-sub");
      return st ? *st : nullptr;
    }));
  }
  go.set_value();
  std::shared_ptr<store::Store> first = got[0].get();
  ASSERT_NE(first, nullptr);
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].get(), first);
}

TEST_F(API, OnePersonsSlowOpeningHoldsUpNoOneElse) {
  // Ann's notebook takes until the test lets it go to open, as on a stalled disk.
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  auto openings = TestAccess::slowOpening(*srv, "ann-sub", reached, released);
  auto ann = std::async(std::launch::async, [&] { return get("/api/pages"); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Meanwhile Bob's first request opens his notebook, and Ann's second waits for hers.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  auto other = std::async(std::launch::async, [&] {
    return call(h, "POST", "/api/notes", signedIn(bob), R"({"title":"Bob's"})");
  });
  auto annAgain = std::async(std::launch::async, [&] { return get("/api/notes"); });
  bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "Bob waited for Ann's notebook";
  EXPECT_EQ(other.get().status, 201);
  EXPECT_EQ(ann.get().status, 200);
  EXPECT_EQ(annAgain.get().status, 200);
  EXPECT_EQ(openings->load(), 1) << "Ann's notebook opened once";
}

// Whether another process is refused the lock of path (a child tries it and says).
bool lockedElsewhere(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &fl) != 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(API, AnOpenNotebookHoldsItsLockUntilItIsClosedForIdleness) {
  create("Plan", "kept");
  std::string lock = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/lock";
  EXPECT_TRUE(lockedElsewhere(lock)) << "open: another server is refused";
  auto first = TestAccess::notebook(*srv, cfg, "ann-sub");
  ASSERT_TRUE(first);

  // In use (a request holds it), the notebook stays open however long it was idle.
  TestAccess::sweep(*srv, std::chrono::minutes(31));
  EXPECT_TRUE(lockedElsewhere(lock));
  std::weak_ptr<store::Store> old = *first;
  first = platform::Result<std::shared_ptr<store::Store>>(nullptr);
  // Used 29 minutes ago it stays; 30 closes it and releases the lock.
  TestAccess::sweep(*srv, std::chrono::minutes(29));
  EXPECT_FALSE(old.expired());
  TestAccess::sweep(*srv, std::chrono::minutes(30));
  EXPECT_TRUE(old.expired()) << "its memory is released";
  EXPECT_FALSE(lockedElsewhere(lock));
  // The next request opens it again as usual.
  Reply r = get("/api/notes");
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
  EXPECT_TRUE(lockedElsewhere(lock));

  // The setting changes the idle time.
  ::setenv("TARN_NOTEBOOK_IDLE_MINUTES", "5", 1);
  ASSERT_EQ(get("/api/pages").status, 200);
  ::unsetenv("TARN_NOTEBOOK_IDLE_MINUTES");
  TestAccess::sweep(*srv, std::chrono::minutes(5));
  EXPECT_FALSE(lockedElsewhere(lock));
}

TEST_F(API, ANotebookSealedWithAnotherKeyAnswers500UntilTheKeyIsBack) {
  create("Secret plans", "text");
  config::Config wrong = cfg;
  wrong.Key = "another encryption key, thirty-two bytes or more";
  auto other = testing::testServer(wrong);
  testing::LogCapture log;
  Reply r = call(other->Handler(), "GET", "/api/pages", signedIn(cookie));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), "Could not open your notes; the server's log says why");
  EXPECT_EQ(r.body.find("Ann"), std::string::npos) << "names stay in the log";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("could not open the notebook of Ann <ann@example.com>: "),
            std::string::npos)
      << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes/"),
            std::string::npos)
      << "the line names the file: " << log.lines()[0];
  // The next request, within the pause after a failed opening, is refused the same way.
  EXPECT_EQ(call(other->Handler(), "GET", "/api/pages", signedIn(cookie)).status, 500);
  // With the original key the notebook opens as it was.
  auto back = testing::testServer(cfg);
  r = call(back->Handler(), "GET", "/api/notes", signedIn(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
}

TEST_F(API, AFailedWriteSaysWhatFailedAndLogsWhereAndWhy) {
  std::string id = idOf(create("Plan", "text"));
  std::string gone = idOf(create("Gone"));
  ASSERT_EQ(send("DELETE", "/api/notes/" + gone).status, 200);
  // A file where the notes folder was: every write into it fails.
  std::string notes = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes";
  fs::rename(notes, notes + ".aside");
  { std::ofstream(notes) << "not a folder\n"; }
  struct Case {
    std::string method, target, body, said;
  };
  const Case cases[] = {
      {"POST", "/api/notes", R"({"title":"New"})", "Could not save the page"},
      {"PUT", "/api/notes/" + id, R"({"body":"changed"})", "Could not save the page"},
      {"POST", "/api/daily", R"({"date":"2024-03-05"})", "Could not save the page"},
      {"POST", "/api/notes/" + gone + "/restore", "", "Could not restore the page"},
  };
  for (const Case& c : cases) {
    testing::LogCapture log;
    Reply r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"" + c.said + "\"}\n") << c.target;
    ASSERT_EQ(log.lines().size(), 1u) << c.target;
    std::string line = log.lines()[0];
    std::string said = c.said;
    said[0] = 'c';
    EXPECT_NE(line.find(said + " of Ann <ann@example.com>: "), std::string::npos) << line;
    EXPECT_NE(line.find(notes), std::string::npos) << "the log names the file: " << line;
  }
}

TEST_F(API, SavesFailedSavesAndTheNotebooksHeldAreMeasured) {
  auto metrics = std::make_shared<platform::Metrics>();
  srv->Measure(metrics);
  auto value = [&](std::string_view series) {
    return platform::testing::SampleValue(metrics->Render(), series);
  };
  EXPECT_EQ(value("tarn_notebooks_open"), 0);
  std::string id = idOf(create("Plan", "text"));
  create("Other");
  EXPECT_EQ(value("tarn_saves_total"), 2);
  EXPECT_EQ(value("tarn_notebooks_open"), 1);
  EXPECT_EQ(value("tarn_pages"), 2);
  ASSERT_EQ(send("PUT", "/api/notes/" + id, R"({"body":"changed"})").status, 200);
  EXPECT_EQ(value("tarn_saves_total"), 3);
  // Refusals of the request are neither saves nor failed saves.
  struct Case {
    std::string method, target, body;
    int status;
  };
  const Case refused[] = {
      {"PUT", "/api/notes/" + id, R"({"body":"x","base":"2000-01-01T00:00:00Z"})", 409},
      {"PUT", "/api/notes/" + id, R"({"body":)", 400},
      {"PUT", "/api/notes/no-such-page", R"({"body":"x"})", 404},
      {"POST", "/api/notes", R"({"title":7})", 400},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(send(c.method, c.target, c.body).status, c.status) << c.body;
  }
  EXPECT_EQ(value("tarn_saves_total"), 3);
  EXPECT_EQ(value("tarn_saves_failed_total"), 0);
  // A file where the notes folder was: the server cannot keep the saves.
  std::string notes = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes";
  fs::rename(notes, notes + ".aside");
  { std::ofstream(notes) << "not a folder\n"; }
  testing::LogCapture log;
  EXPECT_EQ(send("POST", "/api/notes", R"({"title":"New"})").status, 500);
  EXPECT_EQ(send("PUT", "/api/notes/" + id, R"({"body":"again"})").status, 500);
  EXPECT_EQ(value("tarn_saves_total"), 3);
  EXPECT_EQ(value("tarn_saves_failed_total"), 2);
  EXPECT_EQ(value("tarn_pages"), 2);
  std::string scraped = metrics->Render();
  EXPECT_EQ(platform::testing::MetricsTextProblem(scraped), "") << scraped;
}

// A notebook that fails to open is not read again on every request of its owner.
TEST_F(API, AFailedOpenIsRetriedOnlyAfterAPause) {
  create("Plan");
  std::string notes = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes";
  fs::rename(notes, notes + ".aside");
  std::ofstream(notes) << "a file where the folder belongs";
  auto other = testing::testServer(cfg);
  testing::LogCapture log;
  EXPECT_EQ(call(other->Handler(), "GET", "/api/pages", signedIn(cookie)).status, 500);
  // Mended at once; the remembered failure still answers until the pause is over.
  fs::remove(notes);
  fs::rename(notes + ".aside", notes);
  EXPECT_EQ(call(other->Handler(), "GET", "/api/pages", signedIn(cookie)).status, 500);
  EXPECT_EQ(log.lines().size(), 1u) << "the notebook was read again";
  TestAccess::setOpenRetry(*other, std::chrono::seconds(0));
  Reply r = call(other->Handler(), "GET", "/api/notes", signedIn(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
}

// One damaged page file leaves the rest of the notebook usable, and the count reaches the
// client through the usage reply.
TEST_F(API, DamagedFilesAreCountedInUsage) {
  EXPECT_EQ(parse(get("/api/usage")).at("damaged").as_int64(), 0);
  create("Kept", "text");
  std::string cut = idOf(create("Cut"));
  std::string file = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes/" + cut + ".md";
  std::string whole = *platform::ReadFile(file);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, 20);
  auto restarted = testing::testServer(cfg);
  testing::LogCapture log;
  Reply r = call(restarted->Handler(), "GET", "/api/usage", signedIn(cookie));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("damaged").as_int64(), 1);
  r = call(restarted->Handler(), "GET", "/api/notes", signedIn(cookie));
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
  std::string all;
  for (const std::string& l : log.lines()) all += l;
  EXPECT_NE(all.find(file + ": damaged (cut short); moved to "), std::string::npos) << all;
  EXPECT_NE(all.find("; damaged files set aside in " + notebookDir(cfg.OIDC.Issuer, "ann-sub") +
                     "/damaged: 1"),
            std::string::npos)
      << all;
}

TEST_F(API, APersonTakenOffTheAllowedListIsShutOutAtOnce) {
  ASSERT_EQ(get("/api/pages").status, 200);
  ::setenv("TARN_ALLOWED", "bob@example.com", 1);
  Reply r = get("/api/pages");
  ::unsetenv("TARN_ALLOWED");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(get("/api/pages").status, 200);
}

TEST_F(API, BodyLimitFitsEveryPageTheStoreAccepts) {
  std::string id = idOf(create("Long"));
  const size_t limit = 6 * store::kMaxBody + 4096;
  ASSERT_EQ(limit, 1576960u);
  // A body of exactly the limit is read; one byte more is refused before the store sees it.
  std::string atLimit = R"({"pinned":true})";
  atLimit.resize(limit, ' ');
  Reply r = send("PUT", "/api/notes/" + id, atLimit);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  r = send("PUT", "/api/notes/" + id, atLimit + " ");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"Request too large\"}\n");

  // The longest page of line feeds, sent as JSON (two bytes each), is saved; one more is the
  // store's "too long".
  std::string feeds(store::kMaxBody, '\n');
  r = send("PUT", "/api/notes/" + id, json::serialize(json::object{{"body", feeds}}));
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  r = send("PUT", "/api/notes/" + id, json::serialize(json::object{{"body", feeds + "\n"}}));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(errorOf(r), "That page is too long");

  // The worst case: control characters, six bytes each in JSON.
  std::string controls(store::kMaxBody, '\x01');
  std::string sent = json::serialize(json::object{{"body", controls}});
  ASSERT_GT(sent.size(), 6 * store::kMaxBody);
  r = send("PUT", "/api/notes/" + id, sent);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(parse(r).at("body").as_string().size(), store::kMaxBody);
}

TEST_F(API, PagesRepliesWithCountsPagesAndTags) {
  create("Plan", "see #work");
  Reply r = get("/api/pages");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with("{\"counts\":{")) << r.body;
  size_t pages = r.body.find(",\"pages\":["), tags = r.body.find(",\"tags\":[");
  EXPECT_TRUE(pages != std::string::npos && tags != std::string::npos && pages < tags) << r.body;
  json::object o = parse(r);
  EXPECT_EQ(o.at("counts").as_object().at("all").as_int64(), 1);
  EXPECT_EQ(o.at("pages").as_array().size(), 1u);
  EXPECT_EQ(o.at("tags").as_array().at(0).as_object().at("tag").as_string(), "work");
}

TEST_F(API, KeptRepliesAreNeverStaleAfterAChange) {
  // The sidebar reply and the first windows of the feeds are kept between changes. After every
  // kind of change, refused ones included, each must be exactly what a server that never
  // answered before makes of the folder.
  std::string plan = idOf(create("Plan", "#work"));
  std::string old = idOf(create("Old", "see [[Plan]] #work/q3"));
  const std::string keptTargets[] = {
      "/api/pages",
      "/api/notes",
      "/api/notes?view=all&limit=50",
      "/api/notes?limit=2",
      "/api/notes?view=pinned&offset=0",
      "/api/notes?view=daily",
      "/api/notes?view=trash&limit=3",
      "/api/notes?view=elsewhere",
  };
  auto sameAsFresh = [&](const std::string& step) {
    for (const std::string& target : keptTargets) {
      Reply kept = get(target);
      Reply fresh = call(testing::testServer(cfg)->Handler(), "GET", target, signedIn(cookie));
      ASSERT_EQ(kept.status, 200) << step << " " << target;
      EXPECT_EQ(kept.body, fresh.body) << step << " " << target;
    }
  };
  sameAsFresh("before any change");
  struct Step {
    std::string method, target, body;
  };
  const Step steps[] = {
      {"POST", "/api/notes", R"({"body":"untitled, in the feeds only #home"})"},
      {"POST", "/api/notes", R"({"title":"Zebra","body":"#home"})"},
      {"PUT", "/api/notes/" + plan, R"({"title":"Alpha plan"})"},  // relinks Old too
      {"PUT", "/api/notes/" + plan, R"({"pinned":true})"},
      {"PUT", "/api/notes/" + old, R"({"parent":")" + plan + R"("})"},
      {"POST", "/api/notes", R"({"title":"alpha PLAN"})"},    // refused: the title is taken
      {"PUT", "/api/notes/" + plan, R"({"title":"Zebra"})"},  // refused as well
      {"DELETE", "/api/notes/" + plan, ""},
      {"POST", "/api/notes/" + plan + "/restore", ""},
      {"DELETE", "/api/notes/" + old, ""},
      {"DELETE", "/api/notes/" + old + "?purge=1", ""},
      {"POST", "/api/daily", R"({"date":"2024-03-05"})"},
      {"PUT", "/api/notes/daily-2024-03-05", R"({"body":"a day #log"})"},
      {"DELETE", "/api/notes/daily-2024-03-05", ""},
      {"POST", "/api/daily", R"({"date":"2024-03-05"})"},  // back from the trash
      {"DELETE", "/api/notes/" + plan, ""},
      {"DELETE", "/api/trash", ""},
  };
  for (const Step& s : steps) {
    std::string step = s.method + " " + s.target + " " + s.body;
    Reply before = get("/api/pages");
    Reply r = send(s.method, s.target, s.body);
    ASSERT_LT(r.status, 500) << step << ": " << r.body;
    sameAsFresh(step);
    if (r.status >= 400) {
      EXPECT_EQ(get("/api/pages").body, before.body) << step;
    }
  }
}

// Each view's windows, kept or made afresh, hold that view's pages, as the sidebar counts them.
TEST_F(API, ListNotesWindowsFollowTheirView) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; i++) ids.push_back(idOf(create("", "Note " + std::to_string(i))));
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(send("PUT", "/api/notes/" + ids[i], R"({"pinned":true})").status, 200);
  }
  ASSERT_EQ(send("DELETE", "/api/notes/" + ids[5], "").status, 200);
  ASSERT_EQ(send("POST", "/api/daily", R"({"date":"2024-03-05"})").status, 200);
  ASSERT_EQ(send("PUT", "/api/notes/" + ids[0], R"({"pinned":false})").status, 200);
  json::object counts = parse(get("/api/pages")).at("counts").as_object();
  const struct {
    std::string view;
    int64_t want;
  } cases[] = {{"pinned", 3}, {"trash", 1}, {"daily", 1}, {"all", 6}};
  for (const auto& c : cases) {
    if (c.view != "all") {
      EXPECT_EQ(counts.at(c.view).as_int64(), c.want) << c.view;
    }
    for (const std::string window : {"&q=&offset=0&limit=50", "&q=&offset=1&limit=50", "&q=%20"}) {
      json::object o = parse(get("/api/notes?view=" + c.view + "&tag=" + window));
      EXPECT_EQ(o.at("total").as_int64(), c.want) << c.view << window;
    }
  }
}

TEST_F(API, ListNotesPagesAndClampsItsLimits) {
  for (int i = 0; i < 205; i++) create(platform::Format("Page %d", i));
  std::string aaa(200, 'a');
  create("Letters", aaa);
  const int64_t total = 206;
  struct Case {
    std::string query;
    size_t count;
  };
  const Case cases[] = {
      {"", 50},
      {"?limit=0", 50},
      {"?limit=-5", 50},
      {"?limit=201", 50},
      {"?limit=abc", 50},
      {"?limit=200", 200},
      {"?limit=1", 1},
      {"?limit=%2B1", 1},
      {"?limit=99999999999999999999", 50},
      {"?offset=200&limit=200", 6},
      {"?offset=99999999999999999999", 0},
      {"?offset=-99999999999999999999", 50},
      {"?offset=5x", 50},
  };
  for (const Case& c : cases) {
    Reply r = get("/api/notes" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    json::object o = parse(r);
    EXPECT_EQ(o.at("notes").as_array().size(), c.count) << c.query;
    EXPECT_EQ(o.at("total").as_int64(), total) << c.query;
    EXPECT_TRUE(r.body.starts_with("{\"notes\":[")) << "keys sorted";
  }
  // Newest first.
  json::array first = parse(get("/api/notes?limit=2")).at("notes").as_array();
  EXPECT_EQ(first.at(0).as_object().at("title").as_string(), "Letters");
  // A 300-byte query searches with its first 200 bytes.
  std::string q = aaa + std::string(100, 'b');
  json::object o = parse(get("/api/notes?q=" + q));
  EXPECT_EQ(o.at("total").as_int64(), 1);
  o = parse(get("/api/find?q=" + q));
  ASSERT_EQ(o.at("hits").as_array().size(), 1u);
  EXPECT_EQ(o.at("hits").as_array().at(0).as_object().at("title").as_string(), "Letters");
  // Queries are cut at 200 bytes: one of exactly 200 is kept whole (its last byte decides
  // whether it matches), one of 201 loses its last byte.
  struct Cut {
    std::string q;
    int64_t total;
  };
  const Cut cuts[] = {
      {std::string(199, 'a') + "b", 0},
      {aaa, 1},
      {aaa + "b", 1},
      {std::string(199, 'a') + "bb", 0},
  };
  for (const Cut& c : cuts) {
    EXPECT_EQ(parse(get("/api/notes?q=" + c.q)).at("total").as_int64(), c.total) << c.q.size();
    EXPECT_EQ(parse(get("/api/find?q=" + c.q)).at("hits").as_array().size(),
              static_cast<size_t>(c.total))
        << c.q.size();
  }
  // An empty search gives the 12 most recently updated pages.
  EXPECT_EQ(parse(get("/api/find?q=")).at("hits").as_array().size(), 12u);
}

TEST_F(API, CreateNoteStatuses) {
  Reply r = send("POST", "/api/notes", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "A page needs a title or some text");
  json::object made = create("Plan");
  EXPECT_FALSE(made.contains("backlinks"));
  r = send("POST", "/api/notes", R"({"TITLE":"pLAN"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "{\"code\":\"title_taken\",\"error\":\"Another page already has that title\"}\n");
  r = send("POST", "/api/notes", R"({"title":5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(errorOf(r).starts_with("Bad request: ")) << r.body;
  r = send("POST", "/api/notes", "[1,2]");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(errorOf(r).starts_with("Bad request: ")) << r.body;
  r = send("POST", "/api/notes", R"({"title":"Child","parent":")" + kMissing + "\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "A page can only go inside another page, and not inside itself");
  r = send("POST", "/api/notes",
           json::serialize(json::object{{"body", std::string(store::kMaxBody + 1, 'x')}}));
  EXPECT_EQ(r.status, 413);
}

TEST_F(API, GetNoteCarriesBacklinks) {
  std::string plan = idOf(create("Plan", "the plan"));
  std::string ref = idOf(create("Notes", "see [[plan]]"));
  Reply r = get("/api/notes/" + plan);
  ASSERT_EQ(r.status, 200);
  json::object o = parse(r);
  EXPECT_EQ(o.at("body").as_string(), "the plan");
  json::array back = o.at("backlinks").as_array();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back.at(0).as_object().at("id").as_string(), ref);
  EXPECT_TRUE(r.body.ends_with("}]}\n")) << "backlinks is the last member: " << r.body;
  r = get("/api/notes/" + ref);
  EXPECT_EQ(r.body.substr(r.body.size() - 17), ",\"backlinks\":[]}\n");
  // A trashed page is returned too.
  ASSERT_EQ(send("DELETE", "/api/notes/" + plan).status, 200);
  o = parse(get("/api/notes/" + plan));
  EXPECT_TRUE(o.at("trashed").as_bool());
}

TEST_F(API, UpdateNoteChecksBaseAndConflicts) {
  // A bad base is refused before the page is looked up.
  Reply r = send("PUT", "/api/notes/" + kMissing, R"({"body":"x","base":"yesterday"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Base must be the page's updated time");

  json::object made = create("Plan", "first");
  std::string id = idOf(made);
  std::string updated(made.at("updated").as_string());
  r = send("PUT", "/api/notes/" + id,
           json::serialize(json::object{{"body", "second"}, {"base", updated}}));
  ASSERT_EQ(r.status, 200) << r.body;
  json::object o = parse(r);
  EXPECT_EQ(o.at("body").as_string(), "second");
  EXPECT_TRUE(o.at("backlinks").is_array());

  // The first version's time is stale now: 409 with the page as stored, nothing changed.
  r = send("PUT", "/api/notes/" + id,
           json::serialize(json::object{{"body", "third"}, {"base", updated}}));
  EXPECT_EQ(r.status, 409);
  o = parse(r);
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.at("error").as_string(), "This page changed somewhere else");
  EXPECT_EQ(o.at("note").as_object().at("body").as_string(), "second");
  EXPECT_TRUE(r.body.starts_with("{\"error\":")) << r.body;
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "second");

  // A numeric offset is a valid base too; only pinning is never compared with the base.
  r = send("PUT", "/api/notes/" + id,
           R"({"pinned":true,"base":"2001-02-03T04:05:06+02:00","body":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  o = parse(r);
  EXPECT_TRUE(o.at("pinned").as_bool());
  EXPECT_EQ(o.at("body").as_string(), "second");
  EXPECT_TRUE(o.contains("backlinks"));

  std::string other = idOf(create("Other"));
  r = send("PUT", "/api/notes/" + other, R"({"title":"plan"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r).at("code").as_string(), "title_taken");
}

// A rename that would make the pages linking to it too long is refused as a whole.
TEST_F(API, RenameThatWouldMakeLinkingPagesTooLongIsRefused) {
  std::string id = idOf(create("a"));
  std::string links;
  for (size_t i = 0; i < store::kMaxBody / 5; ++i) links += "[[a]]";
  std::string linking = idOf(create("", links));
  Reply r = send("PUT", "/api/notes/" + id, R"({"title":"bb"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body,
            "{\"code\":\"links_too_long\",\"error\":\"The new title would make 1 page that "
            "links to this one longer than a page may be; nothing was changed\"}\n");
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("title").as_string(), "a");
  EXPECT_EQ(parse(get("/api/notes/" + linking)).at("body").as_string(), links);
}

// A save whose answer was lost is sent again with the same Idempotency-Key: it is answered
// with what the first one made, even after a restart, and never applied twice.
TEST_F(API, RetriedSavesWithTheirKeyAreAnsweredNotRepeated) {
  auto keyed = [&](const std::string& key) {
    platform::Headers hd = signedIn(cookie);
    hd.Add("Idempotency-Key", key);
    return hd;
  };
  std::string in = R"({"title":"Trip","body":"pack"})";
  Reply first = call(h, "POST", "/api/notes", keyed("c-1"), in);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string id = std::string(parse(first).at("id").as_string());
  std::string made(parse(first).at("updated").as_string());

  auto restarted = testing::testServer(cfg);  // the answer was lost in a crash
  platform::Handler h2 = restarted->Handler();
  Reply again = call(h2, "POST", "/api/notes", keyed("c-1"), in);
  EXPECT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(parse(call(h2, "GET", "/api/notes", signedIn(cookie))).at("total").as_int64(), 1);

  std::string save = json::serialize(json::object{{"body", "pack socks"}, {"base", made}});
  Reply put = call(h2, "PUT", "/api/notes/" + id, keyed("s-1"), save);
  ASSERT_EQ(put.status, 200) << put.body;
  Reply retry = call(h2, "PUT", "/api/notes/" + id, keyed("s-1"), save);
  EXPECT_EQ(retry.status, 200) << "the retry's base is stale, but it is the same save";
  EXPECT_EQ(retry.body, put.body);
  // Without the key, the same text on a stale base is still no conflict: nothing is lost.
  retry = call(h2, "PUT", "/api/notes/" + id, signedIn(cookie), save);
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(parse(retry).at("updated"), parse(put).at("updated"));
  // Other text on that base is.
  Reply stale = call(h2, "PUT", "/api/notes/" + id, keyed("s-2"),
                     json::serialize(json::object{{"body", "other"}, {"base", made}}));
  EXPECT_EQ(stale.status, 409);

  for (std::string bad : {std::string(101, 'k'), std::string("a b"), std::string("kÃ©")}) {
    Reply r = call(h2, "POST", "/api/notes", keyed(bad), in);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(errorOf(r), "Idempotency-Key must be 1 to 100 letters, digits, '-' or '_'");
  }
  EXPECT_EQ(parse(call(h2, "GET", "/api/notes", signedIn(cookie))).at("total").as_int64(), 1);
}

// Yesterday's text in three steps: list the versions, read one, restore it with the base.
TEST_F(API, HistoryListsReadsAndRestoresVersions) {
  json::object made = create("Plan", "first line\nsecond line");
  std::string id = idOf(made);
  std::string firstAt(made.at("updated").as_string());
  Reply r = send("PUT", "/api/notes/" + id,
                 json::serialize(json::object{{"body", "first line\nthird line"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string secondAt(parse(r).at("updated").as_string());

  r = get("/api/notes/" + id + "/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"versions\":[{\"time\":\"" + firstAt +
                        "\",\"title\":\"Plan\",\"chars\":22,\"added\":1,\"removed\":1}]}\n");
  r = get("/api/notes/" + id + "/history/" + firstAt);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"time\":\"" + firstAt +
                        "\",\"title\":\"Plan\",\"body\":\"first line\\nsecond line\"}\n");

  std::string restore = "/api/notes/" + id + "/history/" + firstAt + "/restore";
  r = send("POST", restore, json::serialize(json::object{{"base", firstAt}}));
  EXPECT_EQ(r.status, 409) << "a stale base";
  r = send("POST", restore, json::serialize(json::object{{"base", secondAt}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("body").as_string(), "first line\nsecond line");
  EXPECT_EQ(parse(get("/api/notes/" + id + "/history")).at("versions").as_array().size(), 2u);

  EXPECT_EQ(get("/api/notes/" + id + "/history/2020-01-01T00:00:00Z").status, 404);
  EXPECT_EQ(get("/api/notes/" + kMissing + "/history").status, 404);
  EXPECT_EQ(send("POST", restore, R"({"base":"soon"})").status, 400);
  // A version file that does not open is reported, and the page is untouched.
  std::string file =
      notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/history/" + id + "/" + firstAt + ".md";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "TARN1\nbroken beyond repair.......";
  r = get("/api/notes/" + id + "/history/" + firstAt);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(parse(r).at("code").as_string(), "unreadable");
  r = get("/api/notes/" + id + "/history");
  EXPECT_NE(r.body.find("{\"time\":\"" + firstAt + "\",\"unreadable\":true}"), std::string::npos)
      << r.body;
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "first line\nsecond line");
}

// "Keep my version" after a conflict overwrites the other device's text, which must stay in the
// history though a version was kept moments ago; an ordinary save that soon keeps none.
TEST_F(API, SaveWithKeepKeepsTheTextItOverwrites) {
  json::object made = create("Clash", "base");
  std::string id = idOf(made);
  auto put = [&](std::string body, bool keep) {
    json::object in{{"body", body}};
    if (keep) in["keep"] = true;
    Reply r = send("PUT", "/api/notes/" + id, json::serialize(in));
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse(r).at("updated").as_string());
  };
  auto bodies = [&] {
    std::vector<std::string> out;
    json::object list = parse(get("/api/notes/" + id + "/history"));
    for (const auto& v : list.at("versions").as_array()) {
      std::string at(v.at("time").as_string());
      out.push_back(
          std::string(parse(get("/api/notes/" + id + "/history/" + at)).at("body").as_string()));
    }
    return out;
  };
  put("from elsewhere", false);  // the first save of the run keeps "base"
  put("typed on", false);        // moments later: nothing more
  EXPECT_EQ(bodies(), (std::vector<std::string>{"base"}));
  put("mine", true);
  EXPECT_EQ(bodies(), (std::vector<std::string>{"typed on", "base"}));

  Reply bad = send("PUT", "/api/notes/" + id, R"({"body":"x","keep":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "mine");
}

// "Use the other version" gives up the text in the editor, which never reached the server: it
// is kept as a version of its own, newest, and the page stays as it is.
TEST_F(API, TextGivenUpInAConflictIsKeptAsAVersion) {
  json::object made = create("Clash", "theirs");
  std::string id = idOf(made);
  Reply r = send("POST", "/api/notes/" + id + "/history",
                 json::serialize(json::object{{"title", "Clash mine"}, {"body", "mine\nmore"}}));
  ASSERT_EQ(r.status, 201) << r.body;
  std::string at(parse(r).at("time").as_string());
  EXPECT_GT(at, std::string(made.at("updated").as_string()));
  json::object list = parse(get("/api/notes/" + id + "/history"));
  ASSERT_EQ(list.at("versions").as_array().size(), 1u);
  EXPECT_EQ(list.at("versions").as_array()[0].at("time").as_string(), at);
  json::object v = parse(get("/api/notes/" + id + "/history/" + at));
  EXPECT_EQ(v.at("title").as_string(), "Clash mine");
  EXPECT_EQ(v.at("body").as_string(), "mine\nmore");
  json::object page = parse(get("/api/notes/" + id));
  EXPECT_EQ(page.at("body").as_string(), "theirs");
  EXPECT_EQ(page.at("updated"), made.at("updated"));

  // The next save keeps the page's own text too: the kept text does not count as it.
  r = send("PUT", "/api/notes/" + id, json::serialize(json::object{{"body", "theirs, edited"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(get("/api/notes/" + id + "/history")).at("versions").as_array().size(), 2u);

  EXPECT_EQ(
      send("POST", "/api/notes/" + kMissing + "/history", R"({"title":"","body":"x"})").status,
      404);
  EXPECT_EQ(send("POST", "/api/notes/" + id + "/history", R"({"body":7})").status, 400);
  std::string big(300000, 'x');
  EXPECT_EQ(send("POST", "/api/notes/" + id + "/history",
                 json::serialize(json::object{{"title", ""}, {"body", big}}))
                .status,
            413);
}

TEST_F(API, DeleteRestoreAndEmptyTrash) {
  std::string id = idOf(create("Plan"));
  Reply r = send("DELETE", "/api/notes/" + id + "?purge=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Only a page in the trash can be deleted for good");
  // purge=true is not "1": the page goes to the trash. Twice is fine.
  for (int i = 0; i < 2; i++) {
    r = send("DELETE", "/api/notes/" + id + "?purge=true");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
  }
  r = send("POST", "/api/notes/" + id + "/restore");
  ASSERT_EQ(r.status, 200);
  json::object o = parse(r);
  EXPECT_FALSE(o.contains("trashed"));
  EXPECT_FALSE(o.contains("backlinks"));

  r = send("DELETE", "/api/trash");
  EXPECT_EQ(r.body, "{\"deleted\":0}\n");
  std::string other = idOf(create("Other"));
  ASSERT_EQ(send("DELETE", "/api/notes/" + id).status, 200);
  ASSERT_EQ(send("DELETE", "/api/notes/" + other).status, 200);
  ASSERT_EQ(send("DELETE", "/api/notes/" + other + "?purge=1").status, 200);
  r = send("DELETE", "/api/trash");
  EXPECT_EQ(r.body, "{\"deleted\":1}\n");
  EXPECT_EQ(get("/api/notes/" + id).status, 404);
}

TEST_F(API, DailyStatuses) {
  for (std::string body : {R"({"date":"2024-02-30"})", "{}"}) {
    Reply r = send("POST", "/api/daily", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(errorOf(r), "The date must look like 2026-10-31") << body;
  }
  Reply r = send("POST", "/api/daily", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(errorOf(r), "Bad request: EOF");
  r = send("POST", "/api/daily", R"({"date":"2024-03-05"})");
  ASSERT_EQ(r.status, 200);
  json::object o = parse(r);
  EXPECT_EQ(o.at("id").as_string(), "daily-2024-03-05");
  EXPECT_TRUE(o.at("backlinks").is_array());
  r = send("POST", "/api/daily", R"({"date":"2024-03-05"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r).at("id").as_string(), "daily-2024-03-05");
}

TEST_F(API, EveryIdRouteAnswers404ForAMissingPage) {
  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"GET", "/api/notes/" + kMissing, ""},
      {"PUT", "/api/notes/" + kMissing, R"({"body":"x"})"},
      {"DELETE", "/api/notes/" + kMissing, ""},
      {"DELETE", "/api/notes/" + kMissing + "?purge=1", ""},
      {"POST", "/api/notes/" + kMissing + "/restore", ""},
  };
  for (const Case& c : cases) {
    Reply r = send(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"Page not found\"}\n") << c.method;
  }
}

// Reads an archive back with Python's zipfile: each entry's name, a tab, and its text.
std::string readZip(const std::string& dir, const std::string& data) {
  std::string path = dir + "/export.zip";
  std::ofstream(path, std::ios::binary) << data;
  std::string cmd =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename + \"\\t\" + repr(z.read(i).decode()))' " +
      path;
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += "exit status " + std::to_string(status);
  return out;
}

TEST_F(API, ExportStreamsAZipNamedByTheLocalDate) {
  Reply r = get("/api/export");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/zip");
  std::string today = platform::FormatLocal(platform::Now(), "%Y-%m-%d");
  EXPECT_EQ(r.headers.Get("Content-Disposition"),
            "attachment; filename=\"tarn-" + today + ".zip\"");
  EXPECT_EQ(readZip(tmp.path(), r.body), "") << "an empty notebook gives an empty archive";

  create("Plan", "the plan");
  std::string gone = idOf(create("Gone"));
  ASSERT_EQ(send("DELETE", "/api/notes/" + gone).status, 200);
  r = get("/api/export");
  std::string listing = readZip(tmp.path(), r.body);
  EXPECT_TRUE(listing.starts_with("tarn/Plan.md\t'---\\ncreated: ")) << listing;
  EXPECT_TRUE(listing.ends_with("---\\n\\nthe plan\\n'\n")) << listing;
  EXPECT_EQ(listing.find("Gone"), std::string::npos) << listing;
}

// Polls an import job until it has ended (bounded: a job of a few pages ends in milliseconds).
json::object finished(const platform::Handler& h, const std::string& cookie,
                      const std::string& job) {
  for (int i = 0; i < 1000; ++i) {
    Reply r = call(h, "GET", "/api/import/" + job, signedIn(cookie));
    EXPECT_EQ(r.status, 200) << r.body;
    json::object o = json::parse(r.body).as_object();
    if (o.at("state").as_string() != "running") return o;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the import did not end";
  return {};
}

// An export imported back into its own notebook: the dry run reports the taken title and makes
// nothing, the import makes the page under a free title; jobs are their owner's alone.
TEST_F(API, ImportReportsThenMakesPagesAsAJob) {
  create("Plan", "the plan");
  std::string archive = get("/api/export").body;
  Reply dry = send("POST", "/api/import?dry_run=1", archive);
  ASSERT_EQ(dry.status, 202) << dry.body;
  std::string job(parse(dry).at("job").as_string());
  json::object plan = finished(h, cookie, job);
  EXPECT_EQ(json::serialize(plan),
            R"({"state":"done","done":0,"total":0,"dry_run":true,"report":{"pages":1,"days":0,)"
            R"("files":0,"collisions":[{"name":"tarn/Plan.md","became":"Plan 2"}],"skipped":[]}})");
  EXPECT_EQ(parse(get("/api/usage")).at("pages").as_int64(), 1);
  // Another person never sees the job; an unknown one is no job.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  EXPECT_EQ(call(h, "GET", "/api/import/" + job, signedIn(bob)).status, 404);
  EXPECT_EQ(get("/api/import/0123456789abcdef").status, 404);

  Reply run = send("POST", "/api/import", archive);
  ASSERT_EQ(run.status, 202) << run.body;
  json::object done = finished(h, cookie, std::string(parse(run).at("job").as_string()));
  EXPECT_EQ(done.at("state").as_string(), "done") << json::serialize(done);
  EXPECT_EQ(done.at("done").as_int64(), 1);
  EXPECT_EQ(done.at("total").as_int64(), 1);
  json::array created = done.at("report").at("created").as_array();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("title").as_string(), "Plan 2");
  Reply page = get("/api/notes/" + std::string(created[0].at("id").as_string()));
  EXPECT_EQ(parse(page).at("body").as_string(), "the plan");
}

TEST_F(API, ImportRefusesWhatItCannotTake) {
  // Neither an archive nor a Markdown file: the job fails and says why.
  Reply r = send("POST", "/api/import?name=photo.png", "\x89PNG");
  ASSERT_EQ(r.status, 202) << r.body;
  json::object failed = finished(h, cookie, std::string(parse(r).at("job").as_string()));
  EXPECT_EQ(failed.at("state").as_string(), "failed");
  EXPECT_EQ(failed.at("error").as_string(),
            "only a ZIP archive or Markdown files (.md) can be imported");
  // An empty upload is no empty page, with a name or without; no job starts.
  for (const char* target : {"/api/import", "/api/import?name=a.md", "/api/import?dry_run=1"}) {
    SCOPED_TRACE(target);
    Reply empty = send("POST", target, "");
    EXPECT_EQ(empty.status, 400) << empty.body;
    EXPECT_EQ(errorOf(empty), "The upload is empty: choose a ZIP archive or Markdown files");
  }
  EXPECT_EQ(parse(get("/api/notes")).at("total").as_int64(), 0);
  // An upload past the setting is refused before a job starts.
  config::Config small = cfg;
  small.MaxImportBytes = 1000;
  auto srv2 = testing::testServer(small);
  platform::Handler h2 = srv2->Handler();
  Reply big = call(h2, "POST", "/api/import?name=a.md", signedIn(cookie), std::string(2000, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(errorOf(big), "The upload is larger than an import may be (0 MB)");
  // Without the X-Tarn header a browser elsewhere cannot post an upload.
  EXPECT_EQ(call(h, "POST", "/api/import", signedIn(cookie, false), "x").status, 403);
}

// A connection whose client goes away once the reply's head is out.
class BrokenConnection : public platform::detail::Exchange {
 public:
  platform::Error sendHead(int, const platform::Headers&) override { return {}; }
  platform::Error sendChunk(std::string_view) override {
    return platform::Error::New("broken pipe");
  }
};

TEST_F(API, ExportDropsTheConnectionWhenTheDownloadBreaks) {
  create("Plan", std::string(100000, 'x'));
  BrokenConnection conn;
  platform::Request r("GET", "/api/export", signedIn(cookie));
  r.attach("127.0.0.1:1", false);
  platform::Response w;
  w.attach(&conn);
  h(w, r);
  EXPECT_TRUE(w.aborted()) << "no finished reply may follow a broken stream";
}

TEST_F(API, MeAndLogout) {
  Reply r = get("/api/me");
  ASSERT_EQ(r.status, 200);
  // The limits are the store's own, so the client checks a page against what the server keeps.
  const std::string limits = "\"limits\":{\"page_bytes\":262144,\"title_chars\":120}";
  EXPECT_EQ(r.body,
            "{\"email\":\"ann@example.com\",\"name\":\"Ann\",\"provider\":\"Authentik\","
            "\"version\":\"v9.9.9-test\"," +
                limits + "}\n");
  std::string noMail = testing::sessionCookie(cfg, "bob-sub", "Bob", "", "bob");
  r = call(h, "GET", "/api/me", signedIn(noMail));
  EXPECT_EQ(
      r.body,
      "{\"email\":\"\",\"name\":\"Bob\",\"provider\":\"Authentik\",\"version\":\"v9.9.9-test\"," +
          limits + "}\n");

  r = send("POST", "/api/logout");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(
      r.headers.Values("Set-Cookie"),
      std::vector<std::string_view>{"tarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
}

TEST_F(API, QuotasHoldBackWhatWouldPassThemAndNothingElse) {
  config::Config c = cfg;
  c.MaxPages = 3;
  c.MaxBytes = 40;  // of titles and bodies, kept versions and files
  auto small = testing::testServer(c);
  platform::Handler hs = small->Handler();
  auto go = [&](const std::string& method, const std::string& target, const std::string& body) {
    return call(hs, method, target, signedIn(cookie), body);
  };
  auto used = [&] { return parse(call(hs, "GET", "/api/usage", signedIn(cookie))); };
  auto count = [&](const char* key) { return used().at(key).as_int64(); };
  const std::string full40 =
      "This notebook is full: it may hold 40 bytes of pages, their kept versions and files, the "
      "trash included";
  const std::string full3 = "This notebook is full: it may hold 3 pages, the trash included";

  Reply r = go("POST", "/api/notes", R"({"title":"Plan","body":"0123456789"})");  // 14 bytes
  ASSERT_EQ(r.status, 201) << r.body;
  std::string plan = idOf(parse(r));
  r = go("POST", "/api/notes", R"({"title":"Link","body":"[[Plan]]"})");  // 12 bytes
  ASSERT_EQ(r.status, 201) << r.body;
  std::string link = idOf(parse(r));
  EXPECT_EQ(
      used(),
      json::parse(
          R"({"pages":2,"bytes":26,"max_pages":3,"max_bytes":40,"damaged":0,"files":0,"file_bytes":0,"max_file_bytes":25000000,"page_bytes":26,"version_bytes":0,"trash_bytes":0,"trashed_files":0,"damaged_pages":[]})"));

  // 26 + 15 bytes is past 40; 26 + 14 is exactly 40.
  r = go("POST", "/api/notes", R"({"title":"Big","body":"0123456789ab"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, "{\"code\":\"full\",\"error\":\"" + full40 + "\"}\n");
  r = go("PUT", "/api/notes/" + plan, R"({"body":"0123456789abcdefghijklmno"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(errorOf(r), full40);
  // As text alone this one would make 40, but the 14 bytes it replaces stay as a version.
  r = go("PUT", "/api/notes/" + plan, R"({"body":"0123456789abcdefghijklmn"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(errorOf(r), full40);
  EXPECT_EQ(parse(go("GET", "/api/notes/" + plan, "")).at("body").as_string(), "0123456789")
      << "a refused change leaves the page as it was";
  EXPECT_EQ(count("version_bytes"), 0);
  // A third page fits, a fourth does not, and the trash counts.
  ASSERT_EQ(go("POST", "/api/notes", R"({"title":"Third"})").status, 201);  // 31
  r = go("POST", "/api/daily", R"({"date":"2024-03-05"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(errorOf(r), full3);
  ASSERT_EQ(go("DELETE", "/api/notes/" + link, "").status, 200);
  EXPECT_EQ(count("trash_bytes"), 12);
  EXPECT_EQ(go("POST", "/api/notes", R"({"title":"Fourth"})").status, 422);
  ASSERT_EQ(go("DELETE", "/api/notes/" + link + "?purge=1", "").status, 200);
  EXPECT_EQ(count("bytes"), 19);

  // Shrinking works; the text it replaces is kept, and counted, as a version.
  ASSERT_EQ(go("PUT", "/api/notes/" + plan, R"({"body":"x"})").status, 200);
  json::object u = used();
  int64_t versions = u.at("version_bytes").as_int64();
  EXPECT_GT(versions, 14) << "the version's file: its text sealed";
  EXPECT_EQ(u.at("page_bytes").as_int64(), 10);
  EXPECT_EQ(u.at("bytes").as_int64(), 10 + versions);
  // Past the quota now, nothing that adds goes through, a page, a longer text or a file, and
  // what shrinks still does.
  EXPECT_EQ(go("POST", "/api/notes", R"({"title":"A"})").status, 422);
  EXPECT_EQ(go("PUT", "/api/notes/" + plan, R"({"body":"xy"})").status, 422);
  platform::Headers up = signedIn(cookie);
  up.Set("Content-Type", "text/plain");
  r = call(hs, "POST", "/api/files?name=a.txt", up, "a");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(errorOf(r), full40);
  EXPECT_EQ(count("files"), 0);
  EXPECT_EQ(go("PUT", "/api/notes/" + plan, R"({"body":""})").status, 200);
  // A restart counts the same from the files.
  auto restarted = testing::testServer(c);
  EXPECT_EQ(parse(call(restarted->Handler(), "GET", "/api/usage", signedIn(cookie))), used());
  // Deleting the page for good frees its versions.
  ASSERT_EQ(go("DELETE", "/api/notes/" + plan, "").status, 200);
  ASSERT_EQ(go("DELETE", "/api/notes/" + plan + "?purge=1", "").status, 200);
  EXPECT_EQ(count("version_bytes"), 0);
  EXPECT_EQ(count("bytes"), 5);

  // A rename whose link rewriting would pass the quota changes nothing: Plan and Ref make 43,
  // renaming Plan to Plan1 adds 1 + 3 and keeps the 14 bytes of Plan as a version.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  c.MaxPages = 10;
  c.MaxBytes = 43 + 17;
  auto renames = testing::testServer(c);
  auto bobGo = [&](const std::string& method, const std::string& target, const std::string& b) {
    return call(renames->Handler(), method, target, signedIn(bob), b);
  };
  r = bobGo("POST", "/api/notes", R"({"title":"Plan","body":"0123456789"})");
  ASSERT_EQ(r.status, 201) << r.body;
  plan = idOf(parse(r));
  r = bobGo("POST", "/api/notes", R"({"title":"Ref","body":"[[Plan]] [[Plan]] [[Plan]]"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string ref = idOf(parse(r));
  r = bobGo("PUT", "/api/notes/" + plan, R"({"title":"Plan1"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(errorOf(r),
            "This notebook is full: it may hold 60 bytes of pages, their kept "
            "versions and files, the trash included");
  EXPECT_EQ(parse(bobGo("GET", "/api/notes/" + plan, "")).at("title").as_string(), "Plan");
  EXPECT_EQ(parse(bobGo("GET", "/api/notes/" + ref, "")).at("body").as_string(),
            "[[Plan]] [[Plan]] [[Plan]]");
  // Renaming to a title of the same length fits (14 for the version).
  ASSERT_EQ(bobGo("PUT", "/api/notes/" + plan, R"({"title":"Todo"})").status, 200);
  EXPECT_EQ(parse(bobGo("GET", "/api/notes/" + ref, "")).at("body").as_string(),
            "[[Todo]] [[Todo]] [[Todo]]");

  // The defaults, from the settings when they leave the quotas out.
  std::string carol = testing::sessionCookie(cfg, "carol-sub", "Carol", "c@example.com", "carol");
  EXPECT_EQ(
      parse(call(h, "GET", "/api/usage", signedIn(carol))),
      json::parse(
          R"({"pages":0,"bytes":0,"max_pages":200000,"max_bytes":2000000000,"damaged":0,"files":0,"file_bytes":0,"max_file_bytes":25000000,"page_bytes":0,"version_bytes":0,"trash_bytes":0,"trashed_files":0,"damaged_pages":[]})"));
}

// Headers of a request made with an access token and nothing else.
platform::Headers bearer(const std::string& token) {
  platform::Headers h;
  h.Add("Authorization", "Bearer " + token);
  return h;
}

TEST_F(API, AccessTokensOpenTheirOwnersNotebookWithinTheirScope) {
  create("Plan", "the plan");
  Reply r = send("POST", "/api/tokens", R"({"name":" backup ","scope":"read","expires_days":30})");
  ASSERT_EQ(r.status, 201) << r.body;
  json::object made = parse(r);
  std::string token(made.at("token").as_string()), id(made.at("id").as_string());
  EXPECT_TRUE(token.starts_with("tarn_")) << token;
  EXPECT_EQ(token.size(), 5u + 32u + 1u + 43u) << "its folder's key and 32 bytes in base64url";
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(made.at("name").as_string(), "backup");
  EXPECT_EQ(made.at("scope").as_string(), "read");
  auto created = platform::ParseRFC3339(std::string(made.at("created").as_string()));
  auto expires = platform::ParseRFC3339(std::string(made.at("expires").as_string()));
  ASSERT_TRUE(created && expires);
  EXPECT_EQ(platform::UnixSeconds(*expires) - platform::UnixSeconds(*created), 30 * 86400);

  // The list never shows the token again.
  r = get("/api/tokens");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(token), std::string::npos);
  json::array list = parse(r).at("tokens").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("id").as_string(), id);
  EXPECT_TRUE(list[0].as_object().at("last_used").is_null());

  // A read token reads without X-Tarn, and changes nothing.
  r = call(h, "GET", "/api/notes", bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
  r = call(h, "POST", "/api/notes", bearer(token), R"({"title":"Not made"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "This token may only read");
  // Its use is noted, to the hour.
  auto used = platform::ParseRFC3339(std::string(parse(get("/api/tokens"))
                                                     .at("tokens")
                                                     .as_array()[0]
                                                     .as_object()
                                                     .at("last_used")
                                                     .as_string()));
  ASSERT_TRUE(used);
  int64_t now = platform::UnixSeconds(platform::Now());
  EXPECT_EQ(platform::UnixSeconds(*used), now - now % 3600);

  // A read-write token makes pages; neither kind manages tokens or signs out.
  r = send("POST", "/api/tokens", R"({"name":"script","scope":"read-write","expires_days":0})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(parse(r).at("expires").is_null());
  std::string rw(parse(r).at("token").as_string());
  r = call(h, "POST", "/api/notes", bearer(rw), R"({"title":"From a script"})");
  EXPECT_EQ(r.status, 201) << r.body;
  for (const std::string& t : {token, rw}) {
    EXPECT_EQ(call(h, "GET", "/api/tokens", bearer(t)).status, 403);
    EXPECT_EQ(call(h, "POST", "/api/tokens", bearer(t), R"({"name":"x","scope":"read"})").status,
              403);
    EXPECT_EQ(call(h, "POST", "/api/logout", bearer(t)).status, 403);
  }

  // Only hashes are kept, sealed; a restart knows the tokens.
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  for (const std::string& file : {dir + "/tokens"}) {
    auto data = platform::ReadFile(file);
    ASSERT_TRUE(data) << file;
    EXPECT_TRUE(data->starts_with("TARN1\n")) << file;
    EXPECT_EQ(data->find(token.substr(38)), std::string::npos) << file;
  }
  auto restarted = testing::testServer(cfg);
  EXPECT_EQ(call(restarted->Handler(), "GET", "/api/pages", bearer(token)).status, 200);

  // Revoked, the token opens nothing, here and after a restart.
  EXPECT_EQ(send("DELETE", "/api/tokens/" + id).status, 200);
  EXPECT_EQ(send("DELETE", "/api/tokens/" + id).status, 404);
  testing::LogCapture log;
  r = call(h, "GET", "/api/notes", bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  EXPECT_EQ(errorOf(r), "The token is unknown, revoked or expired");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].find(token.substr(38, 10)), std::string::npos) << "never logged";
  auto again = testing::testServer(cfg);
  EXPECT_EQ(call(again->Handler(), "GET", "/api/notes", bearer(token)).status, 401);

  // The owner taken off the allowed list loses the tokens' access too.
  ::setenv("TARN_ALLOWED", "bob@example.com", 1);
  r = call(h, "GET", "/api/notes", bearer(rw));
  ::unsetenv("TARN_ALLOWED");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r), "The token's owner may no longer sign in");
  EXPECT_EQ(call(h, "GET", "/api/notes", bearer(rw)).status, 200);
}

TEST_F(API, TheBearerSchemeIsReadInAnyCase) {
  Reply r = send("POST", "/api/tokens", R"({"name":"script","scope":"read-write"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string token(parse(r).at("token").as_string());
  int made = 0;
  for (const char* scheme : {"Bearer", "bearer", "BEARER", "bEaReR"}) {
    platform::Headers headers;
    headers.Add("Authorization", std::string(scheme) + " " + token);
    std::string body = R"({"title":"Script page )" + std::to_string(++made) + R"("})";
    r = call(h, "POST", "/api/notes", headers, body);
    EXPECT_EQ(r.status, 201) << scheme << ": " << r.body;
  }
  EXPECT_EQ(parse(get("/api/notes")).at("total").as_int64(), 4);
}

TEST_F(API, TokenRequestsAreCheckedAndBadTokensThrottled) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"  ","scope":"read"})", 400, "A token needs a name"},
      {R"({"name":")" + std::string(101, 'n') + R"(","scope":"read"})", 400,
       "A token's name may be at most 100 bytes of text"},
      {R"({"name":"x","scope":"write"})", 400, "The scope must be read or read-write"},
      {R"({"name":"x","scope":"read","expires_days":-1})", 400,
       "Expires_days must be 0 (never) or a number of days up to 3650"},
      {R"({"name":"x","scope":"read","expires_days":3651})", 400,
       "Expires_days must be 0 (never) or a number of days up to 3650"},
      {R"({"name":"x","scope":"read","expires_days":"30"})", 400, ""},
  };
  for (const Case& c : cases) {
    Reply r = send("POST", "/api/tokens", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }
  EXPECT_EQ(parse(get("/api/tokens")).at("tokens").as_array().size(), 0u);
  // Without X-Tarn a cookie cannot make one.
  EXPECT_EQ(
      call(h, "POST", "/api/tokens", signedIn(cookie, false), R"({"name":"x","scope":"read"})")
          .status,
      403);

  // Bad tokens (of the older form, which all count as one prefix): a few are answered 401,
  // then 429.
  testing::LogCapture log;
  std::vector<int> got;
  for (int i = 0; i < 12; i++) {
    platform::Request req("GET", "/api/pages", bearer("tarn_" + std::string(43, 'x')));
    req.attach("127.0.0.9:4000", false);
    platform::Response w;
    h(w, req);
    got.push_back(w.status());
  }
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 5), std::vector<int>(5, 401));
  EXPECT_EQ(got.back(), 429);
  EXPECT_NE(
      log.lines().at(0).find("bearer: the token is unknown, revoked or expired, from 127.0.0.9"),
      std::string::npos)
      << log.lines().at(0);
}

TEST(Tokens, AnExpiredTokenOpensNothing) {
  testing::TempDir tmp;
  config::Config cfg = testing::testConfig(tmp.path());
  SessionData ann{"ann-sub", "Ann", "ann@example.com", "ann", 0};
  auto held = HoldNotebook(cfg, ann.Sub);
  ASSERT_TRUE(held) << held.error().message();
  Kept& kept = *held->kept;
  auto made = CreateToken(cfg, kept, ann, "a day", "read", 1);
  ASSERT_TRUE(made) << made.error().message();
  int64_t until = made->first.Expires;
  auto use = CheckToken(cfg, kept, "", made->second, until);
  ASSERT_TRUE(use) << "valid up to its last second";
  EXPECT_EQ(use->owner.Email, "ann@example.com");
  EXPECT_EQ(use->scope, "read");
  auto late = CheckToken(cfg, kept, "", made->second, until + 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrBadToken));
  EXPECT_FALSE(CheckToken(cfg, kept, "", "tarn_unknown", 0));
  EXPECT_FALSE(CheckToken(cfg, kept, "", made->second.substr(5), 0)) << "the prefix belongs to it";
}

TEST_F(API, SignOutEndsTheSessionForGoodAndEverywhereEndsThemAll) {
  std::string phone = testing::sessionCookie(cfg, "ann-sub", "Ann on the phone");
  std::string other = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  ASSERT_EQ(get("/api/me").status, 200);
  ASSERT_EQ(call(h, "GET", "/api/me", signedIn(phone)).status, 200);

  // A plain sign-out ends this session alone, also after a restart.
  Reply r = send("POST", "/api/logout");
  ASSERT_EQ(r.status, 200) << r.body;
  auto restarted = testing::testServer(cfg);
  for (Server* s : {srv.get(), restarted.get()}) {
    platform::Handler hs = s->Handler();
    EXPECT_EQ(call(hs, "GET", "/api/me", signedIn(cookie)).status, 401);
    EXPECT_EQ(call(hs, "POST", "/api/notes", signedIn(cookie), R"({"title":"x"})").status, 401);
    EXPECT_EQ(call(hs, "GET", "/api/me", signedIn(phone)).status, 200);
  }

  // A body that is not the one expected changes nothing.
  r = call(h, "POST", "/api/logout", signedIn(phone), R"({"everywhere":"yes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(call(h, "GET", "/api/me", signedIn(phone)).status, 200);

  // Everywhere ends every session of the person issued so far, and no one else's.
  r = call(h, "POST", "/api/logout", signedIn(phone), R"({"everywhere":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(
      r.headers.Values("Set-Cookie"),
      std::vector<std::string_view>{"tarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
  std::string before = testing::sessionCookie(cfg, "ann-sub", "Ann made before");
  auto again = testing::testServer(cfg);
  for (Server* s : {srv.get(), again.get()}) {
    platform::Handler hs = s->Handler();
    EXPECT_EQ(call(hs, "GET", "/api/me", signedIn(phone)).status, 401);
    EXPECT_EQ(call(hs, "GET", "/api/me", signedIn(before)).status, 401);
    EXPECT_EQ(call(hs, "GET", "/api/me", signedIn(other)).status, 200);
  }
  // A session issued at the new epoch (as the next sign-in is) works.
  SessionData next{"ann-sub", "Ann", "ann@example.com", "ann",
                   platform::UnixSeconds(platform::Now()) + 3600};
  next.Epoch = 1;
  std::string after = std::string(kSessionCookie) + "=" + seal("session", next, cfg);
  EXPECT_EQ(call(h, "GET", "/api/me", signedIn(after)).status, 200);

  // What is kept on disk: the epoch, and no single entries it already covers.
  auto file = platform::ReadFile(notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/sessions.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse(*file), json::parse(R"({"epoch":1,"ended":{}})")) << *file;
  EXPECT_EQ(fs::status(notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/sessions.json").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A sessions file cut short no longer says which sessions were signed out: it is set aside, the
// person's sessions end, and the next sign-in works.
TEST_F(API, ADamagedSessionsFileIsSetAsideAndEndsThePersonsSessions) {
  ASSERT_EQ(get("/api/me").status, 200);
  std::string file = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/sessions.json";
  const std::string cut = "{\"epoch\":";
  for (int round = 1; round <= 2; ++round) {
    ASSERT_FALSE(platform::WriteFileAtomic(file, cut, 0600));
    auto fresh = testing::testServer(cfg);
    platform::Handler hf = fresh->Handler();
    testing::LogCapture log;
    Reply r = call(hf, "GET", "/api/me", signedIn(cookie));
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(errorOf(r), "Sign in required");
    std::string aside = file + (round == 1 ? ".damaged" : ".damaged.2");
    EXPECT_EQ(platform::ReadFile(aside).value_or("missing"), cut) << "kept as it was";
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(file + ": damaged ("), std::string::npos) << log.lines()[0];
    EXPECT_NE(
        log.lines()[0].find("; moved to " + aside + ", and every session of this person ended"),
        std::string::npos)
        << log.lines()[0];
    // A session issued now, at the epoch a sign-in reads, works, here and after a restart.
    SessionData next{"ann-sub", "Ann", "ann@example.com", "ann",
                     platform::UnixSeconds(platform::Now()) + 3600};
    auto epoch = json::parse(platform::ReadFile(file).value()).at("epoch").as_int64();
    EXPECT_GT(epoch, 1);
    next.Epoch = epoch;
    std::string after = std::string(kSessionCookie) + "=" + seal("session", next, cfg);
    EXPECT_EQ(call(hf, "GET", "/api/me", signedIn(after)).status, 200);
    EXPECT_EQ(call(testing::testServer(cfg)->Handler(), "GET", "/api/me", signedIn(after)).status,
              200);
    EXPECT_EQ(call(hf, "GET", "/api/me", signedIn(cookie)).status, 401);
  }
}

const std::string kDefaultPrefs =
    R"({"theme":"system","new_page_mode":"live","start_page":"home","week_start":1})"
    "\n";

// Preferences follow the person: kept sealed in their folder, changed one at a time, read by
// another server on the same folder.
TEST_F(API, PreferencesAreChangedOneAtATimeAndKeptSealed) {
  Reply r = get("/api/preferences");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, kDefaultPrefs);
  r = send("PUT", "/api/preferences", R"({"theme":"dark"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"theme":"dark","new_page_mode":"live","start_page":"home","week_start":1})"
                    "\n");
  r = send("PUT", "/api/preferences", R"({"week_start":0,"start_page":"today"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string want =
      R"({"theme":"dark","new_page_mode":"live","start_page":"today","week_start":0})"
      "\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(send("PUT", "/api/preferences", "{}").body, want) << "an empty change changes nothing";
  EXPECT_EQ(
      call(testing::testServer(cfg)->Handler(), "GET", "/api/preferences", signedIn(cookie)).body,
      want);

  std::string file = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/preferences";
  auto data = platform::ReadFile(file);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->starts_with("TARN1\n"));
  EXPECT_EQ(data->find("dark"), std::string::npos);
  auto box = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, "ann-sub");
  ASSERT_TRUE(box);
  auto plain = box->Open(*data, "preferences");
  ASSERT_TRUE(plain) << "sealed for the name preferences";
  EXPECT_EQ(*plain, R"({"format":1,"theme":"dark","new_page_mode":"live","start_page":"today",)"
                    R"("week_start":0})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Another person has preferences of their own.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  EXPECT_EQ(call(h, "GET", "/api/preferences", signedIn(bob)).body, kDefaultPrefs);
}

TEST_F(API, BadPreferencesAreRefusedWithNothingChanged) {
  ASSERT_EQ(send("PUT", "/api/preferences", R"({"new_page_mode":"view"})").status, 200);
  const std::string before = get("/api/preferences").body;
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string theme = "The theme must be light, dark or system";
  const std::string mode = "The mode new pages open in (new_page_mode) must be live, edit or view";
  const std::string start = "The start page (start_page) must be home or today";
  const std::string week = "The week's first day (week_start) must be 0 (Sunday) to 6 (Saturday)";
  const Case cases[] = {
      {R"({"theme":"purple"})", theme},
      {R"({"theme":"Dark"})", theme},
      {R"({"theme":1})", theme},
      {R"({"theme":null})", theme},
      {R"({"new_page_mode":"read"})", mode},
      {R"({"start_page":"journal"})", start},
      {R"({"week_start":7})", week},
      {R"({"week_start":-1})", week},
      {R"({"week_start":1.5})", week},
      {R"({"week_start":"1"})", week},
      {R"({"colour":"red"})", "Unknown preference \"colour\""},
      {R"({"Theme":"dark"})", "Unknown preference \"Theme\""},
      {R"({"format":1})", "Unknown preference \"format\""},
      {R"({"theme":"light","colour":"red"})", "Unknown preference \"colour\""},
      {R"(["theme"])", "The preferences must be a JSON object"},
      // The body ends with its value: a body that goes on was not meant as it reads.
      {R"({"theme":"dark"}garbage)", R"(Bad request: invalid character "g" after top-level value)"},
      {R"({"theme":"dark"}{"theme":"light"})",
       R"(Bad request: invalid character "{" after top-level value)"},
  };
  for (const Case& c : cases) {
    Reply r = send("PUT", "/api/preferences", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
  }
  EXPECT_EQ(send("PUT", "/api/preferences", "{\"theme\":").status, 400);
  EXPECT_EQ(get("/api/preferences").body, before);

  // The guard: a change needs X-Tarn; a read token reads them and changes nothing.
  EXPECT_EQ(
      call(h, "PUT", "/api/preferences", signedIn(cookie, false), R"({"theme":"dark"})").status,
      403);
  Reply made = send("POST", "/api/tokens", R"({"name":"backup","scope":"read"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token(parse(made).at("token").as_string());
  EXPECT_EQ(call(h, "GET", "/api/preferences", bearer(token)).body, before);
  Reply r = call(h, "PUT", "/api/preferences", bearer(token), R"({"theme":"dark"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "This token may only read");
  EXPECT_EQ(get("/api/preferences").body, before);
}

// A preferences file that cannot be read never stops the client: the defaults are answered and
// the log says why. It is kept as it is until the person saves preferences; then it is set
// aside whole, never overwritten.
TEST_F(API, AnUnreadablePreferencesFileAnswersTheDefaultsAndIsSetAsideOnSave) {
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  std::string file = dir + "/preferences", aside = dir + "/preferences.damaged";
  ASSERT_EQ(get("/api/me").status, 200);  // makes the folder
  auto box = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, "ann-sub");
  ASSERT_TRUE(box);
  const std::string unreadable =
      R"({"theme":"system","new_page_mode":"live","start_page":"home","week_start":1,)"
      R"("unreadable":true})"
      "\n";
  struct Case {
    std::string name, data, reply;
  };
  const Case cases[] = {
      {"cut short", "TARN1\nshort", unreadable},
      {"another file's seal", box->Seal(R"({"format":1,"theme":"dark"})", "tokens"), unreadable},
      {"no JSON", box->Seal("theme=dark", "preferences"), unreadable},
      {"no object", box->Seal("[1]", "preferences"), unreadable},
      {"no format", box->Seal(R"({"theme":"dark"})", "preferences"), unreadable},
      {"a later format", box->Seal(R"({"format":2,"theme":"dark"})", "preferences"), unreadable},
      {"a value out of range", box->Seal(R"({"format":1,"week_start":9})", "preferences"),
       unreadable},
      {"a member of a later Tarn",
       box->Seal(R"({"format":1,"theme":"light","font":"serif"})", "preferences"),
       R"({"theme":"light","new_page_mode":"live","start_page":"home","week_start":1})"
       "\n"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(platform::WriteFileAtomic(file, c.data, 0600));
    testing::LogCapture log;
    Reply r = get("/api/preferences");
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
    bool said =
        !log.lines().empty() &&
        log.lines()[0].find("preferences of Ann <ann@example.com>: " + file) != std::string::npos &&
        log.lines()[0].ends_with("; answering the defaults\n");
    EXPECT_EQ(said, c.reply == unreadable)
        << c.name << ": " << ::testing::PrintToString(log.lines());
    EXPECT_EQ(platform::ReadFile(file).value_or(""), c.data) << c.name << ": left as it was";
  }

  // Saving sets the unreadable file aside, byte for byte, and writes the new preferences.
  const std::string damaged = "TARN1\nbroken beyond repair.......";
  ASSERT_FALSE(platform::WriteFileAtomic(file, damaged, 0600));
  {
    testing::LogCapture log;
    Reply r = send("PUT", "/api/preferences", R"({"start_page":"today"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              R"({"theme":"system","new_page_mode":"live","start_page":"today","week_start":1})"
              "\n");
    EXPECT_EQ(platform::ReadFile(aside).value_or(""), damaged);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("moved to " + aside), std::string::npos) << log.lines()[0];
  }
  EXPECT_EQ(parse(get("/api/preferences")).at("start_page").as_string(), "today");
  // With a file set aside already, a second damaged one is not saved over: it takes a numbered
  // name, and both stay.
  ASSERT_FALSE(platform::WriteFileAtomic(file, "TARN1\nagain", 0600));
  Reply r = send("PUT", "/api/preferences", R"({"theme":"dark"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(platform::ReadFile(aside + ".2").value_or(""), "TARN1\nagain");
  EXPECT_EQ(platform::ReadFile(aside).value_or(""), damaged);
  EXPECT_EQ(parse(get("/api/preferences")).at("theme").as_string(), "dark");

  // A file that cannot be read at all (a folder in its place) is answered with the defaults,
  // and a save leaves it alone.
  ASSERT_FALSE(platform::RemoveFile(file));
  fs::create_directory(file);
  EXPECT_EQ(get("/api/preferences").body, unreadable);
  EXPECT_EQ(send("PUT", "/api/preferences", R"({"theme":"dark"})").status, 500);
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace tarn::web
