/*
 * Exercises the OpenID Connect client from end to end against a fake provider that runs in the
 * same process. FakeProvider serves two replies, one for the metadata path and one for the token
 * endpoint, and a test sets them before it calls the client. The Discover, AuthURL and Exchange
 * tests go over HTTP and then look at the result or at the requests the server recorded. The
 * Verify tests need no server: they build tokens from idToken and payload and pass a fixed time to
 * verify. A client keeps metadata it has fetched, so a test that changes the discovery reply and
 * wants it seen makes a new client.
 */
#include "internal/oidc/oidc.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/test_server.h"

namespace tarn::oidc {
namespace {

using platform::Context;
using platform::Format;
using platform::testing::TestReply;
using platform::testing::TestRequest;
using platform::testing::TestServer;

// A fake provider: its discovery document and token reply are what each test sets.
class FakeProvider {
 public:
  // The handler captures this and reads mu_, disco_ and token_, so those members are declared
  // before srv_: they exist when the server starts and outlive it when the provider is destroyed.
  // issuer_ comes after srv_ because it is built from the server's address. It ends in a slash,
  // which the client strips from its own copy.
  FakeProvider()
      : srv_([this](const TestRequest& r) { return answer(r); }),
        issuer_(srv_.url() + "/application/o/tarn/") {
    // The default metadata lists no token_endpoint_auth_methods_supported and no
    // userinfo_endpoint, so Exchange sends the secret in the form body and has no UserInfo address
    // to ask.
    setDiscovery(Format(R"({"issuer":"%s","authorization_endpoint":"%s/authorize",)"
                        R"("token_endpoint":"%s/token","jwks_uri":"%s/jwks"})",
                        issuer_, srv_.url(), srv_.url(), srv_.url()));
  }
  // The discovery path answers this.
  void setDiscovery(std::string body, int status = 200,
                    platform::HttpHeaders headers = {{"Content-Type", "application/json"}}) {
    std::lock_guard lock(mu_);
    disco_ = TestReply{status, std::move(body), std::move(headers)};
  }
  // The token endpoint answers this.
  void setToken(int status, std::string body) {
    std::lock_guard lock(mu_);
    token_ = TestReply{status, std::move(body), {{"Content-Type", "application/json"}}};
  }
  // Counts by prefix, so "/application/o/tarn/.well-known/" matches the full metadata path; adding
  // the bool gives one for each match.
  size_t count(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.target.starts_with(path);
    return n;
  }
  std::vector<TestRequest> requests() const { return srv_.requests(); }
  const std::string& issuer() const { return issuer_; }
  std::string url() const { return srv_.url(); }

