// The sign-in routes: the start of a sign-in, the provider's callback, sign-out and who is
// signed in.
#include <re2/re2.h>

#include <algorithm>
#include <boost/json/value.hpp>

#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/store/text.h"
#include "internal/web/auth.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {
namespace {

// A return address names a place inside the browser client and nothing else, which keeps the
// sign-in flow from redirecting anywhere outside it.
const RE2& nextPattern() {
  static const RE2 re("^#/[A-Za-z0-9/_.~%-]{0,300}$");
  return re;
}

int64_t nowSeconds() { return platform::UnixSeconds(platform::Now()); }

void keepRoute(platform::Response& w, const platform::Request& r, const config::Config& cfg,
               const SessionData& s) {
  // A session from before the routing cookie, or one whose cookie was lost, gets it back when
  // the client starts, so the proxy sends its next requests where the notebook is.
  std::string key = userKey(cfg, s.Sub);
  std::vector<std::string> sent = r.Cookies(kRouteCookie);
  if (sent.size() == 1 && sent.front() == key) return;
  auto left = std::chrono::seconds(sessionEnd(s, cfg) - platform::UnixSeconds(platform::Now()) + 1);
  setCookie(w, kRouteCookie, key, "/", left, cfg);
}

// The first of the values that is not blank, as it was sent.
std::string_view firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!platform::TrimSpace(v).empty()) return v;
  }
  return {};
}

}  // namespace

void Server::countSignin(std::string_view outcome) {
  if (metrics_) {
    metrics_->Add("tarn_signins_total", "Sign-ins by outcome.",
                  "outcome=\"" + std::string(outcome) + "\"");
  }
}

void Server::signinOutcome(platform::Response& w, const platform::Request& r,
                           std::string_view word) {
  countSignin(word);
  platform::Redirect(w, r, "/?signin=" + std::string(word), 303);
}

void Server::authLogin(platform::Response& w, platform::Request& r) {
  config::Config cfg = cfg_->Get();
  FlowData f;
  std::string next = r.Query("next");
  if (RE2::FullMatch(next, nextPattern())) f.Next = next;
  f.State = oidc::Random(18);
  f.Nonce = oidc::Random(18);
  f.Verifier = oidc::Random(40);
  f.Exp = nowSeconds() + kFlowLifetime.count();

  // The provider client's own 10-second time-out bounds the wait.
  auto url = oidc_->AuthURL(platform::Context{}, f.State, f.Nonce, oidc::Challenge(f.Verifier));
  if (!url) {
    platform::Logf("sign-in: %v", url.error());
    signinOutcome(w, r, "unavailable");
    return;
  }
  // One attempt per browser: a later start replaces an earlier one.
  setCookie(w, cookieName(kFlowCookie, cfg), seal("flow", f, cfg), flowPath(cfg), kFlowLifetime,
            cfg);
  platform::Redirect(w, r, *url, 303);
}

void Server::authCallback(platform::Response& w, platform::Request& r) {
  config::Config cfg = cfg_->Get();
  // An attempt is used at most once, whatever its outcome, so a replayed callback finds none.
  // With https only the __Host- name: a plain-named attempt may have been planted by a sibling
  // subdomain, to sign this browser in as whoever started it.
  std::optional<std::string> cookie = cookieValue(r, kFlowCookie, cfg);
  setCookie(w, cookieName(kFlowCookie, cfg), "", flowPath(cfg), std::chrono::seconds(0), cfg);

  FlowData f;
  if (!cookie || !unseal("flow", *cookie, f, cfg) || f.Exp < nowSeconds()) {
    signinOutcome(w, r, "expired");
    return;
  }
  if (std::string err = r.Query("error"); !err.empty()) {
    platform::Logf("sign-in: the provider answered %q: %s", err, r.Query("error_description"));
    signinOutcome(w, r, "denied");
    return;
  }
  std::string code = r.Query("code");
  if (!platform::ConstantTimeEqual(r.Query("state"), f.State) || code.empty()) {
    signinOutcome(w, r, "failed");
    return;
  }
  auto claims = oidc_->Exchange(platform::Context{}, code, f.Verifier, f.Nonce);
  if (!claims) {
    platform::Logf("sign-in: %v", claims.error());
    signinOutcome(w, r, is(claims.error(), oidc::ErrUnreachable) ? "unavailable" : "failed");
    return;
  }

  SessionData s;
  s.Sub = claims->Sub;
  s.Name = firstNonBlank({claims->Name, claims->Username, claims->Email});
  if (s.Name.empty()) s.Name = "You";
  s.Email = claims->Email;
  s.User = claims->Username;
  s.EmailUnverified = claims->EmailVerified == false;
  // Only the groups that let people in are kept, so the cookie stays small.
  for (const std::string& g : claims->Groups.value_or(std::vector<std::string>{})) {
    if (std::find(cfg.AllowedGroups.begin(), cfg.AllowedGroups.end(), g) !=
            cfg.AllowedGroups.end() &&
        std::find(s.Groups.begin(), s.Groups.end(), g) == s.Groups.end()) {
      s.Groups.push_back(g);
    }
  }
  s.Issued = nowSeconds();
  s.Exp = s.Issued + cfg.SessionSeconds();
  if (!allowed(s, cfg)) {
    platform::Logf("sign-in: %s (%s) is not on the allowed list", s.Name,
                   firstNonBlank({claims->Email, claims->Username, claims->Sub}));
    signinOutcome(w, r, "denied");
    return;
  }
  // The epoch belongs to the notebook: read under its lock when this server has the notebook
  // open, else afresh from the file. Signing in opens no notebook: behind a proxy the first
  // sign-in of a browser reaches whichever server the proxy picks without a routing key, and
  // the person's notebook belongs on the one their key picks.
  std::string dir = userDir(cfg, s.Sub);
  std::optional<Book> b = books_.IfOpen(dir);
  auto epoch = b ? SessionEpoch(*b->kept) : SessionEpochOf(dir);
  if (!b && !epoch && is(epoch.error(), ErrDamaged)) {
    // A damaged file is set aside where the notebook is held, which writes the epoch every
    // session from then on must reach; a session given any other number (the clock's, say)
    // could fall below it and end at its first request. So the notebook opens here for it.
    // (Held by another server, the sign-in fails, and works once the notebook is handed over.)
    auto got = books_.Get(cfg, s.Sub, s.Name, s.Email);
    if (got) epoch = SessionEpoch(*got->kept);
  }
  if (!epoch) {
    platform::Logf("sign-in: %v", epoch.error());
    signinOutcome(w, r, "failed");
    return;
  }
  s.Epoch = *epoch;
  s.ID = oidc::Random(9);
  setCookie(w, cookieName(kSessionCookie, cfg), seal("session", s, cfg), "/",
            std::chrono::seconds(cfg.SessionSeconds()), cfg);
  setCookie(w, kRouteCookie, userKey(cfg, s.Sub), "/", std::chrono::seconds(cfg.SessionSeconds()),
            cfg);
  countSignin("ok");
  platform::Redirect(w, r, "/" + f.Next, 303);
}

