// The access-token routes: list a person's tokens, make one, revoke one. The guard's check of
// a bearer token is in api.cpp.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"
#include "internal/web/tokens.h"

namespace tarn::web {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

// Answers the three /api/tokens routes, which registerTokens binds through api() so that each
// handler is given the caller's Principal. A handler first turns away a caller who came with a
// token, then copies the config and works on the token store through p.kept, and last writes JSON
// or an error reply. Times go out through writeTime, where 0 means there is none and becomes null.
void writeTime(JsonWriter& j, std::string_view key, int64_t t) {
  j.Key(key);
  if (t == 0) {
    j.Null();
  } else {
    j.String(platform::FormatRFC3339(platform::FromUnixSeconds(t)));
  }
}

namespace {

// Tokens are made and revoked by a person at the browser, never by a token.
bool cookieOnly(Response& w, const Principal& p) {
  // On false the 403 is already written, so the caller must return without writing to w again.
  if (!p.ViaToken) return true;
  fail(w, 403, "access tokens are managed in the settings, signed in with the browser");
  return false;
}

}  // namespace

void Server::listTokens(Response& w, Request&, const Principal& p) {
  if (!cookieOnly(w, p)) return;
  config::Config cfg = cfg_->Get();
  auto list = ListTokens(cfg, *p.kept, p.Sub);
  if (!list) {
    platform::Logf("could not read the tokens of %s <%s>: %v", p.Name, p.Email, list.error());
    return failServer(w, list.error(), "could not read your access tokens");
  }
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("tokens").BeginArray();
    for (const Token& t : list->tokens) {
      j.BeginObject().Field("id", t.ID).Field("name", t.Name).Field("scope", t.Scope);
      writeTime(j, "created", t.Created);
      writeTime(j, "last_used", t.LastUsed);
      writeTime(j, "expires", t.Expires);
      j.EndObject();
    }
    j.EndArray();
    // A tokens file that could not be read was set aside, and its tokens with it: the
    // settings say so until the person makes a token again.
    if (list->damaged != 0) writeTime(j, "damaged", list->damaged);
    j.EndObject();
  });
}

void Server::createToken(Response& w, Request& r, const Principal& p) {
  if (!cookieOnly(w, p)) return;
  std::string name, scope;
  int64_t days = 0;
  // A key missing from the body leaves its variable as set above, so without expires_days the
  // token never expires. On a failed decode the reply is already made.
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.tokenInput")
            .Str("name", name)
            .Str("scope", scope)
            .Int("expires_days", days)
            .error();
      })) {
    return;
  }
  if (!platform::IsValidUTF8(name)) {
    return fail(w, 400,
                platform::Format("a token's name may be at most %d bytes of text", kMaxTokenName));
  }
  // A name is shown as stored: no character may turn it around, and one that shows nothing
  // is no name.
  name = std::string(platform::TrimSpace(platform::ShownName(name)));
  // Tested after the trimming, so a name of two spaces is empty, and the length below is that of
  // the stored name: " backup " counts as 6 bytes.
  if (name.empty()) return fail(w, 400, "a token needs a name");
  // The limit counts bytes, not letters: at 100, a name of 51 two-byte letters has 102 and is
  // refused.
  if (name.size() > kMaxTokenName) {
    return fail(w, 400,
                platform::Format("a token's name may be at most %d bytes of text", kMaxTokenName));
  }
  if (scope != "read" && scope != "read-write") {
    return fail(w, 400, "the scope must be read or read-write");
  }
  // The upper bound also keeps the expiry small: 3650 days are 315,360,000 seconds.
  if (days < 0 || days > 3650) {
    return fail(w, 400, "expires_days must be 0 (never) or a number of days up to 3650");
  }
  config::Config cfg = cfg_->Get();
  auto made = CreateToken(cfg, *p.kept, p.Who, name, scope, days);
  if (!made) {
    // Reaching the limit is the person's to solve by revoking a token, so it gets the store's own
    // message and no log line.
    if (is(made.error(), ErrTooManyTokens)) return fail(w, 409, made.error().message());
    platform::Logf("could not make a token for %s <%s>: %v", p.Name, p.Email, made.error());
    return failServer(w, made.error(), "could not make the token");
  }
  const auto& [t, token] = *made;
  // This reply carries the token itself; the list gives only its id, name, scope and times.
  replyJSON(w, 201, [&](JsonWriter& j) {
    j.BeginObject()
        .Field("id", t.ID)
        .Field("token", token)
        .Field("name", t.Name)
        .Field("scope", t.Scope);
    writeTime(j, "created", t.Created);
    writeTime(j, "expires", t.Expires);
    j.EndObject();
  });
}

void Server::revokeToken(Response& w, Request& r, const Principal& p) {
  if (!cookieOnly(w, p)) return;
  config::Config cfg = cfg_->Get();
  platform::Error err = RevokeToken(cfg, *p.kept, p.Sub, r.PathValue("id"));
  // A revoked token counts as unknown, so deleting the same id twice gives 200 and then 404.
  if (is(err, ErrBadToken)) return fail(w, 404, "no such token");
  if (err) {
    platform::Logf("could not revoke a token of %s <%s>: %v", p.Name, p.Email, err);
    return failServer(w, err, "could not revoke the token");
  }
  replyOK(w);
}

// The handlers capture this, so the router must not call them once the Server is gone.
void Server::registerTokens(platform::Router& r) {
  r.Handle("GET /api/tokens",
           api([this](Response& w, Request& req, const Principal& p) { listTokens(w, req, p); }));
  r.Handle("POST /api/tokens",
           api([this](Response& w, Request& req, const Principal& p) { createToken(w, req, p); }));
  r.Handle("DELETE /api/tokens/{id}",
           api([this](Response& w, Request& req, const Principal& p) { revokeToken(w, req, p); }));
}

}  // namespace tarn::web
