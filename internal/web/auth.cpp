// The sign-in routes and sealed cookies.
#include "internal/web/auth.h"

#include <re2/re2.h>

#include <boost/json/value.hpp>
#include <type_traits>
#include <variant>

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

// One member of a sealed record: its one-letter key and where it lives in the record. A
// member marked optional is left out while it holds its default, so records made before it
// existed read the same and are sealed the same.
template <class Record>
struct Member {
  std::string_view key;
  std::variant<std::string Record::*, int64_t Record::*, bool Record::*> field;
  bool optional = false;
};

// Each sealed record's JSON name and members, in the order they are written.
template <class Record>
struct Codec;

template <>
struct Codec<flowData> {
  static constexpr std::string_view name = "web.flowData";
  static inline const Member<flowData> members[] = {
      {"s", &flowData::State}, {"n", &flowData::Nonce}, {"v", &flowData::Verifier},
      {"t", &flowData::Next},  {"x", &flowData::Exp},
  };
};

template <>
struct Codec<sessionData> {
  static constexpr std::string_view name = "web.sessionData";
  static inline const Member<sessionData> members[] = {
      {"s", &sessionData::Sub},         {"n", &sessionData::Name},
      {"e", &sessionData::Email},       {"u", &sessionData::User},
      {"x", &sessionData::Exp},         {"w", &sessionData::EmailUnverified, true},
      {"g", &sessionData::Epoch, true},
  };
};

template <class Record>
std::string payloadJSON(const Record& rec) {
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject();
  for (const Member<Record>& m : Codec<Record>::members) {
    std::visit(
        [&](auto field) {
          const auto& value = rec.*field;
          using T = std::remove_cvref_t<decltype(value)>;
          if (!m.optional || value != T{}) j.Field(m.key, value);
        },
        m.field);
  }
  j.EndObject();
  return out;
}

template <class Record>
platform::Error readRecord(const boost::json::value& v, Record& rec) {
  platform::JsonFields f(v, Codec<Record>::name);
  for (const Member<Record>& m : Codec<Record>::members) {
    std::visit(
        [&](auto field) {
          auto& value = rec.*field;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) f.Str(m.key, value);
          if constexpr (std::is_same_v<T, int64_t>) f.Int(m.key, value);
          if constexpr (std::is_same_v<T, bool>) f.Bool(m.key, value);
        },
        m.field);
  }
  return f.error();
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

std::string cookieName(std::string_view plain, const config::Config& cfg) {
  return cfg.Secure() ? std::string(kHostPrefix) + std::string(plain) : std::string(plain);
}

std::string_view flowPath(const config::Config& cfg) { return cfg.Secure() ? "/" : "/auth/"; }

std::optional<std::string> cookieValue(const platform::Request& r, std::string_view plain,
                                       const config::Config& cfg, bool* legacy) {
  if (legacy) *legacy = false;
  std::vector<std::string> values = r.Cookies(cookieName(plain, cfg));
  if (values.empty() && cfg.Secure()) {
    values = r.Cookies(plain);
    if (legacy) *legacy = !values.empty();
  }
  if (values.size() != 1) return std::nullopt;
  return std::move(values.front());
}

sessionState readSession(const platform::Request& r, const config::Config& cfg, int64_t now) {
  bool legacy = false;
  std::optional<std::string> cookie = cookieValue(r, kSessionCookie, cfg, &legacy);
  if (!cookie) return {};
  sessionData s;
  if (!unseal("session", *cookie, s, cfg) || s.Sub.empty()) return {};
  // A session is valid up to and including its Exp second.
  if (s.Exp < now) return {};
  bool ok = allowed(s, cfg);
  std::string tag = cookie->substr(cookie->find('.') + 1);
  return {std::move(s), ok, legacy, std::move(tag)};
}

