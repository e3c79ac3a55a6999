// Which sessions a person has ended. Cookies are stateless, so signing out is remembered on
// the server, in sessions.json in the person's folder: an epoch that "Sign out everywhere"
// raises, which every session issued before it lacks, and the tags of single sessions signed
// out, each kept until the session would have ended anyway. A file that does not parse is set
// aside as "sessions.json.damaged", which ends every session of that person.
//
// The signed-out sessions belong to the notebook like its tokens: they are read and written
// only while the server holds the notebook's lock, and kept in memory (in its Kept) only as
// long as the notebook is open, so "Sign out everywhere" on the server that holds the notebook
// is obeyed by the next server that opens it. A change is written (whole, flushed, renamed)
// before memory shows it. Every operation is safe across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarn::web {

class Kept;

// Returns the person's current epoch (0 before any "Sign out everywhere"), for a new session.
[[nodiscard]] platform::Result<int64_t> SessionEpoch(Kept& kept);
// Returns the epoch as the file in the person's folder dir says now, for a sign-in on a server
// that cannot hold the notebook (another has it open): read afresh, never kept. A file that
// does not read is ErrDamaged: only the notebook's holder sets it aside and writes the new epoch.
[[nodiscard]] platform::Result<int64_t> SessionEpochOf(const std::string& dir);
// Reports whether a session of that epoch and seal tag is still in force.
[[nodiscard]] platform::Result<bool> SessionInForce(Kept& kept, int64_t epoch,
                                                    std::string_view tag);
// Ends one session, which would otherwise last until exp (seconds since 1970).
[[nodiscard]] platform::Error SignOut(Kept& kept, std::string_view tag, int64_t exp);
// Ends every session of the person issued so far.
[[nodiscard]] platform::Error SignOutEverywhere(Kept& kept);

}  // namespace tarn::web
