#include "internal/web/tokens.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"

namespace tarn::web {

const platform::Error ErrBadToken =
    platform::Error::Fixed("the token is unknown, revoked or expired");
const platform::Error ErrTooManyTokens = platform::Error::Fixed(
    platform::Format("a person may have at most %d tokens; revoke one first", kMaxTokens));

namespace {

using platform::Error;
using platform::Fail;
namespace json = boost::json;

constexpr std::string_view kPrefix = "tarn_";
constexpr std::string_view kFile = "tokens";
constexpr size_t kKeyDigits = 32;    // a user key: 16 bytes in hex
constexpr size_t kSecretChars = 43;  // 32 bytes in base64url
// The form of the tokens file written now; a file without "format" is the older form, sealed
// with its owner's own key.
constexpr int64_t kFormat = 2;
// The older tokens' index is sealed like a person's file, under a subject no provider gives
// anyone.
constexpr std::string_view kIndexSubject = std::string_view("\0tokens", 7);

// The digits are both the index key and Token::Hash, so Create and Use must hash the same text:
// the whole token, prefix included.
std::string hashOf(std::string_view token) { return platform::Hex(platform::Sha256(token)); }

std::string indexPath(const config::Config& cfg) {
  return platform::JoinPath(platform::JoinPath(cfg.DataDir, "users"), "tokens");
}

// The user key a token names, or empty for a token of the older form.
std::string_view keyOf(std::string_view token) {
  if (token.size() != kPrefix.size() + kKeyDigits + 1 + kSecretChars ||
      !token.starts_with(kPrefix) || token[kPrefix.size() + kKeyDigits] != '_') {
    return {};
  }
  std::string_view key = token.substr(kPrefix.size(), kKeyDigits);
  bool hex = std::all_of(key.begin(), key.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex ? key : std::string_view();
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

// One notebook's tokens file as read.
struct Owned {
  SessionData owner;
  TokenList list;
};

// Reads the JSON of either form of the tokens file; format is 0 for the older one.
Error readOwned(const json::value& v, Owned& o, int64_t& format) {
  return platform::JsonFields(v, "web.tokens")
      .Int("format", format)
      .Value("owner", [&](const json::value& w) { return readRecordJSON(w, o.owner); })
      .Value("tokens",
             [&](const json::value& list) {
               const json::array* a = list.if_array();
               if (!a) return Error::New("tokens is no list");
               for (const auto& e : *a) {
                 Token t;
                 if (Error te = readToken(e, t)) return te;
                 o.list.tokens.push_back(std::move(t));
               }
               return Error();
             })
      .Int("damaged", o.list.damaged)
      .error();
}

// A notebook's tokens while it is open: read under its lock on first use.
struct KeptTokens {
  std::mutex mu;
  std::optional<Owned> owned;  // guarded by mu
};

// Writes the tokens file whole and makes next what is kept. Caller holds k.mu.
Error save(const config::Config& cfg, const std::string& dir, KeptTokens& k, Owned next) {
  auto box = folderCipher(cfg, dir, kFile);
  if (!box) return box.error();
  std::string out = platform::Format("{\"format\":%d,\"owner\":", kFormat);
  out += recordJSON(next.owner);
  out += ",\"tokens\":";
  platform::JsonWriter j(out);
  j.BeginArray();
  for (const Token& t : next.list.tokens) writeToken(j, t);
  j.EndArray();
  if (next.list.damaged != 0) j.Key("damaged").Int(next.list.damaged);
  out += "}";
  if (Error e = writeSealed(platform::JoinPath(dir, kFile), *box, kFile, out)) return e;
  k.owned = std::move(next);
  return Error();
}

// Opens the tokens file: sealed for the folder, or in the older form with the owner's key when
// the owner is known. Nothing when there is no file; ErrDamaged when it does not open or read.
platform::Result<std::optional<Owned>> readFile(const config::Config& cfg, const std::string& dir,
                                                std::string_view sub) {
  std::string path = platform::JoinPath(dir, kFile);
  auto box = folderCipher(cfg, dir, kFile);
  if (!box) return Fail(box.error());
  auto v = readSealed(path, *box, kFile);
  bool older = false;
  if (!v && is(v.error(), ErrDamaged) && !sub.empty()) {
    auto own = cipherOf(cfg, sub);
    if (!own) return Fail(own.error());
    if (auto w = readSealed(path, *own, kFile)) {
      v = std::move(w);
      older = true;
    }
  }
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<Owned>();
  Owned o;
  int64_t format = 0;
  Error err = readOwned(**v, o, format);
  if (!err && format != (older ? 0 : kFormat)) err = platform::Errorf("not of format %d", kFormat);
  if (!err && userDir(cfg, o.owner.Sub) != dir) err = Error::New("the owner's folder is another");
  if (err) return Fail(Error::Mark(ErrDamaged, platform::Errorf("%s: %w", path, err)));
  return std::optional<Owned>(std::move(o));
}

// Returns the notebook's tokens, reading the file on first use. A file that does not open or
// read is set aside, and with it go its tokens: the owner makes new ones. Without the owner
// (a token that names its folder) an unreadable file opens nothing and is left for the owner's
// next visit. Caller holds k.mu.
platform::Result<Owned*> load(const config::Config& cfg, const Kept& kept, KeptTokens& k,
                              std::string_view sub) {
  if (k.owned) return &*k.owned;
  const std::string& dir = kept.Dir();
  auto read = readFile(cfg, dir, sub);
  if (read && *read) {
    k.owned = std::move(**read);
    return &*k.owned;
  }
  if (!read && (!is(read.error(), ErrDamaged) || sub.empty())) return Fail(read.error());
  Owned fresh;
  fresh.owner.Sub = std::string(sub);
  if (!read) {
    fresh.list.damaged = platform::UnixSeconds(platform::Now());
    // Without a file the person would never be told their tokens were revoked.
    auto aside = replaceDamaged(platform::JoinPath(dir, kFile),
                                [&] { return save(cfg, dir, k, std::move(fresh)); });
    if (!aside) return Fail(aside.error());
    platform::Logf("%v; moved to %s: that person's access tokens are revoked", read.error(),
                   *aside);
    return &*k.owned;
  }
  k.owned = std::move(fresh);
  return &*k.owned;
}

}  // namespace

platform::Result<std::pair<Token, std::string>> CreateToken(const config::Config& cfg, Kept& kept,
                                                            const SessionData& owner,
                                                            std::string_view name,
                                                            std::string_view scope,
                                                            int64_t expiresDays) {
  KeptTokens& k = kept.Of<KeptTokens>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, owner.Sub);
  if (!o) return Fail(o.error());
  if ((*o)->list.tokens.size() >= kMaxTokens) return Fail(ErrTooManyTokens);
  std::string dir = kept.Dir();
  std::string token = std::string(kPrefix) + dir.substr(dir.rfind('/') + 1) + "_" +
                      platform::Base64URL(platform::RandomBytes(32));
  Token t;
  t.ID = platform::Hex(platform::RandomBytes(6));
  t.Hash = hashOf(token);
  t.Name = std::string(name);
  t.Scope = std::string(scope);
  t.Created = platform::UnixSeconds(platform::Now());
  t.Expires = expiresDays > 0 ? t.Created + expiresDays * 86400 : 0;
  Owned next = **o;
  next.owner = owner;
  next.list.tokens.push_back(t);
  next.list.damaged = 0;  // the notice of revoked tokens has been read: a new one is made
  if (Error e = save(cfg, dir, k, std::move(next))) return Fail(e);
  return std::make_pair(t, token);
}

platform::Result<TokenList> ListTokens(const config::Config& cfg, Kept& kept,
                                       std::string_view sub) {
  KeptTokens& k = kept.Of<KeptTokens>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) return Fail(o.error());
  return (*o)->list;
}

Error RevokeToken(const config::Config& cfg, Kept& kept, std::string_view sub,
                  std::string_view id) {
  KeptTokens& k = kept.Of<KeptTokens>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) return o.error();
  Owned next = **o;
  if (std::erase_if(next.list.tokens, [&](const Token& t) { return t.ID == id; }) == 0) {
    return ErrBadToken;
  }
  return save(cfg, kept.Dir(), k, std::move(next));
}

