// Process-level test of an import cut off by a killed server: after the restart its job says
// what was made and that it stopped, and the same archive imported again makes only the rest.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_dir.h"
#include "tests/serve_harness.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using platform::Format;
using testing::ask;
using testing::Clock;
using testing::freePort;
using testing::Tarn;
using namespace std::chrono_literals;

// Pages in the archive: enough that the import is still running when the first pages are made.
constexpr int kNotes = 4000;

// The JSON body of a reply, or null when it has none.
json::value body(const std::string& reply) {
  // The headers end at the first blank line, and the 4 skips its "\r\n\r\n". A reply without one
  // gives null.
  size_t at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return nullptr;
  // With an error code given, malformed JSON does not throw but also comes back as null, so
  // callers test is_object() before they read a field.
  boost::system::error_code ec;
  json::value v = json::parse(reply.substr(at + 4), ec);
  return ec ? json::value(nullptr) : v;
}

TEST(ImportProcess, AKilledImportSaysWhatItMadeAndTheSameArchiveMakesTheRest) {
  // The archive is built with Python's zipfile module, so a machine without python3 skips the test
  // instead of failing it.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  platform::testing::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string fixture = TARN_FIXTURES;
  // The server writes into its data folder, so it runs on a copy and the committed fixture stays
  // as it was. The settings file must come along, because the session cookie read below opens only
  // under the secret it holds.
  fs::copy(fixture + "/data", dir + "/data", fs::copy_options::recursive);
  fs::copy_file(fixture + "/tarn.json", dir + "/tarn.json");
  std::string cookie = platform::ReadFile(fixture + "/session-cookie.txt").value_or("");
  ASSERT_FALSE(cookie.empty());
  // Format fills the two plain %d with kNotes and turns each %% into the single % that Python
  // needs. The notes run from n00000 to n03999, each linking to the next, and the modulo makes the
  // last link back to n00000.
  const std::string script = Format(R"(import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(%d):
        z.writestr("Vault/Notes/n%%05d.md" %% i, "note %%d, see [[n%%05d]]" %% (i, (i + 1) %% %d))
)",
                                    kNotes, kNotes);
  ASSERT_FALSE(platform::WriteFileAtomic(dir + "/make.py", script, 0600));
  ASSERT_EQ(std::system(("python3 " + dir + "/make.py " + dir + "/vault.zip").c_str()), 0);
  std::string archive = platform::ReadFile(dir + "/vault.zip").value_or("");
  ASSERT_FALSE(archive.empty());
  // A fatal ASSERT cannot be used in a lambda that returns a value, so a refused import is
  // recorded with EXPECT and gives an empty job id, which the caller asserts on.
  auto importArchive = [&](int port) {
    json::value r = body(ask(port, cookie, "POST", "/api/import?name=vault.zip", archive));
    EXPECT_TRUE(r.is_object() && r.as_object().contains("job")) << json::serialize(r);
    return r.is_object() && r.as_object().contains("job") ? std::string(r.at("job").as_string())
                                                          : std::string();
  };
  auto status = [&](int port, const std::string& job) {
    return body(ask(port, cookie, "GET", "/api/import/" + job));
  };
  // Gives -1 when the reply is no JSON object, which the check for more than 0 pages below turns
  // into a failure.
  auto pageCount = [&](int port) -> int64_t {
    json::value v = body(ask(port, cookie, "GET", "/api/usage"));
    return v.is_object() ? v.at("pages").as_int64() : -1;
  };

  int port = freePort();
  std::string job;
  int64_t before = 0;
  {
    // The block ends the first server's lifetime before a second one starts on the same folder.
    Tarn t({"serve", "-listen", Format("127.0.0.1:%d", port)}, dir);
    ASSERT_TRUE(t.waitHealthy(port)) << t.err();
    before = pageCount(port);
    ASSERT_GT(before, 0);
    job = importArchive(port);
    ASSERT_FALSE(job.empty());
    // Killed once some pages are made, long before the last.
    bool going = false;
    for (auto until = Clock::now() + 60s; Clock::now() < until && !going;) {
      json::value s = status(port, job);
      going = s.is_object() && s.at("done").as_int64() >= 30;
      if (!going) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(going) << "the import never got going";
    // SIGKILL cannot be caught, so the server has no chance to note the stop on its way out. The
    // expected status is 128 + 9 = 137.
    t.signal(SIGKILL);
    ASSERT_EQ(t.wait(20s), 128 + SIGKILL);
  }

  port = freePort();
  Tarn t({"serve", "-listen", Format("127.0.0.1:%d", port)}, dir);
  ASSERT_TRUE(t.waitHealthy(port)) << t.err();
  // The fixture's own pages are taken off, leaving what the cut-off import added. It must lie
  // strictly between 0 and kNotes, or there would be nothing to resume or nothing left to make.
  int64_t made = pageCount(port) - before;
  ASSERT_GT(made, 0);
  ASSERT_LT(made, kNotes) << "the import finished before it was killed";
  // The id was given out by the killed process, so finding the job here shows that it outlives the
  // server.
  json::value stopped = status(port, job);
  ASSERT_TRUE(stopped.is_object()) << "the job is gone after the restart";
  EXPECT_EQ(stopped.at("state").as_string(), "failed") << json::serialize(stopped);
  EXPECT_EQ(stopped.at("stopped"), true) << json::serialize(stopped);
  const json::array& created = stopped.at("report").at("created").as_array();
  // The folder page of Notes is made first and counts as one of the pages.
  EXPECT_EQ(static_cast<int64_t>(created.size()), made) << json::serialize(stopped);
  EXPECT_EQ(stopped.at("error").as_string(),
            Format("the import stopped before it was done, when the server stopped: it made %d "
                   "of %d pages; import the same archive again to make the rest",
                   made, kNotes + 1));

  std::string again = importArchive(port);
  ASSERT_FALSE(again.empty());
  json::value done;
  // If time runs out, the last state read is still "running" and the check for "done" below fails.
  for (auto until = Clock::now() + 180s; Clock::now() < until;) {
    done = status(port, again);
    if (done.is_object() && done.at("state").as_string() != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done.is_object());
  ASSERT_EQ(done.at("state").as_string(), "done") << json::serialize(done);
  const json::object& report = done.at("report").as_object();
  int64_t already = 0;
  for (const json::value& s : report.at("skipped").as_array()) {
    EXPECT_EQ(s.at("reason").as_string(), "already imported") << json::serialize(s);
    ++already;
  }
  EXPECT_EQ(already, made);
  // The two runs together must make 4001 pages. If the first made 31, the second skips those 31
  // and creates 3970.
  EXPECT_EQ(static_cast<int64_t>(report.at("created").as_array().size()), kNotes + 1 - made);
  EXPECT_TRUE(report.at("collisions").as_array().empty()) << json::serialize(report);
  // The total read from the server confirms the reports: no page is missing and none was made
  // twice.
  EXPECT_EQ(pageCount(port), before + kNotes + 1);
  t.signal(SIGTERM);
  EXPECT_EQ(t.wait(20s), 0) << t.err();
}

}  // namespace
}  // namespace tarn