 private:
  TestReply answer(const TestRequest& r) {
    // The same lock is held by the setters, so a reply can be replaced while the server is running
    // and a request gets either the old one or the new one whole.
    std::lock_guard lock(mu_);
    // The match is exact: a client that left the issuer's trailing slash in place and then added
    // "/.well-known/" would ask for a path with two slashes and get the 404 below.
    if (r.target == "/application/o/tarn/.well-known/openid-configuration") return disco_;
    if (r.target == "/token" && r.method == "POST") return token_;
    return TestReply{404, "", {}};
  }
  std::mutex mu_;
  TestReply disco_, token_;
  TestServer srv_;
  std::string issuer_;
};

// Each call starts a new 15 second limit, so time used up by one step of a test is not taken from
// the next.
Context ctx() { return Context::WithTimeout(std::chrono::seconds(15)); }

// An ID token with the given payload; its header and signature are never read.
std::string idToken(const std::string& payload) {
  return platform::Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." +
         platform::Base64URL(payload) + "." + platform::Base64URL("signature");
}

// The "now" of the Verify tests. Tokens that spell out exp as a literal are relative to it:
// 1700000100 is 100 seconds ahead, 1699999940.5 is 59.5 seconds behind.
const int64_t kNow = 1700000000;

// Both string arguments are pasted into the JSON as they stand. extra has to begin with a comma,
// as in ,"azp":"other", because it follows the last claim; aud has to bring its own quotes or
// brackets, which lets a test pass either a string or a list. By default the token expires five
// minutes after kNow.
std::string payload(std::string extra = "", std::string aud = R"("tarn-id")",
                    int64_t exp = kNow + 300) {
  // The arguments follow the placeholders, not the parameter list: issuer, aud, exp, then extra
  // just before the closing brace.
  return Format(R"({"iss":"%s","sub":"sub-1","aud":%s,"exp":%d,"nonce":"n-1",)"
                R"("email":"ann@example.com","name":"Ann","preferred_username":"ann"%s})",
                "https://auth.example.com/application/o/tarn/", aud, exp, extra);
}

// Client holds a std::mutex and so can be neither copied nor moved. Returning the temporary
// directly builds it in the caller's variable; storing it in a local first and returning that
// would not compile.
Client testClient(const std::string& issuer) {
  return Client(issuer, "tarn-id", "tarn secret", "https://notes.example.com/auth/callback");
}

// Both sides of the issuer comparison have to be stripped, however many slashes there are. The
// first half also shows that Discovery keeps the issuer as the provider wrote it, and that a plain
// http endpoint is accepted on localhost.
TEST(Discover, IssuerSlashesDoNotMatter) {
  FakeProvider p;
  std::string bare = p.issuer().substr(0, p.issuer().size() - 1);
  // Configured with the slash, document without it; and the reverse.
  p.setDiscovery(Format(R"({"issuer":"%s","authorization_endpoint":"https://a.example/auth",)"
                        R"("token_endpoint":"http://localhost:1/token"})",
                        bare));
  auto d = New(p.issuer(), "id", "s", "r")->Discover(ctx());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Issuer, bare);
  EXPECT_EQ(d->AuthorizationEndpoint, "https://a.example/auth");
  EXPECT_EQ(d->TokenEndpoint, "http://localhost:1/token");

  p.setDiscovery(Format(R"({"issuer":"%s//","authorization_endpoint":"https://a.example/auth",)"
                        R"("token_endpoint":"https://a.example/token"})",
                        bare));
  EXPECT_TRUE(New(p.issuer() + "/", "id", "s", "r")->Discover(ctx()));
}

TEST(Discover, FailuresWrapTheUnreachableError) {
  FakeProvider p;
  std::string bare = p.issuer().substr(0, p.issuer().size() - 1);
  // Keeps the issuer correct, so that a refusal can only come from the endpoints under test.
  auto endpoints = [&](const std::string& auth, const std::string& token) {
    return Format(R"({"issuer":"%s","authorization_endpoint":"%s","token_endpoint":"%s"})",
                  p.issuer(), auth, token);
  };
  // A want that ends in ": " is only the start of the message, because the JSON parser's own words
  // follow; the loop compares the others in full.
  struct Case {
    std::string body;
    int status;
    platform::HttpHeaders headers;
    std::string want;
  } cases[] = {
      {R"({"issuer":"https://other.example.com/o/","authorization_endpoint":"https://a/x","token_endpoint":"https://a/y"})",
       200,
       {},
       Format("the sign-in provider is not reachable: the provider says its issuer is "
              "\"https://other.example.com/o/\", not \"%s\"",
              bare)},
      {"",
       302,
       {{"Location", "/login"}},
       Format("the sign-in provider is not reachable: %s answered 302 Found (is the issuer "
              "address right?)",
              bare + "/.well-known/openid-configuration")},
      {"{}",
       404,
       {},
       Format("the sign-in provider is not reachable: %s answered 404 Not Found (is the issuer "
              "address right?)",
              bare + "/.well-known/openid-configuration")},
      {"<html>", 200, {}, "the sign-in provider is not reachable: unreadable metadata: "},
      {R"({"issuer":5})", 200, {}, "the sign-in provider is not reachable: unreadable metadata: "},
      {endpoints("https://a.example/auth", "http://auth.example.com/token"),
       200,
       {},
       "the sign-in provider is not reachable: the provider's endpoints are missing or not https"},
      {endpoints("http://127.0.0.2/auth", "https://a.example/token"),
       200,
       {},
       "the sign-in provider is not reachable: the provider's endpoints are missing or not https"},
      {endpoints("https://a.example/auth", ""),
       200,
       {},
       "the sign-in provider is not reachable: the provider's endpoints are missing or not https"},
      {endpoints("/auth", "https://a.example/token"),
       200,
       {},
       "the sign-in provider is not reachable: the provider's endpoints are missing or not https"},
  };
  for (const auto& c : cases) {
    p.setDiscovery(c.body, c.status, c.headers);
    // A new client for each case means that no metadata from an earlier round can answer for this
    // one.
    auto d = New(p.issuer(), "id", "s", "r")->Discover(ctx());
    // An ASSERT leaves the whole test at once, which is needed here because the next lines read
    // d.error(), and a successful result has none.
    ASSERT_FALSE(d) << c.body;
    EXPECT_TRUE(is(d.error(), ErrUnreachable)) << d.error().message();
    EXPECT_TRUE(d.error().message().starts_with(c.want)) << d.error().message();
    if (!c.want.ends_with(": ")) {
      EXPECT_EQ(d.error().message(), c.want);
    }
  }
  EXPECT_EQ(p.count("/login"), 0u) << "redirects are not followed";

  // Nothing listening at all.
  int port;
  {
    // The server lives only to obtain a port number. It is destroyed at the end of this block, so
    // the request below finds nobody listening there.
    TestServer gone([](const TestRequest&) { return TestReply{}; });
    port = gone.port();
  }
  auto d = New(Format("http://127.0.0.1:%d/app", port), "id", "s", "r")->Discover(ctx());
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), ErrUnreachable));
  EXPECT_TRUE(d.error().message().starts_with("the sign-in provider is not reachable: GET "))
      << d.error().message();
}

