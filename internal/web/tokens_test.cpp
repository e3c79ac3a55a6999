// Access tokens through the site handler: tokens that name their notebook, the older tokens of
// the index, damaged token files, the limit per person and the throttle of bad tokens.
#include "internal/web/tokens.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"
#include "internal/web/web_testing.h"

namespace tarn::web {
namespace {

namespace json = boost::json;
using testing::bearer;
using testing::call;
using testing::Reply;
using testing::signedIn;

json::object parse(const Reply& r) { return json::parse(r.body).as_object(); }

class TokensAPI : public ::testing::Test {
 protected:
  TokensAPI()
      : cfg(testing::testConfig(tmp.path())), srv(testing::testServer(cfg)), h(srv->Handler()) {
    cookie = testing::sessionCookie(cfg);
    dir = userDir(cfg, "ann-sub");
  }
  Reply get(const std::string& target) { return call(h, "GET", target, signedIn(cookie)); }
  // Makes a token and returns it (empty on failure).
  std::string make(const std::string& name, const std::string& scope = "read-write") {
    Reply r = call(h, "POST", "/api/tokens", signedIn(cookie),
                   R"({"name":")" + name + R"(","scope":")" + scope + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return "";
    return std::string(parse(r).at("token").as_string());
  }
  // A request with a token from a client address.
  int use(const std::string& token, const std::string& addr = "127.0.0.7:5000") {
    platform::Request req("GET", "/api/pages", bearer(token));
    req.attach(addr, false);
    platform::Response w;
    h(w, req);
    return w.status();
  }

  // Writes a token of the older form, "tarn_" and the secret, as its files were written: the
  // owner's file sealed with the owner's own key and the index beside the folders; gives it.
  std::string writeOlderToken() {
    const std::string older = "tarn_" + std::string(43, 'Q');
    const std::string hash = platform::Hex(platform::Sha256(older));
    auto own = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, "ann-sub");
    auto ix = vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, std::string_view("\0tokens", 7));
    EXPECT_TRUE(own && ix);
    EXPECT_FALSE(platform::MakeDirs(dir, 0700));
    const std::string file =
        R"({"owner":{"s":"ann-sub","n":"Ann","e":"ann@example.com","u":"ann","x":0},"tokens":[)"
        R"({"id":"0123456789ab","hash":")" +
        hash +
        R"(","name":"old script","scope":"read","created":1700000000,"expires":0,)"
        R"("last_used":0}]})";
    EXPECT_FALSE(platform::WriteFileAtomic(dir + "/tokens", own->Seal(file, "tokens"), 0600));
    const std::string index = ix->Seal(R"({")" + hash + R"(":"ann-sub"})", "tokens");
    EXPECT_FALSE(platform::WriteFileAtomic(tmp.path() + "/users/tokens", index, 0600));
    return older;
  }

  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  platform::Handler h;
  std::string cookie, dir;
};

TEST_F(TokensAPI, ATokenNamesItsNotebookAndNeedsNoSharedIndex) {
  std::string token = make("backup");
  std::string key = dir.substr(dir.rfind('/') + 1);
  ASSERT_EQ(token.size(), 5u + 32u + 1u + 43u) << token;
  EXPECT_EQ(token.substr(0, 38), "tarn_" + key + "_");
  EXPECT_FALSE(platform::IsRegularFile(tmp.path() + "/users/tokens")) << "no index is written";
  EXPECT_EQ(use(token), 200);
  auto restarted = testing::testServer(cfg);
  EXPECT_EQ(call(restarted->Handler(), "GET", "/api/pages", bearer(token)).status, 200);

  // Another folder's key, or a secret of another token, opens nothing, and makes no folder.
  std::string other = userDir(cfg, "bob-sub");
  std::string bobs = "tarn_" + other.substr(other.rfind('/') + 1) + token.substr(37);
  std::string wrong = token.substr(0, 38) + std::string(43, 'A');
  for (const std::string& t : {bobs, wrong, token.substr(0, 80), token + "A"}) {
    EXPECT_EQ(use(t), 401) << t;
  }
  EXPECT_FALSE(platform::IsRegularFile(other + "/lock")) << "a bad token opens no notebook";
}

