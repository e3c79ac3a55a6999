// The signed-in API guard, the per-person notebooks and the notes routes.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/config/config.h"
#include "internal/importer/importer.h"
#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/auth.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"
#include "internal/web/server.h"
#include "internal/web/tokens.h"

namespace tarn::web {

namespace {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

// The request body limit. The client sends a page as JSON, where a line feed, a quote or a
// backslash takes two bytes and a control character six, so a body of the longest page the
// store accepts can be six times that page plus the other members. The store keeps its own
// byte limit on the page itself.
constexpr size_t kBodyLimit = 6 * store::kMaxBody + 4096;  // 1,576,960 bytes

// Queries are cut to this many bytes before they reach the store.
constexpr size_t kMaxQuery = 200;

template <class T>
void writeList(JsonWriter& j, const std::vector<T>& list) {
  j.BeginArray();
  for (const T& item : list) store::WriteJson(j, item);
  j.EndArray();
}

std::string noteJSON(const store::Note& n) {
  std::string out;
  JsonWriter j(out);
  store::WriteJson(j, n);
  return out;
}

// Replies with a page: the note's members at the top level, then its backlinks.
void replyPage(Response& w, const store::Store& st, const store::Note& n, int status = 200) {
  std::string out = noteJSON(n);
  // The note's object is written whole by its own writer; its closing brace is reopened to add
  // the one member a page has beyond the note.
  out.pop_back();
  out += ",\"backlinks\":";
  JsonWriter j(out);
  writeList(j, st.Backlinks(n.ID));
  out += '}';
  writeJSONStatus(w, status, out);
}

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
  fail(w, 500, what);
}

// Reads a signed decimal integer: missing or malformed text counts as 0, and a number past
// the 64-bit range as the nearest 64-bit limit.
int64_t parseInt(std::string_view s) {
  std::string_view digits = s;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') {
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (end != digits.data() + digits.size() || digits.empty()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return digits[0] == '-' ? std::numeric_limits<int64_t>::min()
                            : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() ? n : 0;
}

std::string cutQuery(std::string s) {
  if (s.size() > kMaxQuery) s.resize(kMaxQuery);
  return s;
}

// Returns the sidebar reply, counts, pages and tags, with its line feed.
std::string sidebarJSON(const store::Store& st) {
  store::SummaryResult sum = st.Summary();
  std::vector<store::Ref> refs = st.Pages();
  std::string out;
  JsonWriter j(out);
  j.BeginObject().Key("counts");
  store::WriteJson(j, sum.counts);
  j.Key("pages");
  writeList(j, refs);
  j.Key("tags");
  writeList(j, sum.tags);
  j.EndObject();
  out += '\n';
  return out;
}

// Returns the kept reply named key, or makes it with build and keeps it for as long as the
// notebook stays as it is. At most kKept replies are kept per notebook.
template <class F>
std::shared_ptr<const std::string> kept(const Principal& p, const std::string& key, F build) {
  constexpr size_t kKept = 16;
  ReadyReply& ready = *p.sidebar;
  uint64_t gen = p.st->Generation();
  {
    std::lock_guard lock(ready.mu);
    if (ready.generation == gen) {
      if (auto it = ready.json.find(key); it != ready.json.end()) return it->second;
    }
  }
  auto json = std::make_shared<const std::string>(build());
  // A change between the two readings makes a reply that is fine to send but shows no single
  // generation, so it is not kept.
  if (p.st->Generation() == gen) {
    std::lock_guard lock(ready.mu);
    if (ready.generation < gen) {
      ready.json.clear();
      ready.generation = gen;
    }
    if (ready.generation == gen && ready.json.size() < kKept) ready.json.emplace(key, json);
  }
  return json;
}

// The client asks for the sidebar far more often than the notebook changes, and for a large
// notebook it is the costliest reply to make, so the last one is kept and sent again until a
// change makes it stale.
void pages(Response& w, Request& r, const Principal& p) {
  auto plain = [&] { return kept(p, "pages", [&] { return sidebarJSON(*p.st); }); };
  std::shared_ptr<const std::string> json = plain(), gz;
  // The coded form is kept beside the plain one and made from a plain reply of its own generation,
  // so the two never disagree.
  if (json->size() > 1024 && platform::AcceptsGzip(r)) {
    gz = kept(p, "pages.gz", [&] { return platform::Gzip(*plain(), 6); });
  }
  w.header().Set("Content-Type", "application/json");
  platform::WriteCompressed(
      w, r, *json, gz ? std::string_view(*gz) : std::string_view(),
      std::make_shared<
          const std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>>(
          json, gz));
}

void listNotes(Response& w, Request& r, const Principal& p) {
  int64_t limit = parseInt(r.Query("limit"));
  if (limit < 1 || limit > 200) limit = 50;
  std::string q = cutQuery(r.Query("q"));
  // Query gives a string of its own: a view of it would outlive it.
  std::string tag = r.Query("tag"), view = r.Query("view");
  int64_t offset = parseInt(r.Query("offset"));
  auto build = [&] {
    store::ListResult res = p.st->List(q, tag, view, offset, limit);
    std::string out;
    JsonWriter j(out);
    j.BeginObject().Key("notes");
    writeList(j, res.notes);
    j.Field("total", res.total).EndObject();
    out += '\n';
    return out;
  };
  // Home and the other feeds open on their first window without a filter, asked for again at
  // every visit, so those are kept like the sidebar.
  if (q.empty() && tag.empty() && offset <= 0) {
    std::string feed = view == "pinned" || view == "trash" || view == "daily" ? view : "all";
    std::string key = platform::Format("notes %s %d", feed, limit);
    writeJSONLine(w, 200, *kept(p, key, build));
    return;
  }
  writeJSONLine(w, 200, build());
}

void find(Response& w, Request& r, const Principal& p) {
  std::vector<store::Hit> hits = p.st->Find(cutQuery(r.Query("q")), 12);
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("hits");
    writeList(j, hits);
    j.EndObject();
  });
}