// Covers both sides of the cache: a success is shared by concurrent and later callers, while a
// failure is not remembered.
TEST(Discover, KeepsMetadataForAnHourAndRetriesAfterFailure) {
  FakeProvider p;
  auto c = New(p.issuer(), "id", "s", "r");
  std::vector<std::thread> threads;
  // The four calls race for the first fetch. One performs it under the client's mutex and the
  // others then find its result, which is why the count below is one and not four.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(c->Discover(ctx())); });
  for (auto& t : threads) t.join();
  // AuthURL needs the metadata too and has to take it from the cache; a fetch of its own would
  // raise the count to two.
  EXPECT_TRUE(c->AuthURL(ctx(), "s", "n", "c"));
  EXPECT_EQ(p.count("/application/o/tarn/.well-known/"), 1u);

  // A failed fetch keeps nothing new; every later call asks again.
  FakeProvider q;
  auto fresh = New(q.issuer(), "id", "s", "r");
  q.setDiscovery("", 503);
  EXPECT_FALSE(fresh->Discover(ctx()));
  EXPECT_FALSE(fresh->Discover(ctx()));
  q.setDiscovery(Format(
      R"({"issuer":"%s","authorization_endpoint":"https://a/x","token_endpoint":"https://a/y"})",
      q.issuer()));
  EXPECT_TRUE(fresh->Discover(ctx()));
  EXPECT_TRUE(fresh->Discover(ctx()));
  // Four calls, three requests: two that got 503, one that succeeded, and a last one answered from
  // the cache.
  EXPECT_EQ(q.count("/application/o/tarn/.well-known/"), 3u);
}

// The endpoint already has a query of its own. The old scope and state must be replaced rather
// than repeated, while prompt=login, which the flow does not set, has to survive.
TEST(AuthURL, SetsTheFlowParametersSortedAndKeepsOthers) {
  FakeProvider p;
  p.setDiscovery(Format(
      R"({"issuer":"%s","authorization_endpoint":"https://auth.example.com/authorize?prompt=login&scope=old&state=x",)"
      R"("token_endpoint":"https://auth.example.com/token"})",
      p.issuer()));
  auto c = New(p.issuer(), "tarn id", "s", "https://notes.example.com/auth/callback");
  // The values contain characters that need escaping: "+" becomes %2B, "/" becomes %2F, and the
  // space in the client id becomes "+".
  auto u = c->AuthURL(ctx(), "st+1", "n/1", "ch");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(*u,
            "https://auth.example.com/authorize?client_id=tarn+id&code_challenge=ch&"
            "code_challenge_method=S256&nonce=n%2F1&prompt=login&"
            "redirect_uri=https%3A%2F%2Fnotes.example.com%2Fauth%2Fcallback&response_type=code&"
            "scope=openid+profile+email&state=st%2B1");

  p.setDiscovery("", 500);
  // The first client still holds good metadata and would not notice the 500, so the failure needs
  // a client that has fetched nothing yet.
  auto fresh = New(p.issuer(), "id", "s", "r");
  auto failed = fresh->AuthURL(ctx(), "s", "n", "c");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(is(failed.error(), ErrUnreachable));
}

