// Who is signed in and signing out through the API: one session or every one, and a damaged
// sessions file.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/time.h"
#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::API;
using testing::call;
using testing::errorOf;
using testing::Reply;
using testing::signedIn;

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
      (std::vector<std::string_view>{"tarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                     "tarn_route=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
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
      (std::vector<std::string_view>{"tarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                     "tarn_route=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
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

// A damaged sessions file set aside on a full disk, where the fresh one cannot be written,
// goes back: without it a session signed out before would count again, here and after a restart.
TEST_F(API, ADamagedSessionsFileThatCannotBeReplacedStaysAndEndsTheSessions) {
  ASSERT_EQ(get("/api/me").status, 200);
  std::string file = notebookDir(cfg.OIDC.Issuer, "ann-sub") + "/sessions.json";
  const std::string cut = "{\"epoch\":";
  ASSERT_FALSE(platform::WriteFileAtomic(file, cut, 0600));
  auto fresh = testing::testServer(cfg);
  platform::Handler hf = fresh->Handler();
  testing::fillDisk(".sessions.json");
  Reply r = call(hf, "GET", "/api/me", signedIn(cookie));
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_EQ(platform::ReadFile(file).value_or("missing"), cut) << "the damaged file is back";
  EXPECT_EQ(call(hf, "GET", "/api/me", signedIn(cookie)).status, 507);
  platform::SetFileSeamForTest(nullptr);
  EXPECT_EQ(call(testing::testServer(cfg)->Handler(), "GET", "/api/me", signedIn(cookie)).status,
            401);
  EXPECT_EQ(call(hf, "GET", "/api/me", signedIn(cookie)).status, 401);
  EXPECT_EQ(platform::ReadFile(file + ".damaged").value_or("missing"), cut);
}

}  // namespace
}  // namespace tarn::web
