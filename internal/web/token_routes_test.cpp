// Access tokens through the API: what a token opens within its scope, the bearer scheme, the
// token routes' checks and the throttle of bad tokens, an expired token.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/time.h"
#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {

namespace {

namespace json = boost::json;
using testing::API;
using testing::bearer;
using testing::call;
using testing::errorOf;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// Drives the token routes through the API fixture's handler, then tests expiry on the store
// functions alone. This first test follows a read token and a read-write one through one story
// whose steps build on each other: made, listed, used, looked for on disk, known to a second
// server, revoked, and cut off with their owner. The later tests stand apart, each making the
// tokens it needs. Replies are judged by status and by the error text that errorOf reads from
// them.
TEST_F(API, AccessTokensOpenTheirOwnersNotebookWithinTheirScope) {
  create("Plan", "the plan");
  Reply r = send("POST", "/api/tokens", R"({"name":" backup ","scope":"read","expires_days":30})");
  ASSERT_EQ(r.status, 201) << r.body;
  json::object made = parse(r);
  std::string token(made.at("token").as_string()), id(made.at("id").as_string());
  EXPECT_TRUE(token.starts_with("tarn_")) << token;
  // Five characters of prefix, 32 of key and one separator put the secret part at index 38, which
  // the searches below rely on. Its 32 bytes take 43 base64url characters without padding.
  EXPECT_EQ(token.size(), 5u + 32u + 1u + 43u) << "its folder's key and 32 bytes in base64url";
  EXPECT_EQ(id.size(), 12u);
  EXPECT_EQ(made.at("name").as_string(), "backup");
  EXPECT_EQ(made.at("scope").as_string(), "read");
  auto created = platform::ParseRFC3339(std::string(made.at("created").as_string()));
  auto expires = platform::ParseRFC3339(std::string(made.at("expires").as_string()));
  ASSERT_TRUE(created && expires);
  // The two times are compared with each other, so the test need not know when the token was made:
  // 30 days are 2,592,000 seconds.
  EXPECT_EQ(platform::UnixSeconds(*expires) - platform::UnixSeconds(*created), 30 * 86400);

  // The list never shows the token again.
  r = get("/api/tokens");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(token), std::string::npos);
  json::array list = parse(r).at("tokens").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("id").as_string(), id);
  // This must come before the first bearer request, which sets last_used.
  EXPECT_TRUE(list[0].as_object().at("last_used").is_null());

  // A read token reads without X-Tarn, and changes nothing.
  r = call(h, "GET", "/api/notes", bearer(token));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("total").as_int64(), 1);
  r = call(h, "POST", "/api/notes", bearer(token), R"({"title":"Not made"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "This token may only read");
  // Its use is noted, to the hour.
  auto used = platform::ParseRFC3339(std::string(parse(get("/api/tokens"))
                                                     .at("tokens")
                                                     .as_array()[0]
                                                     .as_object()
                                                     .at("last_used")
                                                     .as_string()));
  ASSERT_TRUE(used);
  int64_t now = platform::UnixSeconds(platform::Now());
  // The time is rounded down to a full hour: 10000 seconds would be noted as 7200, since 10000 %
  // 3600 is 2800.
  EXPECT_EQ(platform::UnixSeconds(*used), now - now % 3600);

  // A read-write token makes pages; neither kind manages tokens or signs out.
  r = send("POST", "/api/tokens", R"({"name":"script","scope":"read-write","expires_days":0})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(parse(r).at("expires").is_null());
  std::string rw(parse(r).at("token").as_string());
  r = call(h, "POST", "/api/notes", bearer(rw), R"({"title":"From a script"})");
  EXPECT_EQ(r.status, 201) << r.body;
  // The second token may write, so its 403s cannot come from its scope.
  for (const std::string& t : {token, rw}) {
    EXPECT_EQ(call(h, "GET", "/api/tokens", bearer(t)).status, 403);
    EXPECT_EQ(call(h, "POST", "/api/tokens", bearer(t), R"({"name":"x","scope":"read"})").status,
              403);
    EXPECT_EQ(call(h, "POST", "/api/logout", bearer(t)).status, 403);
  }

  // Only hashes are kept, sealed; a restart knows the tokens.
  std::string dir = notebookDir(cfg.OIDC.Issuer, "ann-sub");
  for (const std::string& file : {dir + "/tokens"}) {
    auto data = platform::ReadFile(file);
    ASSERT_TRUE(data) << file;
    EXPECT_TRUE(data->starts_with("TARN1\n")) << file;
    // Searching for the secret part alone also catches a file that holds it without the prefix and
    // key.
    EXPECT_EQ(data->find(token.substr(38)), std::string::npos) << file;
  }
  // A new server on the same config did not see the token being made, so it has to find it in the
  // stored file.
  auto restarted = testing::testServer(cfg);
  EXPECT_EQ(call(restarted->Handler(), "GET", "/api/pages", bearer(token)).status, 200);

  // Revoked, the token opens nothing, here and after a restart.
  EXPECT_EQ(send("DELETE", "/api/tokens/" + id).status, 200);
  EXPECT_EQ(send("DELETE", "/api/tokens/" + id).status, 404);
  // Capturing starts just before the refused request, so the single line expected below belongs to
  // it.
  testing::LogCapture log;
  r = call(h, "GET", "/api/notes", bearer(token));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.Get("WWW-Authenticate"), "Bearer error=\"invalid_token\"");
  EXPECT_EQ(errorOf(r), "The token is unknown, revoked or expired");
  ASSERT_EQ(log.lines().size(), 1u);
  // Ten characters of the secret are enough to look for, so a log line with a shortened token
  // fails too.
  EXPECT_EQ(log.lines()[0].find(token.substr(38, 10)), std::string::npos) << "never logged";
  auto again = testing::testServer(cfg);
  EXPECT_EQ(call(again->Handler(), "GET", "/api/notes", bearer(token)).status, 401);

  // The owner taken off the allowed list loses the tokens' access too.
  ::setenv("TARN_ALLOWED", "bob@example.com", 1);
  // The running server sees the changed variable without a restart. The read-write token is used
  // because the other is revoked by now, and the variable is unset right after so that no later
  // request or test inherits it.
  r = call(h, "GET", "/api/notes", bearer(rw));
  ::unsetenv("TARN_ALLOWED");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r), "The token's owner may no longer sign in");
  // The same token works again once the variable is gone, so the refusal did not revoke it.
  EXPECT_EQ(call(h, "GET", "/api/notes", bearer(rw)).status, 200);
}

