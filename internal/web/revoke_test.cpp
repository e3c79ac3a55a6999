// Finding a person by the record their notebook keeps of its owner, and ending their sessions
// and tokens, in the serving process and from a command outside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace json = boost::json;
using testing::bearer;
using testing::call;
using testing::Reply;
using testing::signedIn;

class Revoke : public ::testing::Test {
 protected:
  Revoke()
      : cfg(testing::testConfig(tmp.path())), srv(testing::testServer(cfg)), h(srv->Handler()) {}

  // A session of the person, as a sign-in issues it.
  std::string sessionOf(SessionData s) {
    s.Exp = platform::UnixSeconds(platform::Now()) + 3600;
    s.Issued = platform::UnixSeconds(platform::Now());
    return std::string(kSessionCookie) + "=" + seal("session", s, cfg);
  }
  std::vector<std::string> subsOf(std::string_view entry) {
    auto found = FindPeople(cfg, entry);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> subs;
    for (const SessionData& s : found.value_or(std::vector<SessionData>{})) subs.push_back(s.Sub);
    return subs;
  }

  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  platform::Handler h;
};

TEST_F(Revoke, PeopleAreFoundByTheRecordTheirRequestsLeaveAsTheAllowedListNamesThem) {
  SessionData ann{"ann-sub", "Ann", "Ann@Example.com", "ann", 0};
  SessionData bob{"bob-sub", "Bob", "bob@example.com", "bobby", 0};
  bob.EmailUnverified = true;
  std::string annCookie = sessionOf(ann), bobCookie = sessionOf(bob);
  EXPECT_EQ(subsOf("ann@example.com"), std::vector<std::string>{}) << "no request yet";
  ASSERT_EQ(call(h, "GET", "/api/me", signedIn(annCookie)).status, 200);
  ASSERT_EQ(call(h, "GET", "/api/me", signedIn(bobCookie)).status, 200);
  struct Case {
    std::string entry;
    std::vector<std::string> subs;
  };
  const Case cases[] = {
      {"ann@example.com", {"ann-sub"}},
      {" email:ANN@example.com ", {"ann-sub"}},
      {"user:ann", {"ann-sub"}},
      {"sub:ann-sub", {"ann-sub"}},
      {"ann-sub", {"ann-sub"}},
      {"Ann", {"ann-sub"}},     // the user name, not the display name
      {"bob@example.com", {}},  // an e-mail address the provider has not verified
      {"bobby", {"bob-sub"}},
      {"user:ann-sub", {}},
      {"carol@example.com", {}},
      {"", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(subsOf(k.entry), k.subs) << k.entry;

  // A new address at the provider is the one recorded; a token's copy of its owner, made when
  // the token was, never writes over what a session said.
  Reply made =
      call(h, "POST", "/api/tokens", signedIn(annCookie), R"({"name":"script","scope":"read"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string token(json::parse(made.body).at("token").as_string());
  SessionData moved = ann;
  moved.Email = "ann@new.example.com";
  ASSERT_EQ(call(h, "GET", "/api/me", signedIn(sessionOf(moved))).status, 200);
  ASSERT_EQ(call(h, "GET", "/api/notes", bearer(token)).status, 200);
  auto again = testing::testServer(cfg);
  ASSERT_EQ(call(again->Handler(), "GET", "/api/notes", bearer(token)).status, 200);
  EXPECT_EQ(subsOf("ann@new.example.com"), std::vector<std::string>{"ann-sub"});
  EXPECT_EQ(subsOf("ann@example.com"), std::vector<std::string>{});

  // A person who has made no request since records were kept is found by subject alone.
  ASSERT_FALSE(platform::RemoveFile(
      tmp.path() + "/users/" +
      platform::Hex(platform::Sha256(cfg.OIDC.Issuer + "|ann-sub").substr(0, 16)) + "/person"));
  EXPECT_EQ(subsOf("user:ann"), std::vector<std::string>{});
  EXPECT_EQ(subsOf("sub:ann-sub"), std::vector<std::string>{"ann-sub"});
  EXPECT_EQ(subsOf("sub:nobody-sub"), std::vector<std::string>{});
}

TEST_F(Revoke, EndsEverySessionAndTokenOfThePersonAndNoOneElses) {
  SessionData ann{"ann-sub", "Ann", "ann@example.com", "ann", 0};
  SessionData bob{"bob-sub", "Bob", "bob@example.com", "bob", 0};
  std::string phone = sessionOf(ann), laptop = sessionOf(ann), other = sessionOf(bob);
  std::vector<std::string> tokens;
  for (const std::string& cookie : {phone, phone, other}) {
    Reply made =
        call(h, "POST", "/api/tokens", signedIn(cookie), R"({"name":"script","scope":"read"})");
    ASSERT_EQ(made.status, 201) << made.body;
    tokens.emplace_back(json::parse(made.body).at("token").as_string());
  }
  // Shared links made with a stolen session would go on showing pages: they stop too.
  Reply page = call(h, "POST", "/api/notes", signedIn(phone), R"({"title":"Plan"})");
  ASSERT_EQ(page.status, 201) << page.body;
  std::string pageID(json::parse(page.body).at("id").as_string());
  std::vector<std::string> links;
  for (const std::string& cookie : {phone, other}) {
    std::string id = cookie == phone ? pageID : "";
    if (cookie == other) {
      Reply bobs = call(h, "POST", "/api/notes", signedIn(other), R"({"title":"Bob's"})");
      ASSERT_EQ(bobs.status, 201) << bobs.body;
      id = std::string(json::parse(bobs.body).at("id").as_string());
    }
    Reply made = call(h, "POST", "/api/shares", signedIn(cookie), R"({"page":")" + id + R"("})");
    ASSERT_EQ(made.status, 201) << made.body;
    std::string url(json::parse(made.body).at("url").as_string());
    links.push_back(url.substr(cfg.PublicURL.size()));
  }
  auto people = FindPeople(cfg, "ann@example.com");
  ASSERT_TRUE(people);
  std::vector<Revoked> done = srv->Revoke(*people);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].err) << done[0].err.message();
  EXPECT_EQ(done[0].tokens, 2u);
  EXPECT_EQ(done[0].shares, 1u);
  EXPECT_EQ(call(h, "GET", links[0]).status, 404);
  EXPECT_EQ(call(h, "GET", links[1]).status, 200) << "another person's links stay";
  EXPECT_EQ(done[0].who.Email, "ann@example.com");
  for (const std::string& cookie : {phone, laptop}) {
    EXPECT_EQ(call(h, "GET", "/api/me", signedIn(cookie)).status, 401);
  }
  EXPECT_EQ(call(h, "GET", "/api/notes", bearer(tokens[0])).status, 401);
  EXPECT_EQ(call(h, "GET", "/api/notes", bearer(tokens[1])).status, 401);
  EXPECT_EQ(call(h, "GET", "/api/me", signedIn(other)).status, 200);
  EXPECT_EQ(call(h, "GET", "/api/notes", bearer(tokens[2])).status, 200);

  // From another process (the command outside a server), a notebook the server has open is
  // refused, and nothing changes; the child says by its exit status.
  auto bobs = FindPeople(cfg, "bob");
  ASSERT_TRUE(bobs);
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<Revoked> refused = RevokeHeld(cfg, *bobs);
    ::_exit(refused.size() == 1 && is(refused[0].err, ErrOpenElsewhere) ? 7 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_EQ(call(h, "GET", "/api/me", signedIn(other)).status, 200);
  EXPECT_EQ(call(h, "GET", "/api/notes", bearer(tokens[2])).status, 200);
}

}  // namespace
}  // namespace tarn::web
