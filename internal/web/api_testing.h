// What the API tests share: a server on a temporary folder with a signed-in session, requests
// through its site handler, and readers of the JSON replies. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/http.h"
#include "internal/web/server.h"
#include "internal/web/web_testing.h"

namespace tarn::web::testing {

namespace json = boost::json;

inline const std::string kMissing = "20240101-000000-abcdef";

class API : public ::testing::Test {
 protected:
  API() : cfg(testing::testConfig(tmp.path())), srv(testing::testServer(cfg)), h(srv->Handler()) {
    cookie = testing::sessionCookie(cfg);
  }

  Reply get(const std::string& target) { return call(h, "GET", target, signedIn(cookie)); }
  Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(h, method, target, signedIn(cookie), body);
  }
  // Makes a page and returns its reply's JSON.
  json::object create(const std::string& title, const std::string& body = "") {
    json::object in{{"title", title}, {"body", body}};
    Reply r = send("POST", "/api/notes", json::serialize(in));
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).as_object();
  }
  std::string idOf(const json::object& o) { return std::string(o.at("id").as_string()); }
  std::string notebookDir(std::string_view issuer, std::string_view sub) {
    std::string key =
        platform::Hex(platform::Sha256(std::string(issuer) + "|" + std::string(sub)).substr(0, 16));
    return tmp.path() + "/users/" + key;
  }

  testing::TempDir tmp;
  config::Config cfg;
  std::unique_ptr<Server> srv;
  platform::Handler h;
  std::string cookie;
};

inline json::object parse(const Reply& r) { return json::parse(r.body).as_object(); }
inline std::string errorOf(const Reply& r) { return std::string(parse(r).at("error").as_string()); }

}  // namespace tarn::web::testing
