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

// A change in the provider's metadata can go unnoticed for this long.
constexpr auto kMetadataLifetime = std::chrono::hours(1);

// Used on the configured issuer, the one in the metadata and the one in the token, so a final
// slash on either side makes no difference when they are compared.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Whether an address may serve as a provider endpoint: https, or http on this machine.
bool secureEnough(std::string_view addr) {
  // parse_uri wants a full address with a scheme, so an empty or relative one fails here. Discover
  // relies on that to catch missing endpoints.
  auto u = boost::urls::parse_uri(addr);
  if (!u || u->host_address().empty()) return false;
  std::string scheme = platform::ToLower(u->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && config::IsLocalHost(u->host_address());
}

// Declared ahead because readGroups, which comes before the definition, reuses it.
Error readAudience(const json::value& v, std::vector<std::string>& out);

// Encodes name/value pairs as an HTML form does, sorted by name (values of one name keep
// their order).
std::string formEncode(const std::multimap<std::string, std::string>& values) {
  // Everything but unreserved characters is escaped, so an & or = inside a value cannot split it.
  // A space becomes a plus: "openid profile email" turns into openid+profile+email.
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

// Returns base with the parameters set, keeping its own others (all sorted as formEncode
// does).
platform::Result<std::string> withParams(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& set) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    return Fail(Errorf("the address %q is not valid: %s", base, parsed.error().message()));
  }
  boost::urls::url u(*parsed);
  std::multimap<std::string, std::string> q;
  // The parameters come out decoded, so formEncode escapes them once and not twice.
  for (auto p : u.params()) q.emplace(p.key, p.value);
  for (const auto& [k, v] : set) {
    // Removes each value the address already had under this name; otherwise the provider would see
    // two, for example two client_id parameters.
    q.erase(k);
    q.emplace(k, v);
  }
  // The query is already encoded, and the plain setter would escape its percent signs again.
  u.set_encoded_query(formEncode(q));
  return std::string(u.buffer());
}

// Only reads the fields; Discover decides afterwards whether the issuer and the endpoints are
// acceptable.
Error readDiscovery(const json::value& v, Discovery& d) {
  return platform::JsonFields(v, "oidc.Discovery")
      .Str("issuer", d.Issuer)
      .Str("authorization_endpoint", d.AuthorizationEndpoint)
      .Str("token_endpoint", d.TokenEndpoint)
      .Str("userinfo_endpoint", d.UserinfoEndpoint)
      .Str("end_session_endpoint", d.EndSessionEndpoint)
      .Strs("response_types_supported", d.ResponseTypes)
      .Strs("token_endpoint_auth_methods_supported", d.AuthMethods)
      .error();
}

// Reads groups: a list of strings, or one string as a list of one.
Error readGroups(const json::value& v, std::optional<std::vector<std::string>>& out) {
  // A separate list keeps out unset when reading fails. On success even an empty list sets it, so
  // incomplete can tell "no groups" from "groups not told".
  std::vector<std::string> list;
  if (Error e = readAudience(v, list))
    return Error::New("groups is neither a string nor a list of strings");
  out = std::move(list);
  return Error();
}