void Server::logout(platform::Response& w, platform::Request& r, const Principal& p) {
  // A token has no session to end; it is revoked in the settings instead.
  if (p.ViaToken) return fail(w, 403, "an access token cannot sign out; revoke it instead");
  config::Config cfg = cfg_->Get();
  // No body is a plain sign-out; {"everywhere": true} ends every session of the person.
  bool everywhere = false;
  if (auto body = r.ReadBody(); !body || !platform::TrimSpace(*body).empty()) {
    if (!decodeInto(w, r, [&](const boost::json::value& v) {
          return platform::JsonFields(v, "web.logoutInput").Bool("everywhere", everywhere).error();
        })) {
      return;
    }
  }
  platform::Error err =
      everywhere ? SignOutEverywhere(*p.kept) : SignOut(*p.kept, p.SessionTag, p.SessionExp);
  if (err) {
    platform::Logf("could not sign out %s <%s>: %v", p.Name, p.Email, err);
    return failServer(w, err, "could not sign out");
  }
  setCookie(w, cookieName(kSessionCookie, cfg), "", "/", std::chrono::seconds(0), cfg);
  if (cfg.Secure()) setCookie(w, kSessionCookie, "", "/", std::chrono::seconds(0), cfg);
  setCookie(w, kRouteCookie, "", "/", std::chrono::seconds(0), cfg);
  // Attachments are sent decrypted and kept in the browser's cache; a signed-out browser drops
  // them. The client's own files are kept by its service worker, not in this cache.
  w.header().Set("Clear-Site-Data", "\"cache\"");
  // Where the provider offers it, its own session ends too, or the next "Sign in" would let
  // the person straight back in without asking. The ID token is not kept, so no hint goes
  // with it.
  std::string logoutURL;
  if (cfg.ProviderLogout()) {
    auto url = oidc_->LogoutURL(platform::Context{}, cfg.SignedOutURL());
    if (url) {
      logoutURL = std::move(*url);
    } else {
      platform::Logf("sign-out: %v", url.error());
    }
  }
  replyJSON(w, 200, [&](platform::JsonWriter& j) {
    j.BeginObject().Field("ok", true);
    if (!logoutURL.empty()) j.Field("logout", logoutURL);
    j.EndObject();
  });
}

// Answers who is signed in, the server's version, and the limits of a page the client checks
// before sending (it keeps no copy of its own).
void Server::me(platform::Response& w, platform::Request& r, const Principal& p) {
  if (!p.ViaToken) keepRoute(w, r, cfg_->Get(), p.Who);
  replyJSON(w, 200, [&](platform::JsonWriter& j) {
    j.BeginObject()
        .Field("email", p.Email)
        .Field("name", p.Name)
        .Field("provider", cfg_->Get().ProviderName())
        .Field("version", version_)
        .Key("limits")
        .BeginObject()
        .Key("page_bytes")
        .Uint(store::kMaxBody)
        .Key("title_chars")
        .Uint(store::kMaxTitle)
        .EndObject()
        .EndObject();
  });
}

void Server::provider(platform::Response& w, platform::Request&) {
  replyJSON(w, 200, [&](platform::JsonWriter& j) {
    j.BeginObject().Field("name", cfg_->Get().ProviderName()).EndObject();
  });
}

void Server::registerAuth(platform::Router& r) {
  r.Handle("GET /auth/login", [this](auto& w, auto& req) { authLogin(w, req); });
  r.Handle("GET /auth/callback", [this](auto& w, auto& req) { authCallback(w, req); });
  r.Handle("GET /auth/provider", [this](auto& w, auto& req) { provider(w, req); });
  r.Handle("POST /api/logout",
           api([this](auto& w, auto& req, const Principal& p) { logout(w, req, p); }));
  r.Handle("GET /api/me", api([this](auto& w, auto& req, const Principal& p) { me(w, req, p); }));
}

}  // namespace tarn::web
