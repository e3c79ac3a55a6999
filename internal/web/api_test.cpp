// The signed-in guard and the per-person notebooks behind it: the session and the X-Tarn
// header, the notebook's folder, opening, lock and key, failed writes and openings, the body
// limit, driven with synthetic requests through the site handler.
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

#include "internal/platform/files.h"
#include "internal/platform/test_server.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/web/api_testing.h"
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
  // Runs the look for hand-over requests as if it were now plus ahead.
  static void handOver(Server& s, std::chrono::steady_clock::duration ahead) {
    s.books_.handOver(std::chrono::steady_clock::now() + ahead);
  }
  // Sets how long a notebook asked for must be unused, and how long a request waits for one
  // another server holds; call between requests only.
  static void setHandOver(Server& s, std::chrono::steady_clock::duration idle,
                          std::chrono::steady_clock::duration wait) {
    s.books_.handoverIdle_ = idle;
    s.books_.askWait_ = wait;
  }
  // How many notebooks the server has a place for in its table, open or not.
  static size_t places(Server& s) {
    std::lock_guard lock(s.books_.mu_);
    return s.books_.slots_.size();
  }
  // Sets how many folders one look for requests reads.
  static void setLooks(Server& s, size_t n) { s.books_.looksPerTick_ = n; }
  // Sets the pause before a failed opening is tried again; call between requests only.
  static void setOpenRetry(Server& s, std::chrono::steady_clock::duration d) {
    s.books_.retry_ = d;
    s.books_.elsewhereRetry_ = d;
  }
};

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::API;
using testing::call;
using testing::errorOf;
using testing::kMissing;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// These requests lack both the session and X-Tarn. Were the header looked at first, the POST, PUT,
// DELETE and HEAD among them would get 403, so a 401 for each proves the order of the two checks.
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
    // HEAD is held to the same body as the rest because the handler is called directly here, with
    // no connection in between to drop it.
    EXPECT_EQ(r.body, "{\"code\":\"\",\"error\":\"Sign in required\"}\n") << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
  // A forged or relabelled cookie is no session either.
  SessionData s{"ann-sub", "Ann", "", "", platform::UnixSeconds(platform::Now()) + 60};
  // Three ways to fail: a value sealed correctly but for the purpose "flow", a good session with
  // one character added to its seal, and a long made-up value with 64 zeros as its seal. The
  // session has 60 seconds left, so expiry is not what refuses it.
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

// The exemption is for GET alone, not for reading in general: HEAD is refused as well. The value
// has to be exactly "1", so "0", "true" and " 1" count as no header.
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
    // An empty xTarn stands for a request without the header, not for a header with an empty
    // value.
    if (!c.xTarn.empty()) hd.Add("X-Tarn", c.xTarn);
    // One body serves both the create and the daily route, each of which would find what it needs
    // in it. A request let through by mistake would thus make a page and not merely fail on its
    // input.
    Reply r = call(h, c.method, c.target, hd, R"({"title":"Made anyway","date":"2024-03-05"})");
    EXPECT_EQ(r.status, 403) << c.method << " " << c.target << " X-Tarn=" << c.xTarn;
    EXPECT_EQ(errorOf(r), "Missing X-Tarn header");
  }
  // 403 comes before the notebook is opened, so nothing was made.
  EXPECT_FALSE(fs::exists(tmp.path() + "/users"));
  Reply r = call(h, "GET", "/api/pages", signedIn(cookie, false));
  EXPECT_EQ(r.status, 200) << r.body;
  // Zero pages confirms from the inside what the missing folder showed from the outside: none of
  // the refused requests had an effect.
  EXPECT_EQ(parse(r).at("counts").as_object().at("all").as_int64(), 0);
}