// Reads the request key of a save (Idempotency-Key: one value per save, sent again with its
// retries); false after answering 400 for one that cannot be a key.
bool requestKey(Response& w, Request& r, std::string& key) {
  key = std::string(r.Header("Idempotency-Key"));
  if (key.empty() || store::ValidRequestKey(key)) return true;
  fail(w, 400, "Idempotency-Key must be 1 to 100 letters, digits, '-' or '_'");
  return false;
}

void createNote(Response& w, Request& r, const Principal& p) {
  std::string key;
  if (!requestKey(w, r, key)) return;
  std::string title, body, parent;
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.noteInput")
            .Str("title", title)
            .Str("body", body)
            .Str("parent", parent)
            .error();
      })) {
    return;
  }
  auto n = p.st->Create(title, body, parent, key);
  if (!n) return storeFail(w, n.error(), p, "could not save the page");
  writeJSONStatus(w, 201, noteJSON(*n));
}

void getNote(Response& w, Request& r, const Principal& p) {
  auto n = p.st->Get(r.PathValue("id"));
  if (!n) return storeFail(w, n.error(), p, "could not read the page");
  replyPage(w, *p.st, *n);
}

// Replies to a save: the page, or on a conflict 409 with the page as stored.
void replyUpdate(Response& w, const Principal& p, const store::UpdateResult& res) {
  if (is(res.err, store::ErrConflict) && res.note) {
    // The client shows the newer text from this reply, so it carries the page as stored.
    replyJSON(w, 409, [&](JsonWriter& j) {
      j.BeginObject().Field("error", "This page changed somewhere else").Key("note");
      store::WriteJson(j, *res.note);
      j.EndObject();
    });
    return;
  }
  if (res.err) return storeFail(w, res.err, p, "could not save the page");
  replyPage(w, *p.st, *res.note);
}

