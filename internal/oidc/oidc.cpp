#include "internal/oidc/oidc.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <map>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/unicode.h"

namespace tarn::oidc {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Fail;
namespace json = boost::json;

constexpr auto kMetadataLifetime = std::chrono::hours(1);

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whether an address may serve as a provider endpoint: https, or http on this machine.
bool secureEnough(std::string_view addr) {
  auto u = boost::urls::parse_uri(addr);
  if (!u || u->host_address().empty()) return false;
  std::string scheme = platform::ToLower(u->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && config::IsLocalHost(u->host_address());
}

// Encodes name/value pairs as an HTML form does, sorted by name (values of one name keep
// their order).
std::string formEncode(const std::multimap<std::string, std::string>& values) {
  boost::urls::encoding_opts opts(/*space_as_plus=*/true);
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += boost::urls::encode(k, boost::urls::unreserved_chars, opts);
    out += '=';
    out += boost::urls::encode(v, boost::urls::unreserved_chars, opts);
  }
  return out;
}

Error readDiscovery(const json::value& v, Discovery& d) {
  return platform::JsonFields(v, "oidc.Discovery")
      .Str("issuer", d.Issuer)
      .Str("authorization_endpoint", d.AuthorizationEndpoint)
      .Str("token_endpoint", d.TokenEndpoint)
      .error();
}

// Reads aud: a single string becomes a one-element list; otherwise a list of strings.
Error readAudience(const json::value& v, std::vector<std::string>& out) {
  if (const json::string* s = v.if_string()) {
    out = {std::string(s->data(), s->size())};
    return Error();
  }
  const json::array* a = v.if_array();
  if (!a) return Error::New("aud is neither a string nor a list of strings");
  out.clear();
  for (const auto& e : *a) {
    const json::string* s = e.if_string();
    if (!s) return Error::New("aud is neither a string nor a list of strings");
    out.emplace_back(s->data(), s->size());
  }
  return Error();
}

Error readExp(const json::value& v, double& out) {
  if (!v.is_number()) return Error::New("exp is not a number");
  out = v.to_number<double>();
  return Error();
}

// Reads email_verified: a boolean, or the strings "true" and "false" some providers send.
Error readVerified(const json::value& v, std::optional<bool>& out) {
  if (v.is_bool()) {
    out = v.as_bool();
  } else if (const json::string* s = v.if_string(); s && (*s == "true" || *s == "false")) {
    out = *s == "true";
  } else if (!v.is_null()) {
    return Error::New("email_verified is not a boolean");
  }
  return Error();
}

Error readClaims(const json::value& v, Claims& c) {
  return platform::JsonFields(v, "oidc.claims")
      .Str("iss", c.Iss)
      .Str("sub", c.Sub)
      .Value("aud", [&](const json::value& a) { return readAudience(a, c.Aud); })
      .Str("azp", c.Azp)
      .Value("exp", [&](const json::value& e) { return readExp(e, c.Exp); })
      .Str("nonce", c.Nonce)
      .Str("email", c.Email)
      .Str("name", c.Name)
      .Str("preferred_username", c.Username)
      .Value("email_verified",
             [&](const json::value& e) { return readVerified(e, c.EmailVerified); })
      .error();
}

// Whole seconds of exp, the fraction cut off; clamped so that absurd values stay defined.
int64_t wholeSeconds(double exp) {
  if (exp >= 9.0e18) return INT64_MAX - 60;
  if (exp <= -9.0e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(exp));
}

}  // namespace

const Error ErrUnreachable = Error::Fixed("the sign-in provider is not reachable");

Client::Client(std::string issuer, std::string id, std::string secret, std::string redirect)
    : issuer_(trimSlashes(std::move(issuer))),
      id_(std::move(id)),
      secret_(std::move(secret)),
      redirect_(std::move(redirect)),
      http_(std::chrono::seconds(10), platform::kMaxBody) {}

std::shared_ptr<Client> New(std::string issuer, std::string clientID, std::string clientSecret,
                            std::string redirect) {
  return std::make_shared<Client>(std::move(issuer), std::move(clientID), std::move(clientSecret),
                                  std::move(redirect));
}

platform::Result<Discovery> Client::Discover(const platform::Context& ctx) {
  // Held for the whole fetch, so concurrent callers wait for one fetch and share its result.
  std::lock_guard lock(mu_);
  if (disco_ && platform::Now() - fetched_ < kMetadataLifetime) return *disco_;

  std::string url = issuer_ + "/.well-known/openid-configuration";
  auto resp = http_.Get(ctx, url, {{"Accept", "application/json"}});
  if (!resp) return Fail(Errorf("%w: %v", ErrUnreachable, resp.error()));
  if (resp->status != 200) {
    return Fail(Errorf("%w: %s answered %s (is the issuer address right?)", ErrUnreachable, url,
                       resp->statusText));
  }
  Discovery d;
  auto v = platform::ParseJson(resp->body);
  Error err = v ? readDiscovery(*v, d) : v.error();
  if (err) return Fail(Errorf("%w: unreadable metadata: %v", ErrUnreachable, err));
  if (trimSlashes(d.Issuer) != issuer_) {
    return Fail(Errorf("%w: the provider says its issuer is %q, not %q", ErrUnreachable, d.Issuer,
                       issuer_));
  }
  if (!secureEnough(d.AuthorizationEndpoint) || !secureEnough(d.TokenEndpoint)) {
    return Fail(Errorf("%w: the provider's endpoints are missing or not https", ErrUnreachable));
  }
  disco_ = d;
  fetched_ = platform::Now();
  return d;
}

