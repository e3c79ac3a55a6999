/*
 * Keeps access tokens in memory and in sealed files, and checks the tokens that callers present. A
 * check hashes the token, takes the subject from the index and then looks for the same hash in
 * that person's file, so a token opens something only when both hold it. The public methods of
 * Tokens take mu_ and then use load, save, index and saveIndex, which rely on that lock. A change
 * is made on a copy, which memory takes over only once it is written. Throttle stands apart, with
 * its own lock and nothing on disk: Failed lowers an address's count, time raises it, and Allow
 * reads it.
 */
#include "internal/web/tokens.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/unicode.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"

namespace tarn::web {

const platform::Error ErrBadToken =
    platform::Error::Fixed("the token is unknown, revoked or expired");

namespace {

using platform::Error;
using platform::Fail;
namespace json = boost::json;

// Use turns away anything without this prefix before it hashes or takes the lock.
constexpr std::string_view kPrefix = "tarn_";
// The index is sealed like a person's file, under a subject no provider gives anyone.
constexpr std::string_view kIndexSubject = std::string_view("\0tokens", 7);

// The digits are both the index key and Token::Hash, so Create and Use must hash the same text:
// the whole token, prefix included.
std::string hashOf(std::string_view token) { return platform::Hex(platform::Sha256(token)); }

std::string indexPath(const config::Config& cfg) {
  return platform::JoinPath(platform::JoinPath(cfg.DataDir, "users"), "tokens");
}

// The member names must match those in writeToken, or tokens saved earlier could not be read back.
Error readToken(const json::value& v, Token& t) {
  return platform::JsonFields(v, "web.Token")
      .Str("id", t.ID)
      .Str("hash", t.Hash)
      .Str("name", t.Name)
      .Str("scope", t.Scope)
      .Int("created", t.Created)
      .Int("expires", t.Expires)
      .Int("last_used", t.LastUsed)
      .error();
}

void writeToken(platform::JsonWriter& j, const Token& t) {
  j.BeginObject()
      .Field("id", t.ID)
      .Field("hash", t.Hash)
      .Field("name", t.Name)
      .Field("scope", t.Scope)
      .Field("created", t.Created)
      .Field("expires", t.Expires)
      .Field("last_used", t.LastUsed)
      .EndObject();
}

}  // namespace

// Reads the file once per folder and then answers from owned_. Without a file the person starts
// with no tokens and an owner that holds just the subject. A failure is not cached, so the next
// call reads again. The pointer leads into the cache: use it only under mu_, and copy what it
// points to before changing anything.
platform::Result<Tokens::Owned*> Tokens::load(const config::Config& cfg, std::string_view sub) {
  std::string dir = userDir(cfg, sub);
  if (auto it = owned_.find(dir); it != owned_.end()) return &it->second;
  auto box = cipherOf(cfg, sub);
  if (!box) return Fail(box.error());
  auto v = readSealed(platform::JoinPath(dir, "tokens"), *box, "tokens");
  if (!v) return Fail(v.error());
  Owned o;
  o.owner.Sub = std::string(sub);
  if (*v) {
    Error err =
        platform::JsonFields(**v, "web.tokens")
            .Value("owner", [&](const json::value& w) { return readRecordJSON(w, o.owner); })
            .Value("tokens",
                   [&](const json::value& list) {
                     // Null for any other kind of value, which makes the file an error instead of
                     // an empty list.
                     const json::array* a = list.if_array();
                     if (!a) return Error::New("tokens is no list");
                     for (const auto& e : *a) {
                       Token t;
                       if (Error te = readToken(e, t)) return te;
                       o.tokens.push_back(std::move(t));
                     }
                     return Error();
                   })
            .error();
    if (err) return Fail(platform::Errorf("%s/tokens: %w", dir, err));
  }
  return &owned_.emplace(dir, std::move(o)).first->second;
}

// Takes the person's whole new state, not a change to merge. When the write fails the cache keeps
// the old state. When it succeeds, iterators into the old token list are no longer valid.
Error Tokens::save(const config::Config& cfg, std::string_view sub, Owned next) {
  std::string dir = userDir(cfg, sub);
  auto box = cipherOf(cfg, sub);
  if (!box) return box.error();
  // The outer object is joined by hand because recordJSON already gives JSON text; the writer then
  // appends the array to the same string.
  std::string out = "{\"owner\":" + recordJSON(next.owner) + ",\"tokens\":";
  platform::JsonWriter j(out);
  j.BeginArray();
  for (const Token& t : next.tokens) writeToken(j, t);
  j.EndArray();
  out += "}";
  if (Error e = writeSealed(platform::JoinPath(dir, "tokens"), *box, "tokens", out)) return e;
  owned_[dir] = std::move(next);
  return Error();
}

// An unset index_ means not read yet, which differs from an index that was read and is empty.
// Errors leave it unset, so a later call tries again.
platform::Result<std::map<std::string, std::string>*> Tokens::index(const config::Config& cfg) {
  if (index_) return &*index_;
  auto box = cipherOf(cfg, kIndexSubject);
  if (!box) return Fail(box.error());
  auto v = readSealed(indexPath(cfg), *box, "tokens");
  if (!v) return Fail(v.error());
  std::map<std::string, std::string> m;
  if (*v) {
    const json::object* o = (*v)->if_object();
    if (!o) return Fail(platform::Errorf("%s: the index is no object", indexPath(cfg)));
    for (const auto& [hash, sub] : *o) {
      // One wrong entry fails the whole index, and with it Create and Use; Revoke still works, as
      // it changes the owner's file first.
      if (!sub.is_string())
        return Fail(platform::Errorf("%s: a subject is no string", indexPath(cfg)));
      m.emplace(std::string(hash), std::string(sub.as_string()));
    }
  }
  index_ = std::move(m);
  return &*index_;
}

Error Tokens::saveIndex(const config::Config& cfg, std::map<std::string, std::string> next) {
  auto box = cipherOf(cfg, kIndexSubject);
  if (!box) return box.error();
  std::string out;
  platform::JsonWriter j(out);
  j.BeginObject();
  for (const auto& [hash, sub] : next) j.Field(hash, sub);
  j.EndObject();
  if (Error e = writeSealed(indexPath(cfg), *box, "tokens", out)) return e;
  index_ = std::move(next);
  return Error();
}

platform::Result<std::pair<Token, std::string>> Tokens::Create(const config::Config& cfg,
                                                               const SessionData& owner,
                                                               std::string_view name,
                                                               std::string_view scope,
                                                               int64_t expiresDays) {
  std::lock_guard lock(mu_);
  auto o = load(cfg, owner.Sub);
  if (!o) return Fail(o.error());
  // Expired tokens count as well, since they stay in the list until revoked.
  if ((*o)->tokens.size() >= kMaxTokens) {
    return Fail(
        platform::Errorf("a person may have at most %d tokens; revoke one first", kMaxTokens));
  }
  auto idx = index(cfg);
  if (!idx) return Fail(idx.error());
  std::string token = std::string(kPrefix) + platform::Base64URL(platform::RandomBytes(32));
  Token t;
  // Drawn separately from the token, so a listing or a call to Revoke can name the token without
  // giving any of it away.
  t.ID = platform::Hex(platform::RandomBytes(6));
  t.Hash = hashOf(token);
  t.Name = std::string(name);
  t.Scope = std::string(scope);
  t.Created = platform::UnixSeconds(platform::Now());
  // For example, 30 days add 2,592,000 seconds to Created, while zero or a negative number gives
  // 0, a token that never expires.
  t.Expires = expiresDays > 0 ? t.Created + expiresDays * 86400 : 0;
  // The index first: a token in the index but in no file opens nothing, while one in a file
  // but not in the index could never be used or found again.
  std::map<std::string, std::string> nextIndex = **idx;
  nextIndex[t.Hash] = owner.Sub;
  if (Error e = saveIndex(cfg, std::move(nextIndex))) return Fail(e);
  Owned next = **o;
  // The owner record is shared by all of the person's tokens, so making a new one also renews what
  // the older ones are checked against.
  next.owner = owner;
  next.tokens.push_back(t);
  // If this write fails, the index entry stays behind and the caller gets the error, not the
  // token.
  if (Error e = save(cfg, owner.Sub, std::move(next))) return Fail(e);
  return std::make_pair(t, token);
}

// Copies the list under the lock, so later changes do not reach the caller's copy. Expired tokens
// are listed too.
platform::Result<std::vector<Token>> Tokens::List(const config::Config& cfg, std::string_view sub) {
  std::lock_guard lock(mu_);
  auto o = load(cfg, sub);
  if (!o) return Fail(o.error());
  return (*o)->tokens;
}

// Looks only through the given person's tokens, so the ID of someone else's token gives
// ErrBadToken, just as an unknown ID does.
Error Tokens::Revoke(const config::Config& cfg, std::string_view sub, std::string_view id) {
  std::lock_guard lock(mu_);
  auto o = load(cfg, sub);
  if (!o) return o.error();
  auto it = std::find_if((*o)->tokens.begin(), (*o)->tokens.end(),
                         [&](const Token& t) { return t.ID == id; });
  if (it == (*o)->tokens.end()) return ErrBadToken;
  // Copied now, because save replaces the list that the iterator points into.
  std::string hash = it->Hash;
  Owned next = **o;
  next.tokens.erase(next.tokens.begin() + (it - (*o)->tokens.begin()));
  // The owner's file first: once the token is gone from it, it opens nothing.
  if (Error e = save(cfg, sub, std::move(next))) return e;
  auto idx = index(cfg);
  if (!idx) return Error();  // the file already refuses the token
  std::map<std::string, std::string> nextIndex = **idx;
  nextIndex.erase(hash);
  (void)saveIndex(cfg, std::move(nextIndex));  // a stale entry opens nothing
  return Error();
}

// A wrong prefix, an unknown hash, a revoked token and an expired one all give the same
// ErrBadToken; other errors mean that the index or the owner's file could not be read.
platform::Result<TokenUse> Tokens::Use(const config::Config& cfg, std::string_view token,
                                       int64_t now) {
  if (!token.starts_with(kPrefix)) return Fail(ErrBadToken);
  std::string hash = hashOf(token);
  std::lock_guard lock(mu_);
  auto idx = index(cfg);
  if (!idx) return Fail(idx.error());
  auto found = (*idx)->find(hash);
  if (found == (*idx)->end()) return Fail(ErrBadToken);
  std::string sub = found->second;
  auto o = load(cfg, sub);
  if (!o) return Fail(o.error());
  auto it = std::find_if((*o)->tokens.begin(), (*o)->tokens.end(),
                         [&](const Token& t) { return platform::ConstantTimeEqual(t.Hash, hash); });
  // The last second still counts: with Expires at 1000 the token works at 1000 and is refused from
  // 1001 on.
  if (it == (*o)->tokens.end() || (it->Expires != 0 && it->Expires < now)) {
    return Fail(ErrBadToken);
  }
  return TokenUse{(*o)->owner, it->Scope, it->Hash};
}

// Does nothing when the owner's file cannot be loaded or the token was revoked after Use let it
// through.
void Tokens::NoteUse(const config::Config& cfg, const TokenUse& use, int64_t now) {
  std::lock_guard lock(mu_);
  auto o = load(cfg, use.owner.Sub);
  if (!o) return;
  auto it = std::find_if((*o)->tokens.begin(), (*o)->tokens.end(),
                         [&](const Token& t) { return t.Hash == use.hash; });
  // The last use is kept to the hour, so a busy script writes the file once an hour at most.
  int64_t hour = now - now % 3600;
  // For example, now = 7384 gives hour 7200, as does each second up to 10799, so later uses in
  // that hour stop here without a write.
  if (it == (*o)->tokens.end() || it->LastUsed == hour) return;
  Owned next = **o;
  next.tokens[static_cast<size_t>(it - (*o)->tokens.begin())].LastUsed = hour;
  save(cfg, use.owner.Sub, std::move(next)).IgnoreError();  // a lost note of use refuses nothing
}

namespace {
constexpr double kBurst = 5;         // failed tries in a row before the throttle holds back
constexpr double kRefillPerSec = 2;  // then this many a second
// Reaching this number starts a clean-up in bucket; it does not refuse new addresses.
constexpr size_t kMaxAddresses = 4096;
}  // namespace

// Finds or makes the address's bucket and refills it for the time since it was last looked at, so
// no timer is needed. Caller holds mu_, also while using the reference.
Throttle::Bucket& Throttle::bucket(std::string_view addr,
                                   std::chrono::steady_clock::time_point now) {
  auto it = by_.find(addr);
  if (it == by_.end()) {
    // Full buckets carry nothing worth keeping, so they go first when the table is large.
    if (by_.size() >= kMaxAddresses) {
      // Counts the refill up to now without storing it: 4 tries left half a second ago make 4 + 2
      // * 0.5 = 5, a full bucket.
      std::erase_if(by_, [&](const auto& b) {
        return b.second.tries +
                   kRefillPerSec * std::chrono::duration<double>(now - b.second.at).count() >=
               kBurst;
      });
      if (by_.size() >= kMaxAddresses) by_.clear();
    }
    it = by_.emplace(std::string(addr), Bucket{kBurst, now}).first;
  }
  Bucket& b = it->second;
  // For example, 0.5 tries become 3.5 after 1.5 seconds, and a long pause stops at 5.
  b.tries =
      std::min(kBurst, b.tries + kRefillPerSec * std::chrono::duration<double>(now - b.at).count());
  b.at = now;
  return b;
}

// Takes nothing from the bucket, so a try that succeeds costs the address nothing.
bool Throttle::Allow(std::string_view addr) {
  std::lock_guard lock(mu_);
  return bucket(addr, std::chrono::steady_clock::now()).tries >= 1;
}

void Throttle::Failed(std::string_view addr) {
  std::lock_guard lock(mu_);
  Bucket& b = bucket(addr, std::chrono::steady_clock::now());
  // Stops at zero so that failures build up no debt: from there, half a second brings back one
  // whole try.
  b.tries = std::max(0.0, b.tries - 1);
}

}  // namespace tarn::web