void updateNote(Response& w, Request& r, const Principal& p) {
  store::Change c;
  if (!requestKey(w, r, c.Request)) return;
  std::string base;
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.updateInput")
            .Str("title", c.Title)
            .Str("body", c.Body)
            .Str("parent", c.Parent)
            .Bool("pinned", c.Pinned)
            .Str("base", base)
            .Bool("keep", c.Keep)
            .error();
      })) {
    return;
  }
  // The base is checked before the page is looked up, so a bad one is refused for any ID.
  if (!base.empty()) {
    auto t = platform::ParseRFC3339(base);
    if (!t) return fail(w, 400, "base must be the page's updated time");
    c.Base = *t;
  }
  replyUpdate(w, p, p.st->Update(r.PathValue("id"), c));
}

// GET /api/notes/{id}/history: the kept versions, newest first.
void history(Response& w, Request& r, const Principal& p) {
  auto h = p.st->History(r.PathValue("id"));
  if (!h) return storeFail(w, h.error(), p, "could not read the page's history");
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("versions").BeginArray();
    for (const store::Version& v : *h) {
      j.BeginObject().Field("time", platform::FormatRFC3339(v.Time));
      if (v.Unreadable) {
        j.Field("unreadable", true);
      } else {
        j.Field("title", v.Title).Field("chars", v.Chars).Field("added", v.Added);
        j.Field("removed", v.Removed);
      }
      j.EndObject();
    }
    j.EndArray().EndObject();
  });
}

// GET /api/notes/{id}/history/{time}: one version's title and body.
void version(Response& w, Request& r, const Principal& p) {
  auto v = p.st->VersionOf(r.PathValue("id"), r.PathValue("time"));
  if (!v) return storeFail(w, v.error(), p, "could not read the version");
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Field("time", std::string(r.PathValue("time")));
    j.Field("title", v->Title).Field("body", v->Body).EndObject();
  });
}

// POST /api/notes/{id}/history/{time}/restore with the page's base: the version becomes the
// page's text through the ordinary save.
void restoreVersion(Response& w, Request& r, const Principal& p) {
  std::string base;
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.restoreVersionInput").Str("base", base).error();
      })) {
    return;
  }
  auto t = platform::ParseRFC3339(base);
  if (!t) return fail(w, 400, "base must be the page's updated time");
  replyUpdate(w, p, p.st->RestoreVersion(r.PathValue("id"), r.PathValue("time"), *t));
}

// POST /api/notes/{id}/history with a title and body: keeps a text that is not the page's (the
// one given up when a conflict is settled for the other device's) as a version of the page.
void keepText(Response& w, Request& r, const Principal& p) {
  std::string title, body;
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.keepTextInput")
            .Str("title", title)
            .Str("body", body)
            .error();
      })) {
    return;
  }
  auto t = p.st->KeepText(r.PathValue("id"), title, body);
  if (!t) return storeFail(w, t.error(), p, "could not keep the version");
  replyJSON(w, 201, [&](JsonWriter& j) {
    j.BeginObject().Field("time", platform::FormatRFC3339(*t)).EndObject();
  });
}

void replyOK(Response& w) {
  replyJSON(w, 200, [](JsonWriter& j) { j.BeginObject().Field("ok", true).EndObject(); });
}

void deleteNote(Response& w, Request& r, const Principal& p) {
  std::string_view id = r.PathValue("id");
  if (r.Query("purge") == "1") {
    if (platform::Error e = p.st->Purge(id)) return storeFail(w, e, p, "could not delete the page");
  } else {
    auto n = p.st->Trash(id);
    if (!n) return storeFail(w, n.error(), p, "could not move the page to the trash");
  }
  replyOK(w);
}

void restoreNote(Response& w, Request& r, const Principal& p) {
  auto n = p.st->Restore(r.PathValue("id"));
  if (!n) return storeFail(w, n.error(), p, "could not restore the page");
  writeJSON(w, noteJSON(*n));
}