TEST(Exchange, SendsTheCodeAndReturnsTheCheckedClaims) {
  FakeProvider p;
  auto c = New(p.issuer(), "tarn-id", "tarn secret", "https://notes.example.com/auth/callback");
  // Exchange checks the token against the real clock, so exp has to be taken from the current
  // time; one based on kNow would have expired long ago.
  int64_t now = platform::UnixSeconds(platform::Now());
  std::string body =
      Format(R"({"iss":"%s","sub":"sub-1","aud":"tarn-id","exp":%d,"nonce":"n-1",)"
             R"("email":"ann@example.com","name":" Ann ","preferred_username":"ann"})",
             p.issuer(), now + 300);
  p.setToken(200, R"({"access_token":"x","id_token":")" + idToken(body) + R"("})");
  auto got = c->Exchange(ctx(), "the code", "verifier-1", "n-1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Sub, "sub-1");
  EXPECT_EQ(got->Email, "ann@example.com");
  // The surrounding spaces are kept: the client hands the name over as the provider sent it.
  EXPECT_EQ(got->Name, " Ann ");
  EXPECT_EQ(got->Username, "ann");

  // Picks the token request out of the recorded ones, which also include the metadata fetch. If
  // none was made, sent stays empty and the body comparison fails.
  TestRequest sent;
  for (const auto& r : p.requests()) {
    if (r.target == "/token") sent = r;
  }
  // The form fields are sorted by name and the secret travels among them, so the Authorization
  // header checked below has to be empty.
  EXPECT_EQ(sent.body,
            "client_id=tarn-id&client_secret=tarn+secret&code=the+code&code_verifier=verifier-1&"
            "grant_type=authorization_code&"
            "redirect_uri=https%3A%2F%2Fnotes.example.com%2Fauth%2Fcallback");
  EXPECT_EQ(sent.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  EXPECT_EQ(sent.Header("Authorization"), "");
}

// The status is weighed before the body: a 500 counts as an outage even when it carries an OAuth
// error, whereas a 200 with an error field is a refusal even when an id_token is present. The
// double spaces in the expected texts come from an empty description, and with an unreadable body
// the error code is empty as well. The \n inside the JSON arrives as a real line break in the
// message.
TEST(Exchange, TellsRefusedCodesFromAnUnavailableProvider) {
  FakeProvider p;
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool unreachable;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})",
       "the provider refused the code: invalid_grant  (400 Bad Request)", false},
      {401, R"({"error":"invalid_client","error_description":"bad\nsecret"})",
       "the provider refused the code: invalid_client bad\nsecret (401 Unauthorized)", false},
      {200, R"({"error":"odd","id_token":"a.b.c"})", "the provider refused the code: odd  (200 OK)",
       false},
      {403, "<html>forbidden</html>", "the provider refused the code:   (403 Forbidden)", false},
      {502, "bad gateway",
       "the sign-in provider is not reachable: token endpoint answered 502 Bad Gateway", true},
      {500, R"({"error":"server_error"})",
       "the sign-in provider is not reachable: token endpoint answered 500 Internal Server Error",
       true},
      {200, R"({"access_token":"x"})",
       "the provider sent no ID token (is the openid scope enabled?)", false},
      {200, "not json", "the provider sent no ID token (is the openid scope enabled?)", false},
  };
  // One client serves all the cases, as only the token reply changes and that is not cached.
  auto c = New(p.issuer(), "tarn-id", "s", "r");
  for (const auto& k : cases) {
    p.setToken(k.status, k.body);
    auto got = c->Exchange(ctx(), "code", "v", "n-1");
    ASSERT_FALSE(got) << k.body;
    EXPECT_EQ(got.error().message(), k.want);
    EXPECT_EQ(is(got.error(), ErrUnreachable), k.unreachable) << k.want;
  }

  // A token endpoint that cannot be reached is the provider being unavailable.
  int port;
  {
    TestServer gone([](const TestRequest&) { return TestReply{}; });
    port = gone.port();
  }
  // Discovery still works here and only the token endpoint is dead, so the failure has to come
  // from the POST. The client made below is new because c would go on using the metadata it
  // already has.
  p.setDiscovery(Format(
      R"({"issuer":"%s","authorization_endpoint":"https://a/x","token_endpoint":"http://127.0.0.1:%d/token"})",
      p.issuer(), port));
  auto down = New(p.issuer(), "tarn-id", "s", "r")->Exchange(ctx(), "code", "v", "n-1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(is(down.error(), ErrUnreachable));
  EXPECT_TRUE(down.error().message().starts_with("the sign-in provider is not reachable: POST "))
      << down.error().message();
}

