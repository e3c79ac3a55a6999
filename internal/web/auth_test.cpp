// Sealed cookies, the allowed list and the sign-in routes. The sign-in routes run against a
// fake provider on 127.0.0.1 whose token answers each test sets.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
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
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace json = boost::json;
using platform::testing::TestReply;
using platform::testing::TestRequest;
using platform::testing::TestServer;
using testing::call;
using testing::Reply;

int64_t now() { return platform::UnixSeconds(platform::Now()); }

config::Config plainConfig() { return testing::testConfig("/nonexistent"); }

platform::Request withCookies(std::vector<std::string> cookies) {
  platform::Headers h;
  for (const auto& c : cookies) h.Add("Cookie", c);
  return platform::Request("GET", "/api/me", h);
}

TEST(Seal, RoundTripsBothRecords) {
  config::Config c = plainConfig();
  SessionData s{"sub|1", "Ann \"A\" <Lee>", "ann@example.com", "ann", 1700000000};
  std::string v = seal("session", s, c);
  size_t dot = v.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(v.size() - dot - 1, 64u);
  EXPECT_EQ(v.substr(dot + 1), mac("session", v.substr(0, dot), c));
  EXPECT_EQ(v.substr(dot + 1).find_first_not_of("0123456789abcdef"), std::string::npos);
  // The payload is the record's JSON with its one-letter keys in order.
  EXPECT_EQ(
      platform::DecodeBase64URL(v.substr(0, dot)).value(),
      R"({"s":"sub|1","n":"Ann \"A\" \u003cLee\u003e","e":"ann@example.com","u":"ann","x":1700000000})");
  SessionData back;
  ASSERT_TRUE(unseal("session", v, back, c));
  EXPECT_EQ(back.Sub, s.Sub);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Email, s.Email);
  EXPECT_EQ(back.User, s.User);
  EXPECT_EQ(back.Exp, s.Exp);

  FlowData f{"state", "nonce", "verifier", "#/day/2024-03-05", 42};
  FlowData fb;
  ASSERT_TRUE(unseal("flow", seal("flow", f, c), fb, c));
  EXPECT_EQ(fb.State, "state");
  EXPECT_EQ(fb.Nonce, "nonce");
  EXPECT_EQ(fb.Verifier, "verifier");
  EXPECT_EQ(fb.Next, "#/day/2024-03-05");
  EXPECT_EQ(fb.Exp, 42);
}

TEST(Seal, RefusesWhatItDidNotSeal) {
  config::Config c = plainConfig();
  SessionData s{"ann-sub", "Ann", "", "", 1700000000};
  std::string good = seal("session", s, c);
  size_t dot = good.find('.');
  std::string payload = good.substr(0, dot), tag = good.substr(dot + 1);
  std::string upper = tag;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string changed = good;
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  config::Config other = c;
  other.Secret = "another secret";
  auto signedPayload = [&](std::string json) {
    std::string p = platform::Base64URL(json);
    return p + "." + mac("session", p, c);
  };
  struct Case {
    const char* what;
    std::string value;
  };
  const Case cases[] = {
      {"no full stop", payload + tag},
      {"upper-case tag", payload + "." + upper},
      {"one payload character changed", changed},
      {"tag cut short", good.substr(0, good.size() - 1)},
      {"tag one digit longer", good + "0"},
      {"empty", ""},
      {"sealed for the other use", seal("flow", FlowData{"ann-sub", "", "", "", 1700000000}, c)},
      {"sealed with another secret", seal("session", s, other)},
      {"payload not base64url", "a+b." + mac("session", "a+b", c)},
      {"payload not JSON", signedPayload("not json")},
      {"payload of the wrong type", signedPayload(R"({"s":5})")},
  };
  for (const Case& k : cases) {
    SessionData out;
    EXPECT_FALSE(unseal("session", k.value, out, c)) << k.what;
  }
  // Unknown keys are ignored and missing ones stay empty.
  SessionData out;
  ASSERT_TRUE(unseal("session", signedPayload(R"({"s":"x","zz":1})"), out, c));
  EXPECT_EQ(out.Sub, "x");
  EXPECT_EQ(out.Exp, 0);
}