platform::Result<size_t> RevokeAllTokens(const config::Config& cfg, Kept& kept,
                                         std::string_view sub) {
  KeptTokens& k = kept.Of<KeptTokens>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) return Fail(o.error());
  size_t n = (*o)->list.tokens.size();
  if (n == 0) return n;
  Owned next = **o;
  next.list.tokens.clear();
  if (Error e = save(cfg, kept.Dir(), k, std::move(next))) return Fail(e);
  return n;
}

platform::Result<TokenUse> CheckToken(const config::Config& cfg, Kept& kept, std::string_view sub,
                                      std::string_view token, int64_t now) {
  std::string hash = hashOf(token);
  KeptTokens& k = kept.Of<KeptTokens>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) {
    // A file that does not open without its owner's key holds no token that names its folder.
    if (sub.empty() && is(o.error(), ErrDamaged)) return Fail(ErrBadToken);
    return Fail(o.error());
  }
  const auto& tokens = (*o)->list.tokens;
  auto it = std::find_if(tokens.begin(), tokens.end(),
                         [&](const Token& t) { return platform::ConstantTimeEqual(t.Hash, hash); });
  if (it == tokens.end() || (it->Expires != 0 && it->Expires < now)) return Fail(ErrBadToken);
  return TokenUse{(*o)->owner, it->Scope, it->Hash};
}

