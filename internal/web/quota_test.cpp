// What a notebook holds and may hold: damaged files counted in its usage, and the quotas.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>

#include "internal/platform/files.h"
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
  // A text kept as a version (the one given up for another device's) counts as a version does.
  r = go("POST", "/api/notes/" + plan + "/history", R"({"title":"Plan","body":"given up"})");
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_EQ(errorOf(r), full40);
  EXPECT_EQ(count("version_bytes"), versions);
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
  // renaming Plan to Plan1 adds 1 + 3 and keeps the 14 bytes of Plan and the 29 of Ref as
  // versions, 90 in all.
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  c.MaxPages = 10;
  c.MaxBytes = 43 + 14 + 29;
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
            "This notebook is full: it may hold 86 bytes of pages, their kept "
            "versions and files, the trash included");
  EXPECT_EQ(parse(bobGo("GET", "/api/notes/" + plan, "")).at("title").as_string(), "Plan");
  EXPECT_EQ(parse(bobGo("GET", "/api/notes/" + ref, "")).at("body").as_string(),
            "[[Plan]] [[Plan]] [[Plan]]");
  // Renaming to a title of the same length fits exactly (14 and 29 for the versions).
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

}  // namespace
}  // namespace tarn::web