void emptyTrash(Response& w, Request&, const Principal& p) {
  store::EmptyResult res = p.st->EmptyTrash();
  if (res.err) return storeFail(w, res.err, p, "could not empty the trash");
  replyJSON(w, 200,
            [&](JsonWriter& j) { j.BeginObject().Field("deleted", res.count).EndObject(); });
}

void daily(Response& w, Request& r, const Principal& p) {
  std::string date;
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.dailyInput").Str("date", date).error();
      })) {
    return;
  }
  auto n = p.st->Daily(date);
  if (!n) return storeFail(w, n.error(), p, "could not save the page");
  replyPage(w, *p.st, *n);
}

void exportZip(Response& w, Request&, const Principal& p) {
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition",
                 platform::Format("attachment; filename=\"tarn-%s.zip\"",
                                  platform::FormatLocal(platform::Now(), "%Y-%m-%d")));
  // A whole notebook may be large, so the archive streams out as it is made. Once the first
  // bytes are out no error reply can follow: a failure drops the connection instead.
  if (w.Flush()) return w.Abort();
  platform::Error err = p.st->WriteZip([&](std::string_view b) { return w.Write(b); });
  if (err) w.Abort();
}

// What the notebook holds and what it is allowed; damaged counts the page files that did not
// open and were set aside when the notebook was opened.
void usage(Response& w, Request&, const Principal& p, const config::Config& cfg) {
  store::Usage u = p.st->Used();
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject()
        .Field("pages", u.pages)
        .Field("bytes", u.bytes)
        .Field("max_pages", cfg.PageLimit())
        .Field("max_bytes", cfg.ByteLimit())
        .Field("damaged", static_cast<int64_t>(p.st->Damaged().size()))
        .Field("files", u.files)
        .Field("file_bytes", u.fileBytes)
        .Field("max_file_bytes", cfg.FileLimit())
        .EndObject();
  });
}

}  // namespace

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
        return fail(w, 500, "could not check your session; the server's log says why");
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
    if (!b) return fail(w, 500, "could not open your notes; the server's log says why");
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
      fail(w, 500, "could not check the token; the server's log says why");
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

namespace {

// A time of a token as the client reads it: RFC 3339, or null for never.
void writeTime(JsonWriter& j, std::string_view key, int64_t t) {
  j.Key(key);
  if (t == 0) {
    j.Null();
  } else {
    j.String(platform::FormatRFC3339(platform::FromUnixSeconds(t)));
  }
}

// Tokens are made and revoked by a person at the browser, never by a token.
bool cookieOnly(Response& w, const Principal& p) {
  if (!p.ViaToken) return true;
  fail(w, 403, "access tokens are managed in the settings, signed in with the browser");
  return false;
}

}  // namespace

void Server::listTokens(Response& w, Request&, const Principal& p) {
  if (!cookieOnly(w, p)) return;
  config::Config cfg = cfg_->Get();
  auto list = tokens_.List(cfg, p.Sub);
  if (!list) {
    platform::Logf("could not read the tokens of %s <%s>: %v", p.Name, p.Email, list.error());
    return fail(w, 500, "could not read your access tokens");
  }
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("tokens").BeginArray();
    for (const Token& t : *list) {
      j.BeginObject().Field("id", t.ID).Field("name", t.Name).Field("scope", t.Scope);
      writeTime(j, "created", t.Created);
      writeTime(j, "last_used", t.LastUsed);
      writeTime(j, "expires", t.Expires);
      j.EndObject();
    }
    j.EndArray().EndObject();
  });
}