void NoteTokenUse(const config::Config& cfg, Kept& kept, const TokenUse& use, int64_t now) {
  KeptTokens& k = kept.Of<KeptTokens>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, use.owner.Sub);
  if (!o) return;
  auto& tokens = (*o)->list.tokens;
  auto it = std::find_if(tokens.begin(), tokens.end(),
                         [&](const Token& t) { return t.Hash == use.hash; });
  // The last use is kept to the hour, so a busy script writes the file once an hour at most.
  int64_t hour = now - now % 3600;
  if (it == tokens.end() || it->LastUsed == hour) return;
  Owned next = **o;
  next.list.tokens[static_cast<size_t>(it - tokens.begin())].LastUsed = hour;
  // A lost note of use refuses nothing.
  save(cfg, kept.Dir(), k, std::move(next)).IgnoreError();
}

namespace {

// Reads the index with the first of keys that opens it: the server key seals it, and during a
// rotation it may still be under the old key or already under the new one. ErrDamaged when none
// opens it.
platform::Result<std::optional<json::value>> readIndex(const config::Config& cfg,
                                                       const std::vector<std::string>& keys) {
  platform::Result<std::optional<json::value>> v = Fail(ErrDamaged);
  for (const std::string& key : keys) {
    auto box = vault::Cipher::New(key, cfg.OIDC.Issuer, kIndexSubject);
    if (!box) return Fail(box.error());
    v = readSealed(indexPath(cfg), *box, kFile);
    if (v || !is(v.error(), ErrDamaged)) break;
  }
  return v;
}

}  // namespace

Error ResealTokenIndex(const config::Config& cfg, const std::string& key) {
  std::vector<std::string> keys = keysOf(cfg);
  keys.push_back(key);  // a rotation cut short after it
  auto v = readIndex(cfg, keys);
  if (!v) return platform::Errorf("the index of tokens %s: %v", indexPath(cfg), v.error());
  if (!*v) return Error();  // none: every token names its notebook
  auto box = vault::Cipher::New(key, cfg.OIDC.Issuer, kIndexSubject);
  if (!box) return box.error();
  return writeSealed(indexPath(cfg), *box, kFile, json::serialize(**v));
}

