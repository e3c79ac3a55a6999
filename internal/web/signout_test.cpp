// Signing out (alone, everywhere, at the provider) and the cookies' names under https: the
// __Host- prefix, a session from before https moved to it, a planted plain one refused.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/oidc/oidc.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/test_server.h"
#include "internal/platform/time.h"
#include "internal/web/signin_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace json = boost::json;
using testing::call;
using testing::now;
using testing::Reply;
using testing::setCookieValue;
using testing::SignIn;

TEST_F(SignIn, SignOutEndsTheProvidersSessionWhenItOffersThat) {
  int people = 0;  // a person of their own each time, since a sign-out ends that session
  auto logout = [&](const config::Config& c) {
    auto s = testing::testServer(c);
    std::string cookie = testing::sessionCookie(c, platform::Format("sub-%d", ++people));
    return call(s->Handler(), "POST", "/api/logout", testing::signedIn(cookie));
  };
  // No end_session_endpoint: a local sign-out. Either way the browser drops what it cached
  // (attachments, sent decrypted).
  Reply r = logout(cfg);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(r.headers.Get("Clear-Site-Data"), "\"cache\"");
  provider.discover({{"end_session_endpoint", provider.issuer() + "/logout?ui=1"}});
  r = logout(cfg);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body),
            (json::object{{"ok", true},
                          {"logout", provider.issuer() +
                                         "/logout?client_id=tarn&post_logout_redirect_uri=http%3A%"
                                         "2F%2F127.0.0.1%3A8490%2F%3Fsignin%3Dsignedout&ui=1"}}));
  EXPECT_EQ(r.headers.Get("Clear-Site-Data"), "\"cache\"");
  EXPECT_EQ(
      r.headers.Values("Set-Cookie"),
      (std::vector<std::string_view>{"tarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                     "tarn_route=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
  config::Config local = cfg;
  local.OIDC.Logout = "local";
  EXPECT_EQ(logout(local).body, "{\"ok\":true}\n");
  // An end-session address that is not https (and not this machine) is not used.
  provider.discover({{"end_session_endpoint", "http://auth.example.com/logout"}});
  EXPECT_EQ(logout(cfg).body, "{\"ok\":true}\n");
}

TEST_F(SignIn, SigningOutOneSessionLeavesASecondMadeInTheSameSecond) {
  auto signIn = [&] {
    tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}});
    Reply r = callback("?state=the-state&code=c", sealed(attempt()));
    EXPECT_EQ(r.headers.Get("Location"), "/");
    platform::Headers hd;
    hd.Add("Cookie", "tarn_session=" + setCookieValue(r, kSessionCookie));
    hd.Add("X-Tarn", "1");
    return hd;
  };
  platform::Headers first = signIn(), second = signIn();
  EXPECT_NE(first.Get("Cookie"), second.Get("Cookie"));
  ASSERT_EQ(call(h, "POST", "/api/logout", first).status, 200);
  EXPECT_EQ(call(h, "GET", "/api/me", first).status, 401);
  EXPECT_EQ(call(h, "GET", "/api/me", second).status, 200);
  // And one made right after the sign-out works too.
  EXPECT_EQ(call(h, "GET", "/api/me", signIn()).status, 200);
}

TEST_F(SignIn, WithHttpsTheCookiesCarryTheHostPrefix) {
  config::Config c = cfg;
  c.PublicURL = "https://notes.example.com";
  auto secure = testing::testServer(c);
  platform::Handler hs = secure->Handler();

  Reply r = call(hs, "GET", "/auth/login");
  ASSERT_EQ(r.status, 303);
  std::vector<std::string_view> set = r.headers.Values("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_TRUE(set[0].starts_with("__Host-tarn_signin=")) << set[0];
  EXPECT_TRUE(set[0].ends_with("; Path=/; Max-Age=600; HttpOnly; Secure; SameSite=Lax")) << set[0];

  tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}});
  platform::Headers hd;
  hd.Add("Cookie", "__Host-tarn_signin=" + seal("flow", attempt(), c));
  r = call(hs, "GET", "/auth/callback?state=the-state&code=c", hd);
  ASSERT_EQ(r.headers.Get("Location"), "/");
  EXPECT_EQ(r.headers.Values("Set-Cookie").at(0),
            "__Host-tarn_signin=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  std::string session = setCookieValue(r, "__Host-tarn_session");
  SessionData s;
  ASSERT_TRUE(unseal("session", session, s, c)) << session;
  EXPECT_EQ(setCookieValue(r, kSessionCookie), "absent");

  // A plain-named attempt is never read: a sibling subdomain can plant one, with the callback
  // link of the attempt its owner started, to sign this browser in as them over its own
  // session.
  tokenFor({{"sub", "eve-sub"}, {"name", "Eve"}});
  platform::Headers planted;
  planted.Add("Cookie",
              "tarn_signin=" + seal("flow", attempt(), c) + "; __Host-tarn_session=" + session);
  r = call(hs, "GET", "/auth/callback?state=the-state&code=c", planted);
  EXPECT_EQ(r.headers.Get("Location"), "/?signin=expired");
  EXPECT_EQ(setCookieValue(r, "__Host-tarn_session"), "absent");
  EXPECT_EQ(setCookieValue(r, kSessionCookie), "absent");
  EXPECT_TRUE(provider.requestsTo("/token").size() == 1) << "the code was never exchanged";

  // Two attempts (one planted) are none.
  platform::Headers two;
  two.Add("Cookie", "__Host-tarn_signin=" + seal("flow", attempt(), c) +
                        "; __Host-tarn_signin=" + seal("flow", attempt(), c));
  r = call(hs, "GET", "/auth/callback?state=the-state&code=c", two);
  EXPECT_EQ(r.headers.Get("Location"), "/?signin=expired");
  EXPECT_EQ(setCookieValue(r, "__Host-tarn_session"), "absent");
}

