// The web server: the route table inside the security-header wrapper, the built-in browser
// client, the health check and the per-person notebooks behind the signed-in API guard.
//
// A Server is shared by every handler and is safe across threads: the settings are read
// through the holder's lock, the provider metadata through the client's, the open notebooks
// (with what is kept of their tokens and signed-out sessions) through their own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/http_metrics.h"
#include "internal/platform/time.h"
#include "internal/web/auth.h"
#include "internal/web/imports.h"
#include "internal/web/notebooks.h"
#include "internal/web/people.h"
#include "internal/web/preferences.h"
#include "internal/web/sessions.h"
#include "internal/web/shares.h"
#include "internal/web/streams.h"
#include "internal/web/tokens.h"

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

// The signed-in person handed to every guarded handler, with their open notebook.
struct Principal {
  std::string Sub;
  std::string Name;
  std::string Email;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<ReadyReply> sidebar;  // the notebook's last GET /api/pages reply
  std::string SessionTag;               // the session's seal tag, which names it
  int64_t SessionExp = 0;               // the session's end, seconds since 1970
  bool ViaToken = false;                // signed in by an access token, not a cookie
  std::string Scope;           // the token's scope, "read" or "read-write"; empty for a cookie
  SessionData Who;             // all that is known of the person
  std::shared_ptr<Kept> kept;  // what is kept of the notebook's small files
};

