// What the sign-in tests share: a fake provider on 127.0.0.1 whose token answers each test sets,
// a server signing in there, and readers of what its replies set. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/test_server.h"
#include "internal/platform/time.h"
#include "internal/web/auth.h"
#include "internal/web/server.h"
#include "internal/web/web_testing.h"

namespace tarn::web::testing {

namespace json = boost::json;
using platform::testing::TestReply;
using platform::testing::TestRequest;
using platform::testing::TestServer;

inline int64_t now() { return platform::UnixSeconds(platform::Now()); }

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
inline std::map<std::string, std::string> queryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return out;
  for (auto p : u->params()) out[p.key] = p.value;
  return out;
}

// Takes the value of one Set-Cookie by name ("" when removed), or "absent".
inline std::string setCookieValue(const Reply& r, std::string_view name) {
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

// The session a callback issued, or nothing when it issued none.
inline std::optional<SessionData> issued(const Reply& r, const config::Config& cfg) {
  SessionData s;
  std::string v = setCookieValue(r, kSessionCookie);
  if (v == "absent" || !unseal("session", v, s, cfg)) return std::nullopt;
  return s;
}

}  // namespace tarn::web::testing
