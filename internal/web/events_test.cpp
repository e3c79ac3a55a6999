// GET /api/events through the site handler: what a stream carries for each change (numbers,
// IDs and times, never text), resuming after a break, the bounds on streams, and the end of a
// stream when its session or token ends.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/web/api_testing.h"

namespace tarn::web {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::API;
using testing::call;
using testing::parse;
using testing::Reply;
using testing::signedIn;

// An open stream: the response its handler held, read as the connection would.
struct Open {
  std::unique_ptr<platform::Response> w;
  std::shared_ptr<platform::Feed> feed() const { return w->held(); }
  std::string take() const { return feed() ? feed()->take() : std::string(); }
  // Waits up to 5 s for the stream to be ending; its connection is then done with it.
  bool awaitEnd() const {
    for (int i = 0; i < 500 && !feed()->closing(); ++i) std::this_thread::sleep_for(10ms);
    if (!feed()->closing()) return false;
    feed()->finish();
    return true;
  }
};

Open openStream(const platform::Handler& h, platform::Headers headers,
                const std::string& target = "/api/events") {
  Open o{std::make_unique<platform::Response>()};
  platform::Request r("GET", target, std::move(headers));
  h(*o.w, r);
  return o;
}

// The number in the stream's "id: N" line after from.
uint64_t idIn(const std::string& text, size_t from = 0) {
  size_t at = text.find("id: ", from);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 4));
}

TEST_F(API, EventsCarryEachChangeByNumberAndIDOnly) {
  Open s = openStream(h, signedIn(cookie, false));
  ASSERT_NE(s.feed(), nullptr) << s.w->status() << " " << s.w->body();
  EXPECT_EQ(s.w->status(), 200);
  EXPECT_EQ(s.w->header().Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(s.w->header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(s.w->header().Get("X-Accel-Buffering"), "no");
  std::string hello = s.take();
  ASSERT_TRUE(hello.starts_with("retry: 2000\nid: ")) << hello;
  EXPECT_TRUE(hello.ends_with("\nevent: hello\ndata: {}\n\n")) << hello;
  uint64_t start = idIn(hello);

  json::object page = create("Secret plans", "the combination is 1234");
  std::string id = idOf(page);
  ASSERT_EQ(send("PUT", "/api/notes/" + id,
                 json::serialize(json::object{{"body", "changed"}, {"base", page.at("updated")}}))
                .status,
            200);
  ASSERT_EQ(send("PUT", "/api/preferences", R"({"theme":"dark"})").status, 200);
  std::string got = s.take();
  std::string want;
  for (auto [n, kind, what] : std::vector<std::tuple<uint64_t, std::string, std::string>>{
           {start + 1, "made", id}, {start + 2, "saved", id}, {start + 3, "preferences", ""}}) {
    size_t at = got.find("id: " + std::to_string(n) + "\ndata: {\"seq\":" + std::to_string(n) +
                         ",\"kind\":\"" + kind + "\",\"id\":\"" + what + "\",\"updated\":\"");
    EXPECT_NE(at, std::string::npos) << kind << " in " << got;
  }
  EXPECT_EQ(got.find("Secret"), std::string::npos) << got;
  EXPECT_EQ(got.find("combination"), std::string::npos) << got;
  EXPECT_EQ(got.find("changed"), std::string::npos) << got;

  // A stream coming back follows on from its last number, or is told to reload.
  struct Case {
    std::string name;
    std::string header, query;
    std::string first;  // what the stream says first after its retry line
  };
  const std::vector<Case> cases = {
      {"one behind", std::to_string(start + 2), "", "id: " + std::to_string(start + 3) + "\n"},
      {"by query", "", "?after=" + std::to_string(start + 1),
       "id: " + std::to_string(start + 2) + "\n"},
      {"up to date", std::to_string(start + 3), "", ""},
      {"from before the window", std::to_string(start - 5), "",
       "id: " + std::to_string(start + 3) + "\nevent: reload\n"},
      {"no number", "yesterday", "", "id: " + std::to_string(start + 3) + "\nevent: reload\n"},
  };
  for (const Case& c : cases) {
    platform::Headers hd = signedIn(cookie, false);
    if (!c.header.empty()) hd.Add("Last-Event-ID", c.header);
    Open back = openStream(h, hd, "/api/events" + c.query);
    ASSERT_NE(back.feed(), nullptr) << c.name;
    std::string text = back.take();
    ASSERT_TRUE(text.starts_with("retry: 2000\n\n")) << c.name << ": " << text;
    EXPECT_EQ(text.substr(13, c.first.size()), c.first) << c.name << ": " << text;
    if (c.first.empty()) {
      EXPECT_EQ(text.size(), 13u) << c.name << ": " << text;
    }
    back.feed()->finish();
  }
  s.feed()->finish();
}

TEST_F(API, EventStreamsEndWithTheirSessionOrToken) {
  std::string phone = testing::sessionCookie(cfg, "ann-sub", "Ann on the phone");
  Reply made = send("POST", "/api/tokens", R"({"name":"script","scope":"read"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token(parse(made).at("token").as_string());
  std::string tokenID(parse(made).at("id").as_string());

  Open laptop = openStream(h, signedIn(cookie, false));
  Open onPhone = openStream(h, signedIn(phone, false));
  Open script = openStream(h, testing::bearer(token));
  for (const Open* o : {&laptop, &onPhone, &script}) ASSERT_NE(o->feed(), nullptr);

  // Revoking the token ends its stream alone.
  ASSERT_EQ(send("DELETE", "/api/tokens/" + tokenID).status, 200);
  EXPECT_TRUE(script.awaitEnd());
  EXPECT_FALSE(laptop.feed()->closing());
  // Signing out ends this session's stream; everywhere ends the rest.
  ASSERT_EQ(send("POST", "/api/logout").status, 200);
  EXPECT_TRUE(laptop.awaitEnd());
  EXPECT_FALSE(onPhone.feed()->closing());
  ASSERT_EQ(call(h, "POST", "/api/logout", signedIn(phone), R"({"everywhere":true})").status, 200);
  EXPECT_TRUE(onPhone.awaitEnd());
}

TEST_F(API, APersonsOldestStreamMakesRoomForANewOne) {
  std::vector<Open> open;
  for (size_t i = 0; i < Streams::kPerPerson; ++i) {
    open.push_back(openStream(h, signedIn(cookie, false)));
    ASSERT_NE(open.back().feed(), nullptr);
  }
  std::string bob = testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob");
  Open bobs = openStream(h, signedIn(bob, false));
  open.push_back(openStream(h, signedIn(cookie, false)));
  EXPECT_TRUE(open.front().feed()->closing());
  EXPECT_TRUE(open.front().take().ends_with("event: evicted\ndata: {}\n\n"));
  for (size_t i = 1; i < open.size(); ++i) EXPECT_FALSE(open[i].feed()->closing()) << i;
  EXPECT_FALSE(bobs.feed()->closing());
  for (Open& o : open) o.feed()->finish();
  bobs.feed()->finish();
}

}  // namespace
}  // namespace tarn::web