// A guarded handler: the response, the request and the signed-in person.
using APIHandler = std::function<void(platform::Response&, platform::Request&, const Principal&)>;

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
  // Says the server is shutting down: GET /readyz answers 503 from now on, so a proxy or an
  // orchestrator sends no more work here (any thread).
  void Stopping() { stopping_ = true; }
  // Ends every session, revokes every access token and stops every shared link of the people
  // (tarn revoke asks the
  // serving process through its control socket), each under their notebook's lock; a notebook
  // another server has open is refused with ErrOpenElsewhere (revoke.cpp).
  std::vector<Revoked> Revoke(const std::vector<SessionData>& people);
  // Calls copy while the notebook in the folder dir cannot change (see Notebooks::Still), for a
  // snapshot of the data folder.
  [[nodiscard]] platform::Error Still(const std::string& dir,
                                      const std::function<platform::Error()>& copy) {
    return books_.Still(dir, copy);
  }
  // Feeds m with the server's own series: open notebooks and pages held (read at each scrape),
  // saves and failed saves, sign-ins by outcome. Called before serving starts.
  void Measure(std::shared_ptr<platform::Metrics> m);

  Server(std::shared_ptr<config::Holder> holder, std::shared_ptr<oidc::Client> client,
         std::string version);

 private:
  friend struct TestAccess;  // the unit tests reach the private pieces through it

  // Wraps inner so that every response carries the security headers.
  platform::Handler secure(platform::Handler inner);
  // Registers the sign-in routes (signin.cpp): one r.Handle line per route.
  void registerAuth(platform::Router& r);
  // Registers the guarded routes (api.cpp), each feature's from its own file: one r.Handle line
  // per route, as r.Handle("GET /api/pages", api(pages)).
  void registerAPI(platform::Router& r);
  // Registers the notes routes (notes.cpp).
  void registerNotes(platform::Router& r);

  // Who a guarded route lets in: a session or a token, where a read token may only read; or a
  // token alone, of either scope, whose scope the route itself enforces.
  enum class Access { kAny, kTokenOnly };
  // Wraps a guarded handler in the signed-in guard (api.cpp).
  platform::HandlerFunc api(APIHandler h, Access access = Access::kAny);
  // Private helpers of auth.cpp, signin.cpp, api.cpp and the routes' files are declared below
  // this line.

  // Reads the request's session and whether it is valid and allowed in now (auth.cpp).
  SessionState session(const platform::Request& r, const config::Config& cfg) const;
  // The person an upload counts against, by their user key: the one a token names or the
  // session's; empty for neither (api.cpp). Cheap and without blocking, for the I/O threads.
  std::string uploader(const platform::Request& r) const;
  // GET /auth/login: sends the browser to the provider with a new attempt (signin.cpp).
  void authLogin(platform::Response& w, platform::Request& r);
  // GET /auth/callback: checks the provider's answer and issues the session (signin.cpp).
  void authCallback(platform::Response& w, platform::Request& r);
  // POST /api/logout: ends the session, or with {"everywhere": true} all of the person's
  // sessions, and removes the cookie (signin.cpp).
  void logout(platform::Response& w, platform::Request& r, const Principal& p);
  // GET /api/me: who is signed in, the provider's name and the version (signin.cpp).
  void me(platform::Response& w, platform::Request& r, const Principal& p);
  // GET /auth/provider: the provider's name, for the sign-in screen (signin.cpp).
  void provider(platform::Response& w, platform::Request& r);

  std::shared_ptr<config::Holder> cfg_;
  std::shared_ptr<oidc::Client> oidc_;
  std::string version_;
  std::atomic<bool> stopping_{false};
  // With https: the second the data folder was first served over https, before which the
  // plain-named sessions still read were issued (0: none is read). Set by Handler.
  std::atomic<int64_t> plainBefore_{0};
  std::shared_ptr<platform::Metrics> metrics_;  // set before serving, or none
  // Counts a sign-in's outcome ("ok", or the word its redirect carries) in the metrics.
  void countSignin(std::string_view outcome);
  // Ends a sign-in that did not succeed: counts it and sends the browser to the client with
  // the outcome's word (signin.cpp).
  void signinOutcome(platform::Response& w, const platform::Request& r, std::string_view word);
  // Wraps a page save (create or update) so its answer counts as a save or a failed one.
  APIHandler counted(APIHandler h);
  // Checks a bearer token for the guard and opens its notebook; on failure it has answered
  // (401, 429, 500 or 503).
  std::optional<std::pair<TokenUse, Book>> bearer(platform::Response& w, const platform::Request& r,
                                                  const config::Config& cfg,
                                                  std::string_view token);
  // Registers the access-token routes (token_routes.cpp): list, make, revoke.
  void registerTokens(platform::Router& r);
  void listTokens(platform::Response& w, platform::Request& r, const Principal& p);
  void createToken(platform::Response& w, platform::Request& r, const Principal& p);
  void revokeToken(platform::Response& w, platform::Request& r, const Principal& p);
  // Registers the import routes (imports.cpp): take an upload and start its job, read a job.
  void registerImports(platform::Router& r);
  void startImport(platform::Response& w, platform::Request& r, const Principal& p);
  void importStatus(platform::Response& w, platform::Request& r, const Principal& p);

  // Registers the attachment routes (files.cpp): upload, list, download.
  void registerFiles(platform::Router& r);

  // Registers the shared links' routes (share_routes.cpp): the owner's list, make and stop;
  // the visitor's page, its data and its attachments under /s/ (shared_view.cpp).
  void registerShares(platform::Router& r);
  void registerSharedView(platform::Router& r);
  // What a visitor's request reaches through its link: the owner's notebook and the share.
  struct Visit;
  // Checks a visitor's link and opens its notebook; on failure it has answered (the one page
  // of a link that does not work, 429, 500 or 503) and gives nothing.
  std::optional<Visit> visit(platform::Response& w, const platform::Request& r);
  // Registers GET /api/events, the stream of the notebook's changes (events.cpp).
  void registerEvents(platform::Router& r);
  void events(platform::Response& w, platform::Request& r, const Principal& p);

  // Registers the preferences routes (preferences.cpp): read and change.
  void registerPreferences(platform::Router& r);
  // Registers the Model Context Protocol's route (mcp.cpp).
  void registerMCP(platform::Router& r);
  // POST /mcp: one message of the protocol, from an access token's holder.
  void mcpPost(platform::Response& w, platform::Request& r, const Principal& p);
  void getPreferences(platform::Response& w, platform::Request& r, const Principal& p);
  void putPreferences(platform::Response& w, platform::Request& r, const Principal& p);

  People people_;
  Notebooks books_;
  TokenFolders tokens_;
  Preferences prefs_;
  Throttle throttle_;
  // The visits of shared links, by link and by the client's address; a signed-in person's
  // requests never count.
  Throttle shareLinks_{300, 50, 0};
  Throttle shareClients_{240, 40, 0};
  // Seconds since 1970 for the shared links' expiry; the tests move it.
  std::function<int64_t()> clock_ = [] { return platform::UnixSeconds(platform::Now()); };
  // The assistants' calls (mcp.cpp), per person: 120 in a row, then 20 a second; all people
  // together twenty times as many.
  Throttle mcpCalls_{120, 20, 20};
  Imports imports_;  // after books_: its jobs stop before the notebooks close
  Streams streams_;
};

}  // namespace tarn::web