void Server::createToken(Response& w, Request& r, const Principal& p) {
  if (!cookieOnly(w, p)) return;
  std::string name, scope;
  int64_t days = 0;
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.tokenInput")
            .Str("name", name)
            .Str("scope", scope)
            .Int("expires_days", days)
            .error();
      })) {
    return;
  }
  name = std::string(platform::TrimSpace(name));
  if (name.empty()) return fail(w, 400, "a token needs a name");
  if (name.size() > kMaxTokenName || !platform::IsValidUTF8(name)) {
    return fail(w, 400,
                platform::Format("a token's name may be at most %d bytes of text", kMaxTokenName));
  }
  if (scope != "read" && scope != "read-write") {
    return fail(w, 400, "the scope must be read or read-write");
  }
  if (days < 0 || days > 3650) {
    return fail(w, 400, "expires_days must be 0 (never) or a number of days up to 3650");
  }
  config::Config cfg = cfg_->Get();
  auto made = tokens_.Create(cfg, p.Who, name, scope, days);
  if (!made) {
    if (made.error().message().starts_with("a person may have at most")) {
      return fail(w, 409, made.error().message());
    }
    platform::Logf("could not make a token for %s <%s>: %v", p.Name, p.Email, made.error());
    return fail(w, 500, "could not make the token");
  }
  const auto& [t, token] = *made;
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
  platform::Error err = tokens_.Revoke(cfg, p.Sub, r.PathValue("id"));
  if (is(err, ErrBadToken)) return fail(w, 404, "no such token");
  if (err) {
    platform::Logf("could not revoke a token of %s <%s>: %v", p.Name, p.Email, err);
    return fail(w, 500, "could not revoke the token");
  }
  replyOK(w);
}

// GET /api/preferences: the person's preferences; a file that could not be read is answered
// with the defaults and "unreadable": true, and the log says why.
void Server::getPreferences(Response& w, Request&, const Principal& p) {
  PrefsRead got = prefs_.Get(cfg_->Get(), p.Sub);
  if (got.unreadable) {
    platform::Logf("preferences of %s <%s>: %v; answering the defaults", p.Name, p.Email,
                   got.unreadable);
  }
  std::string out;
  writePrefs(out, got.prefs);
  if (got.unreadable) {
    out.pop_back();
    out += ",\"unreadable\":true}";
  }
  writeJSON(w, out);
}

// PUT /api/preferences with the preferences to change: the others stay as they are.
void Server::putPreferences(Response& w, Request& r, const Principal& p) {
  boost::json::value v;
  if (!decode(w, r, v)) return;
  const boost::json::object* change = v.if_object();
  if (!change) return fail(w, 400, "the preferences must be a JSON object");
  auto saved = prefs_.Put(cfg_->Get(), p.Sub, *change);
  if (!saved && is(saved.error(), ErrBadPreference)) return fail(w, 400, saved.error().message());
  if (!saved) {
    platform::Logf("could not save the preferences of %s <%s>: %v", p.Name, p.Email, saved.error());
    return fail(w, 500, "could not save your preferences");
  }
  std::string out;
  writePrefs(out, *saved);
  writeJSON(w, out);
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

void Server::startImport(Response& w, Request& r, const Principal& p) {
  config::Config cfg = cfg_->Get();
  // Refused before a byte of the upload is read.
  if (imports_.Running(p.Sub)) return fail(w, 409, ErrImportRunning.message());
  r.SetBodyLimit(static_cast<size_t>(cfg.ImportLimit()));
  // The upload is read once here, into a spool sealed under a key of its own, and read twice by
  // the job from there: the archive's directory is at its end, and the pages are planned before
  // any is made.
  auto spool = importer::Spool::Create(userDir(cfg, p.Sub));
  if (!spool) {
    platform::Logf("could not keep the import of %s <%s>: %v", p.Name, p.Email, spool.error());
    return fail(w, 500, "could not keep the upload");
  }
  std::vector<char> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    platform::Result<size_t> n = r.ReadSome(buf);
    if (!n && is(n.error(), platform::ErrTooLarge)) {
      return fail(w, 413,
                  platform::Format("the upload is larger than an import may be (%d MB)",
                                   cfg.ImportLimit() / 1'000'000));
    }
    if (!n) return fail(w, 400, n.error().message());
    if (*n == 0) break;
    got += *n;
    if (platform::Error e = (*spool)->Append(std::string_view(buf.data(), *n))) {
      platform::Logf("could not keep the import of %s <%s>: %v", p.Name, p.Email, e);
      return fail(w, 500, "could not keep the upload");
    }
  }
  // Nothing sent is no note to make (an empty Markdown file inside an archive still is one).
  if (got == 0) return fail(w, 400, "the upload is empty: choose a ZIP archive or Markdown files");
  if (platform::Error e = (*spool)->Finish()) {
    platform::Logf("could not keep the import of %s <%s>: %v", p.Name, p.Email, e);
    return fail(w, 500, "could not keep the upload");
  }
  importer::Options o;
  o.limits.bytes = cfg.ImportLimit();
  o.fileBytes = cfg.FileLimit();
  o.name = r.Query("name");
  auto job =
      imports_.Start(p.Sub, p.st, std::move(*spool), std::move(o), r.Query("dry_run") == "1");
  if (!job && is(job.error(), ErrImportRunning)) return fail(w, 409, job.error().message());
  if (!job) {
    w.header().Set("Retry-After", "60");
    return fail(w, 503, job.error().message());
  }
  replyJSON(w, 202, [&](JsonWriter& j) { j.BeginObject().Field("job", *job).EndObject(); });
}