// Tokens of the older form, "tarn_" and the secret, as their files were written: the owner's
// file sealed with the owner's own key and the index beside the folders.
TEST_F(TokensAPI, OlderTokensKeepWorkingThroughTheIndexWhichIsOnlyRead) {
  const std::string older = writeOlderToken();
  const std::string index = platform::ReadFile(tmp.path() + "/users/tokens").value_or("");
  EXPECT_EQ(use(older), 200);
  EXPECT_EQ(call(h, "POST", "/api/notes", bearer(older), R"({"title":"x"})").status, 403)
      << "its scope is kept";
  // A new token beside it rewrites the owner's file; the older one still opens, the index is
  // as it was.
  std::string token = make("new");
  json::array list = parse(get("/api/tokens")).at("tokens").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object().at("name").as_string(), "old script");
  auto restarted = testing::testServer(cfg);
  for (const std::string& t : {older, token}) {
    EXPECT_EQ(call(restarted->Handler(), "GET", "/api/pages", bearer(t)).status, 200) << t;
  }
  EXPECT_EQ(platform::ReadFile(tmp.path() + "/users/tokens").value_or(""), index);

  // Revoked, the older token opens nothing, though the index still names it.
  Reply r = call(h, "DELETE", "/api/tokens/0123456789ab", signedIn(cookie));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(use(older), 401);
  EXPECT_EQ(call(testing::testServer(cfg)->Handler(), "GET", "/api/pages", bearer(older)).status,
            401);
  // An index entry whose folder has gone opens nothing either, and fails nothing.
  std::filesystem::remove_all(dir);
  EXPECT_EQ(call(testing::testServer(cfg)->Handler(), "GET", "/api/pages", bearer(older)).status,
            401);
}

// A rotation of the server key takes the index along: during it (the old key kept as
// old_key_file) and after it (the new key alone), an older token still opens its notebook.
TEST_F(TokensAPI, OlderTokensKeepWorkingThroughARotationOfTheKey) {
  const std::string older = writeOlderToken();
  const std::string fresh(40, 'n');
  config::Config during = cfg;
  during.OldKey = cfg.Key;
  during.Key = fresh;
  config::Config after = during;
  after.OldKey.clear();
  // Before the index is sealed anew, while the notebook's data key already is.
  auto key = vault::DataKey(dir, {cfg.Key}, cfg.OIDC.Issuer);
  ASSERT_TRUE(key.has_value());
  ASSERT_FALSE(vault::WriteDataKey(dir, *key, fresh, cfg.OIDC.Issuer));
  EXPECT_EQ(call(testing::testServer(during)->Handler(), "GET", "/api/pages", bearer(older)).status,
            200);
  ASSERT_FALSE(ResealTokenIndex(cfg, fresh));
  ASSERT_FALSE(ResealTokenIndex(cfg, fresh)) << "a rotation run again finds it done";
  for (const config::Config& c : {during, after}) {
    EXPECT_EQ(call(testing::testServer(c)->Handler(), "GET", "/api/pages", bearer(older)).status,
              200);
  }
  EXPECT_TRUE(platform::IsRegularFile(tmp.path() + "/users/tokens")) << "nothing was set aside";
}