TEST(Session, ReadsTheFirstCookieUpToItsLastSecond) {
  config::Config c = plainConfig();
  const int64_t t = 1700000000;
  auto cookie = [&](SessionData s, std::string_view label = "session") {
    return std::string(kSessionCookie) + "=" + seal(label, s, c);
  };
  std::string valid = cookie({"ann-sub", "Ann", "ann@example.com", "ann", t});
  std::string forged = "tarn_session=" + std::string(43, 'x') + "." + std::string(64, 'a');

  SessionState s = readSession(withCookies({valid}), c, t);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.data.Name, "Ann");
  EXPECT_FALSE(readSession(withCookies({valid}), c, t + 1).ok) << "expired a second ago";
  EXPECT_TRUE(readSession(withCookies({"a=b; " + valid + "; c=d"}), c, t).ok);
  // A second tarn_session can only have been planted (by a page on another port or a sibling
  // subdomain, which the browser then sends first or last): two are no session, whichever is
  // valid, in one header or across two.
  EXPECT_FALSE(readSession(withCookies({"a=b; " + valid + "; " + forged}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({forged + "; " + valid}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({forged, valid}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({valid, valid}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({}), c, t).ok);
  // A cookie whose name merely ends in tarn_session is another cookie.
  std::string bob = "x" + cookie({"bob-sub", "Bob", "bob@example.com", "bob", t});
  s = readSession(withCookies({bob + "; " + valid}), c, t);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.data.Sub, "ann-sub");
  EXPECT_FALSE(readSession(withCookies({bob}), c, t).ok);
  EXPECT_FALSE(readSession(withCookies({cookie({"", "Ann", "", "", t})}), c, t).ok) << "no subject";
  EXPECT_FALSE(readSession(withCookies({cookie({"ann-sub", "", "", "", t}, "flow")}), c, t).ok);

  // Someone not on the list has a readable session that is not ok.
  c.Allowed = {"bob@example.com"};
  s = readSession(withCookies({valid}), c, t);
  EXPECT_FALSE(s.ok);
}

TEST(Session, UsesTheHostPrefixWithHttpsAndReadsThePlainNameOnlyForSessionsFromBefore) {
  config::Config c = plainConfig();
  c.PublicURL = "https://notes.example.com";
  const int64_t t = 1700000000;
  const int64_t https = t - 100;  // the data folder was first served over https then
  // Sessions of before the issue time was kept, which all lasted 14 days: issued long before.
  std::string ann = seal("session", SessionData{"ann-sub", "Ann", "", "", t}, c);
  std::string bob = seal("session", SessionData{"bob-sub", "Bob", "", "", t}, c);
  auto issued = [&](std::string sub, int64_t at) {
    SessionData s{std::move(sub), "", "", "", t + 3600};
    s.Issued = at;
    return seal("session", s, c);
  };
  std::string expired = seal("session", SessionData{"ann-sub", "Ann", "", "", t - 1}, c);
  struct Case {
    std::string what;
    std::vector<std::string> cookies;
    std::string sub;  // empty: signed out
    bool legacy;
  };
  const Case cases[] = {
      {"the prefixed name", {"__Host-tarn_session=" + ann}, "ann-sub", false},
      {"a session from before https", {"tarn_session=" + ann}, "ann-sub", true},
      {"one issued a second before https",
       {"tarn_session=" + issued("ann-sub", https - 1)},
       "ann-sub",
       true},
      // Anyone may sign in over https and plant their own session under the plain name.
      {"one issued as https began", {"tarn_session=" + issued("eve-sub", https)}, "", false},
      {"one issued over https", {"tarn_session=" + issued("eve-sub", t)}, "", false},
      {"a planted plain cookie beside the prefixed one",
       {"tarn_session=" + bob + "; __Host-tarn_session=" + ann},
       "ann-sub",
       false},
      {"a plain one beside an expired prefixed one",
       {"__Host-tarn_session=" + expired, "tarn_session=" + bob},
       "",
       false},
      {"a plain one beside two prefixed",
       {"__Host-tarn_session=" + ann + "; __Host-tarn_session=" + ann, "tarn_session=" + bob},
       "",
       false},
      {"two prefixed", {"__Host-tarn_session=" + ann, "__Host-tarn_session=" + bob}, "", false},
      {"two plain", {"tarn_session=" + bob + "; tarn_session=" + ann}, "", false},
      {"the prefix spelt otherwise is another cookie", {"__host-tarn_session=" + ann}, "", false},
  };
  for (const Case& k : cases) {
    SessionState s = readSession(withCookies(k.cookies), c, t, https);
    EXPECT_EQ(s.ok, !k.sub.empty()) << k.what;
    if (s.ok) {
      EXPECT_EQ(s.data.Sub, k.sub) << k.what;
      EXPECT_EQ(s.legacy, k.legacy) << k.what;
    }
  }
  // Without the moment https began no plain-named session is read at all.
  EXPECT_FALSE(readSession(withCookies({"tarn_session=" + ann}), c, t).ok);
  // Without https the browser would not keep a __Host- cookie, so the plain name is the one.
  c.PublicURL = "http://127.0.0.1:8490";
  EXPECT_FALSE(readSession(withCookies({"__Host-tarn_session=" + ann}), c, t).ok);
  SessionState plain = readSession(withCookies({"tarn_session=" + issued("ann-sub", t)}), c, t);
  EXPECT_TRUE(plain.ok);
  EXPECT_FALSE(plain.legacy);
}

// A session ends at its end, or sooner once session_hours (or allowed_groups, which shortens the
// default to a day) makes sessions shorter than it was issued for, so a lower setting applies
// to the sessions already out there.
TEST(Session, LastsAsLongAsTheSettingsSayNowWhateverItWasIssuedFor) {
  config::Config c = plainConfig();
  const int64_t t = 1700000000, hour = 3600;
  auto issued = [&](int64_t at, int64_t exp) {
    SessionData s{"ann-sub", "Ann", "ann@example.com", "ann", exp};
    s.Issued = at;
    s.Groups = {"staff"};
    return std::string(kSessionCookie) + "=" + seal("session", s, c);
  };
  // Before issue times were kept, every session lasted 14 days from its issue.
  auto old = [&](int64_t exp) {
    SessionData s{"ann-sub", "Ann", "ann@example.com", "ann", exp};
    s.Groups = {"staff"};
    return std::string(kSessionCookie) + "=" + seal("session", s, c);
  };
  struct Case {
    std::string what, cookie;
    std::vector<std::string> groups;
    int64_t hours;
    bool ok;
  };
  const Case cases[] = {
      {"13 days old, no groups", issued(t - 13 * 24 * hour, t + 24 * hour), {}, 0, true},
      {"13 days old, with groups", issued(t - 13 * 24 * hour, t + 24 * hour), {"staff"}, 0, false},
      {"23 hours old, with groups", issued(t - 23 * hour, t + hour), {"staff"}, 0, true},
      {"a day old to the second, with groups", issued(t - 24 * hour, t + hour), {"staff"}, 0, true},
      {"a day and a second old, with groups",
       issued(t - 24 * hour - 1, t + hour),
       {"staff"},
       0,
       false},
      {"3 hours old, 2 hours set", issued(t - 3 * hour, t + 20 * hour), {}, 2, false},
      {"3 hours old, 4 hours set", issued(t - 3 * hour, t + 20 * hour), {}, 4, true},
      {"longer setting, its own end still holds", issued(t - 3 * hour, t - 1), {}, 100, false},
      {"from before issue times, 2 days old, no groups", old(t + 12 * 24 * hour), {}, 0, true},
      {"from before issue times, 2 days old, with groups",
       old(t + 12 * 24 * hour),
       {"staff"},
       0,
       false},
      {"from before issue times, 2 days old, 72 hours set",
       old(t + 12 * 24 * hour),
       {"staff"},
       72,
       true},
  };
  for (const Case& k : cases) {
    c.AllowedGroups = k.groups;
    c.SessionHours = k.hours;
    EXPECT_EQ(readSession(withCookies({k.cookie}), c, t).ok, k.ok) << k.what;
  }
}

TEST(Allowed, MatchesEachKindOfIdentityByItsOwnRule) {
  struct Case {
    std::vector<std::string> list;
    SessionData who;
    bool want;
  };
  SessionData ann{"ann-sub", "Ann", "ann@example.com", "ann", 0};
  SessionData unverified = ann;
  unverified.EmailUnverified = true;
  const Case cases[] = {
      {{}, {"x", "", "", "", 0}, true},
      // E-mail addresses and user names fold ASCII letters only; subjects are exact.
      {{"  ANN@Example.COM "}, ann, true},
      {{"bob", "ann"}, ann, true},
      {{"ANN"}, ann, true},
      {{"sub-123"}, {"sub-123", "", "", "", 0}, true},
      {{"ROOT-SUB"}, {"root-sub", "", "", "", 0}, false},
      {{"Ann"}, {"x", "Ann", "ann@example.com", "annie", 0}, false},  // the display name
      {{"bob@example.com"}, ann, false},
      {{""}, {"x", "", "", "", 0}, false},  // an empty entry matches nobody
      {{"ann@example"}, ann, false},
      // No Unicode folding: these are other people's names.
      {{"STRASSE"}, {"x", "", "", "straße", 0}, false},
      {{"strasse"}, {"x", "", "", "STRASSE", 0}, true},
      {{"ſam"}, {"x", "", "", "sam", 0}, false},  // U+017F LONG S
      {{"sam"}, {"x", "", "", "ſam", 0}, false},
      {{"\xC3\x89lise"}, {"x", "", "", "\xC3\xA9lise", 0}, false},  // É is not folded to é
      // The same name in another Unicode form is the same name (NFC).
      {{"e\xCC\x81lise"}, {"x", "", "", "\xC3\xA9lise", 0}, true},
      {{"jos\xC3\xA9@example.com"}, {"x", "", "jose\xCC\x81@EXAMPLE.com", "", 0}, true},
      // A prefix says what the entry is, and it is compared with that alone.
      {{"email:ann@example.com"}, ann, true},
      {{"email:ann"}, ann, false},
      {{"user:ann"}, ann, true},
      {{"user:ann@example.com"}, ann, false},
      {{"sub:ann-sub"}, ann, true},
      {{"sub:ANN-SUB"}, ann, false},
      {{"sub:ann"}, ann, false},
      {{"user: ann "}, ann, true},
      // An address the provider says is not verified is not the person's.
      {{"ann@example.com"}, unverified, false},
      {{"email:ann@example.com"}, unverified, false},
      {{"ann@example.com", "user:ann"}, unverified, true},
  };
  for (const Case& k : cases) {
    config::Config c = plainConfig();
    c.Allowed = k.list;
    EXPECT_EQ(allowed(k.who, c), k.want)
        << (k.list.empty() ? "(empty)" : k.list[0]) << " / " << k.who.User;
  }
}

TEST(SetCookie, WritesItsAttributesAndRemovals) {
  config::Config c = plainConfig();
  platform::Response w;
  setCookie(w, "tarn_session", "v.1", "/", kSessionLifetime, c);
  setCookie(w, "tarn_signin", "", "/auth/", kFlowLifetime, c);
  c.PublicURL = "https://notes.example.com";
  setCookie(w, "tarn_signin", "f.2", "/auth/", kFlowLifetime, c);
  c.PublicURL = "HTTPS://notes.example.com";  // as loaded: the scheme is lower-cased
  c.Defaults();
  setCookie(w, "tarn_signin", "f.3", "/auth/", kFlowLifetime, c);
  EXPECT_EQ(w.header().Values("Set-Cookie"),
            (std::vector<std::string_view>{
                "tarn_session=v.1; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax",
                "tarn_signin=; Path=/auth/; Max-Age=0; HttpOnly; SameSite=Lax",
                "tarn_signin=f.2; Path=/auth/; Max-Age=600; HttpOnly; Secure; SameSite=Lax",
                "tarn_signin=f.3; Path=/auth/; Max-Age=600; HttpOnly; Secure; SameSite=Lax",
            }));
}

// A provider that serves its discovery document and a token endpoint whose answer the test
// sets. It records the token requests' forms.
class FakeProvider {
 public:
  FakeProvider() : srv_([this](const TestRequest& r) { return answer(r); }) {}

  std::string issuer() const { return srv_.url(); }
  // Sets the token endpoint's next answers.
  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // An ID token for the client "tarn" with these claims added.
  std::string idToken(json::object claims) const {
    claims["iss"] = issuer();
    claims["aud"] = "tarn";
    claims["exp"] = now() + 300;
    return "eyJhbGciOiJub25lIn0." + platform::Base64URL(json::serialize(claims)) + ".sig";
  }
  // The token request forms received so far.
  std::vector<std::string> forms() const {
    std::vector<std::string> out;
    for (const auto& r : srv_.requests()) {
      if (r.target == "/token") out.push_back(r.body);
    }
    return out;
  }
  // The requests received so far at one target.
  std::vector<TestRequest> requestsTo(std::string_view target) const {
    std::vector<TestRequest> out;
    for (const auto& r : srv_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  // Adds members to the discovery document (such as userinfo_endpoint).
  void discover(json::object extra) {
    std::lock_guard lock(mu_);
    extra_ = std::move(extra);
  }
  // Sets the UserInfo endpoint's answer (served at /userinfo).
  void userInfo(int status, json::object body) {
    std::lock_guard lock(mu_);
    infoStatus_ = status;
    info_ = json::serialize(body);
  }

 private:
  TestReply answer(const TestRequest& r) {
    std::lock_guard lock(mu_);
    if (r.target == "/.well-known/openid-configuration") {
      json::object d{{"issuer", issuer()},
                     {"authorization_endpoint", issuer() + "/authorize?prompt=login"},
                     {"token_endpoint", issuer() + "/token"}};
      for (const auto& [k, v] : extra_) d[k] = v;
      return {200, json::serialize(d)};
    }
    if (r.target == "/token") return {status_, body_};
    if (r.target == "/userinfo") return {infoStatus_, info_};
    return {404, "{}"};
  }

  std::mutex mu_;
  int status_ = 500;
  std::string body_;
  json::object extra_;
  int infoStatus_ = 500;
  std::string info_;
  TestServer srv_;  // last: it stops before the members its handler reads
};

// The query parameters of an address.
std::map<std::string, std::string> queryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return out;
  for (auto p : u->params()) out[p.key] = p.value;
  return out;
}

// Takes the value of one Set-Cookie by name ("" when removed), or "absent".
std::string setCookieValue(const Reply& r, std::string_view name) {
  for (std::string_view line : r.headers.Values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) {
      std::string_view v = line.substr(name.size() + 1);
      return std::string(v.substr(0, v.find(';')));
    }
  }
  return "absent";
}

class SignIn : public ::testing::Test {
 protected:
  SignIn()
      : cfg(testing::testConfig(tmp.path(), provider.issuer())),
        srv(testing::testServer(cfg)),
        h(srv->Handler()) {}

  // Starts a sign-in and returns the redirect.
  Reply login(const std::string& query = "") { return call(h, "GET", "/auth/login" + query); }
  // Sends a callback with a sealed attempt cookie (none when flowCookie is empty).
  Reply callback(const std::string& query, const std::string& flowCookie) {
    platform::Headers hd;
    if (!flowCookie.empty()) hd.Add("Cookie", std::string(kFlowCookie) + "=" + flowCookie);
    return call(h, "GET", "/auth/callback" + query, hd);
  }
  FlowData attempt(int64_t exp = now() + 600) {
    return {"the-state", "the-nonce", "the-verifier", "", exp};
  }
  std::string sealed(const FlowData& f) { return seal("flow", f, cfg); }
  // The ID token reply for a person with these claims and the attempt's nonce.
  void tokenFor(json::object claims) {
    claims["nonce"] = "the-nonce";
    provider.reply(200, json::serialize(json::object{{"id_token", provider.idToken(claims)}}));
  }

  FakeProvider provider;
  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  platform::Handler h;
  testing::LogCapture log;
};

TEST_F(SignIn, LoginSendsTheBrowserToTheProviderWithASealedAttempt) {
  Reply r = login("?next=%23%2Fday%2F2024-03-05");
  ASSERT_EQ(r.status, 303);
  std::string location(r.headers.Get("Location"));
  EXPECT_TRUE(location.starts_with(provider.issuer() + "/authorize?")) << location;
  auto q = queryOf(location);

  std::string value = setCookieValue(r, kFlowCookie);
  FlowData f;
  ASSERT_TRUE(unseal("flow", value, f, cfg)) << value;
  EXPECT_EQ(f.State.size(), 24u);
  EXPECT_EQ(f.Nonce.size(), 24u);
  EXPECT_EQ(f.Verifier.size(), 54u);
  EXPECT_EQ(f.Next, "#/day/2024-03-05");
  EXPECT_NEAR(static_cast<double>(f.Exp), static_cast<double>(now() + 600), 2);
  EXPECT_EQ(q["state"], f.State);
  EXPECT_EQ(q["nonce"], f.Nonce);
  EXPECT_EQ(q["code_challenge"], oidc::Challenge(f.Verifier));
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["redirect_uri"], "http://127.0.0.1:8490/auth/callback");
  EXPECT_NE(std::string(r.headers.Get("Set-Cookie")).find("; Path=/auth/; Max-Age=600; HttpOnly"),
            std::string::npos);
  EXPECT_TRUE(log.lines().empty());
}

// The sign-in screen names the provider before anyone is signed in, the settings after.
TEST_F(SignIn, TheProvidersNameIsToldBeforeAndAfterSigningIn) {
  Reply r = call(h, "GET", "/auth/provider");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"Authentik\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  config::Config c = cfg;
  c.OIDC.Name = "Keycloak";
  auto named = testing::testServer(c);
  platform::Handler hn = named->Handler();
  EXPECT_EQ(call(hn, "GET", "/auth/provider").body, "{\"name\":\"Keycloak\"}\n");
  Reply me = call(hn, "GET", "/api/me", testing::signedIn(testing::sessionCookie(c)));
  EXPECT_EQ(json::parse(me.body).at("provider"), "Keycloak") << me.body;
}

TEST_F(SignIn, LoginKeepsOnlyReturnAddressesInsideTheClient) {
  struct Case {
    std::string next, kept;
  };
  const Case cases[] = {
      {"%23%2Fday%2F2024-03-05", "#/day/2024-03-05"},
      {"%23/tag/a~b_c.d%25e-f", "#/tag/a~b_c.d%e-f"},
      {"https%3A%2F%2Fevil.example%2F%23%2F", ""},
      {"%2F%2Fevil.example", ""},
      {"%23%2Fpage%3Fx%3D1", ""},
      {"%23%2F" + std::string(300, 'a'), "#/" + std::string(300, 'a')},
      {"%23%2F" + std::string(301, 'a'), ""},
      {"%23x", ""},
      {"%2F%5Cevil.example", ""},
      {"%23%2F%5Cevil.example", ""},
      {"%23%2Fday%0A%2F2024-03-05", ""},
      {"%23%2Fday%0D%0ALocation:%20x", ""},
      {"%23%2Fa%00", ""},
      {"%23%2Fday%2F2024-03-05%0A", ""},
      {"%2523%252F", ""},
      // A doubled slash after #/ is still a place in the client: the browser keeps all of
      // it as the fragment of this site's own address.
      {"%23%2F%2Fevil.example", "#//evil.example"},
  };
  for (const Case& c : cases) {
    Reply r = login("?next=" + c.next);
    FlowData f;
    ASSERT_TRUE(unseal("flow", setCookieValue(r, kFlowCookie), f, cfg)) << c.next;
    EXPECT_EQ(f.Next, c.kept) << c.next;
  }
}

TEST_F(SignIn, LoginWithTheProviderDownEndsUnavailable) {
  std::string gone;
  {
    TestServer closed([](const TestRequest&) { return TestReply{}; });
    gone = closed.url();
  }
  config::Config c = testing::testConfig(tmp.path(), gone);
  auto down = testing::testServer(c);
  auto metrics = std::make_shared<platform::Metrics>();
  down->Measure(metrics);
  Reply r = call(down->Handler(), "GET", "/auth/login");
  EXPECT_EQ(platform::testing::SampleValue(metrics->Render(),
                                           "tarn_signins_total{outcome=\"unavailable\"}"),
            1);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.headers.Get("Location"), "/?signin=unavailable");
  EXPECT_FALSE(r.headers.Has("Set-Cookie"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(" sign-in: the sign-in provider is not reachable: "),
            std::string::npos)
      << log.lines()[0];
}

TEST_F(SignIn, CallbackIssuesASessionAndReturnsToTheKeptAddress) {
  tokenFor({{"sub", "ann-sub"},
            {"name", "Ann"},
            {"email", "ann@example.com"},
            {"preferred_username", "ann"}});
  auto metrics = std::make_shared<platform::Metrics>();
  srv->Measure(metrics);
  FlowData f = attempt();
  f.Next = "#/day/2024-03-05";
  Reply r = callback("?state=the-state&code=the-code", sealed(f));
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.headers.Get("Location"), "/#/day/2024-03-05");
  EXPECT_EQ(setCookieValue(r, kFlowCookie), "") << "the attempt is removed";
  std::string scraped = metrics->Render();
  EXPECT_EQ(platform::testing::SampleValue(scraped, "tarn_signins_total{outcome=\"ok\"}"), 1)
      << scraped;
  EXPECT_EQ(platform::testing::MetricsTextProblem(scraped), "") << scraped;
  SessionData s;
  ASSERT_TRUE(unseal("session", setCookieValue(r, kSessionCookie), s, cfg));
  EXPECT_EQ(s.Sub, "ann-sub");
  EXPECT_EQ(s.Name, "Ann");
  EXPECT_EQ(s.Email, "ann@example.com");
  EXPECT_EQ(s.User, "ann");
  EXPECT_NEAR(static_cast<double>(s.Exp), static_cast<double>(now() + 14 * 86400), 2);
  bool maxAge = false;
  for (auto line : r.headers.Values("Set-Cookie")) {
    maxAge |= line.starts_with("tarn_session=") &&
              line.ends_with("; Path=/; Max-Age=1209600; HttpOnly; SameSite=Lax");
  }
  EXPECT_TRUE(maxAge);
  // The code went out with the attempt's verifier and the client's secret in the form.
  ASSERT_EQ(provider.forms().size(), 1u);
  std::string form = provider.forms()[0];
  EXPECT_NE(form.find("code=the-code"), std::string::npos) << form;
  EXPECT_NE(form.find("code_verifier=the-verifier"), std::string::npos) << form;
  EXPECT_NE(form.find("client_secret=client-secret"), std::string::npos) << form;

  // The session works at once.
  platform::Headers hd;
  hd.Add("Cookie", "tarn_session=" + setCookieValue(r, kSessionCookie));
  Reply me = call(h, "GET", "/api/me", hd);
  EXPECT_EQ(
      me.body,
      "{\"email\":\"ann@example.com\",\"name\":\"Ann\",\"provider\":\"Authentik\","
      "\"version\":\"v9.9.9-test\",\"limits\":{\"page_bytes\":262144,\"title_chars\":120}}\n");
}

