// The signed-in API guard (a session cookie or a bearer token, then the person's notebook),
// the reply helpers the routes share (a store error's status, {"ok":true}), the count of saves
// and the route table, which gathers the routes of each feature's file.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/web/auth.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"
#include "internal/web/server.h"
#include "internal/web/tokens.h"

namespace tarn::web {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

namespace {

// The request body limit. The client sends a page as JSON, where a line feed, a quote or a
// backslash takes two bytes and a control character six, so a body of the longest page the
// store accepts can be six times that page plus the other members; a save also carries the
// text it started from (base_body), for the merge, which can be as long again. The store keeps
// its own byte limit on the page itself.
constexpr size_t kBodyLimit = 2 * 6 * store::kMaxBody + 4096;  // 3,149,824 bytes

// The holder has been asked for the notebook and lets go of it within seconds once idle.
void openElsewhere(Response& w) {
  w.header().Set("Retry-After", "1");
  fail(w, 503, ErrOpenElsewhere.message());
}

}  // namespace

std::optional<Refusal> storeRefusal(const platform::Error& err) {
  static const std::pair<const platform::Error*, Refusal> table[] = {
      {&store::ErrNotFound, {404, ""}},
      {&store::ErrConflict, {409, ""}},
      {&store::ErrTitleTaken, {422, "title_taken"}},
      {&store::ErrRenameTooLong, {422, "links_too_long"}},
      {&store::ErrEmpty, {400, ""}},
      {&store::ErrBadDate, {400, ""}},
      {&store::ErrNotInTrash, {400, ""}},
      {&store::ErrJournalTitle, {400, ""}},
      {&store::ErrBadParent, {400, ""}},
      {&store::ErrTooLong, {413, ""}},
      {&store::ErrFull, {422, "full"}},
      {&store::ErrVersionUnreadable, {422, "unreadable"}},
  };
  for (const auto& [e, refusal] : table) {
    if (is(err, *e)) return refusal;
  }
  return std::nullopt;
}

// Anything the store does not name is a failed write: the reply says in words what failed
// (what, such as "could not save the page"), and the path and cause, which are the server's
// business, go to the log only.
void storeFail(Response& w, const platform::Error& err, const Principal& p, std::string_view what) {
  if (is(err, platform::ErrNotDurable)) {
    // The change is in place, and memory shows it; only the disk's confirmation is missing, so
    // the reply is no success, and a retry with the same request key makes it durable.
    platform::Logf("%s of %s <%s>: %v", what, p.Name, p.Email, err);
    return failCode(w, 500, platform::ErrNotDurable.message(), "not_durable");
  }
  if (auto refusal = storeRefusal(err))
    return failCode(w, refusal->status, err.message(), refusal->code);
  platform::Logf("%s of %s <%s>: %v", what, p.Name, p.Email, err);
  failServer(w, err, what);
}

void replyOK(Response& w) {
  replyJSON(w, 200, [](JsonWriter& j) { j.BeginObject().Field("ok", true).EndObject(); });
}

platform::HandlerFunc Server::api(APIHandler h, Access access) {
  return [this, h = std::move(h), access](Response& w, Request& r) {
    config::Config cfg = cfg_->Get();
    std::string_view authorization = r.Header("Authorization");
    SessionState s;
    std::optional<Book> b;
    // The scheme's name is case-insensitive: a script may well send "bearer" or "BEARER".
    bool viaToken = platform::EqualFoldASCII(authorization.substr(0, 7), "Bearer ");
    std::string scope;
    if (!viaToken && access == Access::kTokenOnly) {
      w.header().Set("WWW-Authenticate", "Bearer");
      return fail(w, 401, "an access token is required (Authorization: Bearer)");
    }
    if (viaToken) {
      // A token is no ambient credential (a page elsewhere cannot make the browser send it),
      // so it needs no X-Tarn header; a read token may change nothing.
      auto use = bearer(w, r, cfg, authorization.substr(7));
      if (!use) return;
      bool reads = r.method() == "GET" || r.method() == "HEAD";
      if (use->first.scope == "read" && !reads && access == Access::kAny) {
        return fail(w, 403, "this token may only read");
      }
      scope = use->first.scope;
      s.data = use->first.owner;
      b = std::move(use->second);
    } else {
      s = session(r, cfg);
      if (!s.ok) return fail(w, 401, "sign in required");
      // A page elsewhere cannot make a browser send a custom header without the server's
      // leave, so demanding one on every change shuts out cross-site requests. HEAD needs it
      // too.
      if (r.method() != "GET" && r.Header("X-Tarn") != "1") {
        return fail(w, 403, "missing X-Tarn header");
      }
      auto got = books_.Get(cfg, s.data.Sub, s.data.Name, s.data.Email);
      if (!got && is(got.error(), ErrOpenElsewhere)) return openElsewhere(w);
      if (!got) {
        return failServer(w, got.error(), "could not open your notes; the server's log says why");
      }
      // A session signed out, alone or everywhere, stays refused though its seal is good; what
      // says so belongs to the notebook, read under its lock.
      auto inForce = SessionInForce(*got->kept, s.data.Epoch, s.tag);
      if (!inForce) {
        platform::Logf("could not check the session of %s <%s>: %v", s.data.Name, s.data.Email,
                       inForce.error());
        return failServer(w, inForce.error(),
                          "could not check your session; the server's log says why");
      }
      if (!*inForce) return fail(w, 401, "sign in required");
      b = std::move(*got);
    }
    b->st->SetLimits({cfg.PageLimit(), cfg.ByteLimit()});
    // Whose notebook this is, for tarn revoke; written here, with the notebook's lock held.
    people_.Note(cfg, s.data, !viaToken);
    if (s.legacy) {
      // A session from before the __Host- name: the same seal moves to the new name, for the
      // time it has left, and the plain cookie goes.
      auto left = std::chrono::seconds(sessionEnd(s.data, cfg) -
                                       platform::UnixSeconds(platform::Now()) + 1);
      setCookie(w, cookieName(kSessionCookie, cfg), seal("session", s.data, cfg), "/", left, cfg);
      setCookie(w, kSessionCookie, "", "/", std::chrono::seconds(0), cfg);
    }
    r.SetBodyLimit(kBodyLimit);
    h(w, r,
      Principal{s.data.Sub, s.data.Name, s.data.Email, b->st, b->sidebar, s.tag, s.data.Exp,
                viaToken, scope, s.data, b->kept});
  };
}

std::string Server::uploader(const Request& r) const {
  std::string_view authorization = r.Header("Authorization");
  if (platform::EqualFoldASCII(authorization.substr(0, 7), "Bearer ")) {
    std::string_view token = platform::TrimSpace(authorization.substr(7));
    // A token names its notebook; one of the older form names none, and counts by itself.
    if (std::string_view key = TokenUserKey(token); !key.empty()) return std::string(key);
    return "token " + platform::Hex(platform::Sha256(token).substr(0, 8));
  }
  config::Config cfg = cfg_->Get();
  SessionState s = session(r, cfg);
  return s.ok ? userKey(cfg, s.data.Sub) : std::string();
}

std::optional<std::pair<TokenUse, Book>> Server::bearer(Response& w, const Request& r,
                                                        const config::Config& cfg,
                                                        std::string_view token) {
  token = platform::TrimSpace(token);
  // The client's address without its port, for the log.
  std::string_view addr = r.remoteAddr();
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  auto refuse = [&](std::string_view why) {
    // Only bad tokens are counted, by the notebook they name: behind a reverse proxy every
    // script has the proxy's address, and a valid token is never held back.
    if (!throttle_.Failed(TokenPrefix(token))) {
      w.header().Set("Retry-After", "1");
      return fail(w, 429, "too many tries with a bad token; wait a moment");
    }
    platform::Logf("bearer: %s, from %s", why, addr.empty() ? "an unknown address" : addr);
    w.header().Set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    fail(w, 401, why);
  };
  auto broken = [&](const platform::Error& e) {
    platform::Logf("bearer: could not check a token: %v", e);
    failServer(w, e, "could not check the token; the server's log says why");
  };
  auto found = tokens_.Find(cfg, token);
  if (!found) {
    if (is(found.error(), ErrBadToken)) {
      refuse(ErrBadToken.message());
    } else {
      broken(found.error());
    }
    return std::nullopt;
  }
  // The token is checked under its notebook's lock, against the notebook's own tokens file.
  int64_t now = platform::UnixSeconds(platform::Now());
  std::optional<TokenUse> use;
  auto b = books_.Enter(cfg, found->dir, [&](Kept& kept) -> platform::Result<Owner> {
    auto u = CheckToken(cfg, kept, found->sub, token, now);
    if (!u) return platform::Fail(u.error());
    use = std::move(*u);
    return Owner{use->owner.Sub, use->owner.Name, use->owner.Email};
  });
  if (!b) {
    if (is(b.error(), ErrBadToken)) {
      refuse(ErrBadToken.message());
    } else if (is(b.error(), ErrOpenElsewhere)) {
      openElsewhere(w);
    } else {
      broken(b.error());
    }
    return std::nullopt;
  }
  // What let the owner in when the token was made must still let them in.
  if (!allowed(use->owner, cfg)) {
    refuse("the token's owner may no longer sign in");
    return std::nullopt;
  }
  NoteTokenUse(cfg, *b->kept, *use, now);
  return std::make_pair(std::move(*use), std::move(*b));
}

APIHandler Server::counted(APIHandler h) {
  return [this, h = std::move(h)](Response& w, Request& r, const Principal& p) {
    h(w, r, p);
    if (!metrics_) return;
    // A refusal of the request (bad input, a conflict, no such page) is the caller's; a
    // failed save is one the server could not keep (the disk, the quota).
    if (w.status() < 300) {
      metrics_->Add("tarn_saves_total", "Pages saved (created or changed).", "");
    } else if (w.status() >= 500) {
      metrics_->Add("tarn_saves_failed_total", "Page saves the server could not keep.", "");
    }
  };
}

void Server::Measure(std::shared_ptr<platform::Metrics> m) {
  metrics_ = std::move(m);
  metrics_->Gauge("tarn_notebooks_open", "Notebooks held in memory.",
                  [this] { return static_cast<double>(books_.Holding().notebooks); });
  metrics_->Gauge("tarn_pages", "Pages in the notebooks held in memory.",
                  [this] { return static_cast<double>(books_.Holding().pages); });
  static constexpr std::string_view kHandedOver = "tarn_notebooks_handed_over_total";
  static constexpr std::string_view kHandedOverHelp =
      "Notebooks handed over to another server that asked for them.";
  metrics_->Add(kHandedOver, kHandedOverHelp, "", 0);
  books_.OnHandOver([m = metrics_] { m->Add(kHandedOver, kHandedOverHelp, ""); });
}

void Server::registerAPI(platform::Router& r) {
  registerNotes(r);
  registerTokens(r);
  registerPreferences(r);
  registerImports(r);
  registerFiles(r);
  registerShares(r);
  registerSharedView(r);
  registerMCP(r);
  registerEvents(r);
}

}  // namespace tarn::web
