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
// store accepts can be six times that page plus the other members. The store keeps its own
// byte limit on the page itself.
constexpr size_t kBodyLimit = 6 * store::kMaxBody + 4096;  // 1,576,960 bytes

}  // namespace

// Maps a store error to its status. Anything the store does not name is a failed write: the
// reply says in words what failed (what, such as "could not save the page"), and the path and
// cause, which are the server's business, go to the log only.
void storeFail(Response& w, const platform::Error& err, const Principal& p, std::string_view what) {
  struct mapping {
    const platform::Error* err;
    int status;
    std::string_view code;
  };
  static const mapping table[] = {
      {&store::ErrNotFound, 404, ""},
      {&store::ErrConflict, 409, ""},
      {&store::ErrTitleTaken, 422, "title_taken"},
      {&store::ErrRenameTooLong, 422, "links_too_long"},
      {&store::ErrEmpty, 400, ""},
      {&store::ErrBadDate, 400, ""},
      {&store::ErrNotInTrash, 400, ""},
      {&store::ErrJournalTitle, 400, ""},
      {&store::ErrBadParent, 400, ""},
      {&store::ErrTooLong, 413, ""},
      {&store::ErrFull, 422, "full"},
      {&store::ErrVersionUnreadable, 422, "unreadable"},
  };
  if (is(err, platform::ErrNotDurable)) {
    // The change is in place, and memory shows it; only the disk's confirmation is missing, so
    // the reply is no success, and a retry with the same request key makes it durable.
    platform::Logf("%s of %s <%s>: %v", what, p.Name, p.Email, err);
    return failCode(w, 500, platform::ErrNotDurable.message(), "not_durable");
  }
  for (const mapping& m : table) {
    if (is(err, *m.err)) {
      failCode(w, m.status, err.message(), m.code);
      return;
    }
  }
  platform::Logf("%s of %s <%s>: %v", what, p.Name, p.Email, err);
  failServer(w, err, what);
}

void replyOK(Response& w) {
  replyJSON(w, 200, [](JsonWriter& j) { j.BeginObject().Field("ok", true).EndObject(); });
}

platform::HandlerFunc Server::api(APIHandler h) {
  return [this, h = std::move(h)](Response& w, Request& r) {
    config::Config cfg = cfg_->Get();
    std::string_view authorization = r.Header("Authorization");
    SessionState s;
    std::optional<TokenUse> use;
    // The scheme's name is case-insensitive: a script may well send "bearer" or "BEARER".
    bool viaToken = platform::EqualFoldASCII(authorization.substr(0, 7), "Bearer ");
    if (viaToken) {
      // A token is no ambient credential (a page elsewhere cannot make the browser send it),
      // so it needs no X-Tarn header; a read token may change nothing.
      use = bearer(w, r, cfg, authorization.substr(7));
      if (!use) return;
      bool reads = r.method() == "GET" || r.method() == "HEAD";
      if (use->scope == "read" && !reads) return fail(w, 403, "this token may only read");
      s.data = use->owner;
    } else {
      s = session(r, cfg);
      if (!s.ok) return fail(w, 401, "sign in required");
      // A session signed out, alone or everywhere, stays refused though its seal is good.
      auto inForce = sessions_.InForce(userDir(cfg, s.data.Sub), s.data.Epoch, s.tag);
      if (!inForce) {
        platform::Logf("could not check the session of %s <%s>: %v", s.data.Name, s.data.Email,
                       inForce.error());
        return failServer(w, inForce.error(),
                          "could not check your session; the server's log says why");
      }
      if (!*inForce) return fail(w, 401, "sign in required");
      // A page elsewhere cannot make a browser send a custom header without the server's
      // leave, so demanding one on every change shuts out cross-site requests. HEAD needs it
      // too.
      if (r.method() != "GET" && r.Header("X-Tarn") != "1") {
        return fail(w, 403, "missing X-Tarn header");
      }
    }
    auto b = books_.Get(cfg, s.data.Sub, s.data.Name, s.data.Email);
    if (!b && is(b.error(), ErrOpenElsewhere)) return fail(w, 503, ErrOpenElsewhere.message());
    if (!b) return failServer(w, b.error(), "could not open your notes; the server's log says why");
    b->st->SetLimits({cfg.PageLimit(), cfg.ByteLimit()});
    if (use) tokens_.NoteUse(cfg, *use, platform::UnixSeconds(platform::Now()));
    if (s.legacy) {
      // A session from before the __Host- name: the same seal moves to the new name, for the
      // time it has left, and the plain cookie goes.
      auto left = std::chrono::seconds(s.data.Exp - platform::UnixSeconds(platform::Now()) + 1);
      setCookie(w, cookieName(kSessionCookie, cfg), seal("session", s.data, cfg), "/", left, cfg);
      setCookie(w, kSessionCookie, "", "/", std::chrono::seconds(0), cfg);
    }
    r.SetBodyLimit(kBodyLimit);
    h(w, r,
      Principal{s.data.Sub, s.data.Name, s.data.Email, b->st, b->sidebar, s.tag, s.data.Exp,
                viaToken, s.data});
  };
}

std::optional<TokenUse> Server::bearer(Response& w, const Request& r, const config::Config& cfg,
                                       std::string_view token) {
  // The client's address without its port: one client, whatever connection it uses.
  std::string_view addr = r.remoteAddr();
  if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) addr = addr.substr(0, colon);
  auto refuse = [&](std::string_view why) {
    throttle_.Failed(addr);
    platform::Logf("bearer: %s, from %s", why, addr.empty() ? "an unknown address" : addr);
    w.header().Set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    fail(w, 401, why);
  };
  if (!throttle_.Allow(addr)) {
    w.header().Set("Retry-After", "1");
    fail(w, 429, "too many tries with a bad token; wait a moment");
    return std::nullopt;
  }
  auto use = tokens_.Use(cfg, platform::TrimSpace(token), platform::UnixSeconds(platform::Now()));
  if (!use) {
    if (is(use.error(), ErrBadToken)) {
      refuse(ErrBadToken.message());
    } else {
      platform::Logf("bearer: could not check a token: %v", use.error());
      failServer(w, use.error(), "could not check the token; the server's log says why");
    }
    return std::nullopt;
  }
  // What let the owner in when the token was made must still let them in.
  if (!allowed(use->owner, cfg)) {
    refuse("the token's owner may no longer sign in");
    return std::nullopt;
  }
  return std::move(*use);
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
}

void Server::registerAPI(platform::Router& r) {
  registerNotes(r);
  registerTokens(r);
  registerPreferences(r);
  registerImports(r);
  registerFiles(r);
}

}  // namespace tarn::web
