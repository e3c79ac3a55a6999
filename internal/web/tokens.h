// Access tokens for scripts and other programs, shown once when made:
// "tarn_<user key>_<secret>", the 32 hexadecimal digits of the owner's folder and 32 random
// bytes in base64url. Naming the folder lets the server find (and a proxy route) a token's
// notebook with nothing shared between notebooks. Only each token's SHA-256 is kept, with its
// name, scope and times, in the sealed file "tokens" of its owner's folder, which belongs to
// the notebook: it is read and written only while the server holds the notebook's lock, and
// kept in memory only as long as the notebook is open (see Kept). With the tokens goes what
// was known of the owner when the last one was made, so the allowed list and groups can be
// checked again at each use.
//
// Tokens made before they named their folder ("tarn_" and the secret alone) are found through
// the index of those tokens, "users/tokens", which is only read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/web/auth.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::web {

class Kept;

// One token as listed; the token itself is never kept.
struct Token {
  std::string ID;        // id: 12 hexadecimal digits
  std::string Hash;      // hash: SHA-256 of the token, in hex
  std::string Name;      // name
  std::string Scope;     // scope: "read" or "read-write"
  int64_t Created = 0;   // created, seconds since 1970
  int64_t Expires = 0;   // expires, seconds since 1970; 0 for never
  int64_t LastUsed = 0;  // last_used, to the hour; 0 for never
};

// A person's tokens as listed, and when a tokens file that could not be read was set aside
// (its tokens revoked), 0 for never, until the person makes a token again.
struct TokenList {
  std::vector<Token> tokens;
  int64_t damaged = 0;
};

// What a token opens: its owner as known when the token was made, and its scope.
struct TokenUse {
  SessionData owner;
  std::string scope;
  std::string hash;  // which token it was
};

// Unknown, revoked or expired tokens.
extern const platform::Error ErrBadToken;
// A person who already has kMaxTokens tokens.
extern const platform::Error ErrTooManyTokens;

// Every operation below takes what is kept of the owner's notebook, and so expects the caller
// to hold the notebook (a Book from Notebooks, or a Hold); each reads the tokens file on first
// use. They are safe across threads.

// Makes a token for the owner and returns its listing and the token.
[[nodiscard]] platform::Result<std::pair<Token, std::string>> CreateToken(
    const config::Config& cfg, Kept& kept, const SessionData& owner, std::string_view name,
    std::string_view scope, int64_t expiresDays);
// Lists the owner's tokens, oldest first.
[[nodiscard]] platform::Result<TokenList> ListTokens(const config::Config& cfg, Kept& kept,
                                                     std::string_view sub);
// Revokes one of the owner's tokens; ErrBadToken for none.
[[nodiscard]] platform::Error RevokeToken(const config::Config& cfg, Kept& kept,
                                          std::string_view sub, std::string_view id);
// Revokes every token of the owner and says how many there were.
[[nodiscard]] platform::Result<size_t> RevokeAllTokens(const config::Config& cfg, Kept& kept,
                                                       std::string_view sub);
// Checks a token against its notebook's tokens at second now; ErrBadToken for one that is not
// in force. sub is the owner when known (an older token's index names it), else empty.
[[nodiscard]] platform::Result<TokenUse> CheckToken(const config::Config& cfg, Kept& kept,
                                                    std::string_view sub, std::string_view token,
                                                    int64_t now);
// Notes the use of a token at second now, to the hour.
void NoteTokenUse(const config::Config& cfg, Kept& kept, const TokenUse& use, int64_t now);

// Finds which notebook a token belongs to. Safe across threads.
class TokenFolders {
 public:
  // Returns the folder a token names and, for an older token, its owner's subject from the
  // index (read once, never written); ErrBadToken when there is none.
  struct Found {
    std::string dir;
    std::string sub;  // empty for a token that names its folder
  };
  [[nodiscard]] platform::Result<Found> Find(const config::Config& cfg, std::string_view token);

 private:
  std::mutex mu_;
  std::optional<std::map<std::string, std::string>> index_;  // guarded by mu_: hash to subject
};

// Holds back bad tokens: each token prefix (the folder a token names; older tokens share one)
// may fail a few times in a row, then once every half second, and all of them together ten
// times as often; a failure past that is answered 429. A valid token is never held back.
// Made with other figures it counts other tries the same way (the visits of shared links).
// Safe across threads.
class Throttle {
 public:
  // Each key may try burst times in a row, then perSec times a second; all keys together
  // all times as often (0: no bound on them together).
  explicit Throttle(double burst = 5, double perSec = 2, double all = 10)
      : burst_(burst), perSec_(perSec), all_times_(all) {}
  // Counts a failed try with a token of that prefix; false when it is to be answered 429.
  bool Failed(std::string_view prefix);

 private:
  const double burst_, perSec_, all_times_;
  struct Bucket {
    double tries = 0;  // tries left, refilled with time
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> by_;  // guarded by mu_
  Bucket all_;                                     // guarded by mu_
  bool started_ = false;                           // guarded by mu_
};

// Seals the index of the older tokens (users/tokens, when there is one) under key, for a
// rotation of the server key: read with the settings' keys or key itself, written whole.
[[nodiscard]] platform::Error ResealTokenIndex(const config::Config& cfg, const std::string& key);

// The prefix a token is throttled by: "tarn_<user key>" for a token that names its folder,
// "tarn_" for any other.
std::string_view TokenPrefix(std::string_view token);
// The user key a token names, or empty for a token of the older form (or none at all).
std::string_view TokenUserKey(std::string_view token);

// The token limits: a person's tokens, and a name's length in bytes.
inline constexpr size_t kMaxTokens = 50;
inline constexpr size_t kMaxTokenName = 100;

}  // namespace tarn::web
