// The notes routes: the sidebar and the feeds, find, a page's create, read, save, trash,
// restore and purge, its history, the journal day, the export and the notebook's usage.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "internal/config/config.h"
#include "internal/platform/encoding.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/time.h"
#include "internal/platform/unicode.h"
#include "internal/store/store.h"
#include "internal/web/internal.h"
#include "internal/web/server.h"

namespace tarn::web {

namespace {

using platform::JsonWriter;
using platform::Request;
using platform::Response;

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
void replyPage(Response& w, const store::Store& st, const store::Note& n, int status = 200,
               bool merged = false) {
  std::string out = noteJSON(n);
  // The note's object is written whole by its own writer; its closing brace is reopened to add
  // the members a page has beyond the note.
  out.pop_back();
  out += ",\"backlinks\":";
  JsonWriter j(out);
  writeList(j, st.Backlinks(n.ID));
  if (std::vector<std::string> notices = st.AliasNotices(n.ID); !notices.empty()) {
    out += ",\"alias_notices\":";
    JsonWriter(out).Strings(notices);
  }
  if (merged) out += ",\"merged\":true";
  out += '}';
  writeJSONStatus(w, status, out);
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

// Replies with the kept reply named key (see kept), and with its gzip form, kept beside it, to
// a client that takes it: neither is made again nor copied until the notebook changes.
template <class F>
void replyKept(Response& w, Request& r, const Principal& p, const std::string& key, F build) {
  auto plain = [&] { return kept(p, key, build); };
  std::shared_ptr<const std::string> json = plain(), gz;
  // The coded form is made from a plain reply of its own generation, so the two never
  // disagree.
  if (json->size() > 1024 && platform::AcceptsGzip(r)) {
    gz = kept(p, key + ".gz", [&] { return platform::Gzip(*plain(), 6); });
  }
  w.header().Set("Content-Type", "application/json");
  platform::WriteCompressed(
      w, r, *json, gz ? std::string_view(*gz) : std::string_view(),
      std::make_shared<
          const std::pair<std::shared_ptr<const std::string>, std::shared_ptr<const std::string>>>(
          json, gz));
}

// The client asks for the sidebar far more often than the notebook changes, and for a large
// notebook it is the costliest reply to make, so the last one is kept and sent again until a
// change makes it stale.
void pages(Response& w, Request& r, const Principal& p) {
  replyKept(w, r, p, "pages", [&] { return sidebarJSON(*p.st); });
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
  // every visit, so those are kept like the sidebar, gzip form and all.
  if (q.empty() && tag.empty() && offset <= 0) {
    std::string feed = view == "pinned" || view == "trash" || view == "daily" ? view : "all";
    replyKept(w, r, p, platform::Format("notes %s %d", feed, limit), build);
    return;
  }
  writeJSONLine(w, 200, build());
}

void find(Response& w, Request& r, const Principal& p) {
  store::FindResult found = p.st->Search(cutQuery(r.Query("q")), 12);
  // A filter that cannot be read is said as the notice: while someone types before:2026-0
  // into quick find, that is what is wrong so far, not a failed request.
  std::string_view notice = found.error.empty() ? found.notice : found.error;
  replyJSON(w, 200, [&](JsonWriter& j) {
    j.BeginObject().Key("hits");
    writeList(j, found.hits);
    if (!notice.empty()) j.Field("notice", notice);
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

// Replies to a save: the page (with "merged": true when it was merged with another save made
// since its base), or on a conflict 409 with the page as stored and, when a merge was tried,
// the places where both changed the same lines.
void replyUpdate(Response& w, const Principal& p, const store::UpdateResult& res) {
  if (is(res.err, store::ErrConflict) && res.note) {
    // The client shows the newer text from this reply, so it carries the page as stored.
    replyJSON(w, 409, [&](JsonWriter& j) {
      j.BeginObject().Field("error", "This page changed somewhere else").Key("note");
      store::WriteJson(j, *res.note);
      if (!res.conflicts.empty()) {
        j.Key("conflicts").BeginArray();
        for (const store::MergeConflict& c : res.conflicts) {
          j.BeginObject().Field("line", static_cast<int64_t>(c.line)).Field("base", c.base);
          j.Field("ours", c.ours).Field("theirs", c.theirs).EndObject();
        }
        j.EndArray();
      }
      j.EndObject();
    });
    return;
  }
  if (res.err) return storeFail(w, res.err, p, "could not save the page");
  replyPage(w, *p.st, *res.note, 200, res.merged);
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
            .Str("base_title", c.BaseTitle)
            .Str("base_body", c.BaseBody)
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

// Reads the text of an append; false after answering 400.
bool appendText(Response& w, Request& r, std::string& text) {
  if (!decodeInto(w, r, [&](const boost::json::value& v) {
        return platform::JsonFields(v, "web.appendInput").Str("text", text).error();
      })) {
    return false;
  }
  if (!platform::TrimSpace(text).empty()) return true;
  fail(w, 400, "there is no text to append");
  return false;
}

// POST /api/notes/{id}/append {"text": "..."}: the text as a paragraph of its own at the end of
// the page, whatever else saves it meanwhile; a retry with the same Idempotency-Key adds it once.
void appendNote(Response& w, Request& r, const Principal& p) {
  std::string key, text;
  if (!requestKey(w, r, key) || !appendText(w, r, text)) return;
  auto n = p.st->Append(r.PathValue("id"), text, key);
  if (!n) return storeFail(w, n.error(), p, "could not save the page");
  replyPage(w, *p.st, *n);
}

// POST /api/days/{date}/append {"text": "..."}: the same for a journal day, made if missing.
void appendDay(Response& w, Request& r, const Principal& p) {
  std::string key, text;
  if (!requestKey(w, r, key) || !appendText(w, r, text)) return;
  auto day = p.st->Daily(r.PathValue("date"));
  if (!day) return storeFail(w, day.error(), p, "could not save the page");
  auto n = p.st->Append(day->ID, text, key);
  if (!n) return storeFail(w, n.error(), p, "could not save the page");
  replyPage(w, *p.st, *n);
}

void exportZip(Response& w, Request& r, const Principal& p) {
  // A vault another Markdown notebook opens as it was, or ?layout=flat for tools that want
  // every page at the top.
  std::string layout = r.Query("layout");
  if (!layout.empty() && layout != "flat" && layout != "vault") {
    return fail(w, 400, "Layout must be vault or flat");
  }
  w.header().Set("Content-Type", "application/zip");
  w.header().Set("Content-Disposition",
                 platform::Format("attachment; filename=\"tarn-%s.zip\"",
                                  platform::FormatLocal(platform::Now(), "%Y-%m-%d")));
  // A whole notebook may be large, so the archive streams out as it is made. Once the first
  // bytes are out no error reply can follow: a failure drops the connection instead.
  if (w.Flush()) return w.Abort();
  platform::Error err =
      p.st->WriteZip([&](std::string_view b) { return w.Write(b); },
                     layout == "flat" ? store::Store::Layout::Flat : store::Store::Layout::Vault);
  if (err) w.Abort();
}

// What the notebook holds and what it is allowed; bytes, which max_bytes bounds, is the sum of
// page_bytes, version_bytes, file_bytes and trash_bytes. damaged counts the page files that did
// not open and were set aside when the notebook was opened.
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
        .Field("page_bytes", u.pageBytes)
        .Field("version_bytes", u.versionBytes)
        .Field("trash_bytes", u.trashBytes)
        .Field("trashed_files", u.trashedFiles);
    j.Key("damaged_pages").BeginArray();
    for (const store::Ref& d : p.st->DamagedPages()) {
      j.BeginObject().Field("id", d.ID).Field("title", d.Title).EndObject();
    }
    j.EndArray().EndObject();
  });
}

}  // namespace

void Server::registerNotes(platform::Router& r) {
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
  r.Handle("POST /api/notes/{id}/append", api(counted(appendNote)));
  r.Handle("POST /api/days/{date}/append", api(counted(appendDay)));
  r.Handle("GET /api/find", api(find));
  r.Handle("GET /api/export", api(exportZip));
  r.Handle("GET /api/usage", api([this](Response& w, Request& req, const Principal& p) {
             usage(w, req, p, cfg_->Get());
           }));
}

}  // namespace tarn::web
