// The sign-in routes against a fake provider on 127.0.0.1: the start, the callback and its
// outcomes, who is let in, and what a new session carries.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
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
using platform::testing::TestReply;
using platform::testing::TestRequest;
using platform::testing::TestServer;
using testing::call;
using testing::issued;
using testing::now;
using testing::queryOf;
using testing::Reply;
using testing::setCookieValue;
using testing::SignIn;

// The next value decodes to "#/day/2024-03-05", which matches the pattern and so is sealed into
// the attempt. Unsealing the cookie here lets the test compare what the browser carries with what
// the provider was sent: both hold the same state and nonce, which is what lets the callback tie
// an answer to this attempt.
TEST_F(SignIn, LoginSendsTheBrowserToTheProviderWithASealedAttempt) {
  Reply r = login("?next=%23%2Fday%2F2024-03-05");
  ASSERT_EQ(r.status, 303);
  std::string location(r.headers.Get("Location"));
  EXPECT_TRUE(location.starts_with(provider.issuer() + "/authorize?")) << location;
  auto q = queryOf(location);

  std::string value = setCookieValue(r, kFlowCookie);
  FlowData f;
  ASSERT_TRUE(unseal("flow", value, f, cfg)) << value;
  // Random takes a count of bytes and the sizes here are of its text, at six bits a character: 18
  // bytes are 144 bits and give 24 characters, 40 bytes are 320 bits and give 54. The verifier has
  // to stay within the 43 to 128 characters PKCE permits.
  EXPECT_EQ(f.State.size(), 24u);
  EXPECT_EQ(f.Nonce.size(), 24u);
  EXPECT_EQ(f.Verifier.size(), 54u);
  EXPECT_EQ(f.Next, "#/day/2024-03-05");
  // The attempt lives 600 seconds. The margin of 2 covers the clock moving on between the request
  // and this line.
  EXPECT_NEAR(static_cast<double>(f.Exp), static_cast<double>(now() + 600), 2);
  EXPECT_EQ(q["state"], f.State);
  EXPECT_EQ(q["nonce"], f.Nonce);
  // Only the hash of the verifier goes through the browser's address. The verifier itself stays in
  // the sealed cookie until the callback passes it to Exchange.
  EXPECT_EQ(q["code_challenge"], oidc::Challenge(f.Verifier));
  EXPECT_EQ(q["code_challenge_method"], "S256");
  EXPECT_EQ(q["redirect_uri"], "http://127.0.0.1:8490/auth/callback");
  // The path limits the cookie to the sign-in routes, and its Max-Age equals the lifetime sealed
  // inside it, so browser and server give the attempt up at about the same time.
  EXPECT_NE(std::string(r.headers.Get("Set-Cookie")).find("; Path=/auth/; Max-Age=600; HttpOnly"),
            std::string::npos);
  EXPECT_TRUE(log.lines().empty());
}

// The sign-in screen names the provider before anyone is signed in, the settings after.
TEST_F(SignIn, TheProvidersNameIsToldBeforeAndAfterSigningIn) {
  // This route is registered without the api() wrapper, unlike /api/me, so it answers a request
  // that carries no session.
  Reply r = call(h, "GET", "/auth/provider");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"name\":\"Authentik\"}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  config::Config c = cfg;
  c.OIDC.Name = "Keycloak";
  auto named = testing::testServer(c);
  platform::Handler hn = named->Handler();
  EXPECT_EQ(call(hn, "GET", "/auth/provider").body, "{\"name\":\"Keycloak\"}\n");
  // The session cookie is made from c, the configuration this second server runs with, rather than
  // from the fixture's cfg.
  Reply me = call(hn, "GET", "/api/me", testing::signedIn(testing::sessionCookie(c)));
  EXPECT_EQ(json::parse(me.body).at("provider"), "Keycloak") << me.body;
}

