#include "internal/web/shares.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <mutex>
#include <optional>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"

namespace tarn::web {

const platform::Error ErrBadShare = platform::Error::Fixed("this link does not work any more");
const platform::Error ErrTooManyShares = platform::Error::Fixed(
    platform::Format("a notebook may have at most %d shared links; stop one first", kMaxShares));

namespace {

using platform::Error;
using platform::Fail;
namespace json = boost::json;

constexpr std::string_view kFile = "shares";
constexpr size_t kKeyDigits = 32;    // a user key: 16 bytes in hex
constexpr size_t kSecretChars = 43;  // 32 bytes in base64url
constexpr int64_t kFormat = 1;

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isBase64URL(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// The user key a link names, or empty for a link of another shape.
std::string_view keyOf(std::string_view link) {
  if (link.size() != kKeyDigits + 1 + kSecretChars || link[kKeyDigits] != '_') return {};
  std::string_view key = link.substr(0, kKeyDigits);
  if (!isHex(key) || !isBase64URL(link.substr(kKeyDigits + 1))) return {};
  return key;
}

// Only the secret is hashed: the key is the folder's name, which the file's place already says.
std::string hashOf(std::string_view link) {
  return platform::Hex(platform::Sha256(link.substr(kKeyDigits + 1)));
}

Error readShare(const json::value& v, Share& s) {
  return platform::JsonFields(v, "web.Share")
      .Str("id", s.ID)
      .Str("hash", s.Hash)
      .Str("page", s.Page)
      .Bool("subpages", s.Subpages)
      .Bool("files", s.Files)
      .Int("created", s.Created)
      .Int("expires", s.Expires)
      .Int("last_opened", s.LastOpened)
      .error();
}

void writeShare(platform::JsonWriter& j, const Share& s) {
  j.BeginObject()
      .Field("id", s.ID)
      .Field("hash", s.Hash)
      .Field("page", s.Page)
      .Field("subpages", s.Subpages)
      .Field("files", s.Files)
      .Field("created", s.Created)
      .Field("expires", s.Expires)
      .Field("last_opened", s.LastOpened)
      .EndObject();
}

// One notebook's shares file as read.
struct Owned {
  SessionData owner;
  ShareList list;
};

Error readOwned(const json::value& v, Owned& o, int64_t& format) {
  return platform::JsonFields(v, "web.shares")
      .Int("format", format)
      .Value("owner", [&](const json::value& w) { return readRecordJSON(w, o.owner); })
      .Value("shares",
             [&](const json::value& list) {
               const json::array* a = list.if_array();
               if (!a) return Error::New("shares is no list");
               for (const auto& e : *a) {
                 Share s;
                 if (Error se = readShare(e, s)) return se;
                 o.list.shares.push_back(std::move(s));
               }
               return Error();
             })
      .Int("damaged", o.list.damaged)
      .error();
}

// A notebook's links while it is open: read under its lock on first use.
struct KeptShares {
  std::mutex mu;
  std::optional<Owned> owned;  // guarded by mu
};

// Writes the shares file whole and makes next what is kept. Caller holds k.mu.
Error save(const config::Config& cfg, const std::string& dir, KeptShares& k, Owned next) {
  auto box = folderCipher(cfg, dir, kFile);
  if (!box) return box.error();
  std::string out = platform::Format("{\"format\":%d,\"owner\":", kFormat);
  out += recordJSON(next.owner);
  out += ",\"shares\":";
  platform::JsonWriter j(out);
  j.BeginArray();
  for (const Share& s : next.list.shares) writeShare(j, s);
  j.EndArray();
  if (next.list.damaged != 0) j.Key("damaged").Int(next.list.damaged);
  out += "}";
  if (Error e = writeSealed(platform::JoinPath(dir, kFile), *box, kFile, out)) return e;
  k.owned = std::move(next);
  return Error();
}

// Reads the shares file: nothing when there is none; ErrDamaged when it does not open or read.
platform::Result<std::optional<Owned>> readFile(const config::Config& cfg, const std::string& dir) {
  std::string path = platform::JoinPath(dir, kFile);
  auto box = folderCipher(cfg, dir, kFile);
  if (!box) return Fail(box.error());
  auto v = readSealed(path, *box, kFile);
  if (!v) return Fail(v.error());
  if (!*v) return std::optional<Owned>();
  Owned o;
  int64_t format = 0;
  Error err = readOwned(**v, o, format);
  if (!err && format != kFormat) err = platform::Errorf("not of format %d", kFormat);
  if (!err && userDir(cfg, o.owner.Sub) != dir) err = Error::New("the owner's folder is another");
  if (err) return Fail(Error::Mark(ErrDamaged, platform::Errorf("%s: %w", path, err)));
  return std::optional<Owned>(std::move(o));
}

// Returns the notebook's links, reading the file on first use. A file that does not open or
// read is set aside when the owner asks (sub), and its links stop: the owner makes new ones. A
// visitor's link (no sub) opens nothing then, and leaves the file for the owner. Caller holds
// k.mu.
platform::Result<Owned*> load(const config::Config& cfg, const Kept& kept, KeptShares& k,
                              std::string_view sub) {
  if (k.owned) return &*k.owned;
  const std::string& dir = kept.Dir();
  auto read = readFile(cfg, dir);
  if (read && *read) {
    k.owned = std::move(**read);
    return &*k.owned;
  }
  if (!read && (!is(read.error(), ErrDamaged) || sub.empty())) return Fail(read.error());
  Owned fresh;
  fresh.owner.Sub = std::string(sub);
  if (!read) {
    fresh.list.damaged = platform::UnixSeconds(platform::Now());
    auto aside = replaceDamaged(platform::JoinPath(dir, kFile),
                                [&] { return save(cfg, dir, k, std::move(fresh)); });
    if (!aside) return Fail(aside.error());
    platform::Logf("%v; moved to %s: that notebook's shared links are stopped", read.error(),
                   *aside);
    return &*k.owned;
  }
  k.owned = std::move(fresh);
  return &*k.owned;
}

}  // namespace

platform::Result<std::pair<Share, std::string>> CreateShare(const config::Config& cfg, Kept& kept,
                                                            const SessionData& owner,
                                                            const ShareInput& in, int64_t now) {
  KeptShares& k = kept.Of<KeptShares>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, owner.Sub);
  if (!o) return Fail(o.error());
  if ((*o)->list.shares.size() >= kMaxShares) return Fail(ErrTooManyShares);
  const std::string& dir = kept.Dir();
  std::string link =
      dir.substr(dir.rfind('/') + 1) + "_" + platform::Base64URL(platform::RandomBytes(32));
  Share s;
  s.ID = platform::Hex(platform::RandomBytes(6));
  s.Hash = hashOf(link);
  s.Page = in.page;
  s.Subpages = in.subpages;
  s.Files = in.files;
  s.Created = now;
  s.Expires = in.expiresDays > 0 ? now + in.expiresDays * 86400 : 0;
  Owned next = **o;
  next.owner = owner;
  next.list.shares.push_back(s);
  next.list.damaged = 0;  // the notice of stopped links has been read: a new one is made
  if (Error e = save(cfg, dir, k, std::move(next))) return Fail(e);
  return std::make_pair(std::move(s), std::move(link));
}

platform::Result<ShareList> ListShares(const config::Config& cfg, Kept& kept,
                                       std::string_view sub) {
  KeptShares& k = kept.Of<KeptShares>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) return Fail(o.error());
  return (*o)->list;
}

