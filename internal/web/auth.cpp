// The sign-in routes and sealed cookies.
#include "internal/web/auth.h"

#include <re2/re2.h>

#include <boost/json/value.hpp>

#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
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

std::string payloadJSON(const flowData& f) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject()
      .Field("s", f.State)
      .Field("n", f.Nonce)
      .Field("v", f.Verifier)
      .Field("t", f.Next)
      .Field("x", f.Exp)
      .EndObject();
  return out;
}

std::string payloadJSON(const sessionData& s) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject()
      .Field("s", s.Sub)
      .Field("n", s.Name)
      .Field("e", s.Email)
      .Field("u", s.User)
      .Field("x", s.Exp)
      .EndObject();
  return out;
}

platform::Error readRecord(const boost::json::value& v, flowData& f) {
  return platform::JsonFields(v, "web.flowData")
      .Str("s", f.State)
      .Str("n", f.Nonce)
      .Str("v", f.Verifier)
      .Str("t", f.Next)
      .Int("x", f.Exp)
      .error();
}

platform::Error readRecord(const boost::json::value& v, sessionData& s) {
  return platform::JsonFields(v, "web.sessionData")
      .Str("s", s.Sub)
      .Str("n", s.Name)
      .Str("e", s.Email)
      .Str("u", s.User)
      .Int("x", s.Exp)
      .error();
}

template <class Record>
std::string sealRecord(std::string_view purpose, const Record& rec, const config::Config& cfg) {
  std::string payload = platform::Base64URL(payloadJSON(rec));
  std::string tag = mac(purpose, payload, cfg);
  return payload + "." + tag;
}

template <class Record>
bool unsealRecord(std::string_view purpose, std::string_view value, Record& rec,
                  const config::Config& cfg) {
  size_t dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view payload = value.substr(0, dot);
  // ConstantTimeEqual refuses unequal lengths first; for equal lengths its time does not
  // depend on where the bytes differ.
  if (!platform::ConstantTimeEqual(mac(purpose, payload, cfg), value.substr(dot + 1))) {
    return false;
  }
  auto text = platform::DecodeBase64URL(payload);
  if (!text) return false;
  auto json = platform::ParseJson(*text);
  if (!json) return false;
  Record out;
  if (readRecord(*json, out)) return false;
  rec = std::move(out);
  return true;
}

// The first of the values that is not blank, as it was sent.
std::string_view firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!platform::TrimSpace(v).empty()) return v;
  }
  return {};
}

void outcome(platform::Response& w, const platform::Request& r, std::string_view word) {
  platform::Redirect(w, r, "/?signin=" + std::string(word), 303);
}

}  // namespace

std::string mac(std::string_view purpose, std::string_view payload, const config::Config& cfg) {
  std::string data;
  data.reserve(purpose.size() + 1 + payload.size());
  data.append(purpose).append("|").append(payload);
  return platform::Hex(platform::HmacSha256(cfg.Secret, data));
}

std::string seal(std::string_view purpose, const flowData& rec, const config::Config& cfg) {
  return sealRecord(purpose, rec, cfg);
}

std::string seal(std::string_view purpose, const sessionData& rec, const config::Config& cfg) {
  return sealRecord(purpose, rec, cfg);
}

bool unseal(std::string_view purpose, std::string_view value, flowData& rec,
            const config::Config& cfg) {
  return unsealRecord(purpose, value, rec, cfg);
}

bool unseal(std::string_view purpose, std::string_view value, sessionData& rec,
            const config::Config& cfg) {
  return unsealRecord(purpose, value, rec, cfg);
}

sessionState readSession(const platform::Request& r, const config::Config& cfg, int64_t now) {
  std::optional<std::string> cookie = r.Cookie(kSessionCookie);
  if (!cookie) return {};
  sessionData s;
  if (!unseal("session", *cookie, s, cfg) || s.Sub.empty()) return {};
  // A session is valid up to and including its Exp second.
  if (s.Exp < now) return {};
  bool ok = allowed(s, cfg);
  return {std::move(s), ok};
}

bool allowed(const sessionData& s, const config::Config& cfg) {
  if (cfg.Allowed.empty()) return true;
  for (const std::string& raw : cfg.Allowed) {
    std::string entry = platform::CaseFold(platform::TrimSpace(raw));
    // The display name is chosen by the person's provider profile, so it is never compared.
    for (std::string_view who :
         {std::string_view(s.Email), std::string_view(s.User), std::string_view(s.Sub)}) {
      if (!who.empty() && platform::CaseFold(who) == entry) return true;
    }
  }
  return false;
}