// A refused address is no error: authLogin leaves Next empty and starts the sign-in all the same,
// and the callback then redirects to plain "/". Each row therefore still expects a sealed attempt
// and looks only at what it kept.
TEST_F(SignIn, LoginKeepsOnlyReturnAddressesInsideTheClient) {
  struct Case {
    std::string next, kept;
  };
  // The addresses are written as they stand in a query and are decoded once before the pattern
  // sees them. So "%2523%252F" becomes "%23%2F", which starts with a percent sign instead of "#/"
  // and is dropped, while "d%25e" becomes "d%e" and is kept, as the pattern permits a percent
  // sign. After "#/" up to 300 characters pass, hence the rows with 300 and 301. The row ending in
  // %0A holds the match to the whole text, a last line break included.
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

// AuthURL fails here, and authLogin returns before it sets the attempt cookie. The browser is sent
// back to the client with a word for the outcome, and the cause goes to the log.
TEST_F(SignIn, LoginWithTheProviderDownEndsUnavailable) {
  std::string gone;
  {
    // The server lives only to the end of this block. Its address outlasts it in gone, which gives
    // a well-formed URL on which nothing listens any more.
    TestServer closed([](const TestRequest&) { return TestReply{}; });
    gone = closed.url();
  }
  config::Config c = testing::testConfig(tmp.path(), gone);
  auto down = testing::testServer(c);
  auto metrics = std::make_shared<platform::Metrics>();
  // The metrics are attached before the request because countSignin skips the count while there
  // are none.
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

// Follows a whole sign-in: a sealed attempt goes in, the code is exchanged, and the session cookie
// that comes out is unsealed, checked and then used for a request of its own.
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
  // The redirect is "/" followed by the kept address, so the place in the client travels as the
  // fragment of the site's root.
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
  // Without allowed groups the session lasts 14 days. 14 * 86400 is 1209600, the Max-Age looked
  // for below, so the cookie and the time sealed in it end together.
  EXPECT_NEAR(static_cast<double>(s.Exp), static_cast<double>(now() + 14 * 86400), 2);
  bool maxAge = false;
  // The answer sets several cookies, for the removed attempt, the session and the route, so the
  // session's line has to be searched for among them.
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
  // The body is compared as text, which also holds the order of the fields and the closing line
  // break. The limits come from the store's own constants, so changing one of those changes this
  // line too.
  EXPECT_EQ(
      me.body,
      "{\"email\":\"ann@example.com\",\"name\":\"Ann\",\"provider\":\"Authentik\","
      "\"version\":\"v9.9.9-test\",\"limits\":{\"page_bytes\":262144,\"title_chars\":120}}\n");
}

// The rows follow the order of the checks in authCallback: the attempt, then an error from the
// provider, then state and code, then the exchange. Where a request is wrong in two ways, the
// earlier check names the outcome, so reordering them shows up here.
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
  // Rows that must fail before the exchange still get a good token. If their check were skipped,
  // the sign-in would succeed and the row would fail, instead of ending in some other error by
  // luck.
  std::string okToken = json::serialize(
      json::object{{"id_token", provider.idToken({{"sub", "ann-sub"}, {"nonce", "the-nonce"}})}});
  // The first row has no attempt, so it is "expired" although the provider sent an error, and that
  // error is not logged. An attempt fails once its Exp is below the clock, so now() - 1 is already
  // too late. The row sealed as "session" shows that a value sealed for one purpose does not open
  // as another. "the-statf" has the right length and differs in its last letter. A 503 counts as
  // unreachable and gives "unavailable", while a 400 is a refusal and gives "failed".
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
  // One set of metrics serves all the rows, so each row compares the counters with their values
  // just before its own request.
  auto metrics = std::make_shared<platform::Metrics>();
  srv->Measure(metrics);
  const char* outcomes[] = {"ok", "expired", "denied", "failed", "unavailable"};
  auto signins = [&](std::string_view outcome) {
    return platform::testing::SampleValue(
        metrics->Render(), "tarn_signins_total{outcome=\"" + std::string(outcome) + "\"}");
  };
  for (const Case& c : cases) {
    provider.reply(c.tokenStatus, c.tokenBody);
    // The log also grows from row to row; this marks where the lines of the current row begin.
    size_t before = log.lines().size();
    std::map<std::string, double> counted;
    for (const char* o : outcomes) counted[o] = signins(o);
    Reply r = callback(c.query, c.cookie);
    // The outcome's counter moved by one and no other did.
    for (const char* o : outcomes) {
      // The outcome is a std::string, so this compares the text of the two words and not their
      // addresses.
      EXPECT_EQ(signins(o), counted[o] + (o == c.outcome ? 1 : 0)) << c.what << ": " << o;
    }
    EXPECT_EQ(r.status, 303) << c.what;
    EXPECT_EQ(r.headers.Get("Location"), "/?signin=" + c.outcome) << c.what;
    EXPECT_EQ(setCookieValue(r, kFlowCookie), "") << c.what << ": the attempt is always removed";
    // setCookieValue says "absent" when the answer does not set the cookie at all, and gives an
    // empty text for one that is being removed. A failed callback must leave a session the browser
    // already has alone, so removal would be wrong here.
    EXPECT_EQ(setCookieValue(r, kSessionCookie), "absent") << c.what;
    std::vector<std::string> lines(log.lines().begin() + static_cast<long>(before),
                                   log.lines().end());
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.what << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      // An ASSERT, because the next line reads the first element and must not run on an empty
      // list.
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_NE(lines[0].find(c.logged), std::string::npos) << c.what << ": " << lines[0];
    }
  }
}