namespace {

// The kinds of identity an allowed-list entry can name.
enum class Kind { Email, User, Sub };

// Names are compared after NFC with only ASCII letters folded: full Unicode folding would
// make "straße" match "strasse" and "ſam" match "sam", which are other people's names.
bool sameName(std::string_view a, std::string_view b) {
  return platform::ASCIILower(platform::NFC(a)) == platform::ASCIILower(platform::NFC(b));
}

// E-mail addresses by the same rule, and only when both are addresses.
bool sameEmail(std::string_view a, std::string_view b) {
  return a.find('@') != std::string_view::npos && b.find('@') != std::string_view::npos &&
         sameName(a, b);
}

bool matches(Kind k, std::string_view entry, const sessionData& s) {
  switch (k) {
    case Kind::Email:
      return !s.Email.empty() && !s.EmailUnverified && sameEmail(entry, s.Email);
    case Kind::User:
      return !s.User.empty() && sameName(entry, s.User);
    case Kind::Sub:
      return !s.Sub.empty() && entry == s.Sub;  // subjects are opaque: exactly
  }
  return false;
}

}  // namespace

bool allowed(const sessionData& s, const config::Config& cfg) {
  if (cfg.Allowed.empty()) return true;
  static constexpr std::pair<std::string_view, Kind> kPrefixes[] = {
      {"email:", Kind::Email}, {"user:", Kind::User}, {"sub:", Kind::Sub}};
  for (const std::string& raw : cfg.Allowed) {
    std::string_view entry = platform::TrimSpace(raw);
    if (entry.empty()) continue;
    bool prefixed = false;
    for (const auto& [prefix, kind] : kPrefixes) {
      if (entry.starts_with(prefix)) {
        prefixed = true;
        if (matches(kind, platform::TrimSpace(entry.substr(prefix.size())), s)) return true;
      }
    }
    // An entry that does not say what it is may be any of the three. The display name is
    // chosen by the person's provider profile, so it is never compared.
    if (!prefixed) {
      for (Kind k : {Kind::Email, Kind::User, Kind::Sub}) {
        if (matches(k, entry, s)) return true;
      }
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
  setCookie(w, cookieName(kFlowCookie, cfg), seal("flow", f, cfg), flowPath(cfg), kFlowLifetime,
            cfg);
  platform::Redirect(w, r, *url, 303);
}

void Server::authCallback(platform::Response& w, platform::Request& r) {
  config::Config cfg = cfg_->Get();
  // An attempt is used at most once, whatever its outcome, so a replayed callback finds none.
  bool legacy = false;
  std::optional<std::string> cookie = cookieValue(r, kFlowCookie, cfg, &legacy);
  setCookie(w, cookieName(kFlowCookie, cfg), "", flowPath(cfg), std::chrono::seconds(0), cfg);
  if (legacy) setCookie(w, kFlowCookie, "", "/auth/", std::chrono::seconds(0), cfg);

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
  s.EmailUnverified = claims->EmailVerified == false;
  s.Exp = nowSeconds() + kSessionLifetime.count();
  if (!allowed(s, cfg)) {
    platform::Logf("sign-in: %s (%s) is not on the allowed list", s.Name,
                   firstNonBlank({claims->Email, claims->Username, claims->Sub}));
    outcome(w, r, "denied");
    return;
  }
  auto epoch = sessions_.Epoch(userDir(cfg, s.Sub));
  if (!epoch) {
    platform::Logf("sign-in: %v", epoch.error());
    outcome(w, r, "failed");
    return;
  }
  s.Epoch = *epoch;
  setCookie(w, cookieName(kSessionCookie, cfg), seal("session", s, cfg), "/", kSessionLifetime,
            cfg);
  platform::Redirect(w, r, "/" + f.Next, 303);
}

void Server::logout(platform::Response& w, platform::Request& r, const principal& p) {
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
  std::string dir = userDir(cfg, p.Sub);
  platform::Error err = everywhere ? sessions_.SignOutEverywhere(dir)
                                   : sessions_.SignOut(dir, p.SessionTag, p.SessionExp);
  if (err) {
    platform::Logf("could not sign out %s <%s>: %v", p.Name, p.Email, err);
    return fail(w, 500, "could not sign out");
  }
  setCookie(w, cookieName(kSessionCookie, cfg), "", "/", std::chrono::seconds(0), cfg);
  if (cfg.Secure()) setCookie(w, kSessionCookie, "", "/", std::chrono::seconds(0), cfg);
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
