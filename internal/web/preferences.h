// A person's preferences (theme, the mode pages open in, the start page, the first day of the
// week), kept in the sealed file "preferences" in their folder, so that they follow the person
// to every browser. A file that cannot be read is answered with the defaults and left as it is
// until the person saves preferences again; it is then set aside as "preferences.damaged",
// never overwritten.
//
// Preferences is safe across threads: a change is read, applied and written under mu_, so two
// changes at once both count.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::web {

// One person's preferences, with the defaults of a person who never chose.
struct Prefs {
  std::string Theme = "system";             // theme: light, dark or system
  std::string NewPageMode = "live";         // new_page_mode: live, edit or view
  std::string StartPage = "home";           // start_page: home or today
  int64_t WeekStart = 1;                    // week_start: 0 (Sunday) to 6 (Saturday)
  bool StrictLineBreaks = false;            // strict_line_breaks: a single line end is a space
  std::string TemplatesPage = "Templates";  // templates_page: the page whose children are templates
  std::string JournalTemplate;              // journal_template: a new day's template, or none
};

// What a read found: the preferences, and why the file could not be read (the defaults are
// given then).
struct PrefsRead {
  Prefs prefs;
  platform::Error unreadable;
};

// A change that names an unknown preference or a value it cannot take; the message says which.
extern const platform::Error ErrBadPreference;

class Preferences {
 public:
  // Reads the person's preferences; the defaults when they never saved any.
  [[nodiscard]] PrefsRead Get(const config::Config& cfg, std::string_view sub);
  // Applies the members of change to the person's preferences and writes them; gives them as
  // saved. A bad member changes nothing and gives an error marked ErrBadPreference.
  [[nodiscard]] platform::Result<Prefs> Put(const config::Config& cfg, std::string_view sub,
                                            const boost::json::object& change);

 private:
  std::mutex mu_;
};

// Writes the preferences as the JSON object the API answers and the file holds (without its
// format marker).
void writePrefs(std::string& out, const Prefs& p, bool file = false);

}  // namespace tarn::web
