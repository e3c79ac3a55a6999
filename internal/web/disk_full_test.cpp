// A full disk, met by every route that writes: the answer says so in one way, and nothing the
// request would have changed is changed, on disk or in what the server answers afterwards.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "internal/platform/files.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::call;
using testing::Reply;
using testing::signedIn;

const std::string kDiskFull = "{\"code\":\"disk_full\",\"error\":\"The server's disk is full\"}\n";

class DiskFull : public ::testing::Test {
 protected:
  DiskFull() : cfg(testing::testConfig(tmp.path())), srv(testing::testServer(cfg)) {
    h = srv->Handler();
    ann = testing::sessionCookie(cfg);
  }
  ~DiskFull() override { platform::SetFileSeamForTest(nullptr); }

  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(h, method, target, signedIn(ann), body);
  }
  std::string made(const std::string& method, const std::string& target, const std::string& body,
                   std::string_view member = "id") {
    Reply r = send(method, target, body);
    EXPECT_LT(r.status, 300) << target << ": " << r.body;
    return r.status < 300 ? std::string(json::parse(r.body).at(member).as_string()) : "";
  }

  // Every file under the data folder, by path, with its bytes.
  std::map<std::string, std::string> disk() {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) {
      if (!e.is_regular_file()) continue;
      auto data = platform::ReadFile(e.path());
      out[e.path().string().substr(tmp.path().size())] = data ? *data : "(unreadable)";
    }
    return out;
  }
  // What the server answers about everything a write could change.
  std::string seen(const std::string& id) {
    std::string out;
    const std::string targets[] = {
        "/api/pages",  "/api/notes?view=trash", "/api/notes/" + id, "/api/notes/" + id + "/history",
        "/api/tokens", "/api/preferences",      "/api/me"};
    for (const std::string& target : targets) {
      Reply r = send("GET", target);
      out += target + " " + std::to_string(r.status) + " " + r.body;
    }
    return out;
  }
  // From now on every file written fails as on a full disk (or only those whose path holds
  // only, when given).
  void fill(std::string only = "") { testing::fillDisk(std::move(only)); }

  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  platform::Handler h;
  std::string ann;
};

TEST_F(DiskFull, EveryWriteIsAnswered507AndChangesNothing) {
  std::string id = made("POST", "/api/notes", R"({"title":"Trip","body":"kept"})");
  std::string other = made("POST", "/api/notes", R"({"title":"Other","body":"x"})");
  std::string gone = made("POST", "/api/notes", R"({"title":"Gone","body":"y"})");
  ASSERT_EQ(send("DELETE", "/api/notes/" + gone).status, 200);
  std::string base =
      made("PUT", "/api/notes/" + id, R"({"body":"kept twice","keep":true})", "updated");
  std::string version =
      made("POST", "/api/notes/" + id + "/history", R"({"title":"Trip","body":"theirs"})", "time");
  std::string token = made("POST", "/api/tokens", R"({"name":"script","scope":"read"})");
  ASSERT_EQ(send("PUT", "/api/preferences", R"({"theme":"dark"})").status, 200);

  struct Case {
    std::string method, target, body;
  };
  const Case cases[] = {
      {"POST", "/api/notes", R"({"title":"New","body":"text"})"},
      {"PUT", "/api/notes/" + id, R"({"body":"changed","base":")" + base + R"(","keep":true})"},
      {"PUT", "/api/notes/" + id, R"({"parent":")" + other + R"("})"},
      {"POST", "/api/notes/" + id + "/history", R"({"title":"Trip","body":"mine"})"},
      {"POST", "/api/notes/" + id + "/history/" + version + "/restore",
       R"({"base":")" + base + R"("})"},
      {"POST", "/api/daily", R"({"date":"2024-03-05"})"},
      {"DELETE", "/api/notes/" + other, ""},
      {"POST", "/api/notes/" + gone + "/restore", ""},
      {"POST", "/api/tokens", R"({"name":"another","scope":"read-write"})"},
      {"DELETE", "/api/tokens/" + token, ""},
      {"PUT", "/api/preferences", R"({"theme":"light"})"},
      {"POST", "/api/import?name=a.md", "# A page\n"},
      {"POST", "/api/logout", R"({"everywhere":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::map<std::string, std::string> before = disk();
    std::string answered = seen(id);
    fill();
    Reply r = send(c.method, c.target, c.body);
    platform::SetFileSeamForTest(nullptr);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body, kDiskFull);
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(seen(id), answered);
  }
  // With room again the same requests go through.
  EXPECT_EQ(send("PUT", "/api/preferences", R"({"theme":"light"})").status, 200);
  EXPECT_EQ(send("POST", "/api/notes", R"({"title":"New","body":"text"})").status, 201);
}

// An import whose upload was kept but whose pages meet a full disk ends saying so, without the
// path it hit, and makes no page.
TEST_F(DiskFull, AnImportThatMeetsAFullDiskSaysSo) {
  made("POST", "/api/notes", R"({"title":"Trip","body":"kept"})");
  std::string pages = send("GET", "/api/pages").body;
  fill("/notes/");
  std::string job = made("POST", "/api/import?name=a.md", "# A page\n", "job");
  json::object status;
  for (int i = 0; i < 1000; ++i) {
    status = json::parse(send("GET", "/api/import/" + job).body).as_object();
    if (status.at("state").as_string() != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  platform::SetFileSeamForTest(nullptr);
  EXPECT_EQ(status.at("state").as_string(), "failed") << json::serialize(status);
  EXPECT_EQ(status.at("error").as_string(), "the server's disk is full") << json::serialize(status);
  EXPECT_EQ(send("GET", "/api/pages").body, pages);
}

}  // namespace
}  // namespace tarn::web
