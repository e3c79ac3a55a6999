// Shared links: a read grant to one page, or a page and everything under it, for someone
// without an account. The link is "<public_url>/s/<user key>_<secret>", the 32 hexadecimal
// digits of the owner's folder (so a link finds, and a proxy routes, its notebook with nothing
// shared between notebooks) and 32 random bytes in base64url. Only each link's SHA-256 is kept,
// with what it shares and its times, in the sealed file "shares" of the owner's folder, sealed
// for the folder like the tokens file, so a copy of the data folder holds no link that opens.
// The file belongs to the notebook: it is read and written only while the server holds the
// notebook's lock, and kept in memory only as long as the notebook is open (see Kept).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"
#include "internal/web/auth.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config

namespace tarn::web {

class Kept;

// One shared link as listed; the link itself is never kept.
struct Share {
  std::string ID;          // id: 12 hexadecimal digits
  std::string Hash;        // hash: SHA-256 of the link's secret part, in hex
  std::string Page;        // page: the shared page's ID
  bool Subpages = false;   // subpages: the pages under it are shared too
  bool Files = false;      // files: the attachments the shared pages show are served
  int64_t Created = 0;     // created, seconds since 1970
  int64_t Expires = 0;     // expires, seconds since 1970; 0 for never
  int64_t LastOpened = 0;  // last_opened, to the minute; 0 for never
};

// A notebook's links as listed, and when a shares file that could not be read was set aside
// (its links stopped), 0 for never, until the owner makes a link again.
struct ShareList {
  std::vector<Share> shares;
  int64_t damaged = 0;
};

// What a link opens: the notebook's owner as known when the link was made, and the share.
struct ShareUse {
  SessionData owner;
  Share share;
};

// Unknown, stopped or expired links, alike.
extern const platform::Error ErrBadShare;
// A notebook that already has kMaxShares links.
extern const platform::Error ErrTooManyShares;

// What a new link shares.
struct ShareInput {
  std::string page;
  bool subpages = false;
  bool files = false;
  int64_t expiresDays = 0;  // 0 for never
};

// Every operation below takes what is kept of the owner's notebook, and so expects the caller
// to hold the notebook (a Book from Notebooks); each reads the shares file on first use. They
// are safe across threads.

// Makes a link for the owner at second now and returns its listing and the link's path part
// ("<user key>_<secret>").
[[nodiscard]] platform::Result<std::pair<Share, std::string>> CreateShare(const config::Config& cfg,
                                                                          Kept& kept,
                                                                          const SessionData& owner,
                                                                          const ShareInput& in,
                                                                          int64_t now);
// Lists the notebook's links, oldest first.
[[nodiscard]] platform::Result<ShareList> ListShares(const config::Config& cfg, Kept& kept,
                                                     std::string_view sub);
// Stops one link; ErrBadShare for none.
[[nodiscard]] platform::Error StopShare(const config::Config& cfg, Kept& kept, std::string_view sub,
                                        std::string_view id);
// Stops every link of the notebook and says how many there were.
[[nodiscard]] platform::Result<size_t> StopAllShares(const config::Config& cfg, Kept& kept,
                                                     std::string_view sub);
// Checks a link's path part against the notebook's links at second now, comparing its hash with
// every link's in constant time; ErrBadShare for one that is not in force.
[[nodiscard]] platform::Result<ShareUse> CheckShare(const config::Config& cfg, Kept& kept,
                                                    std::string_view link, int64_t now);
// Notes that a link was opened at second now, to the minute.
void NoteShareOpen(const config::Config& cfg, Kept& kept, const ShareUse& use, int64_t now);

// Returns the folder a link's path part names when that notebook has a shares file, else
// empty: no folder is made or read for a link.
std::string ShareFolder(const config::Config& cfg, std::string_view link);

// The most links a notebook may have.
inline constexpr size_t kMaxShares = 100;

}  // namespace tarn::web
