// Sealed cookies, the cookie names, the session a request carries and the allowed list.
#include "internal/web/auth.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <type_traits>
#include <variant>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {
namespace {

// One member of a sealed record: its one-letter key and where it lives in the record. A
// member marked optional is left out while it holds its default, so records made before it
// existed read the same and are sealed the same.
template <class Record>
struct Member {
  std::string_view key;
  std::variant<std::string Record::*, int64_t Record::*, bool Record::*,
               std::vector<std::string> Record::*>
      field;
  bool optional = false;
};

// Each sealed record's JSON name and members, in the order they are written.
template <class Record>
struct Codec;

template <>
struct Codec<FlowData> {
  static constexpr std::string_view name = "web.FlowData";
  static inline const Member<FlowData> members[] = {
      {"s", &FlowData::State}, {"n", &FlowData::Nonce}, {"v", &FlowData::Verifier},
      {"t", &FlowData::Next},  {"x", &FlowData::Exp},
  };
};

template <>
struct Codec<SessionData> {
  static constexpr std::string_view name = "web.SessionData";
  static inline const Member<SessionData> members[] = {
      {"s", &SessionData::Sub},          {"n", &SessionData::Name},
      {"e", &SessionData::Email},        {"u", &SessionData::User},
      {"x", &SessionData::Exp},          {"w", &SessionData::EmailUnverified, true},
      {"g", &SessionData::Epoch, true},  {"i", &SessionData::ID, true},
      {"r", &SessionData::Groups, true}, {"t", &SessionData::Issued, true},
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
          if constexpr (std::is_same_v<T, std::vector<std::string>>) f.Strs(m.key, value);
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

}  // namespace

std::string recordJSON(const SessionData& s) { return payloadJSON(s); }

platform::Error readRecordJSON(const boost::json::value& v, SessionData& s) {
  return readRecord(v, s);
}

std::string mac(std::string_view purpose, std::string_view payload, const config::Config& cfg) {
  std::string data;
  data.reserve(purpose.size() + 1 + payload.size());
  data.append(purpose).append("|").append(payload);
  return platform::Hex(platform::HmacSha256(cfg.Secret, data));
}

std::string seal(std::string_view purpose, const FlowData& rec, const config::Config& cfg) {
  return sealRecord(purpose, rec, cfg);
}

std::string seal(std::string_view purpose, const SessionData& rec, const config::Config& cfg) {
  return sealRecord(purpose, rec, cfg);
}

bool unseal(std::string_view purpose, std::string_view value, FlowData& rec,
            const config::Config& cfg) {
  return unsealRecord(purpose, value, rec, cfg);
}

bool unseal(std::string_view purpose, std::string_view value, SessionData& rec,
            const config::Config& cfg) {
  return unsealRecord(purpose, value, rec, cfg);
}

std::string cookieName(std::string_view plain, const config::Config& cfg) {
  return cfg.Secure() ? std::string(kHostPrefix) + std::string(plain) : std::string(plain);
}

std::string_view flowPath(const config::Config& cfg) { return cfg.Secure() ? "/" : "/auth/"; }

std::optional<std::string> cookieValue(const platform::Request& r, std::string_view plain,
                                       const config::Config& cfg) {
  std::vector<std::string> values = r.Cookies(cookieName(plain, cfg));
  if (values.size() != 1) return std::nullopt;
  return std::move(values.front());
}

int64_t issuedAt(const SessionData& s) {
  return s.Issued != 0 ? s.Issued : s.Exp - kSessionLifetime.count();
}

int64_t sessionEnd(const SessionData& s, const config::Config& cfg) {
  return std::min(s.Exp, issuedAt(s) + cfg.SessionSeconds());
}

platform::Result<int64_t> httpsSince(const config::Config& cfg, int64_t now) {
  std::string path = platform::JoinPath(cfg.DataDir, "https");
  auto data = platform::ReadFile(path);
  if (data) {
    int64_t since = 0;
    auto v = platform::ParseJson(*data);
    platform::Error err =
        v ? platform::JsonFields(*v, "web.https").Int("since", since).error() : v.error();
    if (!err && since <= 0) err = platform::Error::New("no second recorded");
    if (err) return platform::Fail(platform::Errorf("%s: %w", path, err));
    return since;
  }
  if (!platform::is(data.error(), platform::ErrNotExist)) return platform::Fail(data.error());
  std::string out;
  platform::JsonWriter(out).BeginObject().Field("since", now).EndObject();
  out += '\n';
  if (platform::Error e = platform::MakeDirs(cfg.DataDir, 0700)) return platform::Fail(e);
  if (platform::Error e = platform::WriteFileAtomic(path, out, 0600)) return platform::Fail(e);
  return now;
}

SessionState readSession(const platform::Request& r, const config::Config& cfg, int64_t now,
                         int64_t plainBefore) {
  std::optional<std::string> cookie = cookieValue(r, kSessionCookie, cfg);
  // The plain name only when no __Host- session was sent at all (not even two, or a bad one).
  bool legacy = !cookie && cfg.Secure() && r.Cookies(cookieName(kSessionCookie, cfg)).empty();
  if (legacy) {
    std::vector<std::string> plain = r.Cookies(kSessionCookie);
    if (plain.size() == 1) cookie = std::move(plain.front());
  }
  if (!cookie) return {};
  SessionData s;
  if (!unseal("session", *cookie, s, cfg) || s.Sub.empty()) return {};
  // A session is valid up to and including its last second.
  if (sessionEnd(s, cfg) < now) return {};
  // A session issued once https was in use was only ever set under the __Host- name, so under
  // the plain name it was planted: someone's own session, put in this browser by another site.
  if (legacy && issuedAt(s) >= plainBefore) return {};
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

bool matches(Kind k, std::string_view entry, const SessionData& s) {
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

bool allowed(const SessionData& s, const config::Config& cfg) {
  if (cfg.Allowed.empty() && cfg.AllowedGroups.empty()) return true;
  // Group names are the provider's own and compared exactly.
  for (const std::string& g : s.Groups) {
    if (std::find(cfg.AllowedGroups.begin(), cfg.AllowedGroups.end(), g) !=
        cfg.AllowedGroups.end()) {
      return true;
    }
  }
  for (const std::string& entry : cfg.Allowed) {
    if (names(entry, s)) return true;
  }
  return false;
}

bool names(std::string_view raw, const SessionData& s) {
  static constexpr std::pair<std::string_view, Kind> kPrefixes[] = {
      {"email:", Kind::Email}, {"user:", Kind::User}, {"sub:", Kind::Sub}};
  std::string_view entry = platform::TrimSpace(raw);
  if (entry.empty()) return false;
  for (const auto& [prefix, kind] : kPrefixes) {
    if (entry.starts_with(prefix)) {
      return matches(kind, platform::TrimSpace(entry.substr(prefix.size())), s);
    }
  }
  // An entry that does not say what it is may be any of the three. The display name is
  // chosen by the person's provider profile, so it is never compared.
  for (Kind k : {Kind::Email, Kind::User, Kind::Sub}) {
    if (matches(k, entry, s)) return true;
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

SessionState Server::session(const platform::Request& r, const config::Config& cfg) const {
  return readSession(r, cfg, platform::UnixSeconds(platform::Now()), plainBefore_);
}

}  // namespace tarn::web
