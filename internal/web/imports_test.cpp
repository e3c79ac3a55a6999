// The import routes: a job's report and pages, and what an import refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

namespace {

namespace json = boost::json;
using testing::API;
using testing::call;
using testing::errorOf;
using testing::parse;
using testing::Reply;
using testing::signedIn;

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

}  // namespace
}  // namespace tarn::web