TEST_F(SignIn, CallbackOutcomes) {
  struct Case {
    const char* what;
    std::string query;
    std::string cookie;  // sealed attempt, or empty for none
    int tokenStatus;
    std::string tokenBody;
    std::string outcome;
    std::string logged;  // a part of the one log line, or empty for none
  };
  std::string valid = sealed(attempt());
  // A forgery changes the last character of the tag, whatever it was.
  std::string forged = valid;
  forged.back() = forged.back() == '0' ? '1' : '0';
  std::string okToken = json::serialize(
      json::object{{"id_token", provider.idToken({{"sub", "ann-sub"}, {"nonce", "the-nonce"}})}});
  const Case cases[] = {
      {"no attempt, even with a provider error", "?error=access_denied&state=the-state", "", 200,
       okToken, "expired", ""},
      {"attempt expired a second ago", "?state=the-state&code=c", sealed(attempt(now() - 1)), 200,
       okToken, "expired", ""},
      {"attempt sealed for sessions", "?state=the-state&code=c",
       seal("session", SessionData{"the-state", "", "", "", now() + 600}, cfg), 200, okToken,
       "expired", ""},
      {"forged attempt", "?state=the-state&code=c", forged, 200, okToken, "expired", ""},
      {"provider error, state not checked",
       "?error=access_denied&error_description=User+said+no&state=other", valid, 200, okToken,
       "denied", "sign-in: the provider answered \"access_denied\": User said no"},
      {"state mismatch", "?state=the-statf&code=c", valid, 200, okToken, "failed", ""},
      {"no state", "?code=c", valid, 200, okToken, "failed", ""},
      {"no code", "?state=the-state", valid, 200, okToken, "failed", ""},
      {"code refused", "?state=the-state&code=c", valid, 400, R"({"error":"invalid_grant"})",
       "failed", "sign-in: the provider refused the code: invalid_grant  (400 Bad Request)"},
      {"token endpoint down", "?state=the-state&code=c", valid, 503, "", "unavailable",
       "sign-in: the sign-in provider is not reachable: token endpoint answered 503 Service "
       "Unavailable"},
      {"wrong nonce", "?state=the-state&code=c", valid, 200,
       json::serialize(
           json::object{{"id_token", provider.idToken({{"sub", "a"}, {"nonce", "x"}})}}),
       "failed", "sign-in: the ID token does not match this sign-in attempt"},
  };
  auto metrics = std::make_shared<platform::Metrics>();
  srv->Measure(metrics);
  const char* outcomes[] = {"ok", "expired", "denied", "failed", "unavailable"};
  auto signins = [&](std::string_view outcome) {
    return platform::testing::SampleValue(
        metrics->Render(), "tarn_signins_total{outcome=\"" + std::string(outcome) + "\"}");
  };
  for (const Case& c : cases) {
    provider.reply(c.tokenStatus, c.tokenBody);
    size_t before = log.lines().size();
    std::map<std::string, double> counted;
    for (const char* o : outcomes) counted[o] = signins(o);
    Reply r = callback(c.query, c.cookie);
    // The outcome's counter moved by one and no other did.
    for (const char* o : outcomes) {
      EXPECT_EQ(signins(o), counted[o] + (o == c.outcome ? 1 : 0)) << c.what << ": " << o;
    }
    EXPECT_EQ(r.status, 303) << c.what;
    EXPECT_EQ(r.headers.Get("Location"), "/?signin=" + c.outcome) << c.what;
    EXPECT_EQ(setCookieValue(r, kFlowCookie), "") << c.what << ": the attempt is always removed";
    EXPECT_EQ(setCookieValue(r, kSessionCookie), "absent") << c.what;
    std::vector<std::string> lines(log.lines().begin() + static_cast<long>(before),
                                   log.lines().end());
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << c.what << ": " << lines[0];
    }
  }
}