// The folder names are written out instead of being computed by notebookDir, so a change to the
// key rule fails here. Such a change would leave people's existing notebooks unreachable under
// their old names.
TEST_F(API, NotebookFolderIsNamedByTheUserKey) {
  config::Config c = testing::testConfig(tmp.path());
  std::string dir = tmp.path() + "/users/3344c227a6794042e145d3831d8e9853";  // issuer|abc
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  { std::ofstream(dir + "/owner.txt") << "someone\n"; }
  std::string abc = testing::sessionCookie(c, "abc");
  ASSERT_EQ(call(h, "POST", "/api/notes", signedIn(abc), R"({"title":"Kept"})").status, 201);
  // Opening the notebook removed the owner.txt that was lying in the folder.
  EXPECT_FALSE(fs::exists(dir + "/owner.txt"));
  // Each page is one file under notes, so counting directory entries counts pages as they are on
  // disk, whatever the server reports.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/notes"), fs::directory_iterator()), 1);

  // After a restart the same person reaches the same notebook.
  auto again = testing::testServer(c);
  Reply r = call(again->Handler(), "GET", "/api/notes", signedIn(abc));
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);

  // One trailing slash less in the issuer is another folder (and key): an empty notebook,
  // while the old folder stays as it was.
  c.OIDC.Issuer.pop_back();
  // The cookie sealed under the old settings is still accepted by this server, so the only thing
  // the shorter issuer changes here is which folder and key are used.
  auto other = testing::testServer(c);
  r = call(other->Handler(), "GET", "/api/notes", signedIn(abc));
  EXPECT_EQ(parse(r).at("total").as_int64(), 0);
  EXPECT_TRUE(fs::exists(tmp.path() + "/users/5d1d926709d4b4751c334f7ecaae67de/notes"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/notes"), fs::directory_iterator()), 1);
}

// Four threads are lined up behind one future and let go together, to make it likely that they all
// find the notebook not yet open. Each must come back with the same store.
TEST_F(API, TwoFirstRequestsOpenTheNotebookOnce) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<std::shared_ptr<store::Store>>> got;
  for (int i = 0; i < 4; i++) {
    // std::launch::async forces a thread of its own for each call. With the default policy a call
    // might be put off until get(), and the four would then run one after another.
    got.push_back(std::async(std::launch::async, [&] {
      start.wait();
      auto st = TestAccess::notebook(*srv, cfg, "ann-sub");
      return st ? *st : nullptr;
    }));
  }
  go.set_value();
  std::shared_ptr<store::Store> first = got[0].get();
  // This check has to come before the comparison: four failed openings would all give a null
  // pointer, and those are equal to each other.
  ASSERT_NE(first, nullptr);
  for (size_t i = 1; i < got.size(); i++) EXPECT_EQ(got[i].get(), first);
}

// One person's opening is held still on purpose while another person's request and a second
// request of the first run. It shows that the wait for an opening is per person, and that a
// latecomer joins an opening under way and does not start its own.
TEST_F(API, OnePersonsSlowOpeningHoldsUpNoOneElse) {
  // Ann's notebook takes until the test lets it go to open, as on a stalled disk.
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  // The promise is captured by reference, so it is declared before the futures whose threads use
  // it. Locals are destroyed in reverse order, and the future of std::async waits for its thread
  // when it is destroyed.
  auto openings = TestAccess::slowOpening(*srv, "ann-sub", reached, released);
  auto ann = std::async(std::launch::async, [&] { return get("/api/pages"); });
  // Waits until the first request is truly inside the opening. Otherwise the second person's
  // request could run before anything was blocked and the test would pass without proving its
  // point.
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  // Meanwhile Bob's first request opens his notebook, and Ann's second waits for hers.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  auto other = std::async(std::launch::async, [&] {
    return call(h, "POST", "/api/notes", signedIn(bob), R"({"title":"Bob's"})");
  });
  auto annAgain = std::async(std::launch::async, [&] { return get("/api/notes"); });
  // The result is only noted here and asserted after the release. A failed ASSERT leaves the
  // function at once, and the destructors of the futures would then wait for threads that nobody
  // lets go.
  bool answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered) << "Bob waited for Ann's notebook";
  EXPECT_EQ(other.get().status, 201);
  EXPECT_EQ(ann.get().status, 200);
  EXPECT_EQ(annAgain.get().status, 200);
  EXPECT_EQ(openings->load(), 1) << "Ann's notebook opened once";
}

// Takes the lock of the file at path as another server does, without waiting (in a child
// process); whether it was given.
bool lockAsAnotherServer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
}

