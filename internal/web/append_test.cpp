// Appending to a page and to a journal day over the API: the paragraph added, the day made,
// the retry that adds once, the refusals, and a read token kept out.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "internal/web/api_testing.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace json = boost::json;
using testing::API;
using testing::call;
using testing::errorOf;
using testing::kMissing;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// The page and the day go through separate routes but follow one rule: a blank line separates new
// text from what is there, and an empty body gets no leading blank line.
TEST_F(API, AppendAddsAParagraphToAPageOrADay) {
  std::string id = idOf(create("Inbox", "first"));
  Reply r = send("POST", "/api/notes/" + id + "/append", R"({"text":"- [ ] call Bo"})");
  // ASSERT stops the test here, since at("body") below would throw on a reply that lacks that
  // member.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("body").as_string(), "first\n\n- [ ] call Bo");
  EXPECT_TRUE(parse(r).contains("backlinks"));

  // A day that does not exist yet is made, then added to.
  r = send("POST", "/api/days/2026-05-01/append", R"({"text":"Ran 5 km"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("daily").as_string(), "2026-05-01");
  EXPECT_EQ(parse(r).at("body").as_string(), "Ran 5 km");
  r = send("POST", "/api/days/2026-05-01/append", R"({"text":"Slept well"})");
  EXPECT_EQ(parse(r).at("body").as_string(), "Ran 5 km\n\nSlept well");
}

TEST_F(API, AppendRetriedWithItsKeyAddsOnce) {
  std::string id = idOf(create("Log", "start"));
  // This local h hides the fixture's handler of the same name, so the calls below name the handler
  // as this->h.
  platform::Headers h = signedIn(cookie);
  h.Set("Idempotency-Key", "append-1");
  // All three requests carry the same key and text, and each must answer 200, so a client that
  // lost a reply can repeat the request without seeing an error.
  for (int i = 0; i < 3; i++) {
    Reply r = call(this->h, "POST", "/api/notes/" + id + "/append", h, R"({"text":"once"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "start\n\nonce");
  // A malformed key must fail the request with 400, not be ignored.
  h.Set("Idempotency-Key", "not a key!");
  EXPECT_EQ(call(this->h, "POST", "/api/notes/" + id + "/append", h, R"({"text":"x"})").status,
            400);
}

TEST_F(API, AppendRefusals) {
  std::string id = idOf(create("Page", "text"));
  // Each row is one request that must fail: 400 for unusable text or an impossible date such as
  // month 13, 404 for a page that does not exist.
  struct Case {
    std::string target, body;
    int status;
  } cases[] = {
      {"/api/notes/" + id + "/append", R"({"text":"  \n"})", 400},
      {"/api/notes/" + id + "/append", R"({"words":"x"})", 400},
      {"/api/notes/" + id + "/append", R"({"text":5})", 400},
      {"/api/notes/" + kMissing + "/append", R"({"text":"x"})", 404},
      {"/api/days/2026-13-01/append", R"({"text":"x"})", 400},
      {"/api/days/2026-05-02/append", R"({"text":""})", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send("POST", c.target, c.body).status, c.status) << c.target << " " << c.body;
  }
  EXPECT_EQ(errorOf(send("POST", "/api/notes/" + id + "/append", R"({"text":" "})")),
            "There is no text to append");
  // No refusal made a page or changed one.
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "text");
  // A day's page has the id "daily-" plus its date, so 404 here shows that the refused empty
  // append did not leave a blank day behind.
  EXPECT_EQ(get("/api/notes/daily-2026-05-02").status, 404);
}

TEST_F(API, AppendNeedsAReadWriteToken) {
  std::string id = idOf(create("Page", "text"));
  // Makes a token over the signed-in session and returns its secret. The scope is spliced between
  // two raw strings, so "read" gives {"name":"t","scope":"read","expires_days":1}. The check is
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  auto token = [&](const char* scope) {
    Reply r = send("POST", "/api/tokens",
                   std::string(R"({"name":"t","scope":")") + scope + R"(","expires_days":1})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(parse(r).at("token").as_string());
  };
  std::string target = "/api/notes/" + id + "/append";
  EXPECT_EQ(call(h, "POST", target, testing::bearer(token("read")), R"({"text":"x"})").status, 403);
  EXPECT_EQ(call(h, "POST", target, testing::bearer(token("read-write")), R"({"text":"y"})").status,
            200);
  // A browser's session needs the X-Tarn header like every change.
  EXPECT_EQ(call(h, "POST", target, signedIn(cookie, false), R"({"text":"z"})").status, 403);
  // The three calls sent different texts, so the body shows which one was written: only y, from
  // the read-write token.
  EXPECT_EQ(parse(get("/api/notes/" + id)).at("body").as_string(), "text\n\ny");
}

}  // namespace
}  // namespace tarn::web
