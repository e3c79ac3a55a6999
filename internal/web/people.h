// Who each notebook belongs to, so that a person can be named from the server's command line
// (tarn revoke) by e-mail, user name or subject. A person's folder is named by a hash of their
// subject and sealed with a key that follows from it, so neither says whose it is: each folder
// holds the sealed file "person" with the subject, display name, e-mail and user name last seen,
// sealed with a key of the data folder (the subject of the sealing is no provider's).
//
// People is safe across threads: what it last wrote or read of each folder is under mu_.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/web/auth.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::web {

class People {
 public:
  // Records who owns the person's folder when that differs from the record. fresh: the
  // identity comes from the provider (a session); an access token's copy, made when the token
  // was, only fills in a folder that has no record. Called with the notebook's lock held, so
  // only the server that has the notebook writes it; a failure is logged and changes nothing.
  void Note(const config::Config& cfg, const SessionData& who, bool fresh);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> noted_;  // folder to its record's JSON
};

// What revoking did for one person: how many access tokens ended with the sessions, or why
// nothing did (ErrOpenElsewhere: another server has the notebook open).
struct Revoked {
  SessionData who;
  size_t tokens = 0;
  size_t shares = 0;  // shared links stopped
  platform::Error err;
};

// The end of tarn revoke's line for a person: ", and stopped N shared links", or nothing for none.
std::string stoppedLinks(size_t n);

// Ends every session, revokes every access token and stops every shared link of the people, for
// a command run outside a server: each notebook's lock is taken while it is done, and a notebook
// a server has open is refused. (Inside a server, Server::Revoke does the same through the open
// notebooks.)
[[nodiscard]] std::vector<Revoked> RevokeHeld(const config::Config& cfg,
                                              const std::vector<SessionData>& people);

// Returns the people an entry names (as the allowed list spells it: email:, user:, sub: or
// none), from the folders' records, and by subject also a folder that has none yet.
[[nodiscard]] platform::Result<std::vector<SessionData>> FindPeople(const config::Config& cfg,
                                                                    std::string_view entry);

}  // namespace tarn::web