// Whether another process is refused the lock of path (a child tries it and says).
bool lockedElsewhere(const std::string& path) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(lockAsAnotherServer(path) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST_F(API, AnOpenNotebookHoldsItsLockUntilItIsClosedForIdleness) {
  create("Plan", "kept");
  std::string lock = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/lock";
  EXPECT_TRUE(lockedElsewhere(lock)) << "open: another server is refused";
  // Keeping this pointer stands in for a request that is still working with the notebook.
  auto first = TestAccess::notebook(*srv, cfg, "ann-sub");
  ASSERT_TRUE(first);

  // In use (a request holds it), the notebook stays open however long it was idle.
  TestAccess::sweep(*srv, std::chrono::minutes(31));
  EXPECT_TRUE(lockedElsewhere(lock));
  // A weak pointer watches the store without keeping it in use. It is taken before the strong one
  // is dropped so that the test can tell a closed notebook from one that merely gave up its lock.
  std::weak_ptr<store::Store> old = *first;
  // Assigning a result that holds a null pointer lets go of the last reference outside the server.
  first = platform::Result<std::shared_ptr<store::Store>>(nullptr);
  // Used 29 minutes ago it stays; 30 closes it and releases the lock.
  TestAccess::sweep(*srv, std::chrono::minutes(29));
  // Both sides of the limit are tried: at 29 minutes the store lives, at 30 it is gone. The
  // sweep's clock is now plus 30 minutes and the last use lies slightly before now, so the idle
  // time is at least the full 30.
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
  // This request is what carries the new idle time to the server. The variable is unset again
  // before the sweep, yet the sweep closes the notebook after 5 minutes, so the value seen with
  // the last request is the one that counts.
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
  // The first file that does not open with that key is the notebook's data key file, written
  // when it first opened.
  EXPECT_NE(log.lines()[0].find(notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/datakey: "),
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

// A notebook with no page proves no key: opened with another one, it does not get that key
// recorded as its data key, so its files still open once the key is back.
TEST_F(API, ANotebookWithoutPagesKeepsItsKeyWhenOpenedWithAnother) {
  ASSERT_EQ(send("PUT", "/api/preferences", R"({"theme":"dark"})").status, 200);
  std::string datakey = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/datakey";
  fs::remove(datakey);  // a notebook from before data keys
  config::Config wrong = cfg;
  wrong.Key = "another encryption key, thirty-two bytes or more";
  auto other = testing::testServer(wrong);
  call(other->Handler(), "GET", "/api/pages", signedIn(cookie));
  EXPECT_FALSE(fs::exists(datakey)) << "no key is recorded that nothing proved";
  auto back = testing::testServer(cfg);
  Reply r = call(back->Handler(), "GET", "/api/preferences", signedIn(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"theme\":\"dark\""), std::string::npos) << r.body;
}

TEST_F(API, AFailedWriteSaysWhatFailedAndLogsWhereAndWhy) {
  // Both pages, and the move of one to the trash, come before the folder is broken. The restore
  // below needs a page that is already in the trash.
  std::string id = idOf(create("Plan", "text"));
  std::string gone = idOf(create("Gone"));
  ASSERT_EQ(send("DELETE", "/api/notes/" + gone).status, 200);
  // A file where the notes folder was: every write into it fails.
  std::string notes = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes";
  // A plain file in the folder's place makes every path below it fail, even for a superuser, whom
  // removed permissions would not stop. The open notebook still has its pages in memory, so
  // requests get as far as the write.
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
  // Each case has its own log capture, so the count of one line holds for that request alone.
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
  // Must come before the requests whose saves are counted, since the values below are expected to
  // start from zero.
  srv->Measure(metrics);
  // Renders the metrics anew on each call, so the value is that of the moment. The same text a
  // scraper would get is searched, which covers the names of the series as well as their numbers.
  auto value = [&](std::string_view series) {
    return platform::testing::SampleValue(metrics->Render(), series);
  };
  // Starting the server opens nothing; the first request of a person does. After the two creations
  // below one notebook is open, as both are the same person's.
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
  // One refusal of each kind: a base older than the page, JSON that breaks off, an id without a
  // page, and a title that is a number. The failures belong to the request, so an alert on failed
  // saves must stay quiet.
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
  // Catches the lines the next two failures log.
  testing::LogCapture log;
  EXPECT_EQ(send("POST", "/api/notes", R"({"title":"New"})").status, 500);
  EXPECT_EQ(send("PUT", "/api/notes/" + id, R"({"body":"again"})").status, 500);
  EXPECT_EQ(value("tarn_saves_total"), 3);
  EXPECT_EQ(value("tarn_saves_failed_total"), 2);
  // The failed creation is not counted as a page, so the number still matches what the notebook
  // holds.
  EXPECT_EQ(value("tarn_pages"), 2);
  std::string scraped = metrics->Render();
  EXPECT_EQ(platform::testing::MetricsTextProblem(scraped), "") << scraped;
}

// A notebook that fails to open is not read again on every request of its owner.
TEST_F(API, AFailedOpenIsRetriedOnlyAfterAPause) {
  // Opens and fills the notebook through the fixture's server. The failure is then met by a second
  // server, which has to read the folder from the start.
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
  // One log line after two refused requests shows that the second was answered from memory. The
  // folder was already mended, so a real attempt would have succeeded and given 200.
  EXPECT_EQ(log.lines().size(), 1u) << "the notebook was read again";
  // A pause of zero makes the remembered failure out of date at once, so the next request tries
  // the opening again without the test having to wait.
  TestAccess::setOpenRetry(*other, std::chrono::seconds(0));
  Reply r = call(other->Handler(), "GET", "/api/notes", signedIn(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
}

// What is remembered of a failed opening goes once its pause is over, so a server asked for
// many notebooks held elsewhere keeps no place for each of them.
TEST_F(API, AFailedOpeningIsForgottenAfterItsPause) {
  create("Plan");
  auto other = testing::testServer(cfg);
  TestAccess::sweep(*srv, std::chrono::minutes(60));
  std::string notes = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/notes";
  fs::rename(notes, notes + ".aside");
  std::ofstream(notes) << "a file where the folder belongs";
  testing::LogCapture log;
  ASSERT_EQ(call(other->Handler(), "GET", "/api/pages", signedIn(cookie)).status, 500);
  EXPECT_EQ(TestAccess::places(*other), 1u);
  TestAccess::sweep(*other, std::chrono::minutes(0));
  EXPECT_EQ(TestAccess::places(*other), 1u) << "within the pause";
  TestAccess::sweep(*other, std::chrono::minutes(1));
  EXPECT_EQ(TestAccess::places(*other), 0u);
}

// The list is consulted on each request, so a session that is still valid by its seal and expiry
// stops working with the first request after the change. Once the name is allowed again the same
// cookie works, so the refusal did not end the session.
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
  const size_t limit = 2 * 6 * store::kMaxBody + 4096;
  ASSERT_EQ(limit, 3149824u);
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

  // A save carries the text it started from for the merge: the longest page in the worst case
  // twice over still fits.
  std::string changed = controls;
  changed[0] = '\x02';
  sent = json::serialize(json::object{
      {"body", changed}, {"base_body", controls}, {"base", parse(r).at("updated").as_string()}});
  ASSERT_GT(sent.size(), 12 * store::kMaxBody);
  r = send("PUT", "/api/notes/" + id, sent);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(parse(r).at("body").as_string()[0], '\x02');
}

// The server holding a notebook lets go of it when another asks (a request file in its folder)
// and nobody has used it for the hand-over time; one in use, or used lately, stays.
TEST_F(API, ANotebookAskedForIsHandedOverOnceIdleAndNotWhileInUse) {
  auto metrics = std::make_shared<platform::Metrics>();
  srv->Measure(metrics);
  auto handed = [&] {
    return platform::testing::SampleValue(metrics->Render(), "tarn_notebooks_handed_over_total");
  };
  TestAccess::setHandOver(*srv, std::chrono::hours(1), std::chrono::seconds(1));
  create("Plan", "kept");
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  std::string lock = dir + "/lock";
  // Not asked for: however idle, it stays (the idle sweep closes it, much later).
  TestAccess::handOver(*srv, std::chrono::hours(2));
  EXPECT_TRUE(lockedElsewhere(lock));
  ASSERT_FALSE(platform::WriteFileAtomic(dir + "/handover", "tarn-b, process 7", 0600));
  auto held = TestAccess::notebook(*srv, cfg, "ann-sub");
  ASSERT_TRUE(held);
  testing::LogCapture log;
  struct Step {
    const char* what;
    std::chrono::steady_clock::duration ahead;
    bool stays;
  };
  const Step steps[] = {
      {"in use by a request", std::chrono::hours(2), true},
      {"used lately", std::chrono::minutes(59), true},
      {"idle for the hand-over time", std::chrono::hours(1), false},
  };
  for (const Step& s : steps) {
    if (!s.stays) held = platform::Result<std::shared_ptr<store::Store>>(nullptr);
    TestAccess::handOver(*srv, s.ahead);
    EXPECT_EQ(lockedElsewhere(lock), s.stays) << s.what;
    EXPECT_EQ(handed(), s.stays ? 0 : 1) << s.what;
  }
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" handed over the notebook in " + dir + " to tarn-b, process 7"),
            std::string::npos)
      << log.lines()[0];
  // Asked for again here, it opens afresh and the request goes with the lock.
  EXPECT_EQ(parse(get("/api/notes")).at("total").as_int64(), 1);
  EXPECT_TRUE(lockedElsewhere(lock));
  EXPECT_FALSE(fs::exists(dir + "/handover"));
}

// A server holding many notebooks reads a few of their folders at each look, going round.
TEST_F(API, EachLookForRequestsReadsAFewFoldersAndGoesRound) {
  TestAccess::setHandOver(*srv, std::chrono::hours(1), std::chrono::seconds(1));
  TestAccess::setLooks(*srv, 2);
  const std::string subs[] = {"ann-sub", "bob-sub", "cy-sub"};
  for (const std::string& sub : subs) {
    ASSERT_TRUE(TestAccess::notebook(*srv, cfg, sub));
    ASSERT_FALSE(platform::WriteFileAtomic(notebookDir(cfg.OIDC.Issuer, sub) + "/handover",
                                           "tarn-b, process 7", 0600));
  }
  auto open = [&] {
    int n = 0;
    for (const std::string& sub : subs)
      n += lockedElsewhere(notebookDir(cfg.OIDC.Issuer, sub) + "/lock");
    return n;
  };
  testing::LogCapture log;
  for (int left : {1, 0, 0}) {
    TestAccess::handOver(*srv, std::chrono::hours(2));
    EXPECT_EQ(open(), left);
  }
  EXPECT_EQ(log.lines().size(), 3u);
}

// A server refused a notebook's lock asks the holder for it and waits for the lock; when the
// holder keeps it, the answer is 503 with a Retry-After, and the request stays for the holder.
TEST_F(API, ARequestForANotebookHeldElsewhereAsksForItAndWaits) {
  create("Plan", "kept");
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  std::string lock = dir + "/lock";
  TestAccess::sweep(*srv, std::chrono::hours(1));
  ASSERT_FALSE(lockedElsewhere(lock));
  // Another server: a child holding the lock until told to go.
  int locked[2], go[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    char c = lockAsAnotherServer(lock) ? 'y' : 'n';
    if (::write(locked[1], &c, 1) != 1) ::_exit(1);
    ::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  testing::LogCapture log;
  TestAccess::setHandOver(*srv, std::chrono::seconds(3), std::chrono::milliseconds(100));
  Reply r = get("/api/notes");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.Get("Retry-After"), "1");
  EXPECT_EQ(errorOf(r), "This notebook is open on another Tarn server");
  auto asked = platform::ReadFile(dir + "/handover");
  ASSERT_TRUE(asked) << "the holder is asked for the notebook";
  EXPECT_NE(asked->find(platform::Format(", process %d", static_cast<int64_t>(::getpid()))),
            std::string::npos)
      << *asked;
  // The holder lets go while the next request waits: that request is answered.
  TestAccess::setHandOver(*srv, std::chrono::seconds(3), std::chrono::seconds(30));
  TestAccess::setOpenRetry(*srv, std::chrono::seconds(0));
  fs::remove(dir + "/handover");
  auto waiting = std::async(std::launch::async, [&] { return get("/api/notes"); });
  for (int i = 0; i < 2000 && !fs::exists(dir + "/handover"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(dir + "/handover"));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r = waiting.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
  EXPECT_FALSE(fs::exists(dir + "/handover")) << "answered, the request goes";
  EXPECT_NE(log.lines().back().find(" took over the notebook of Ann <ann@example.com> from "
                                    "another server"),
            std::string::npos)
      << log.lines().back();
  for (int fd : {locked[0], locked[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarn::web