platform::Result<std::string> Client::AuthURL(const platform::Context& ctx, std::string_view state,
                                              std::string_view nonce, std::string_view challenge) {
  auto d = Discover(ctx);
  if (!d) return Fail(d.error());
  auto parsed = boost::urls::parse_uri(d->AuthorizationEndpoint);
  if (!parsed) {
    return Fail(Errorf("the sign-in address %q is not valid: %s", d->AuthorizationEndpoint,
                       parsed.error().message()));
  }
  boost::urls::url u(*parsed);
  std::multimap<std::string, std::string> q;
  for (auto p : u.params()) q.emplace(p.key, p.value);
  const std::pair<const char*, std::string> set[] = {
      {"response_type", "code"},
      {"client_id", id_},
      {"redirect_uri", redirect_},
      {"scope", "openid profile email"},
      {"state", std::string(state)},
      {"nonce", std::string(nonce)},
      {"code_challenge", std::string(challenge)},
      {"code_challenge_method", "S256"},
  };
  for (const auto& [k, v] : set) {
    q.erase(k);
    q.emplace(k, v);
  }
  u.set_encoded_query(formEncode(q));
  return std::string(u.buffer());
}

platform::Result<Claims> Client::Exchange(const platform::Context& ctx, std::string_view code,
                                          std::string_view verifier, std::string_view nonce) {
  auto d = Discover(ctx);
  if (!d) return Fail(d.error());
  std::string form = formEncode({
      {"client_id", id_},
      {"client_secret", secret_},
      {"code", std::string(code)},
      {"code_verifier", std::string(verifier)},
      {"grant_type", "authorization_code"},
      {"redirect_uri", redirect_},
  });
  auto resp =
      http_.PostForm(ctx, d->TokenEndpoint, std::move(form), {{"Accept", "application/json"}});
  if (!resp) return Fail(Errorf("%w: %v", ErrUnreachable, resp.error()));

  // A body that is not JSON is no error by itself: the status decides what it means.
  std::string idToken, error, desc;
  if (auto v = platform::ParseJson(resp->body)) {
    (void)platform::JsonFields(*v, "tokenReply")
        .Str("id_token", idToken)
        .Str("error", error)
        .Str("error_description", desc)
        .error();
  }
  if (resp->status == 200 && error.empty()) return verify(idToken, nonce, platform::Now());
  if (resp->status < 500) {
    return Fail(Errorf("the provider refused the code: %s %s (%s)", error, desc, resp->statusText));
  }
  return Fail(Errorf("%w: token endpoint answered %s", ErrUnreachable, resp->statusText));
}

platform::Result<Claims> Client::verify(std::string_view token, std::string_view nonce,
                                        platform::Time now) const {
  // The token comes straight from the token endpoint over a connection to an address that
  // secureEnough accepted, so the transport vouches for its origin and its signature is not
  // checked.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Fail(Error::New("the provider sent no ID token (is the openid scope enabled?)"));
  }
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  Claims c;
  auto raw = platform::DecodeBase64URL(payload);
  auto v = raw ? platform::ParseJson(*raw) : platform::Result<json::value>(Fail(raw.error()));
  if (!v || readClaims(*v, c)) return Fail(Error::New("the ID token is not readable"));

  if (trimSlashes(c.Iss) != issuer_) {
    return Fail(Errorf("the ID token is from %q, not %q", c.Iss, issuer_));
  }
  if (std::find(c.Aud.begin(), c.Aud.end(), id_) == c.Aud.end()) {
    return Fail(Error::New("the ID token is for a different application"));
  }
  if (c.Aud.size() > 1 && c.Azp != id_) {
    return Fail(Error::New("the ID token was issued to a different application"));
  }
  // Up to a minute of clock difference with the provider is forgiven.
  if (c.Exp == 0 || wholeSeconds(c.Exp) + 60 < platform::UnixSeconds(now)) {
    return Fail(Error::New("the ID token has expired"));
  }
  if (nonce.empty() || !platform::ConstantTimeEqual(nonce, c.Nonce)) {
    return Fail(Error::New("the ID token does not match this sign-in attempt"));
  }
  if (c.Sub.empty()) return Fail(Error::New("the ID token has no subject"));
  return c;
}

std::string Random(size_t n) { return platform::Base64URL(platform::RandomBytes(n)); }

std::string Challenge(std::string_view verifier) {
  return platform::Base64URL(platform::Sha256(verifier));
}

}  // namespace tarn::oidc
