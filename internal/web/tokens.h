// Access tokens for scripts and other programs: "tarn_" and 32 random bytes in base64url,
// shown once when made. Only each token's SHA-256 is kept, with its name, scope and times, in
// the sealed file "tokens" in its owner's folder; a sealed index beside the folders ("users/
// tokens") says whose folder holds a token. With each owner's tokens goes what was known of
// the owner when the last one was made, so the allowed list and groups can be checked again
// at each use.
//
// Tokens is safe across threads: everything is under mu_, and a change is written (whole,
// flushed, renamed) before memory shows it.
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

// What a token opens: its owner as known when the token was made, and its scope.
struct TokenUse {
  SessionData owner;
  std::string scope;
  std::string hash;  // which token it was
};

// Unknown, revoked or expired tokens.
extern const platform::Error ErrBadToken;

class Tokens {
 public:
  // Makes a token for the owner and returns its listing and the token.
  [[nodiscard]] platform::Result<std::pair<Token, std::string>> Create(const config::Config& cfg,
                                                                       const SessionData& owner,
                                                                       std::string_view name,
                                                                       std::string_view scope,
                                                                       int64_t expiresDays);
  // Lists the owner's tokens, oldest first.
  [[nodiscard]] platform::Result<std::vector<Token>> List(const config::Config& cfg,
                                                          std::string_view sub);
  // Revokes one of the owner's tokens; ErrNotFound-like error for none.
  [[nodiscard]] platform::Error Revoke(const config::Config& cfg, std::string_view sub,
                                       std::string_view id);
  // Checks a token at second now; ErrBadToken for one that is not in force.
  [[nodiscard]] platform::Result<TokenUse> Use(const config::Config& cfg, std::string_view token,
                                               int64_t now);
  // Notes the use of a token at second now, to the hour. Called once the owner's notebook is
  // open, so only the server holding its lock writes the owner's file.
  void NoteUse(const config::Config& cfg, const TokenUse& use, int64_t now);

 private:
  struct Owned {
    SessionData owner;
    std::vector<Token> tokens;
  };
  // Loads (once) and returns one person's tokens. Caller holds mu_.
  platform::Result<Owned*> load(const config::Config& cfg, std::string_view sub);
  // Writes one person's tokens and makes them theirs in memory. Caller holds mu_.
  platform::Error save(const config::Config& cfg, std::string_view sub, Owned next);
  // Loads (once) the index of token hashes to subjects. Caller holds mu_.
  platform::Result<std::map<std::string, std::string>*> index(const config::Config& cfg);
  // Writes the index. Caller holds mu_.
  platform::Error saveIndex(const config::Config& cfg, std::map<std::string, std::string> next);

  std::mutex mu_;
  std::map<std::string, Owned, std::less<>> owned_;          // by folder
  std::optional<std::map<std::string, std::string>> index_;  // hash to subject
};

// Holds back client addresses that keep sending bad tokens: each address may fail a few times
// in a row, then once every half second. Safe across threads.
class Throttle {
 public:
  // Whether the address may try a token now.
  bool Allow(std::string_view addr);
  // Counts a failed try of the address.
  void Failed(std::string_view addr);

 private:
  struct Bucket {
    double tries = 0;  // tries left, refilled with time
    std::chrono::steady_clock::time_point at;
  };
  Bucket& bucket(std::string_view addr, std::chrono::steady_clock::time_point now);
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> by_;  // guarded by mu_
};

// The token limits: a person's tokens, and a name's length in bytes.
inline constexpr size_t kMaxTokens = 50;
inline constexpr size_t kMaxTokenName = 100;

}  // namespace tarn::web