TEST_F(SignIn, DisplayNameIsTheFirstNonBlankClaimOrYou) {
  struct Case {
    std::string name, user, email, want;
  };
  const Case cases[] = {
      {"Ann Lee", "ann", "ann@example.com", "Ann Lee"},
      {"  ", "ann", "ann@example.com", "ann"},
      {"", "", "ann@example.com", "ann@example.com"},
      {" Ann ", "", "", " Ann "},
      {" ", "\t", "", "You"},
  };
  for (const Case& c : cases) {
    tokenFor(
        {{"sub", "ann-sub"}, {"name", c.name}, {"preferred_username", c.user}, {"email", c.email}});
    Reply r = callback("?state=the-state&code=c", sealed(attempt()));
    ASSERT_EQ(r.headers.Get("Location"), "/") << c.want;
    SessionData s;
    ASSERT_TRUE(unseal("session", setCookieValue(r, kSessionCookie), s, cfg));
    EXPECT_EQ(s.Name, c.want);
  }
}

TEST_F(SignIn, APersonNotOnTheAllowedListIsDenied) {
  config::Config c = cfg;
  c.Allowed = {"bob@example.com"};
  auto strict = testing::testServer(c);
  tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}, {"preferred_username", "ann"}});
  platform::Headers hd;
  hd.Add("Cookie", std::string(kFlowCookie) + "=" + seal("flow", attempt(), c));
  Reply r = call(strict->Handler(), "GET", "/auth/callback?state=the-state&code=c", hd);
  EXPECT_EQ(r.headers.Get("Location"), "/?signin=denied");
  EXPECT_EQ(setCookieValue(r, kFlowCookie), "");
  EXPECT_EQ(setCookieValue(r, kSessionCookie), "absent");
  ASSERT_EQ(log.lines().size(), 1u);
  // Without an e-mail address the line names the user name.
  EXPECT_NE(log.lines()[0].find("sign-in: Ann (ann) is not on the allowed list"), std::string::npos)
      << log.lines()[0];
}

