// The web server: the route table inside the security-header wrapper, the built-in browser
// client, the health check and the per-person notebooks behind the signed-in API guard.
//
// A Server is shared by every handler and is safe across threads: the settings are read
// through the holder's lock, the provider metadata through the client's, and books is
// guarded by mu.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/web/sessions.h"

namespace tarn::config {
class Holder;
struct Config;
}  // namespace tarn::config
namespace tarn::oidc {
class Client;
}  // namespace tarn::oidc
namespace tarn::store {
class Store;
}  // namespace tarn::store

namespace tarn::web {

struct sessionState;  // auth.h
struct readyReply;    // api.cpp

// The signed-in person handed to every guarded handler, with their open notebook.
struct principal {
  std::string Sub;
  std::string Name;
  std::string Email;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<readyReply> sidebar;  // the notebook's last GET /api/pages reply
  std::string SessionTag;               // the session's seal tag, which names it
  int64_t SessionExp = 0;               // the session's end, seconds since 1970
};

// A guarded handler: the response, the request and the signed-in person.
using handlerFunc =
    std::function<void(platform::Response&, platform::Request&, const principal&)>;

class Server {
 public:
  // Runs the settings check and makes the provider client (without contacting it).
  [[nodiscard]] static platform::Result<std::unique_ptr<Server>> New(
      std::shared_ptr<config::Holder> holder, std::string version);
  ~Server();

  // Returns the handler for the whole site: the route table inside the security wrapper. The
  // handler uses the Server, which must outlive it.
  platform::Handler Handler();
  // Returns the provider client (the sign-in warm-up uses it).
  oidc::Client& OIDC() { return *oidc_; }

  Server(std::shared_ptr<config::Holder> holder, std::shared_ptr<oidc::Client> client,
         std::string version);

 private:
  friend struct testAccess;  // the unit tests reach the private pieces through it

  // Wraps inner so that every response carries the security headers.
  platform::Handler secure(platform::Handler inner);
  // Registers the sign-in routes (auth.cpp): one r.Handle line per route.
  void registerAuth(platform::Router& r);
  // Registers the notes routes (api.cpp): one r.Handle line per route, guarded ones as
  // r.Handle("GET /api/pages", api([this](auto& w, auto& r, const principal& p) {...})).
  void registerAPI(platform::Router& r);

  // Wraps a guarded handler in the signed-in guard (api.cpp).
  platform::HandlerFunc api(handlerFunc h);
  // One open notebook and its kept sidebar reply.
  struct book {
    std::shared_ptr<store::Store> st;
    std::shared_ptr<readyReply> sidebar;
  };
  // Returns the person's open notebook, opening it on first use (api.cpp). Takes mu.
  platform::Result<book> notebook(std::string_view sub, std::string_view name,
                                  std::string_view email, const config::Config& cfg);

  // Private helpers of auth.cpp and api.cpp are declared below this line.

  // Reads the request's session and whether it is valid and allowed in now (auth.cpp).
  sessionState session(const platform::Request& r, const config::Config& cfg) const;
  // GET /auth/login: sends the browser to the provider with a new attempt (auth.cpp).
  void authLogin(platform::Response& w, platform::Request& r);
  // GET /auth/callback: checks the provider's answer and issues the session (auth.cpp).
  void authCallback(platform::Response& w, platform::Request& r);
  // POST /api/logout: removes the session cookie (auth.cpp).
  void logout(platform::Response& w, platform::Request& r, const principal& p);
  // GET /api/me: who is signed in, and the version (auth.cpp).
  void me(platform::Response& w, platform::Request& r, const principal& p);

  std::shared_ptr<config::Holder> cfg_;
  std::shared_ptr<oidc::Client> oidc_;
  std::string version_;
  Sessions sessions_;
  std::mutex mu_;
  std::map<std::string, book> books_;  // guarded by mu_
};

}  // namespace tarn::web