// Most tokens break a single rule, so the expected message shows which check refused them. The one
// from the foreign issuer also lacks aud, exp and nonce, yet the issuer is what gets reported, so
// that check has to come first. A single audience needs no azp; with two, azp must be present and
// equal to the client id.
TEST(Verify, ChecksTheClaimsInOrder) {
  Client c = testClient("https://auth.example.com/application/o/tarn");
  platform::Time now = platform::FromUnixSeconds(kNow);
  // The cases around exp use the default leeway of 60 seconds. kNow - 60 is still accepted and
  // kNow - 61 is not. Fractions count: 1699999939.99 is 60.01 seconds old and refused,
  // 1699999940.5 is 59.5 seconds old and accepted. A missing exp reads as 0 and so has expired,
  // but one given as a string makes the token unreadable.
  struct Case {
    std::string token;
    std::string nonce;
    std::string want;  // empty: accepted
  } cases[] = {
      {idToken(payload()), "n-1", ""},
      {idToken(payload("", R"(["tarn-id"])")), "n-1", ""},
      {idToken(payload(R"(,"azp":"tarn-id")", R"(["tarn-id","other"])")), "n-1", ""},
      {idToken(payload(R"(,"azp":"other")", R"(["tarn-id","other"])")), "n-1",
       "the ID token was issued to a different application"},
      {idToken(payload("", R"(["tarn-id","other"])")), "n-1",
       "the ID token was issued to a different application"},
      {idToken(payload("", R"("other")")), "n-1", "the ID token is for a different application"},
      {idToken(payload("", R"(["TARN-ID"])")), "n-1",
       "the ID token is for a different application"},
      {idToken(payload("", R"("tarn-id")", kNow - 60)), "n-1", ""},
      {idToken(payload("", R"("tarn-id")", kNow - 61)), "n-1", "the ID token has expired"},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn/","sub":"s","aud":"tarn-id","nonce":"n-1","exp":1699999939.99})"),
       "n-1", "the ID token has expired"},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn/","sub":"s","aud":"tarn-id","nonce":"n-1","exp":1699999940.5})"),
       "n-1", ""},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn/","sub":"s","aud":"tarn-id","nonce":"n-1"})"),
       "n-1", "the ID token has expired"},
      {idToken(payload()), "n-2", "the ID token does not match this sign-in attempt"},
      {idToken(payload()), "", "the ID token does not match this sign-in attempt"},
      {idToken(payload()), "n-1x", "the ID token does not match this sign-in attempt"},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn","sub":"","aud":"tarn-id","nonce":"n-1","exp":1700000100})"),
       "n-1", "the ID token has no subject"},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn//","aud":"tarn-id","nonce":"n-1","exp":1700000100})"),
       "n-1", "the ID token has no subject"},
      {idToken(R"({"iss":"https://evil.example.com/","sub":"s"})"), "n-1",
       "the ID token is from \"https://evil.example.com/\", not "
       "\"https://auth.example.com/application/o/tarn\""},
      {"", "n-1", "the provider sent no ID token (is the openid scope enabled?)"},
      {"a.b", "n-1", "the provider sent no ID token (is the openid scope enabled?)"},
      {idToken(payload()) + ".x", "n-1",
       "the provider sent no ID token (is the openid scope enabled?)"},
      {"a.!!!.c", "n-1", "the ID token is not readable"},
      {"a." + platform::Base64URL("[1,2]") + ".c", "n-1", "the ID token is not readable"},
      {"a." + platform::Base64URL("{\"sub\":") + ".c", "n-1", "the ID token is not readable"},
      {idToken(payload(R"(,"email_verified":true,"groups":["a"])")), "n-1", ""},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn/","sub":"s","aud":5,"nonce":"n-1","exp":1700000100})"),
       "n-1", "the ID token is not readable"},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn/","sub":"s","aud":["a",1],"nonce":"n-1","exp":1700000100})"),
       "n-1", "the ID token is not readable"},
      {idToken(
           R"({"iss":"https://auth.example.com/application/o/tarn/","sub":"s","aud":"tarn-id","nonce":"n-1","exp":"1700000100"})"),
       "n-1", "the ID token is not readable"},
  };
  for (const auto& k : cases) {
    auto got = c.verify(k.token, k.nonce, now);
    if (k.want.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on an
      // accepted token.
      EXPECT_TRUE(got) << k.token << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << k.token;
      EXPECT_EQ(got.error().message(), k.want) << k.token;
      // A bad token is a failed sign-in and must not be reported as an outage of the provider.
      EXPECT_FALSE(is(got.error(), ErrUnreachable));
    }
  }

  // Padding on the payload is tolerated.
  std::string padded = platform::Base64(payload());
  // Base64 uses the standard alphabet, so "+" and "/" are swapped for their base64url forms and
  // only the "=" signs remain unusual. The default payload is 181 bytes, one more than a multiple
  // of three, which gives two of them; a payload whose length divides by three would have no
  // padding and the check would prove nothing.
  for (char& ch : padded) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  EXPECT_TRUE(c.verify("h." + padded + ".s", "n-1", now));
}

