#include "internal/web/preferences.h"

#include <array>
#include <boost/json/value.hpp>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "internal/store/store.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"
#include "internal/web/server.h"

namespace tarn::web {

const platform::Error ErrBadPreference = platform::Error::Fixed("a preference was refused");

namespace {

using platform::Error;
namespace json = boost::json;

constexpr std::string_view kFile = "preferences";
// The form of the file's JSON; a file of another form is not read, and is set aside (never
// overwritten) when the person saves preferences here.
constexpr int64_t kFormat = 1;

// A preference that takes one of a few words.
struct Choice {
  std::string_view key;
  std::string Prefs::*field;
  std::array<std::string_view, 3> words;  // an empty word ends a shorter list
  std::string_view refusal;
};

constexpr Choice kChoices[] = {
    {"theme",
     &Prefs::Theme,
     {"light", "dark", "system"},
     "the theme must be light, dark or system"},
    {"new_page_mode",
     &Prefs::NewPageMode,
     {"live", "edit", "view"},
     "the mode new pages open in (new_page_mode) must be live, edit or view"},
    {"start_page",
     &Prefs::StartPage,
     {"home", "today", ""},
     "the start page (start_page) must be home or today"},
};
constexpr std::string_view kWeekStart = "week_start";
constexpr std::string_view kStrictLineBreaks = "strict_line_breaks";
constexpr std::string_view kTemplatesPage = "templates_page";
constexpr std::string_view kJournalTemplate = "journal_template";
constexpr std::string_view kDefaultTemplatesPage = "Templates";
// The longest page title a preference may name, in bytes.
constexpr size_t kMostTitle = 200;

Error refused(std::string message) {
  return Error::Mark(ErrBadPreference, Error::New(std::move(message)));
}

// Applies the members of o to p. Unknown members are refused when strict (a change from a
// person), skipped otherwise (a file, which a later Tarn may have given more).
Error apply(Prefs& p, const json::object& o, bool strict) {
  for (const auto& member : o) {
    std::string_view key = member.key();
    const json::value& v = member.value();
    bool known = false;
    for (const Choice& c : kChoices) {
      if (key != c.key) continue;
      known = true;
      const json::string* s = v.if_string();
      bool ok = false;
      for (std::string_view w : c.words) ok = ok || (s && !w.empty() && *s == w);
      if (!ok) return refused(std::string(c.refusal));
      p.*c.field = std::string(*s);
    }
    if (key == kWeekStart) {
      known = true;
      if (!v.is_int64() || v.as_int64() < 0 || v.as_int64() > 6) {
        return refused("the week's first day (week_start) must be 0 (Sunday) to 6 (Saturday)");
      }
      p.WeekStart = v.as_int64();
    }
    if (key == kStrictLineBreaks) {
      known = true;
      if (!v.is_bool()) {
        return refused("strict line breaks (strict_line_breaks) must be true or false");
      }
      p.StrictLineBreaks = v.as_bool();
    }
    // Both name a page by title: one line, not too long; the templates page is never empty
    // (without one there would be no templates), the journal template may be (none).
    if (key == kTemplatesPage || key == kJournalTemplate) {
      known = true;
      const json::string* s = v.if_string();
      bool templates = key == kTemplatesPage;
      std::string_view what = templates ? "the templates page (templates_page)"
                                        : "the journal template (journal_template)";
      if (!s || s->size() > kMostTitle || s->find_first_of("\r\n") != json::string::npos ||
          (templates && s->empty())) {
        return refused(
            platform::Format("%s must be a page's title of one line and at most %d bytes%s", what,
                             kMostTitle, templates ? ", not empty" : ""));
      }
      (templates ? p.TemplatesPage : p.JournalTemplate) = std::string(*s);
    }
    if (!known && strict) return refused(platform::Format("unknown preference %q", key));
  }
  return Error();
}

std::string pathOf(const config::Config& cfg, std::string_view sub, std::string_view name) {
  return platform::JoinPath(userDir(cfg, sub), name);
}

// Reads the file; the defaults when there is none.
platform::Result<Prefs> readFile(const config::Config& cfg, std::string_view sub) {
  auto box = cipherOf(cfg, sub);
  if (!box) return platform::Fail(box.error());
  std::string path = pathOf(cfg, sub, kFile);
  auto v = readSealed(path, *box, kFile);
  if (!v) return platform::Fail(v.error());
  Prefs p;
  if (!*v) return p;
  auto damaged = [&](Error e) {
    return platform::Fail(Error::Mark(ErrDamaged, platform::Errorf("%s: %w", path, e)));
  };
  const json::object* o = (*v)->if_object();
  if (!o) return damaged(Error::New("the preferences are no object"));
  const json::value* format = o->if_contains("format");
  if (!format || !format->is_int64() || format->as_int64() != kFormat) {
    return damaged(platform::Errorf("not of format %d", kFormat));
  }
  if (Error e = apply(p, *o, false)) return damaged(e);
  return p;
}

}  // namespace

void writePrefs(std::string& out, const Prefs& p, bool file) {
  platform::JsonWriter j(out);
  j.BeginObject()
      .Field("theme", p.Theme)
      .Field("new_page_mode", p.NewPageMode)
      .Field("start_page", p.StartPage)
      .Field("week_start", p.WeekStart);
  // The file leaves out a later preference at its default, so that it reads as before to
  // an older Tarn and stays the same text when saved unchanged.
  if (!file || p.StrictLineBreaks) j.Field("strict_line_breaks", p.StrictLineBreaks);
  if (!file || p.TemplatesPage != kDefaultTemplatesPage) {
    j.Field("templates_page", p.TemplatesPage);
  }
  if (!file || !p.JournalTemplate.empty()) j.Field("journal_template", p.JournalTemplate);
  j.EndObject();
}

PrefsRead Preferences::Get(const config::Config& cfg, std::string_view sub) {
  std::lock_guard lock(mu_);
  auto p = readFile(cfg, sub);
  if (!p) return PrefsRead{Prefs{}, p.error()};
  return PrefsRead{*p, Error()};
}

platform::Result<Prefs> Preferences::Put(const config::Config& cfg, std::string_view sub,
                                         const json::object& change) {
  std::lock_guard lock(mu_);
  auto now = readFile(cfg, sub);
  // A file that could not be read for another reason (the disk) stays as it is.
  if (!now && !is(now.error(), ErrDamaged)) return platform::Fail(now.error());
  Prefs next = now ? *now : Prefs{};
  if (Error e = apply(next, change, true)) return platform::Fail(e);
  std::string path = pathOf(cfg, sub, kFile);
  if (!now) {
    auto aside = setAside(path);
    if (!aside) return platform::Fail(aside.error());
    platform::Logf("%s: unreadable (%v); moved to %s", path, now.error(), *aside);
  }
  auto box = cipherOf(cfg, sub);
  if (!box) return platform::Fail(box.error());
  std::string out = platform::Format("{\"format\":%d,", kFormat);
  std::string fields;
  writePrefs(fields, next, true);
  out += fields.substr(1);
  if (Error e = writeSealed(path, *box, kFile, out)) return platform::Fail(e);
  return next;
}

// The routes.

using platform::Request;
using platform::Response;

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
    return failServer(w, saved.error(), "could not save your preferences");
  }
  // The person's other devices take them up at once.
  p.st->Events().Publish("preferences", "", platform::Now());
  std::string out;
  writePrefs(out, *saved);
  writeJSON(w, out);
}

void Server::registerPreferences(platform::Router& r) {
  r.Handle("GET /api/preferences", api([this](Response& w, Request& req, const Principal& p) {
             getPreferences(w, req, p);
           }));
  r.Handle("PUT /api/preferences", api([this](Response& w, Request& req, const Principal& p) {
             putPreferences(w, req, p);
           }));
}

}  // namespace tarn::web