platform::Result<TokenFolders::Found> TokenFolders::Find(const config::Config& cfg,
                                                         std::string_view token) {
  if (std::string_view key = keyOf(token); !key.empty()) {
    std::string dir = folderOf(cfg, key);
    // Only a notebook that made a token has a tokens file; no folder is made for a token.
    if (!platform::IsRegularFile(platform::JoinPath(dir, kFile))) return Fail(ErrBadToken);
    return Found{std::move(dir), ""};
  }
  if (!token.starts_with(kPrefix) || token.size() != kPrefix.size() + kSecretChars) {
    return Fail(ErrBadToken);
  }
  std::lock_guard lock(mu_);
  if (!index_) {
    // The index is read once: no Tarn writes it any more, and what it says is only where to
    // look; the owner's file, read under the notebook's lock, decides.
    auto v = readIndex(cfg, keysOf(cfg));
    if (!v && !is(v.error(), ErrDamaged)) return Fail(v.error());  // the disk: try again
    index_.emplace();
    Error err = v ? Error() : v.error();
    const json::object* o = v && *v ? (*v)->if_object() : nullptr;
    if (v && *v && !o) err = Error::New("the index is no object");
    for (const auto& [hash, sub] : o ? *o : json::object()) {
      if (!sub.is_string()) err = Error::New("a subject is no string");
      if (err) break;
      index_->emplace(std::string(hash), std::string(sub.as_string()));
    }
    if (err) {
      index_->clear();
      auto aside = setAside(indexPath(cfg));
      platform::Logf(
          "the index of tokens %s is unreadable (%v); %s: the tokens made before "
          "tokens named their notebook open nothing",
          indexPath(cfg), err,
          aside ? "moved to " + *aside : "not moved: " + aside.error().message());
    }
  }
  auto found = index_->find(hashOf(token));
  if (found == index_->end()) return Fail(ErrBadToken);
  std::string dir = userDir(cfg, found->second);
  if (!platform::IsRegularFile(platform::JoinPath(dir, kFile))) return Fail(ErrBadToken);
  return Found{std::move(dir), found->second};
}

std::string_view TokenUserKey(std::string_view token) { return keyOf(token); }

std::string_view TokenPrefix(std::string_view token) {
  if (keyOf(token).empty()) return kPrefix;
  return token.substr(0, kPrefix.size() + kKeyDigits);
}

namespace {
constexpr size_t kMaxPrefixes = 4096;

// Refills a bucket for the time since it was last seen.
void refill(double& tries, std::chrono::steady_clock::time_point& at, double burst, double perSec,
            std::chrono::steady_clock::time_point now) {
  tries = std::min(burst, tries + perSec * std::chrono::duration<double>(now - at).count());
  at = now;
}
}  // namespace

bool Throttle::Failed(std::string_view prefix) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  bool together = all_times_ > 0;
  if (!started_) {
    all_ = Bucket{burst_ * all_times_, now};
    started_ = true;
  }
  if (together) refill(all_.tries, all_.at, burst_ * all_times_, perSec_ * all_times_, now);
  auto it = by_.find(prefix);
  if (it == by_.end()) {
    // Full buckets carry nothing worth keeping, so they go first when the table is large.
    if (by_.size() >= kMaxPrefixes) {
      for (auto b = by_.begin(); b != by_.end();) {
        refill(b->second.tries, b->second.at, burst_, perSec_, now);
        b = b->second.tries >= burst_ ? by_.erase(b) : std::next(b);
      }
      if (by_.size() >= kMaxPrefixes) by_.clear();
    }
    it = by_.emplace(std::string(prefix), Bucket{burst_, now}).first;
  }
  Bucket& b = it->second;
  refill(b.tries, b.at, burst_, perSec_, now);
  if (b.tries < 1 || (together && all_.tries < 1)) return false;
  b.tries -= 1;
  if (together) all_.tries -= 1;
  return true;
}

}  // namespace tarn::web