TEST_F(SignIn, ANewSessionCarriesThePersonsCurrentEpoch) {
  // The folder of issuer|ann-sub, as the notes routes name it, after two "Sign out everywhere".
  std::string key = platform::Hex(platform::Sha256(cfg.OIDC.Issuer + "|ann-sub").substr(0, 16));
  std::string dir = tmp.path() + "/users/" + key;
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  ASSERT_FALSE(
      platform::WriteFileAtomic(dir + "/sessions.json", R"({"epoch":2,"ended":{}})", 0600));
  tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}});
  Reply r = callback("?state=the-state&code=c", sealed(attempt()));
  ASSERT_EQ(r.headers.Get("Location"), "/");
  SessionData s;
  ASSERT_TRUE(unseal("session", setCookieValue(r, kSessionCookie), s, cfg));
  EXPECT_EQ(s.Epoch, 2);
  platform::Headers hd;
  hd.Add("Cookie", "tarn_session=" + setCookieValue(r, kSessionCookie));
  EXPECT_EQ(call(h, "GET", "/api/me", hd).status, 200);
}

TEST_F(SignIn, ADamagedSessionsFileDoesNotStopSigningInAgain) {
  std::string key = platform::Hex(platform::Sha256(cfg.OIDC.Issuer + "|ann-sub").substr(0, 16));
  std::string dir = tmp.path() + "/users/" + key;
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  ASSERT_FALSE(platform::WriteFileAtomic(dir + "/sessions.json", R"({"epoch":2,"en)", 0600));
  tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}});
  Reply r = callback("?state=the-state&code=c", sealed(attempt()));
  ASSERT_EQ(r.headers.Get("Location"), "/");
  platform::Headers hd;
  hd.Add("Cookie", "tarn_session=" + setCookieValue(r, kSessionCookie));
  EXPECT_EQ(call(h, "GET", "/api/me", hd).status, 200);
  EXPECT_TRUE(platform::IsRegularFile(dir + "/sessions.json.damaged"));
}