// Reads aud: a single string becomes a one-element list; otherwise a list of strings.
Error readAudience(const json::value& v, std::vector<std::string>& out) {
  // Other types, null included, are errors, and so is a list with one entry that is no string. On
  // such a failure out may already hold the earlier entries, so callers must not use it.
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

Error readTime(const json::value& v, double& out) {
  if (!v.is_number()) return Error::New("a time claim is not a number");
  // Read as a double because time claims may carry a fraction; wholeSeconds cuts it off before the
  // comparisons.
  out = v.to_number<double>();
  return Error();
}

// Reads email_verified: a boolean, or the strings "true" and "false" some providers send.
Error readVerified(const json::value& v, std::optional<bool>& out) {
  if (v.is_bool()) {
    out = v.as_bool();
  } else if (const json::string* s = v.if_string(); s && (*s == "true" || *s == "false")) {
    // The strings must match exactly, so "True" is an error. Null is accepted and leaves out as it
    // was.
    out = *s == "true";
  } else if (!v.is_null()) {
    return Error::New("email_verified is not a boolean");
  }
  return Error();
}

// Serves both the ID token and the UserInfo answer, and therefore checks types only. Who issued
// the claims, for whom and until when is for verify to judge.
Error readClaims(const json::value& v, Claims& c) {
  return platform::JsonFields(v, "oidc.claims")
      .Str("iss", c.Iss)
      .Str("sub", c.Sub)
      .Value("aud", [&](const json::value& a) { return readAudience(a, c.Aud); })
      .Str("azp", c.Azp)
      .Value("exp", [&](const json::value& e) { return readTime(e, c.Exp); })
      .Value("iat", [&](const json::value& e) { return readTime(e, c.Iat); })
      .Str("nonce", c.Nonce)
      .Str("email", c.Email)
      .Str("name", c.Name)
      .Str("preferred_username", c.Username)
      .Value("email_verified",
             [&](const json::value& e) { return readVerified(e, c.EmailVerified); })
      .Value("groups", [&](const json::value& g) { return readGroups(g, c.Groups); })
      .error();
}

// Whether claims lack any of the ones a sign-in uses, so UserInfo is worth asking.
bool incomplete(const Claims& c) {
  // EmailVerified and Groups are tested for being set, not for their value: a false or an empty
  // list is an answer and needs no further request.
  return c.Name.empty() || c.Username.empty() || c.Email.empty() || !c.EmailVerified || !c.Groups;
}

// Fills in from UserInfo what the ID token left out; the ID token wins where both have one.
void merge(Claims& c, const Claims& info) {
  // Must run only after the two subjects were found equal, as Exchange does. Each claim is filled
  // by itself, and an EmailVerified of false from the ID token is not overwritten.
  if (c.Name.empty()) c.Name = info.Name;
  if (c.Username.empty()) c.Username = info.Username;
  if (c.Email.empty()) c.Email = info.Email;
  if (!c.EmailVerified) c.EmailVerified = info.EmailVerified;
  if (!c.Groups) c.Groups = info.Groups;
}

// Whole seconds of exp, the fraction cut off; clamped so that absurd values stay defined.
int64_t wholeSeconds(double exp) {
  // Converting a double outside the range of int64_t is undefined, so the limits sit a little
  // inside it. The 60 taken off leaves room to add a leeway of a minute without overflow.
  if (exp >= 9.0e18) return INT64_MAX - 60;
  if (exp <= -9.0e18) return INT64_MIN;
  // Cuts toward zero: 1000.9 becomes 1000.
  return static_cast<int64_t>(std::trunc(exp));
}

}  // namespace

// Wrapped with %w into failed connections, answers of 500 and above, and metadata that cannot be
// used, so callers can tell these from a refusal whatever the message says.
const Error ErrUnreachable = Error::Fixed("the sign-in provider is not reachable");

// Nothing is fetched here, so a Client can be made while the provider is down; the first call that
// needs the metadata gets it. The issuer is trimmed once so that Discover can append its path and
// compare directly.
Client::Client(std::string issuer, std::string id, std::string secret, std::string redirect,
               std::chrono::seconds leeway)
    : issuer_(trimSlashes(std::move(issuer))),
      id_(std::move(id)),
      secret_(std::move(secret)),
      redirect_(std::move(redirect)),
      leeway_(leeway),
      http_(std::chrono::seconds(10), platform::kMaxBody) {}

std::shared_ptr<Client> New(std::string issuer, std::string clientID, std::string clientSecret,
                            std::string redirect, std::chrono::seconds leeway) {
  return std::make_shared<Client>(std::move(issuer), std::move(clientID), std::move(clientSecret),
                                  std::move(redirect), leeway);
}