// A flipped byte in a tokens file or in the index locks nobody out: the file is set aside whole,
// its tokens are revoked, the log and the tokens list say so, and new tokens can be made.
TEST_F(TokensAPI, ADamagedTokensFileIsSetAsideAndItsTokensRevoked) {
  std::string token = make("backup");
  std::string file = dir + "/tokens";
  std::string data = platform::ReadFile(file).value_or("");
  ASSERT_GT(data.size(), 40u);
  data[30] ^= 1;
  ASSERT_FALSE(platform::WriteFileAtomic(file, data, 0600));

  auto fresh = testing::testServer(cfg);
  platform::Handler h2 = fresh->Handler();
  testing::LogCapture log;
  EXPECT_EQ(call(h2, "GET", "/api/pages", bearer(token)).status, 401) << "not 500";
  Reply r = call(h2, "GET", "/api/tokens", signedIn(cookie));
  ASSERT_EQ(r.status, 200) << r.body;
  json::object got = parse(r);
  EXPECT_EQ(got.at("tokens").as_array().size(), 0u);
  EXPECT_TRUE(got.at("damaged").is_string()) << r.body;
  EXPECT_EQ(platform::ReadFile(file + ".damaged").value_or(""), data);
  bool said = false;
  for (const auto& line : log.lines()) {
    said = said || (line.find(file) != std::string::npos &&
                    line.find("moved to " + file +
                              ".damaged: that person's access tokens are "
                              "revoked") != std::string::npos);
  }
  EXPECT_TRUE(said) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(call(h2, "GET", "/api/pages", bearer(token)).status, 401);

  // A new token works, and the notice goes with it; a second damaged file goes beside the first.
  Reply made = call(h2, "POST", "/api/tokens", signedIn(cookie), R"({"name":"n","scope":"read"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string again(parse(made).at("token").as_string());
  EXPECT_EQ(call(h2, "GET", "/api/pages", bearer(again)).status, 200);
  EXPECT_FALSE(parse(call(h2, "GET", "/api/tokens", signedIn(cookie))).contains("damaged"));
  ASSERT_FALSE(platform::WriteFileAtomic(file, "TARN1\ncut", 0600));
  auto third = testing::testServer(cfg);
  EXPECT_EQ(call(third->Handler(), "GET", "/api/tokens", signedIn(cookie)).status, 200);
  EXPECT_EQ(platform::ReadFile(file + ".damaged.2").value_or(""), "TARN1\ncut");
}

// A damaged tokens file that cannot be replaced (a full disk) goes back where it was, so that
// once there is room the person is still told their tokens were revoked.
TEST_F(TokensAPI, ADamagedTokensFileThatCannotBeReplacedStaysUntilItCanBe) {
  std::string token = make("backup");
  std::string file = dir + "/tokens";
  ASSERT_FALSE(platform::WriteFileAtomic(file, "TARN1\ncut", 0600));
  auto fresh = testing::testServer(cfg);
  platform::Handler h2 = fresh->Handler();
  testing::fillDisk(".tokens");
  EXPECT_EQ(call(h2, "GET", "/api/tokens", signedIn(cookie)).status, 507);
  EXPECT_EQ(platform::ReadFile(file).value_or("missing"), "TARN1\ncut");
  EXPECT_EQ(call(h2, "GET", "/api/pages", bearer(token)).status, 401);
  platform::SetFileSeamForTest(nullptr);
  Reply r = call(h2, "GET", "/api/tokens", signedIn(cookie));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(parse(r).at("damaged").is_string()) << r.body;
  EXPECT_EQ(platform::ReadFile(file + ".damaged").value_or(""), "TARN1\ncut");
}

TEST_F(TokensAPI, ADamagedIndexRevokesOnlyTheOlderTokens) {
  std::string token = make("new");
  std::string index = tmp.path() + "/users/tokens";
  ASSERT_FALSE(platform::WriteFileAtomic(index, "TARN1\nflipped beyond repair.............", 0600));
  testing::LogCapture log;
  EXPECT_EQ(use("tarn_" + std::string(43, 'Q')), 401) << "not 500";
  EXPECT_EQ(use(token), 200);
  EXPECT_EQ(platform::ReadFile(index + ".damaged").value_or(""),
            "TARN1\nflipped beyond repair.............");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_NE(log.lines()[0].find("the index of tokens " + index + " is unreadable"),
            std::string::npos)
      << log.lines()[0];
  EXPECT_FALSE(make("another").empty());
}

// A token's name is shown as stored: the characters that reorder text are replaced, and a name
// that shows nothing is refused, as for attachments.
TEST_F(TokensAPI, ATokensNameCannotTurnAroundOrShowNothing) {
  struct Case {
    std::string name;
    int status;
    std::string stored;
  };
  const Case cases[] = {
      {"backup\u202Epxe.exe", 201, "backup\uFFFDpxe.exe"},
      {"  nightly \u2066job\u2069 ", 201, "nightly \uFFFDjob\uFFFD"},
      {"\u200B\u200D\u2060", 400, ""},
      {" \u00A0\u3000\uFEFF", 400, ""},
      {"\u202E", 400, ""},
      {"\\u0000\\u0001\\u001b\\u007f", 400, ""},
      {" \\tnightly\\njob\\u001b ", 201, "nightly job"},
  };
  for (const Case& c : cases) {
    Reply r = call(h, "POST", "/api/tokens", signedIn(cookie),
                   R"({"name":")" + c.name + R"(","scope":"read"})");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(parse(r).at("name").as_string(), json::parse("\"" + c.stored + "\"").as_string());
    } else {
      EXPECT_EQ(parse(r).at("error").as_string(), "A token needs a name") << c.name;
    }
  }
  json::array list = parse(get("/api/tokens")).at("tokens").as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].as_object().at("name").as_string(), "backup\xEF\xBF\xBDpxe.exe");
}