TEST_F(SignIn, ASessionFromBeforeHttpsMovesToTheHostPrefixedName) {
  config::Config c = cfg;
  c.PublicURL = "https://notes.example.com";
  auto secure = testing::testServer(c);
  platform::Handler hs = secure->Handler();
  std::string sealed = seal("session", SessionData{"ann-sub", "Ann", "", "", now() + 1000}, c);
  platform::Headers hd;
  hd.Add("Cookie", "tarn_session=" + sealed);
  Reply r = call(hs, "GET", "/api/me", hd);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string_view> set = r.headers.Values("Set-Cookie");
  ASSERT_EQ(set.size(), 3u);
  std::string moved = "__Host-tarn_session=" + sealed + "; Path=/; Max-Age=";
  EXPECT_TRUE(set[0].starts_with(moved)) << set[0];
  int64_t left = std::stoll(std::string(set[0].substr(moved.size())));
  EXPECT_NEAR(static_cast<double>(left), 1000, 3);
  EXPECT_TRUE(set[0].ends_with("; HttpOnly; Secure; SameSite=Lax")) << set[0];
  EXPECT_EQ(set[1], "tarn_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // The routing key, which the session had no cookie of, keeps its plain name.
  std::string route = testing::setCookieValue(r, kRouteCookie);
  EXPECT_TRUE(set[2].starts_with("tarn_route=" + route + "; Path=/; Max-Age=")) << set[2];
  EXPECT_TRUE(set[2].ends_with("; HttpOnly; Secure; SameSite=Lax")) << set[2];
  // Under its new name, with its routing key, nothing more is set.
  platform::Headers now;
  now.Add("Cookie", "__Host-tarn_session=" + sealed + "; tarn_route=" + route);
  r = call(hs, "GET", "/api/me", now);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
}

// Someone signs in over https and plants their own session under the plain name in another
// browser (from a sibling subdomain, or a plain-http page of the domain): it is not read, so
// that browser's writes never go to their notebook.
TEST_F(SignIn, APlainSessionIssuedOnceHttpsWasInUseIsNotRead) {
  config::Config c = cfg;
  c.PublicURL = "https://notes.example.com";
  std::string recorded = tmp.path() + "/https";
  auto secure = testing::testServer(c);
  platform::Handler hs = secure->Handler();
  auto since = json::parse(platform::ReadFile(recorded).value()).at("since").as_int64();
  EXPECT_NEAR(static_cast<double>(since), static_cast<double>(now()), 2);

  tokenFor({{"sub", "eve-sub"}, {"name", "Eve"}});
  platform::Headers hd;
  hd.Add("Cookie", "__Host-tarn_signin=" + seal("flow", attempt(), c));
  Reply r = call(hs, "GET", "/auth/callback?state=the-state&code=c", hd);
  std::string eve = setCookieValue(r, "__Host-tarn_session");
  ASSERT_NE(eve, "absent");
  platform::Headers victim;
  victim.Add("Cookie", "tarn_session=" + eve);
  victim.Add("X-Tarn", "1");
  r = call(hs, "GET", "/api/me", victim);
  EXPECT_EQ(r.status, 401);
  EXPECT_FALSE(r.headers.Has("Set-Cookie")) << "not moved to the __Host- name";
  EXPECT_EQ(call(hs, "POST", "/api/notes", victim, R"({"title":"Mine"})").status, 401);

  // The moment stays the first one: a server started later reads it and keeps it, so a session
  // issued over https before that start is still refused under the plain name.
  auto sessionIssued = [&](int64_t at) {
    SessionData s{"ann-sub", "Ann", "", "", now() + 3600};
    s.Issued = at;
    platform::Headers h;
    h.Add("Cookie", "tarn_session=" + seal("session", s, c));
    return h;
  };
  const int64_t first = now() - 10 * 86400;
  const std::string record = platform::Format("{\"since\":%d}\n", first);
  ASSERT_FALSE(platform::WriteFileAtomic(recorded, record, 0600));
  auto later = testing::testServer(c);
  platform::Handler hl = later->Handler();
  EXPECT_EQ(platform::ReadFile(recorded).value(), record);
  EXPECT_EQ(call(hl, "GET", "/api/me", sessionIssued(first + 1)).status, 401);
  EXPECT_EQ(call(hl, "GET", "/api/me", sessionIssued(first - 1)).status, 200);

  // A record that cannot be read reads no plain-named session, and the log says so.
  ASSERT_FALSE(platform::WriteFileAtomic(recorded, "{\"since\":", 0600));
  auto unsure = testing::testServer(c);
  platform::Handler hu = unsure->Handler();
  EXPECT_EQ(call(hu, "GET", "/api/me", sessionIssued(first - 1)).status, 401);
  bool said = false;
  for (const std::string& line : log.lines()) {
    said |=
        line.find("sessions from before https will not be read: " + recorded) != std::string::npos;
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(platform::ReadFile(recorded).value(), "{\"since\":") << "left as it was";
}

}  // namespace
}  // namespace tarn::web