// The claims are tried in the order name, user name, e-mail address. A value of spaces or tabs
// alone is passed over, but the chosen one is kept as it was sent: " Ann " keeps its spaces. When
// all three are blank the name is "You".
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
    // The attempt holds no return address, so success is a redirect to plain "/"; any other
    // outcome would add "?signin=".
    ASSERT_EQ(r.headers.Get("Location"), "/") << c.want;
    SessionData s;
    ASSERT_TRUE(unseal("session", setCookieValue(r, kSessionCookie), s, cfg));
    EXPECT_EQ(s.Name, c.want);
  }
}

// The allowed list is checked after the exchange, since only the claims say who the person is. A
// refusal thus comes with a valid token, still removes the attempt and sets no session.
TEST_F(SignIn, APersonNotOnTheAllowedListIsDenied) {
  config::Config c = cfg;
  c.Allowed = {"bob@example.com"};
  auto strict = testing::testServer(c);
  tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}, {"preferred_username", "ann"}});
  platform::Headers hd;
  // The request is put together by hand because callback() goes to the fixture's own server. The
  // attempt is sealed with c, the configuration the strict server opens it with.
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

// No notebook of this person is open on the server at sign-in, so the callback reads the epoch
// from the file. The request to /api/me afterwards shows that the session it issued reaches the
// epoch the notebook asks for.
TEST_F(SignIn, ANewSessionCarriesThePersonsCurrentEpoch) {
  // The folder of issuer|ann-sub, as the notes routes name it, after two "Sign out everywhere".
  std::string key = platform::Hex(platform::Sha256(cfg.OIDC.Issuer + "|ann-sub").substr(0, 16));
  // The folder's name is the first 16 bytes of the hash in hex, 32 characters. It must equal what
  // the server works out for the same issuer and subject, or the file below would go unread and
  // the epoch would not be 2.
  std::string dir = tmp.path() + "/users/" + key;
  // These helpers return an error, so false means that the folder and the file were written.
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

// The file breaks off in the middle of its JSON, so reading the epoch reports damage. The callback
// then opens the notebook, which sets the file aside and writes a new epoch, and takes the
// session's epoch from there.
TEST_F(SignIn, ADamagedSessionsFileDoesNotStopSigningInAgain) {
  std::string key = platform::Hex(platform::Sha256(cfg.OIDC.Issuer + "|ann-sub").substr(0, 16));
  std::string dir = tmp.path() + "/users/" + key;
  ASSERT_FALSE(platform::MakeDirs(dir, 0700));
  ASSERT_FALSE(platform::WriteFileAtomic(dir + "/sessions.json", R"({"epoch":2,"en)", 0600));
  tokenFor({{"sub", "ann-sub"}, {"name", "Ann"}});
  Reply r = callback("?state=the-state&code=c", sealed(attempt()));
  ASSERT_EQ(r.headers.Get("Location"), "/");
  // The first request comes in a later second than the sign-in, as it mostly does: the epoch
  // the file is set aside with must not be a newer clock reading than the session's.
  int64_t signedIn = platform::UnixSeconds(platform::Now());
  // Waits for the clock to reach the next second. 300 rounds of 5 milliseconds are at least 1.5
  // seconds, more than the one second that can be left, and the bound keeps a stopped clock from
  // hanging the test.
  for (int i = 0; i < 300 && platform::UnixSeconds(platform::Now()) == signedIn; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  platform::Headers hd;
  hd.Add("Cookie", "tarn_session=" + setCookieValue(r, kSessionCookie));
  EXPECT_EQ(call(h, "GET", "/api/me", hd).status, 200);
  // The damaged content is kept under another name and not deleted.
  EXPECT_TRUE(platform::IsRegularFile(dir + "/sessions.json.damaged"));
}

TEST_F(SignIn, UserInfoFillsInWhatTheIDTokenLeavesOutAboutTheSamePerson) {
  // The provider's document has to name the endpoint before the fixture's server first signs
  // anyone in, as a provider client keeps to the document it has read.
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
  // In the second row the ID token lacks the user name, so UserInfo is asked and supplies "ann",
  // while the token's own name and address stand. In the last row the empty groups array counts as
  // a claim that is present, so nothing is missing and no request is made. An answer about another
  // subject ends the sign-in instead of being ignored.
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
    // The provider remembers the requests of earlier rows, so only the difference belongs to this
    // one.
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
    // The second condition keeps a missing request from being judged by an earlier row's header,
    // or by the last element of an empty list; the count above has already reported it.
    if (k.asked && asked.size() > before) {
      EXPECT_EQ(asked.back().Header("Authorization"), "Bearer the-access-token") << k.what;
    }
    auto s = issued(r, cfg);
    // An empty name marks the row whose sign-in must fail. It has no session to look into, so the
    // loop goes on after checking the log.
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
  // Somebody else is on the list of people, so the person signing in here can get in through a
  // group alone.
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
  // The first row drops "x", which is not an allowed group, and keeps "staff" once though it was
  // sent twice. A single text is taken as a list of one. Upper and lower case count, so "Staff"
  // does not match "staff".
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
    // A session is issued exactly when at least one allowed group was kept, as nothing else lets
    // this person in.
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
    // The closing semicolon is part of the search, so that a longer number beginning with 86400
    // does not match.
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
  // The same cookie is now refused: the server takes up the changed setting without a restart and
  // judges the groups in the session against it. EXPECT lets the test go on after a failure, so
  // the variable is still removed and does not reach later tests.
  EXPECT_EQ(call(hs, "GET", "/api/me", hd).status, 401);
  ::unsetenv("TARN_ALLOWED_GROUPS");
}

// The secret goes in the form unless the provider's list has client_secret_basic and lacks
// client_secret_post. An empty list therefore means the form, and a method this client does not
// use, such as private_key_jwt, does not change the choice.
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
    // The provider is shared by all the rows, so the last token request is the one this row
    // caused.
    TestRequest token = provider.requestsTo("/token").back();
    // base64 of "tarn:client-secret", worked out by hand.
    EXPECT_EQ(token.Header("Authorization"), k.basic ? "Basic dGFybjpjbGllbnQtc2VjcmV0" : "")
        << json::serialize(k.methods);
    // The secret is sent in one place only, the header or the form, while the client's id stays in
    // the form either way.
    EXPECT_EQ(token.body.find("client_secret=") != std::string::npos, !k.basic) << token.body;
    EXPECT_NE(token.body.find("client_id=tarn"), std::string::npos) << token.body;
  }
}

// Only the address is on the allowed list, so the outcome rests on whether it counts. A claim that
// is left out does not equal false and so leaves the address usable. The texts "true" and "false"
// are read like the plain values, since some providers send them that way.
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
    // A null row leaves the claim out of the token altogether, which is a different case from
    // sending it as null.
    if (!k.verified.is_null()) claims["email_verified"] = k.verified;
    tokenFor(claims);
    platform::Headers hd;
    hd.Add("Cookie", std::string(kFlowCookie) + "=" + seal("flow", attempt(), c));
    Reply r = call(strict->Handler(), "GET", "/auth/callback?state=the-state&code=c", hd);
    EXPECT_EQ(r.headers.Get("Location"), k.outcome) << json::serialize(k.verified);
  }
}

}  // namespace
}  // namespace tarn::web