// Picks how Exchange sends the client secret. The form wins when both ways are listed, and an
// empty result means the provider lists only methods other than these two.
std::string AuthMethod(const Discovery& d) {
  auto offers = [&](std::string_view m) {
    return std::find(d.AuthMethods.begin(), d.AuthMethods.end(), m) != d.AuthMethods.end();
  };
  // A provider that lists nothing has always worked with the form, so that stays the choice.
  if (d.AuthMethods.empty() || offers("client_secret_post")) return "client_secret_post";
  if (offers("client_secret_basic")) return "client_secret_basic";
  return "";
}

platform::Result<Discovery> Client::Discover(const platform::Context& ctx) {
  // Held for the whole fetch, so concurrent callers wait for one fetch and share its result.
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can go on using it after the lock is released.
  if (disco_ && platform::Now() - fetched_ < kMetadataLifetime) return *disco_;

  std::string url = issuer_ + "/.well-known/openid-configuration";
  auto resp = http_.Get(ctx, url, {{"Accept", "application/json"}});
  if (!resp) return Fail(Errorf("%w: %v", ErrUnreachable, resp.error()));
  // A wrong issuer address often shows up as a page that is not found, hence the hint in the
  // message.
  if (resp->status != 200) {
    return Fail(Errorf("%w: %s answered %s (is the issuer address right?)", ErrUnreachable, url,
                       resp->statusText));
  }
  Discovery d;
  auto v = platform::ParseJson(resp->body);
  Error err = v ? readDiscovery(*v, d) : v.error();
  if (err) return Fail(Errorf("%w: unreadable metadata: %v", ErrUnreachable, err));
  // Metadata that names another issuer is refused, because the endpoints below and the issuer
  // check in verify have to belong to the same provider.
  if (trimSlashes(d.Issuer) != issuer_) {
    return Fail(Errorf("%w: the provider says its issuer is %q, not %q", ErrUnreachable, d.Issuer,
                       issuer_));
  }
  // These two are required, as no sign-in works without them; a missing one is an empty string and
  // fails the same test.
  if (!secureEnough(d.AuthorizationEndpoint) || !secureEnough(d.TokenEndpoint)) {
    return Fail(Errorf("%w: the provider's endpoints are missing or not https", ErrUnreachable));
  }
  // The optional endpoints are held to the same rule; one that fails it is not used.
  for (std::string* e : {&d.UserinfoEndpoint, &d.EndSessionEndpoint}) {
    // Once cleared, the endpoint counts as not offered: LogoutURL returns an empty string and
    // Exchange makes do with the ID token.
    if (!e->empty() && !secureEnough(*e)) e->clear();
  }
  // Cached along with the rest, so on later calls it tells the time of the fetch, not of the call.
  d.Date = resp->Header("Date");
  // Reached only when all checks passed. A failure is not remembered, and the next call asks the
  // provider again.
  disco_ = d;
  fetched_ = platform::Now();
  return d;
}

platform::Result<std::string> Client::AuthURL(const platform::Context& ctx, std::string_view state,
                                              std::string_view nonce, std::string_view challenge) {
  auto d = Discover(ctx);
  if (!d) return Fail(d.error());
  // Parameters the provider's own address carries survive unless they share a name with one of
  // these. The nonce comes back inside the ID token, where verify compares it; the challenge is
  // answered by the verifier that Exchange sends, and S256 names the way Challenge computes it.
  return withParams(d->AuthorizationEndpoint, {
                                                  {"response_type", "code"},
                                                  {"client_id", id_},
                                                  {"redirect_uri", redirect_},
                                                  {"scope", "openid profile email"},
                                                  {"state", std::string(state)},
                                                  {"nonce", std::string(nonce)},
                                                  {"code_challenge", std::string(challenge)},
                                                  {"code_challenge_method", "S256"},
                                              });
}

