// Which sessions a person has ended. Cookies are stateless, so signing out is remembered on
// the server, in sessions.json in the person's folder: an epoch that "Sign out everywhere"
// raises, which every session issued before it lacks, and the tags of single sessions signed
// out, each kept until the session would have ended anyway. A file that does not parse is set
// aside as "sessions.json.damaged", which ends every session of that person.
//
// A Sessions is safe across threads: its cache is guarded by mu_, and a change is written to
// disk (whole, flushed, renamed) before the cache shows it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarn::web {

class Sessions {
 public:
  // Returns the person's current epoch (0 before any "Sign out everywhere").
  [[nodiscard]] platform::Result<int64_t> Epoch(const std::string& dir);
  // Reports whether a session of that epoch and seal tag is still in force.
  [[nodiscard]] platform::Result<bool> InForce(const std::string& dir, int64_t epoch,
                                               std::string_view tag);
  // Ends one session, which would otherwise last until exp (seconds since 1970).
  [[nodiscard]] platform::Error SignOut(const std::string& dir, std::string_view tag, int64_t exp);
  // Ends every session of the person issued so far.
  [[nodiscard]] platform::Error SignOutEverywhere(const std::string& dir);

 private:
  struct State {
    int64_t epoch = 0;
    std::map<std::string, int64_t, std::less<>> ended;  // seal tag to the session's end
  };
  // Returns the person's state, reading the file on first use. Caller holds mu_.
  platform::Result<State*> load(const std::string& dir);
  // Sets a damaged file aside (why says what is wrong with it) and starts the person afresh,
  // with every earlier session ended. Caller holds mu_.
  platform::Result<State*> aside(const std::string& dir, const platform::Error& why);
  // Writes next to the file, drops what ended, and makes it the person's state. Caller holds
  // mu_.
  platform::Error store(const std::string& dir, State next);

  std::mutex mu_;
  std::map<std::string, State, std::less<>> by_;  // guarded by mu_, keyed by the folder
};

}  // namespace tarn::web