// The leeway works in both directions and its limit is inclusive: exp may lie that far in the past
// and iat that far in the future. With 60 seconds, an iat of kNow + 60 passes and kNow + 61 is
// refused. The message names the measured difference, then the leeway.
TEST(Verify, ForgivesClockDifferencesUpToTheLeewayOnly) {
  platform::Time now = platform::FromUnixSeconds(kNow);
  struct Case {
    int64_t leeway;
    int64_t exp, iat;  // iat 0: left out
    std::string want;
  } cases[] = {
      {60, kNow - 60, 0, ""},
      {60, kNow - 61, 0, "the ID token has expired"},
      {600, kNow - 600, 0, ""},
      {600, kNow - 601, 0, "the ID token has expired"},
      {60, kNow + 300, kNow + 60, ""},
      {60, kNow + 300, kNow + 61,
       "the ID token was issued 61 seconds in the future; the clock of this machine or the "
       "provider's is off by more than the leeway of 60 seconds"},
      {600, kNow + 900, kNow + 600, ""},
      {1, kNow + 300, kNow + 2,
       "the ID token was issued 2 seconds in the future; the clock of this machine or the "
       "provider's is off by more than the leeway of 1 seconds"},
  };
  for (const auto& k : cases) {
    Client c("https://auth.example.com/application/o/tarn/", "tarn-id", "s", "r",
             std::chrono::seconds(k.leeway));
    // A zero iat leaves the claim out altogether, so the exp cases also show that a token without
    // iat is accepted.
    std::string extra = k.iat ? Format(R"(,"iat":%d)", k.iat) : "";
    auto got = c.verify(idToken(payload(extra, R"("tarn-id")", k.exp)), "n-1", now);
    EXPECT_EQ(got ? "" : got.error().message(), k.want) << k.leeway << " " << k.exp << " " << k.iat;
  }
}

TEST(Pkce, RandomAndChallenge) {
  EXPECT_EQ(Random(18).size(), 24u);
  // 40 bytes are 13 groups of three, giving 52 characters, plus one byte that takes two more: 54
  // without padding, where padded text would have 56.
  EXPECT_EQ(Random(40).size(), 54u);
  // A collision of two 144-bit random values is too unlikely to make this fail by chance.
  EXPECT_NE(Random(18), Random(18));
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

}  // namespace
}  // namespace tarn::oidc