platform::Result<std::string> Client::LogoutURL(const platform::Context& ctx,
                                                std::string_view back) {
  auto d = Discover(ctx);
  if (!d) return Fail(d.error());
  // An empty string is a success: the provider has no logout page to send the browser to.
  if (d->EndSessionEndpoint.empty()) return std::string();
  return withParams(d->EndSessionEndpoint,
                    {{"client_id", id_}, {"post_logout_redirect_uri", std::string(back)}});
}

platform::Result<Claims> Client::Exchange(const platform::Context& ctx, std::string_view code,
                                          std::string_view verifier, std::string_view nonce) {
  auto d = Discover(ctx);
  if (!d) return Fail(d.error());
  std::multimap<std::string, std::string> fields = {
      {"client_id", id_},
      {"code", std::string(code)},
      {"code_verifier", std::string(verifier)},
      {"grant_type", "authorization_code"},
      {"redirect_uri", redirect_},
  };
  platform::HttpHeaders headers = {{"Accept", "application/json"}};
  if (AuthMethod(*d) == "client_secret_basic") {
    // The id and secret are form-encoded before they are joined (RFC 6749, 2.3.1).
    std::string pair =
        formEncode({{"", id_}}).substr(1) + ":" + formEncode({{"", secret_}}).substr(1);
    headers.emplace_back("Authorization", "Basic " + platform::Base64(pair));
  } else {
    fields.emplace("client_secret", secret_);
  }
  auto resp = http_.PostForm(ctx, d->TokenEndpoint, formEncode(fields), headers);
  if (!resp) return Fail(Errorf("%w: %v", ErrUnreachable, resp.error()));

  // A body that is not JSON is no error by itself: the status decides what it means.
  std::string idToken, accessToken, error, desc;
  if (auto v = platform::ParseJson(resp->body)) {
    // A member of another type is left empty: the status and the token's own check then say
    // what is wrong.
    platform::JsonFields(*v, "tokenReply")
        .Str("id_token", idToken)
        .Str("access_token", accessToken)
        .Str("error", error)
        .Str("error_description", desc)
        .error()
        .IgnoreError();
  }
  if (resp->status == 200 && error.empty()) {
    auto claims = verify(idToken, nonce, platform::Now());
    if (!claims || !incomplete(*claims) || d->UserinfoEndpoint.empty() || accessToken.empty()) {
      return claims;
    }
    auto info = userInfo(ctx, d->UserinfoEndpoint, accessToken);
    if (!info) return Fail(info.error());
    // UserInfo about anyone else must not lend its claims to this person.
    if (info->Sub != claims->Sub) {
      return Fail(
          Errorf("the UserInfo answer is about the subject %q, not %q", info->Sub, claims->Sub));
    }
    merge(*claims, *info);
    return claims;
  }
  if (resp->status < 500) {
    return Fail(Errorf("the provider refused the code: %s %s (%s)", error, desc, resp->statusText));
  }
  return Fail(Errorf("%w: token endpoint answered %s", ErrUnreachable, resp->statusText));
}

// Returns the claims as sent, without comparing the subject; that is up to Exchange, which knows
// the ID token's.
platform::Result<Claims> Client::userInfo(const platform::Context& ctx, const std::string& url,
                                          const std::string& accessToken) {
  auto resp = http_.Get(
      ctx, url, {{"Accept", "application/json"}, {"Authorization", "Bearer " + accessToken}});
  if (!resp) return Fail(Errorf("%w: %v", ErrUnreachable, resp.error()));
  // Server failures are kept apart from answers such as 401, which mean that the access token was
  // not accepted.
  if (resp->status >= 500) {
    return Fail(Errorf("%w: the UserInfo endpoint answered %s", ErrUnreachable, resp->statusText));
  }
  if (resp->status != 200) {
    return Fail(Errorf("the UserInfo endpoint answered %s", resp->statusText));
  }
  Claims c;
  auto v = platform::ParseJson(resp->body);
  if (!v || readClaims(*v, c)) return Fail(Error::New("the UserInfo answer is not readable"));
  return c;
}