// The session a callback issued, or nothing when it issued none.
std::optional<SessionData> issued(const Reply& r, const config::Config& cfg) {
  SessionData s;
  std::string v = setCookieValue(r, kSessionCookie);
  if (v == "absent" || !unseal("session", v, s, cfg)) return std::nullopt;
  return s;
}

TEST_F(SignIn, UserInfoFillsInWhatTheIDTokenLeavesOutAboutTheSamePerson) {
  provider.discover({{"userinfo_endpoint", provider.issuer() + "/userinfo"}});
  json::object info{{"sub", "ann-sub"},           {"name", "Ann from UserInfo"},
                    {"email", "ann@example.com"}, {"preferred_username", "ann"},
                    {"email_verified", true},     {"groups", json::array{"staff", "x"}}};
  struct Case {
    std::string what;
    json::object idClaims;
    json::object info;
    std::string outcome;
    std::string name, email, user;
    bool asked;
  };
  const Case cases[] = {
      {"claims only in UserInfo",
       {{"sub", "ann-sub"}},
       info,
       "/",
       "Ann from UserInfo",
       "ann@example.com",
       "ann",
       true},
      {"the ID token wins where both have a claim",
       {{"sub", "ann-sub"}, {"name", "Ann Lee"}, {"email", "lee@example.com"}},
       info,
       "/",
       "Ann Lee",
       "lee@example.com",
       "ann",
       true},
      {"UserInfo about someone else fails the sign-in",
       {{"sub", "ann-sub"}},
       {{"sub", "bob-sub"}, {"name", "Bob"}},
       "/?signin=failed",
       "",
       "",
       "",
       true},
      {"a complete ID token needs no UserInfo",
       {{"sub", "ann-sub"},
        {"name", "Ann"},
        {"email", "ann@example.com"},
        {"preferred_username", "ann"},
        {"email_verified", true},
        {"groups", json::array{}}},
       info,
       "/",
       "Ann",
       "ann@example.com",
       "ann",
       false},
  };
  for (const Case& k : cases) {
    size_t before = provider.requestsTo("/userinfo").size();
    json::object claims = k.idClaims;
    claims["nonce"] = "the-nonce";
    provider.reply(200, json::serialize(json::object{{"id_token", provider.idToken(claims)},
                                                     {"access_token", "the-access-token"}}));
    provider.userInfo(200, k.info);
    size_t logged = log.lines().size();
    Reply r = callback("?state=the-state&code=c", sealed(attempt()));
    EXPECT_EQ(r.headers.Get("Location"), k.outcome) << k.what;
    auto asked = provider.requestsTo("/userinfo");
    EXPECT_EQ(asked.size() - before, k.asked ? 1u : 0u) << k.what;
    if (k.asked && asked.size() > before) {
      EXPECT_EQ(asked.back().Header("Authorization"), "Bearer the-access-token") << k.what;
    }
    auto s = issued(r, cfg);
    if (k.name.empty()) {
      EXPECT_FALSE(s) << k.what;
      ASSERT_EQ(log.lines().size(), logged + 1) << k.what;
      EXPECT_NE(log.lines().back().find(
                    "sign-in: the UserInfo answer is about the subject \"bob-sub\", not "
                    "\"ann-sub\""),
                std::string::npos)
          << log.lines().back();
      continue;
    }
    ASSERT_TRUE(s) << k.what;
    EXPECT_EQ(s->Name, k.name) << k.what;
    EXPECT_EQ(s->Email, k.email) << k.what;
    EXPECT_EQ(s->User, k.user) << k.what;
  }
}

