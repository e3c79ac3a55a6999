// The client of the OpenID Connect provider: the authorization-code flow with PKCE (S256),
// a state value and a nonce. It discovers the provider's endpoints and keeps them for an
// hour, builds the address the browser is sent to, exchanges the returned code and checks
// the claims of the ID token that comes back.
//
// A Client is safe to use from many threads: Discover runs wholly under mu, so at most one
// metadata fetch is in flight and callers arriving meanwhile wait for its result.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/http_client.h"
#include "internal/platform/time.h"

namespace tarn::oidc {

// Wrapped by every error that means the provider is unavailable (discovery failures, a
// failed connection to the token endpoint, token answers of 500 and above); any other
// error of Exchange is a failed sign-in.
extern const platform::Error ErrUnreachable;

// The provider's metadata (only these keys are read).
struct Discovery {
  std::string Issuer;                 // issuer
  std::string AuthorizationEndpoint;  // authorization_endpoint
  std::string TokenEndpoint;          // token_endpoint
};

// The ID token's payload (other claims are ignored).
struct Claims {
  std::string Iss;               // iss
  std::string Sub;               // sub
  std::vector<std::string> Aud;  // aud: a string or a list of strings
  std::string Azp;               // azp
  double Exp = 0;                // exp: seconds since 1970
  std::string Nonce;             // nonce
  std::string Email;             // email
  std::string Name;              // name
  std::string Username;          // preferred_username
  // email_verified: absent when the provider does not say (a "true"/"false" string counts).
  std::optional<bool> EmailVerified;
};

class Client {
 public:
  Client(std::string issuer, std::string id, std::string secret, std::string redirect);

  // Returns the provider's metadata, fetched at most once an hour while it works.
  [[nodiscard]] platform::Result<Discovery> Discover(const platform::Context& ctx);
  // Builds the authorization address the browser is sent to sign in.
  [[nodiscard]] platform::Result<std::string> AuthURL(const platform::Context& ctx,
                                                      std::string_view state,
                                                      std::string_view nonce,
                                                      std::string_view challenge);
  // Exchanges the code for an ID token and returns its checked claims (Sub, Email, Name and
  // Username are the ones to use).
  [[nodiscard]] platform::Result<Claims> Exchange(const platform::Context& ctx,
                                                  std::string_view code, std::string_view verifier,
                                                  std::string_view nonce);
  // Checks an ID token against the expected nonce at time now; Exchange calls it with the
  // current time.
  [[nodiscard]] platform::Result<Claims> verify(std::string_view token, std::string_view nonce,
                                                platform::Time now) const;

  // The configured issuer without trailing slashes.
  const std::string& issuer() const { return issuer_; }
  // The redirect address sent with the authorization request and the code exchange.
  const std::string& redirect() const { return redirect_; }

 private:
  std::string issuer_;
  std::string id_;
  std::string secret_;
  std::string redirect_;
  platform::HttpClient http_;
  std::mutex mu_;
  std::optional<Discovery> disco_;  // guarded by mu_
  platform::Time fetched_;          // guarded by mu_
};

// Makes a client; the issuer is kept without trailing slashes.
std::shared_ptr<Client> New(std::string issuer, std::string clientID, std::string clientSecret,
                            std::string redirect);

// n random bytes as base64url without padding (18 bytes give 24 characters).
std::string Random(size_t n);
// The PKCE S256 challenge of a verifier: base64url of its SHA-256 digest, no padding.
std::string Challenge(std::string_view verifier);

}  // namespace tarn::oidc