// Reads only members set in the constructor, so it needs no lock. The time is passed in, and both
// time checks use the same instant.
platform::Result<Claims> Client::verify(std::string_view token, std::string_view nonce,
                                        platform::Time now) const {
  // The token comes straight from the token endpoint over a connection to an address that
  // secureEnough accepted, so the transport vouches for its origin and its signature is not
  // checked.
  std::vector<std::string_view> parts;
  // Splits at every dot and keeps empty parts: "a.b.c" gives three, and an empty token gives one
  // empty part, which the count below turns into the message about a missing token.
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) {
    return Fail(Error::New("the provider sent no ID token (is the openid scope enabled?)"));
  }
  // The middle part holds the claims. Tokens are normally sent without padding, and any at the end
  // is dropped before decoding.
  std::string_view payload = parts[1];
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  Claims c;
  auto raw = platform::DecodeBase64URL(payload);
  // A decoding failure is carried over into v, so one test below covers bad encoding, bad JSON and
  // claims of the wrong type.
  auto v = raw ? platform::ParseJson(*raw) : platform::Result<json::value>(Fail(raw.error()));
  if (!v || readClaims(*v, c)) return Fail(Error::New("the ID token is not readable"));

  if (trimSlashes(c.Iss) != issuer_) {
    return Fail(Errorf("the ID token is from %q, not %q", c.Iss, issuer_));
  }
  // The provider may serve many applications, and a token made for another one must not sign
  // anyone in here.
  if (std::find(c.Aud.begin(), c.Aud.end(), id_) == c.Aud.end()) {
    return Fail(Error::New("the ID token is for a different application"));
  }
  // With several audiences, being listed is not enough: azp must name this client. With a single
  // audience azp is not looked at.
  if (c.Aud.size() > 1 && c.Azp != id_) {
    return Fail(Error::New("the ID token was issued to a different application"));
  }
  // Some clock difference with the provider is forgiven (the leeway, a minute by default).
  int64_t nowSec = platform::UnixSeconds(now), leeway = leeway_.count();
  // An exp of 0 is refused whatever the clock says. With exp at 1000.9 and a leeway of 60, the
  // token passes until second 1060 and is refused from 1061 on.
  if (c.Exp == 0 || wholeSeconds(c.Exp) + leeway < nowSec) {
    return Fail(Error::New("the ID token has expired"));
  }
  // Unlike exp, an iat of 0 is passed over. With the clock at 1000 and a leeway of 60, an iat of
  // 1060 passes and 1061 does not.
  if (c.Iat != 0 && wholeSeconds(c.Iat) > nowSec + leeway) {
    return Fail(
        Errorf("the ID token was issued %d seconds in the future; the clock of this machine or the "
               "provider's is off by more than the leeway of %d seconds",
               wholeSeconds(c.Iat) - nowSec, leeway));
  }
  // The nonce ties the token to the sign-in that asked for it. An empty one is refused outright,
  // since it would equal the empty nonce of a token that carries none.
  if (nonce.empty() || !platform::ConstantTimeEqual(nonce, c.Nonce)) {
    return Fail(Error::New("the ID token does not match this sign-in attempt"));
  }
  // Exchange compares this subject with the one from UserInfo, so it must not be empty.
  if (c.Sub.empty()) return Fail(Error::New("the ID token has no subject"));
  return c;
}

// The length counts random bytes, not characters: Base64 turns every 3 bytes into 4 characters, so
// the text is about a third longer.
std::string Random(size_t n) { return platform::Base64URL(platform::RandomBytes(n)); }

// The S256 method of PKCE: the provider gets this hash first and the verifier itself only in
// Exchange, then repeats the calculation to see that both came from the same client.
std::string Challenge(std::string_view verifier) {
  return platform::Base64URL(platform::Sha256(verifier));
}

}  // namespace tarn::oidc