TEST_F(TokensAPI, APersonMayHaveFiftyTokens) {
  for (int i = 1; i <= 50; i++) ASSERT_FALSE(make("t" + std::to_string(i)).empty()) << i;
  Reply r = call(h, "POST", "/api/tokens", signedIn(cookie), R"({"name":"t51","scope":"read"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse(r).at("error").as_string(),
            "A person may have at most 50 tokens; revoke one first");
  EXPECT_EQ(parse(get("/api/tokens")).at("tokens").as_array().size(), 50u);
}

// The command line's revoke holds the notebook itself and ends every token of the person.
TEST_F(TokensAPI, RevokeAllTokensEndsEveryTokenOfThePerson) {
  std::string one = make("one"), two = make("two");
  std::string bobs;
  {
    Reply r =
        call(h, "POST", "/api/tokens",
             signedIn(testing::sessionCookie(cfg, "bob-sub", "Bob", "bob@example.com", "bob")),
             R"({"name":"bob's","scope":"read"})");
    ASSERT_EQ(r.status, 201) << r.body;
    bobs = std::string(parse(r).at("token").as_string());
  }
  srv.reset();  // the server closes the notebooks
  auto held = HoldNotebook(cfg, "ann-sub");
  ASSERT_TRUE(held) << held.error().message();
  auto n = RevokeAllTokens(cfg, *held->kept, "ann-sub");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*RevokeAllTokens(cfg, *held->kept, "ann-sub"), 0u);
  held = platform::Fail(platform::Error::New("released"));
  srv = testing::testServer(cfg);
  h = srv->Handler();
  EXPECT_EQ(use(one), 401);
  EXPECT_EQ(use(two), 401);
  EXPECT_EQ(use(bobs), 200) << "another person's tokens stay";
  EXPECT_EQ(parse(get("/api/tokens")).at("tokens").as_array().size(), 0u);
}

// Behind a reverse proxy every script comes from one address: bad tokens are held back by the
// notebook they name (and all together), never a valid token.
TEST_F(TokensAPI, BadTokensAreThrottledButAValidTokenNeverIs) {
  std::string token = make("script");
  std::string prefix = token.substr(0, 38);
  std::vector<int> bad;
  for (int i = 0; i < 12; i++) {
    bad.push_back(use(prefix + std::string(43, 'a' + i)));
    EXPECT_EQ(use(token), 200) << "after " << i + 1 << " bad ones";
  }
  EXPECT_EQ(std::vector<int>(bad.begin(), bad.begin() + 5), std::vector<int>(5, 401));
  EXPECT_EQ(bad.back(), 429);
  // Bad tokens naming other notebooks have their own count, up to the count of all of them.
  std::vector<int> others;
  for (int i = 0; i < 80; i++) {
    std::string key = platform::Hex(platform::Sha256(std::to_string(i))).substr(0, 32);
    others.push_back(use("tarn_" + key + "_" + std::string(43, 'b')));
  }
  EXPECT_EQ(others.front(), 401);
  EXPECT_EQ(others.back(), 429) << "all bad tokens together are held back too";
  EXPECT_EQ(use(token), 200);
}

}  // namespace
}  // namespace tarn::web