TEST_F(API, TheBearerSchemeIsReadInAnyCase) {
  // No expires_days is sent here, which createToken accepts as 0.
  Reply r = send("POST", "/api/tokens", R"({"name":"script","scope":"read-write"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string token(parse(r).at("token").as_string());
  int made = 0;
  for (const char* scheme : {"Bearer", "bearer", "BEARER", "bEaReR"}) {
    platform::Headers headers;
    headers.Add("Authorization", std::string(scheme) + " " + token);
    // The counter gives each page a title of its own.
    std::string body = R"({"title":"Script page )" + std::to_string(++made) + R"("})";
    r = call(h, "POST", "/api/notes", headers, body);
    EXPECT_EQ(r.status, 201) << scheme << ": " << r.body;
  }
  // One page for each of the four spellings shows that every 201 really stored something.
  EXPECT_EQ(parse(get("/api/notes")).at("total").as_int64(), 4);
}

TEST_F(API, TokenRequestsAreCheckedAndBadTokensThrottled) {
  struct Case {
    std::string body;
    int status;
    // When empty, only the status is compared, as for the "30" sent as a string, which already
    // fails in decoding.
    std::string error;
  };
  // The numbers sit one step past their bounds: 101 bytes against 100, then -1 and 3651 days. The
  // expected texts begin with a capital, though createToken writes them in lower case.
  const Case cases[] = {
      {R"({"name":"  ","scope":"read"})", 400, "A token needs a name"},
      {R"({"name":")" + std::string(101, 'n') + R"(","scope":"read"})", 400,
       "A token's name may be at most 100 bytes of text"},
      {R"({"name":"x","scope":"write"})", 400, "The scope must be read or read-write"},
      {R"({"name":"x","scope":"read","expires_days":-1})", 400,
       "Expires_days must be 0 (never) or a number of days up to 3650"},
      {R"({"name":"x","scope":"read","expires_days":3651})", 400,
       "Expires_days must be 0 (never) or a number of days up to 3650"},
      {R"({"name":"x","scope":"read","expires_days":"30"})", 400, ""},
  };
  for (const Case& c : cases) {
    Reply r = send("POST", "/api/tokens", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error) << c.body;
    }
  }
  // No refused request may have left a token behind.
  EXPECT_EQ(parse(get("/api/tokens")).at("tokens").as_array().size(), 0u);
  // Without X-Tarn a cookie cannot make one.
  EXPECT_EQ(
      call(h, "POST", "/api/tokens", signedIn(cookie, false), R"({"name":"x","scope":"read"})")
          .status,
      403);

  // Bad tokens (of the older form, which all count as one prefix): a few are answered 401,
  // then 429.
  testing::LogCapture log;
  std::vector<int> got;
  for (int i = 0; i < 12; i++) {
    // Built by hand rather than with call, so that the request can be given a client address; the
    // log line below must name it.
    platform::Request req("GET", "/api/pages", bearer("tarn_" + std::string(43, 'x')));
    req.attach("127.0.0.9:4000", false);
    platform::Response w;
    h(w, req);
    got.push_back(w.status());
  }
  // Of the twelve tries the first five must give 401 and the last 429; where between them the
  // change comes is left open.
  EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 5), std::vector<int>(5, 401));
  EXPECT_EQ(got.back(), 429);
  EXPECT_NE(
      log.lines().at(0).find("bearer: the token is unknown, revoked or expired, from 127.0.0.9"),
      std::string::npos)
      << log.lines().at(0);
}

