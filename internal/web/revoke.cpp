// Who each notebook belongs to (the folders' person records), and ending a person's access
// from the server's command line: every session and every access token.
#include <algorithm>
#include <boost/json/value.hpp>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"
#include "internal/web/people.h"
#include "internal/web/server.h"
#include "internal/web/sessions.h"
#include "internal/web/shares.h"

namespace tarn::web {
namespace {

constexpr std::string_view kFile = "person";
// The records are sealed like a person's file, under a subject no provider gives anyone.
constexpr std::string_view kPeopleSubject = std::string_view("\0people", 7);

// Only what names the person is kept: the rest of a session is that session's own.
std::string recordOf(const SessionData& who) {
  SessionData s;
  s.Sub = who.Sub;
  s.Name = who.Name;
  s.Email = who.Email;
  s.User = who.User;
  s.EmailUnverified = who.EmailUnverified;
  return recordJSON(s);
}

// Reads the record of one folder; nothing when it has none.
platform::Result<std::optional<SessionData>> readRecord(const std::string& dir,
                                                        const vault::Cipher& box) {
  auto v = readSealed(platform::JoinPath(dir, kFile), box, kFile);
  if (!v) return platform::Fail(v.error());
  if (!*v) return std::optional<SessionData>();
  SessionData s;
  if (platform::Error e = readRecordJSON(**v, s)) {
    return platform::Fail(platform::Errorf("%s/%s: %w", dir, kFile, e));
  }
  return std::optional<SessionData>(std::move(s));
}

}  // namespace

platform::Result<std::optional<SessionData>> whoseFolder(const config::Config& cfg,
                                                         const std::string& dir) {
  auto box = subjectCipher(cfg, dir, kPeopleSubject);
  if (!box) return platform::Fail(box.error());
  return readRecord(dir, *box);
}

void People::Note(const config::Config& cfg, const SessionData& who, bool fresh) {
  std::string dir = userDir(cfg, who.Sub);
  std::string record = recordOf(who);
  std::lock_guard lock(mu_);
  auto it = noted_.find(dir);
  if (it != noted_.end() && (it->second == record || !fresh)) return;
  auto box = subjectCipher(cfg, dir, kPeopleSubject);
  if (!box) return platform::Logf("could not note whose notebook %s is: %v", dir, box.error());
  if (it == noted_.end()) {
    // The first use in this process: what is on disk may be the same already.
    auto was = readRecord(dir, *box);
    if (was && *was && (recordOf(**was) == record || !fresh)) {
      noted_[dir] = recordOf(**was);
      return;
    }
  }
  std::string path = platform::JoinPath(dir, kFile);
  if (platform::Error e = writeSealed(path, *box, kFile, record)) {
    return platform::Logf("could not note whose notebook %s is: %v", dir, e);
  }
  noted_[dir] = std::move(record);
}

platform::Result<std::vector<SessionData>> FindPeople(const config::Config& cfg,
                                                      std::string_view entry) {
  std::vector<SessionData> found;
  std::string users = platform::JoinPath(cfg.DataDir, "users");
  auto folders = platform::ListDir(users);
  if (!folders && !platform::is(folders.error(), platform::ErrNotExist)) {
    return platform::Fail(folders.error());
  }
  for (const std::string& name : folders.value_or(std::vector<std::string>{})) {
    std::string dir = platform::JoinPath(users, name);
    if (platform::IsRegularFile(dir)) continue;  // the token index beside the folders
    auto rec = whoseFolder(cfg, dir);
    if (!rec) {
      // One unreadable record hides one person, not everyone.
      platform::Logf("revoke: %v", rec.error());
      continue;
    }
    if (*rec && names(entry, **rec)) found.push_back(std::move(**rec));
  }
  // A subject names its folder without any record: someone who has not been seen since
  // records were kept.
  std::string_view sub = platform::TrimSpace(entry);
  if (sub.starts_with("sub:")) sub = platform::TrimSpace(sub.substr(4));
  bool prefixed = sub.starts_with("email:") || sub.starts_with("user:");
  bool known =
      std::any_of(found.begin(), found.end(), [&](const SessionData& s) { return s.Sub == sub; });
  if (!prefixed && !sub.empty() && !known) {
    std::string dir = userDir(cfg, sub);
    if (auto in = platform::ListDir(dir); in) {
      SessionData s;
      s.Sub = std::string(sub);
      found.push_back(std::move(s));
    }
  }
  return found;
}

std::string stoppedLinks(size_t n) {
  return n == 0 ? "" : platform::Format(", and stopped %d shared links", n);
}

namespace {

// Ends every session, revokes every token and stops every shared link of one person whose
// notebook the caller holds.
Revoked endAccess(const config::Config& cfg, const SessionData& who, Kept* kept,
                  platform::Error held) {
  Revoked r{who, 0, 0, std::move(held)};
  if (!r.err) r.err = SignOutEverywhere(*kept);
  if (!r.err) {
    auto n = RevokeAllTokens(cfg, *kept, who.Sub);
    if (n) r.tokens = *n;
    if (!n) r.err = n.error();
  }
  // Links made with a session or token that was not the person's would go on showing pages.
  if (!r.err) {
    auto n = StopAllShares(cfg, *kept, who.Sub);
    if (n) r.shares = *n;
    if (!n) r.err = n.error();
  }
  if (r.err) {
    platform::Logf("revoke: could not end the access of %s <%s> (%s): %v", who.Name, who.Email,
                   who.Sub, r.err);
  } else {
    platform::Logf("revoke: ended every session of %s <%s> (%s) and revoked %d access tokens%s",
                   who.Name, who.Email, who.Sub, r.tokens, stoppedLinks(r.shares));
  }
  return r;
}

}  // namespace

std::vector<Revoked> Server::Revoke(const std::vector<SessionData>& people) {
  config::Config cfg = cfg_->Get();
  std::vector<Revoked> out;
  for (const SessionData& who : people) {
    // Under the notebook's lock, so no other server writes these files meanwhile.
    auto b = books_.Get(cfg, who.Sub, who.Name, who.Email);
    out.push_back(
        endAccess(cfg, who, b ? b->kept.get() : nullptr, b ? platform::Error() : b.error()));
  }
  return out;
}

std::vector<Revoked> RevokeHeld(const config::Config& cfg, const std::vector<SessionData>& people) {
  std::vector<Revoked> out;
  for (const SessionData& who : people) {
    auto held = HoldNotebook(cfg, who.Sub);
    out.push_back(endAccess(cfg, who, held ? held->kept.get() : nullptr,
                            held ? platform::Error() : held.error()));
  }
  return out;
}

}  // namespace tarn::web