TEST_F(SignIn, AllowedGroupsLetInAnyMemberAndKeepOnlyThoseGroups) {
  config::Config c = cfg;
  c.Allowed = {"carol@example.com"};
  c.AllowedGroups = {"staff", "Admins"};
  auto strict = testing::testServer(c);
  platform::Handler hs = strict->Handler();
  provider.discover({{"userinfo_endpoint", provider.issuer() + "/userinfo"}});
  struct Case {
    std::string what;
    json::value groups;      // in the ID token; null: left out
    json::value infoGroups;  // in UserInfo; null: left out
    std::string outcome;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"a member", json::array{"x", "staff", "staff"}, nullptr, "/", {"staff"}},
      {"groups as one string", "Admins", nullptr, "/", {"Admins"}},
      {"names are exact", json::array{"Staff", "admins"}, nullptr, "/?signin=denied", {}},
      {"groups only in UserInfo", nullptr, json::array{"staff"}, "/", {"staff"}},
      {"no groups", nullptr, nullptr, "/?signin=denied", {}},
  };
  for (const Case& k : cases) {
    json::object claims{{"sub", "ann-sub"}, {"nonce", "the-nonce"}, {"name", "Ann"}};
    if (!k.groups.is_null()) claims["groups"] = k.groups;
    json::object info{{"sub", "ann-sub"}};
    if (!k.infoGroups.is_null()) info["groups"] = k.infoGroups;
    provider.reply(200, json::serialize(json::object{{"id_token", provider.idToken(claims)},
                                                     {"access_token", "at"}}));
    provider.userInfo(200, info);
    platform::Headers hd;
    hd.Add("Cookie", std::string(kFlowCookie) + "=" + seal("flow", attempt(), c));
    Reply r = call(hs, "GET", "/auth/callback?state=the-state&code=c", hd);
    EXPECT_EQ(r.headers.Get("Location"), k.outcome) << k.what;
    auto s = issued(r, c);
    EXPECT_EQ(s.has_value(), !k.kept.empty()) << k.what;
    if (s) {
      EXPECT_EQ(s->Groups, k.kept) << k.what;
    }
  }
  // With allowed_groups a sign-in lasts a day unless session_hours says otherwise.
  platform::Headers again;
  tokenFor({{"sub", "ann-sub"}, {"groups", json::array{"staff"}}});
  again.Add("Cookie", std::string(kFlowCookie) + "=" + seal("flow", attempt(), c));
  Reply day = call(hs, "GET", "/auth/callback?state=the-state&code=c", again);
  auto daily = issued(day, c);
  ASSERT_TRUE(daily);
  EXPECT_NEAR(static_cast<double>(daily->Exp), static_cast<double>(now() + 86400), 2);
  EXPECT_NEAR(static_cast<double>(daily->Issued), static_cast<double>(now()), 2);
  bool maxAge = false;
  for (auto line : day.headers.Values("Set-Cookie")) {
    maxAge |= line.starts_with("tarn_session=") && line.find("; Max-Age=86400;") != line.npos;
  }
  EXPECT_TRUE(maxAge) << ::testing::PrintToString(day.headers.Values("Set-Cookie"));
  // A person let in by a group loses access when the group leaves the setting.
  SessionData member{"ann-sub", "Ann", "", "", now() + 600};
  member.Groups = {"staff"};
  member.Issued = now();
  platform::Headers hd;
  hd.Add("Cookie", "tarn_session=" + seal("session", member, c));
  EXPECT_EQ(call(hs, "GET", "/api/me", hd).status, 200);
  ::setenv("TARN_ALLOWED_GROUPS", "Admins", 1);
  EXPECT_EQ(call(hs, "GET", "/api/me", hd).status, 401);
  ::unsetenv("TARN_ALLOWED_GROUPS");
}

