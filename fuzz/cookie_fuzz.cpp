// The sealed cookies and the Cookie header. Any bytes as a cookie value open only if they are
// a seal made with the secret; any record text, sealed with the secret, either opens to a
// record that seals and opens again to itself or is refused, and never opens under the other
// purpose. The Cookie header parser agrees with a plain reading of the header.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/http.h"
#include "internal/web/auth.h"

using namespace tarn;

namespace {

void check(bool ok, const char* what) { fuzz::Check(ok, "cookie_fuzz", what); }

const config::Config& settings() {
  static const config::Config c = [] {
    config::Config c;
    c.Secret = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8";
    c.PublicURL = "http://127.0.0.1:8490";
    return c;
  }();
  return c;
}

bool sameFlow(const web::FlowData& a, const web::FlowData& b) {
  return a.State == b.State && a.Nonce == b.Nonce && a.Verifier == b.Verifier && a.Next == b.Next &&
         a.Exp == b.Exp;
}

bool sameSession(const web::SessionData& a, const web::SessionData& b) {
  return a.Sub == b.Sub && a.Name == b.Name && a.Email == b.Email && a.User == b.User &&
         a.Exp == b.Exp && a.EmailUnverified == b.EmailUnverified && a.Epoch == b.Epoch &&
         a.ID == b.ID && a.Groups == b.Groups && a.Issued == b.Issued;
}

// The header read by hand: ';'-separated pairs, spaces and tabs around them dropped, the name
// before the first '=', one pair of surrounding double quotes taken off the value.
std::vector<std::string> plainCookies(std::string_view line, std::string_view name) {
  auto trim = [](std::string_view s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
  };
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= line.size()) {
    size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) semi = line.size();
    std::string_view part = trim(line.substr(start, semi - start));
    start = semi + 1;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos || trim(part.substr(0, eq)) != name) continue;
    std::string_view v = trim(part.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    out.emplace_back(v);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const config::Config& cfg = settings();

  // The bytes as a cookie value: only a real seal opens, and it seals back to itself.
  web::FlowData flow;
  web::SessionData session;
  if (web::unseal("flow", in, flow, cfg)) {
    check(web::seal("flow", flow, cfg).size() > 0, "empty seal");
  }
  if (web::unseal("session", in, session, cfg)) {
    web::SessionData again;
    check(web::unseal("session", web::seal("session", session, cfg), again, cfg) &&
              sameSession(session, again),
          "an opened session does not seal back");
  }

  // The bytes as the record's text, sealed with the secret the way the server seals.
  std::string payload = platform::Base64URL(in);
  for (std::string_view purpose : {"flow", "session"}) {
    std::string value = payload + "." + web::mac(purpose, payload, cfg);
    web::FlowData f;
    web::SessionData s;
    bool asFlow = web::unseal("flow", value, f, cfg);
    bool asSession = web::unseal("session", value, s, cfg);
    check(purpose == "flow" || !asFlow, "a session seal opened as a sign-in attempt");
    check(purpose == "session" || !asSession, "a sign-in seal opened as a session");
    if (asFlow) {
      web::FlowData back;
      check(web::unseal("flow", web::seal("flow", f, cfg), back, cfg) && sameFlow(f, back),
            "a sign-in attempt does not seal and open to itself");
    }
    if (asSession) {
      web::SessionData back;
      check(web::unseal("session", web::seal("session", s, cfg), back, cfg) && sameSession(s, back),
            "a session does not seal and open to itself");
    }
    // One changed character of the tag, and nothing opens.
    std::string bad = value;
    bad.back() = bad.back() == '0' ? '1' : '0';
    check(!web::unseal("flow", bad, f, cfg) && !web::unseal("session", bad, s, cfg),
          "a changed tag opened");
  }

  // The bytes as Cookie header lines (one per line feed).
  platform::Headers h;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    lines.push_back(in.substr(start, nl - start));
    h.Add("Cookie", lines.back());
    start = nl + 1;
  }
  platform::Request r("GET", "/", h);
  for (std::string_view name : {"tarn_session", "tarn_signin", "__Host-tarn_session"}) {
    std::vector<std::string> want;
    for (std::string_view l : lines) {
      for (std::string& v : plainCookies(l, name)) want.push_back(std::move(v));
    }
    check(r.Cookies(name) == want, "the Cookie header parser disagrees with a plain reading");
  }
  return 0;
}
