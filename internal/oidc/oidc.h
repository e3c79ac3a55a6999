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
  std::string Issuer;                      // issuer
  std::string AuthorizationEndpoint;       // authorization_endpoint
  std::string TokenEndpoint;               // token_endpoint
  std::string UserinfoEndpoint;            // userinfo_endpoint (optional)
  std::string EndSessionEndpoint;          // end_session_endpoint (optional)
  std::vector<std::string> ResponseTypes;  // response_types_supported
  std::vector<std::string> AuthMethods;    // token_endpoint_auth_methods_supported
  std::string Date;  // the Date header of the metadata answer, for a clock check
};

// How the client proves itself at the token endpoint: client_secret_post unless the provider
// lists client_secret_basic and not client_secret_post. Empty when the provider lists
// neither.
std::string AuthMethod(const Discovery& d);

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
  std::optional<std::vector<std::string>> Groups;  // groups: a list, or one string
  double Iat = 0;                                  // iat: seconds since 1970, 0 when absent
};

class Client {
 public:
  Client(std::string issuer, std::string id, std::string secret, std::string redirect,
         std::chrono::seconds leeway = std::chrono::seconds(60));

  // Returns the provider's metadata, fetched at most once an hour while it works.
  [[nodiscard]] platform::Result<Discovery> Discover(const platform::Context& ctx);
  // Builds the authorization address the browser is sent to sign in.
  [[nodiscard]] platform::Result<std::string> AuthURL(const platform::Context& ctx,
                                                      std::string_view state,
                                                      std::string_view nonce,
                                                      std::string_view challenge);
  // Exchanges the code for an ID token and returns its checked claims (Sub, Email, Name,
  // Username, EmailVerified and Groups are the ones to use). When the ID token lacks any of
  // those, the provider's UserInfo answer fills them in, provided it is about the same
  // subject; the ID token's claims win where both have one.
  [[nodiscard]] platform::Result<Claims> Exchange(const platform::Context& ctx,
                                                  std::string_view code, std::string_view verifier,
                                                  std::string_view nonce);
  // Returns the provider's end-session address (RP-Initiated Logout) with the client id and
  // the address to come back to; empty when the provider publishes none.
  [[nodiscard]] platform::Result<std::string> LogoutURL(const platform::Context& ctx,
                                                        std::string_view back);
  // Checks an ID token against the expected nonce at time now; Exchange calls it with the
  // current time.
  [[nodiscard]] platform::Result<Claims> verify(std::string_view token, std::string_view nonce,
                                                platform::Time now) const;

  // The configured issuer without trailing slashes.
  const std::string& issuer() const { return issuer_; }
  // The redirect address sent with the authorization request and the code exchange.
  const std::string& redirect() const { return redirect_; }
  // The clock difference with the provider that is forgiven.
  std::chrono::seconds leeway() const { return leeway_; }

 private:
  std::string issuer_;
  std::string id_;
  std::string secret_;
  // Asks the UserInfo endpoint about the holder of an access token.
  platform::Result<Claims> userInfo(const platform::Context& ctx, const std::string& url,
                                    const std::string& accessToken);

  std::string redirect_;
  std::chrono::seconds leeway_;
  platform::HttpClient http_;
  std::mutex mu_;
  std::optional<Discovery> disco_;  // guarded by mu_
  platform::Time fetched_;          // guarded by mu_
};

// Makes a client; the issuer is kept without trailing slashes.
std::shared_ptr<Client> New(std::string issuer, std::string clientID, std::string clientSecret,
                            std::string redirect,
                            std::chrono::seconds leeway = std::chrono::seconds(60));

// n random bytes as base64url without padding (18 bytes give 24 characters).
std::string Random(size_t n);
// The PKCE S256 challenge of a verifier: base64url of its SHA-256 digest, no padding.
std::string Challenge(std::string_view verifier);

}  // namespace tarn::oidc
