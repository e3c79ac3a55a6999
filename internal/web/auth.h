// Sealed cookies inside the web module: the sign-in attempt and the session travel in the
// browser as a record's JSON in base64url, a full stop and an HMAC-SHA-256 tag keyed by the
// `secret` setting. The tag covers a purpose label, so a value made for one use is refused for
// the other. A seal is a signature, not encryption: the holder can read the fields but not
// change them. Everything here is stateless and safe across threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"

namespace boost::json {
class value;
}  // namespace boost::json
namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::web {

// One sign-in attempt, kept in the attempt cookie under the label "flow".
struct FlowData {
  std::string State;     // s
  std::string Nonce;     // n
  std::string Verifier;  // v
  std::string Next;      // t: the client address to return to, empty or beginning with #/
  int64_t Exp = 0;       // x: end of the attempt, seconds since 1970
};

// One signed-in session, kept in the session cookie under the label "session".
struct SessionData {
  std::string Sub;    // s
  std::string Name;   // n: the display name chosen at sign-in
  std::string Email;  // e
  std::string User;   // u: the preferred user name
  int64_t Exp = 0;    // x: end of the session, seconds since 1970
  // w (left out when false): the provider said the e-mail address is not verified, so it
  // does not count for the allowed list.
  bool EmailUnverified = false;
  // g (left out when 0): the person's session epoch at sign-in; "Sign out everywhere" raises
  // the epoch and so ends every session issued before.
  int64_t Epoch = 0;
  // i (left out when empty): random, so that two sign-ins of one person in the same second
  // are two sessions, and signing one out leaves the other.
  std::string ID{};
  // r (left out when empty): the person's groups at sign-in that allowed_groups names.
  std::vector<std::string> Groups{};
  // t (left out when 0): when the session was issued, seconds since 1970. Sessions made before
  // it was kept all lasted kSessionLifetime, so their issue is Exp less that (issuedAt).
  int64_t Issued = 0;
};

// The session a request carries: its fields, and whether it is valid and allowed in.
struct SessionState {
  SessionData data;
  bool ok = false;
  // Read under the plain cookie name while the __Host- name is in use: a session issued before
  // the data folder was first served over https, to be moved to the new name.
  bool legacy = false;
  // The seal's tag, which names this one session (for signing it out).
  std::string tag;
};

// The plain cookie names. With an https public address the cookies are named with the
// __Host- prefix, which a browser takes only from this host over https with Path=/, so a
// page on another port or a sibling subdomain cannot plant one.
inline constexpr std::string_view kFlowCookie = "tarn_signin";
inline constexpr std::string_view kSessionCookie = "tarn_session";
inline constexpr std::string_view kHostPrefix = "__Host-";
// The routing key a reverse proxy hashes to send each person to one server of several: the
// notebook's folder name, which is no secret. Always under its plain name, which is what a
// proxy's configuration can name; a planted one only sends the browser to another server.
inline constexpr std::string_view kRouteCookie = "tarn_route";
inline constexpr std::chrono::seconds kFlowLifetime{600};
// The lifetime of every session issued before session_hours existed.
inline constexpr std::chrono::seconds kSessionLifetime{14 * 24 * 3600};

// The name a cookie is set under: the plain name, or with the __Host- prefix for https.
std::string cookieName(std::string_view plain, const config::Config& cfg);
// The attempt cookie's path: /auth/, or / for the __Host- form, which must be set on /.
std::string_view flowPath(const config::Config& cfg);
// Returns the one value of a cookie under the name in use (cookieName). Nothing when absent
// or sent more than once, since a second copy can only have been planted.
std::optional<std::string> cookieValue(const platform::Request& r, std::string_view plain,
                                       const config::Config& cfg);
// Returns when a session was issued: its Issued second, or for one made before that was kept,
// its end less the lifetime every session had then.
int64_t issuedAt(const SessionData& s);
// Returns the last second a session is valid: its end, or sooner when session_hours was
// lowered after it was issued.
int64_t sessionEnd(const SessionData& s, const config::Config& cfg);
// Returns the second the data folder was first served over https, from the file "https" in it;
// when there is none, records now as that second (written whole before it counts).
[[nodiscard]] platform::Result<int64_t> httpsSince(const config::Config& cfg, int64_t now);

// The session record's JSON form (the sealed cookie's payload), and its reader; the access
// tokens keep their owner in this form.
std::string recordJSON(const SessionData& s);
[[nodiscard]] platform::Error readRecordJSON(const boost::json::value& v, SessionData& s);

// Returns the 64-digit tag of a payload under a purpose label.
std::string mac(std::string_view purpose, std::string_view payload, const config::Config& cfg);
// Seals a record under a purpose label: payload, full stop, tag.
std::string seal(std::string_view purpose, const FlowData& rec, const config::Config& cfg);
std::string seal(std::string_view purpose, const SessionData& rec, const config::Config& cfg);
// Checks and reads a sealed value into rec; false (rec unspecified) for anything not sealed by
// us under this label.
bool unseal(std::string_view purpose, std::string_view value, FlowData& rec,
            const config::Config& cfg);
bool unseal(std::string_view purpose, std::string_view value, SessionData& rec,
            const config::Config& cfg);
// Reads the request's session cookie as of the second now (seconds since 1970). With https a
// plain-named session, which a sibling subdomain or a plain-http page can plant, is read only
// when no __Host- one is sent and it was issued before plainBefore (httpsSince; 0 reads none).
SessionState readSession(const platform::Request& r, const config::Config& cfg, int64_t now,
                         int64_t plainBefore = 0);
// Reports whether the person may use the notebook under the allowed list.
bool allowed(const SessionData& s, const config::Config& cfg);
// Reports whether an entry as the allowed list spells it (email:, user:, sub: or none of them)
// names the person.
bool names(std::string_view entry, const SessionData& s);
// Writes one Set-Cookie: HttpOnly, SameSite=Lax, Secure for an https public address, Max-Age
// the lifetime, or an empty value with Max-Age=0 to remove the cookie.
void setCookie(platform::Response& w, std::string_view name, std::string_view value,
               std::string_view path, std::chrono::seconds lifetime, const config::Config& cfg);

}  // namespace tarn::web