void setCookie(platform::Response& w, std::string_view name, std::string_view value,
               std::string_view path, std::chrono::seconds lifetime, const config::Config& cfg) {
  platform::Cookie c;
  c.name = name;
  c.value = value;
  c.path = path;
  c.maxAge = value.empty() ? 0 : lifetime.count();
  c.httpOnly = true;
  c.secure = cfg.Secure();
  c.sameSite = "Lax";
  w.SetCookie(c);
}

sessionState Server::session(const platform::Request& r, const config::Config& cfg) const {
  return readSession(r, cfg, nowSeconds());
}

void Server::authLogin(platform::Response& w, platform::Request& r) {
  config::Config cfg = cfg_->Get();
  flowData f;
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
    outcome(w, r, "unavailable");
    return;
  }
  // One attempt per browser: a later start replaces an earlier one.
  setCookie(w, kFlowCookie, seal("flow", f, cfg), "/auth/", kFlowLifetime, cfg);
  platform::Redirect(w, r, *url, 303);
}

void Server::authCallback(platform::Response& w, platform::Request& r) {
  config::Config cfg = cfg_->Get();
  // An attempt is used at most once, whatever its outcome, so a replayed callback finds none.
  std::optional<std::string> cookie = r.Cookie(kFlowCookie);
  setCookie(w, kFlowCookie, "", "/auth/", std::chrono::seconds(0), cfg);

  flowData f;
  if (!cookie || !unseal("flow", *cookie, f, cfg) || f.Exp < nowSeconds()) {
    outcome(w, r, "expired");
    return;
  }
  if (std::string err = r.Query("error"); !err.empty()) {
    platform::Logf("sign-in: the provider answered %q: %s", err, r.Query("error_description"));
    outcome(w, r, "denied");
    return;
  }
  std::string code = r.Query("code");
  if (!platform::ConstantTimeEqual(r.Query("state"), f.State) || code.empty()) {
    outcome(w, r, "failed");
    return;
  }
  auto claims = oidc_->Exchange(platform::Context{}, code, f.Verifier, f.Nonce);
  if (!claims) {
    platform::Logf("sign-in: %v", claims.error());
    outcome(w, r, is(claims.error(), oidc::ErrUnreachable) ? "unavailable" : "failed");
    return;
  }

  sessionData s;
  s.Sub = claims->Sub;
  s.Name = firstNonBlank({claims->Name, claims->Username, claims->Email});
  if (s.Name.empty()) s.Name = "You";
  s.Email = claims->Email;
  s.User = claims->Username;
  s.Exp = nowSeconds() + kSessionLifetime.count();
  if (!allowed(s, cfg)) {
    platform::Logf("sign-in: %s (%s) is not on the allowed list", s.Name,
                   firstNonBlank({claims->Email, claims->Username, claims->Sub}));
    outcome(w, r, "denied");
    return;
  }
  setCookie(w, kSessionCookie, seal("session", s, cfg), "/", kSessionLifetime, cfg);
  platform::Redirect(w, r, "/" + f.Next, 303);
}

void Server::logout(platform::Response& w, platform::Request&, const principal&) {
  config::Config cfg = cfg_->Get();
  setCookie(w, kSessionCookie, "", "/", std::chrono::seconds(0), cfg);
  replyJSON(w, 200, [](platform::JsonWriter& j) { j.BeginObject().Field("ok", true).EndObject(); });
}

void Server::me(platform::Response& w, platform::Request&, const principal& p) {
  replyJSON(w, 200, [&](platform::JsonWriter& j) {
    j.BeginObject()
        .Field("email", p.Email)
        .Field("name", p.Name)
        .Field("version", version_)
        .EndObject();
  });
}

void Server::registerAuth(platform::Router& r) {
  r.Handle("GET /auth/login", [this](auto& w, auto& req) { authLogin(w, req); });
  r.Handle("GET /auth/callback", [this](auto& w, auto& req) { authCallback(w, req); });
  r.Handle("POST /api/logout",
           api([this](auto& w, auto& req, const principal& p) { logout(w, req, p); }));
  r.Handle("GET /api/me", api([this](auto& w, auto& req, const principal& p) { me(w, req, p); }));
}

}  // namespace tarn::web