TEST_F(SignIn, TheClientSecretGoesInBasicAuthWhenTheProviderListsOnlyThat) {
  struct Case {
    json::array methods;
    bool basic;
  };
  const Case cases[] = {
      {{}, false},
      {{"client_secret_basic"}, true},
      {{"client_secret_post", "client_secret_basic"}, false},
      {{"client_secret_basic", "private_key_jwt"}, true},
  };
  for (const Case& k : cases) {
    provider.discover({{"token_endpoint_auth_methods_supported", k.methods}});
    auto fresh = testing::testServer(cfg);  // a new provider client reads the new document
    tokenFor({{"sub", "ann-sub"}});
    platform::Headers hd;
    hd.Add("Cookie", std::string(kFlowCookie) + "=" + sealed(attempt()));
    Reply r = call(fresh->Handler(), "GET", "/auth/callback?state=the-state&code=c", hd);
    EXPECT_EQ(r.headers.Get("Location"), "/") << json::serialize(k.methods);
    TestRequest token = provider.requestsTo("/token").back();
    // base64 of "tarn:client-secret", worked out by hand.
    EXPECT_EQ(token.Header("Authorization"), k.basic ? "Basic dGFybjpjbGllbnQtc2VjcmV0" : "")
        << json::serialize(k.methods);
    EXPECT_EQ(token.body.find("client_secret=") != std::string::npos, !k.basic) << token.body;
    EXPECT_NE(token.body.find("client_id=tarn"), std::string::npos) << token.body;
  }
}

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
      std::vector<std::string_view>{"tarn_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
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

TEST_F(SignIn, AnEmailAddressCountsOnlyWhenTheProviderDoesNotSayItIsUnverified) {
  config::Config c = cfg;
  c.Allowed = {"ann@example.com"};
  auto strict = testing::testServer(c);
  struct Case {
    json::value verified;  // null: the claim is left out
    std::string outcome;
  };
  const Case cases[] = {
      {nullptr, "/"},
      {true, "/"},
      {"true", "/"},
      {false, "/?signin=denied"},
      {"false", "/?signin=denied"},
  };
  for (const Case& k : cases) {
    json::object claims{{"sub", "ann-sub"}, {"email", "ann@example.com"}};
    if (!k.verified.is_null()) claims["email_verified"] = k.verified;
    tokenFor(claims);
    platform::Headers hd;
    hd.Add("Cookie", std::string(kFlowCookie) + "=" + seal("flow", attempt(), c));
    Reply r = call(strict->Handler(), "GET", "/auth/callback?state=the-state&code=c", hd);
    EXPECT_EQ(r.headers.Get("Location"), k.outcome) << json::serialize(k.verified);
  }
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
  ASSERT_EQ(set.size(), 2u);
  std::string moved = "__Host-tarn_session=" + sealed + "; Path=/; Max-Age=";
  EXPECT_TRUE(set[0].starts_with(moved)) << set[0];
  int64_t left = std::stoll(std::string(set[0].substr(moved.size())));
  EXPECT_NEAR(static_cast<double>(left), 1000, 3);
  EXPECT_TRUE(set[0].ends_with("; HttpOnly; Secure; SameSite=Lax")) << set[0];
  EXPECT_EQ(set[1], "tarn_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  // Under its new name nothing more is set.
  platform::Headers now;
  now.Add("Cookie", "__Host-tarn_session=" + sealed);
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