Error StopShare(const config::Config& cfg, Kept& kept, std::string_view sub, std::string_view id) {
  KeptShares& k = kept.Of<KeptShares>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) return o.error();
  Owned next = **o;
  if (std::erase_if(next.list.shares, [&](const Share& s) { return s.ID == id; }) == 0) {
    return ErrBadShare;
  }
  return save(cfg, kept.Dir(), k, std::move(next));
}

platform::Result<size_t> StopAllShares(const config::Config& cfg, Kept& kept,
                                       std::string_view sub) {
  KeptShares& k = kept.Of<KeptShares>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, sub);
  if (!o) return Fail(o.error());
  size_t n = (*o)->list.shares.size();
  if (n == 0) return n;
  Owned next = **o;
  next.list.shares.clear();
  if (Error e = save(cfg, kept.Dir(), k, std::move(next))) return Fail(e);
  return n;
}

platform::Result<ShareUse> CheckShare(const config::Config& cfg, Kept& kept, std::string_view link,
                                      int64_t now) {
  if (keyOf(link).empty()) return Fail(ErrBadShare);
  std::string hash = hashOf(link);
  KeptShares& k = kept.Of<KeptShares>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, "");
  if (!o) {
    if (is(o.error(), ErrDamaged)) return Fail(ErrBadShare);
    return Fail(o.error());
  }
  // Every hash is compared, to its end, whether or not one matched before: the time taken says
  // nothing of which link, if any, this is, nor how much of its hash a guess got right.
  const auto& shares = (*o)->list.shares;
  const Share* found = nullptr;
  for (const Share& s : shares) {
    bool same = platform::ConstantTimeEqual(s.Hash, hash);
    found = same ? &s : found;
  }
  // An expired link is refused the same way as an unknown one, after the same work.
  if (found == nullptr || (found->Expires != 0 && found->Expires <= now)) {
    return Fail(ErrBadShare);
  }
  return ShareUse{(*o)->owner, *found};
}

void NoteShareOpen(const config::Config& cfg, Kept& kept, const ShareUse& use, int64_t now) {
  KeptShares& k = kept.Of<KeptShares>();
  std::lock_guard lock(k.mu);
  auto o = load(cfg, kept, k, "");
  if (!o) return;
  auto& shares = (*o)->list.shares;
  auto it = std::find_if(shares.begin(), shares.end(),
                         [&](const Share& s) { return s.ID == use.share.ID; });
  // To the minute, so a visitor reading through a subtree writes the file once a minute at most.
  int64_t minute = now - now % 60;
  if (it == shares.end() || it->LastOpened == minute) return;
  Owned next = **o;
  next.list.shares[static_cast<size_t>(it - shares.begin())].LastOpened = minute;
  // A lost note of an opening refuses nothing.
  save(cfg, kept.Dir(), k, std::move(next)).IgnoreError();
}

std::string ShareFolder(const config::Config& cfg, std::string_view link) {
  std::string_view key = keyOf(link);
  if (key.empty()) return "";
  std::string dir = folderOf(cfg, key);
  if (!platform::IsRegularFile(platform::JoinPath(dir, kFile))) return "";
  return dir;
}

}  // namespace tarn::web
