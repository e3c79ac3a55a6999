// The routing key a reverse proxy in front of several servers hashes: the tarn_route cookie set
// at sign-in and kept by the client's start, the notebook part of an access token, and a
// sign-in begun on one server and finished on another.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/encoding.h"
#include "internal/web/signin_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::call;
using testing::now;
using testing::Reply;
using testing::setCookieValue;
using testing::SignIn;

// The one Set-Cookie line of a cookie, or "" when none was set.
std::string setCookieLine(const Reply& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return std::string(line);
  }
  return "";
}

// The names of the notebook folders under the data folder.
std::vector<std::string> folders(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(cfg.DataDir) / "users")) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST_F(SignIn, AnAttemptBegunOnOneServerEndsOnAnotherWithTheSameSecret) {
  Reply started = login();
  FlowData f;
  ASSERT_TRUE(unseal("flow", setCookieValue(started, kFlowCookie), f, cfg));
  auto answer = [&] {
    provider.reply(
        200,
        json::serialize(json::object{{"id_token", provider.idToken({{"sub", "ann-sub"},
                                                                    {"name", "Ann"},
                                                                    {"email", "ann@example.com"},
                                                                    {"nonce", f.Nonce}})}}));
  };
  std::string query = "?state=" + f.State + "&code=c";
  platform::Headers hd;
  hd.Add("Cookie", std::string(kFlowCookie) + "=" + setCookieValue(started, kFlowCookie));

  // A server with another secret cannot read the attempt.
  config::Config stranger = cfg;
  stranger.Secret = "another secret of the same length, 43 chars!";
  answer();
  Reply r = call(testing::testServer(stranger)->Handler(), "GET", "/auth/callback" + query, hd);
  EXPECT_EQ(r.headers.Get("Location"), "/?signin=expired");

  // The second server of the same settings finishes it, and names the notebook's folder as the
  // routing key, for as long as the session lasts. It opens no notebook: the server the key
  // picks does, at the person's first request.
  answer();
  r = call(testing::testServer(cfg)->Handler(), "GET", "/auth/callback" + query, hd);
  ASSERT_EQ(r.headers.Get("Location"), "/") << r.body;
  ASSERT_TRUE(testing::issued(r, cfg));
  EXPECT_FALSE(fs::exists(fs::path(cfg.DataDir) / "users"));
  platform::Headers session;
  session.Add("Cookie", "tarn_session=" + setCookieValue(r, kSessionCookie));
  ASSERT_EQ(call(testing::testServer(cfg)->Handler(), "GET", "/api/pages", session).status, 200);
  std::vector<std::string> made = folders(cfg);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(setCookieLine(r, kRouteCookie),
            "tarn_route=" + made[0] + "; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax");
}

TEST_F(SignIn, TheClientsStartGivesBackAMissingRouteAndATokenNamesTheSameNotebook) {
  std::string session = testing::sessionCookie(cfg);
  ASSERT_EQ(call(h, "GET", "/api/pages", testing::signedIn(session)).status, 200);
  std::string key = folders(cfg).at(0);
  struct Case {
    const char* what;
    std::string cookies;
    std::string set;  // the tarn_route value set, or "absent"
  };
  const Case cases[] = {
      {"none sent", session, key},
      {"the notebook's", session + "; tarn_route=" + key, "absent"},
      {"another notebook's", session + "; tarn_route=0123456789abcdef0123456789abcdef", key},
      {"sent twice", session + "; tarn_route=" + key + "; tarn_route=" + key, key},
  };
  for (const Case& c : cases) {
    Reply r = call(h, "GET", "/api/me", testing::signedIn(c.cookies));
    ASSERT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(setCookieValue(r, kRouteCookie), c.set) << c.what;
    if (c.set != "absent") {
      // Until the session ends (an hour here), not the fourteen days of a new one.
      std::string line = setCookieLine(r, kRouteCookie);
      int64_t left = std::stoll(line.substr(line.find("Max-Age=") + 8));
      EXPECT_NEAR(static_cast<double>(left), 3600, 3) << line;
    }
  }
  // Other requests leave the cookie alone; so does the start of a client signed in by token.
  EXPECT_EQ(setCookieValue(call(h, "GET", "/api/pages", testing::signedIn(session)), kRouteCookie),
            "absent");
  Reply made = call(h, "POST", "/api/tokens", testing::signedIn(session),
                    R"({"name":"script","scope":"read-write","expires_days":0})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token(json::parse(made.body).at("token").as_string());
  EXPECT_TRUE(token.starts_with("tarn_" + key + "_")) << token;
  Reply viaToken = call(h, "GET", "/api/me", testing::bearer(token));
  ASSERT_EQ(viaToken.status, 200);
  EXPECT_EQ(setCookieValue(viaToken, kRouteCookie), "absent");
}

}  // namespace
}  // namespace tarn::web