void Server::importStatus(Response& w, Request& r, const Principal& p) {
  std::optional<ImportStatus> s = imports_.Get(p.Sub, r.PathValue("job"));
  if (!s) return fail(w, 404, "no such import");
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject()
        .Field("state", s->state)
        .Field("done", s->done)
        .Field("total", s->total)
        .Field("dry_run", s->dryRun)
        .Key("report");
    // What was made is listed once the job has ended, also when it stopped half-way.
    importer::WriteJson(j, s->report, !s->dryRun && s->state != "running");
    if (!s->error.empty()) j.Field("error", s->error);
    j.EndObject();
  });
}

void Server::registerAPI(platform::Router& r) {
  r.Handle("GET /api/pages", api(pages));
  r.Handle("GET /api/notes", api(listNotes));
  r.Handle("POST /api/notes", api(counted(createNote)));
  r.Handle("GET /api/notes/{id}", api(getNote));
  r.Handle("PUT /api/notes/{id}", api(counted(updateNote)));
  r.Handle("DELETE /api/notes/{id}", api(deleteNote));
  r.Handle("POST /api/notes/{id}/restore", api(restoreNote));
  r.Handle("GET /api/notes/{id}/history", api(history));
  r.Handle("POST /api/notes/{id}/history", api(keepText));
  r.Handle("GET /api/notes/{id}/history/{time}", api(version));
  r.Handle("POST /api/notes/{id}/history/{time}/restore", api(restoreVersion));
  r.Handle("DELETE /api/trash", api(emptyTrash));
  r.Handle("POST /api/daily", api(daily));
  r.Handle("GET /api/find", api(find));
  r.Handle("GET /api/export", api(exportZip));
  r.Handle("GET /api/tokens",
           api([this](Response& w, Request& req, const Principal& p) { listTokens(w, req, p); }));
  r.Handle("POST /api/tokens",
           api([this](Response& w, Request& req, const Principal& p) { createToken(w, req, p); }));
  r.Handle("DELETE /api/tokens/{id}",
           api([this](Response& w, Request& req, const Principal& p) { revokeToken(w, req, p); }));
  r.Handle("GET /api/preferences", api([this](Response& w, Request& req, const Principal& p) {
             getPreferences(w, req, p);
           }));
  r.Handle("PUT /api/preferences", api([this](Response& w, Request& req, const Principal& p) {
             putPreferences(w, req, p);
           }));
  r.Handle("POST /api/import",
           api([this](Response& w, Request& req, const Principal& p) { startImport(w, req, p); }),
           platform::Run::Stream);
  r.Handle("GET /api/import/{job}",
           api([this](Response& w, Request& req, const Principal& p) { importStatus(w, req, p); }));
  r.Handle("GET /api/usage", api([this](Response& w, Request& req, const Principal& p) {
             usage(w, req, p, cfg_->Get());
           }));
  registerFiles(r);
}

}  // namespace tarn::web