TEST(Tokens, AnExpiredTokenOpensNothing) {
  testing::TempDir tmp;
  config::Config cfg = testing::testConfig(tmp.path());
  SessionData ann{"ann-sub", "Ann", "ann@example.com", "ann", 0};
  auto held = HoldNotebook(cfg, ann.Sub);
  ASSERT_TRUE(held) << held.error().message();
  // This refers into what held owns, so held must stay alive as long as kept is used.
  Kept& kept = *held->kept;
  auto made = CreateToken(cfg, kept, ann, "a day", "read", 1);
  ASSERT_TRUE(made) << made.error().message();
  int64_t until = made->first.Expires;
  // The time is passed in, so no waiting is needed: at Expires the token still passes, and one
  // second later it gives ErrBadToken.
  auto use = CheckToken(cfg, kept, "", made->second, until);
  ASSERT_TRUE(use) << "valid up to its last second";
  EXPECT_EQ(use->owner.Email, "ann@example.com");
  EXPECT_EQ(use->scope, "read");
  auto late = CheckToken(cfg, kept, "", made->second, until + 1);
  ASSERT_FALSE(late);
  EXPECT_TRUE(is(late.error(), ErrBadToken));
  // Time 0 lies before the token's expiry, so these two fail for their text and not their age.
  // Dropping five characters removes just "tarn_".
  EXPECT_FALSE(CheckToken(cfg, kept, "", "tarn_unknown", 0));
  EXPECT_FALSE(CheckToken(cfg, kept, "", made->second.substr(5), 0)) << "the prefix belongs to it";
}

}  // namespace
}  // namespace tarn::web
