// What the files of the web module share: the JSON reply and error helpers, the sealed files kept
// in a person's folder and the embedded browser client. Not for other modules.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http.h"
#include "internal/platform/json.h"
#include "internal/web/auth.h"

namespace tarn::config {
struct Config;
}  // namespace tarn::config
namespace tarn::vault {
class Cipher;
}  // namespace tarn::vault
namespace tarn::store {
struct StoredFile;
}  // namespace tarn::store

namespace tarn::web {

struct Principal;

// Sets Content-Type application/json, the status, and writes json (one JSON value made with
// platform::JsonWriter) followed by a line feed. A write error (the client left) is ignored.
void writeJSONStatus(platform::Response& w, int status, std::string_view json);
// writeJSONStatus with status 200.
void writeJSON(platform::Response& w, std::string_view json);
// writeJSONStatus for a JSON value that already ends in its line feed. A large reply is then
// copied only once, into the body (adding the line feed after it would copy it again).
void writeJSONLine(platform::Response& w, int status, std::string_view line);

// Calls write with a JsonWriter and replies with what it wrote, with the given status:
//   replyJSON(w, 200, [&](platform::JsonWriter& j) { writeNote(j, note); });
template <class F>
void replyJSON(platform::Response& w, int status, F&& write) {
  std::string out;
  platform::JsonWriter j(out);
  write(j);
  out += '\n';
  writeJSONLine(w, status, out);
}

// Writes the error reply {"code":code,"error":message} with the message's first character
// upper-cased.
void failCode(platform::Response& w, int status, std::string_view message, std::string_view code);
// failCode with an empty code.
void fail(platform::Response& w, int status, std::string_view message);
// Replies to an error the server could not help, whose cause the caller has logged: 507
// disk_full "The server's disk is full" when the disk or its quota is full (nothing written
// then took, and the same request succeeds once there is room), else 500 with what, such as
// "could not save your preferences".
void failServer(platform::Response& w, const platform::Error& err, std::string_view what);

// How the store's refusals (no such page, a conflict, a taken title, the notebook's limits) are
// answered: their status and error code. Nothing for any other error, a failed write.
struct Refusal {
  int status = 0;
  std::string_view code;
};
std::optional<Refusal> storeRefusal(const platform::Error& err);
// Replies to a store error with its status: the store's refusals (no such page, a conflict, a
// taken title, the notebook's limits) in their own words, and anything else as a failed write,
// 500 with what (such as "could not save the page"), while the path and cause go to the log.
void storeFail(platform::Response& w, const platform::Error& err, const Principal& p,
               std::string_view what);
// Writes key and a time of seconds since 1970 as the client reads it: RFC 3339, or null for 0
// (never).
void writeTime(platform::JsonWriter& j, std::string_view key, int64_t t);
// Replies 200 {"ok":true}.
void replyOK(platform::Response& w);

// Reads the request's JSON body (under the request's body limit) and parses its first value
// into dst. On failure it has written 413 "request too large" or 400 "bad request: ..." and
// returns false.
[[nodiscard]] bool decode(platform::Response& w, platform::Request& r, boost::json::value& dst);

// Reads the request's JSON body and fills a record with read, which takes the parsed value
// and returns the reader's error (platform::JsonFields gives one):
//   decodeInto(w, r, [&](const boost::json::value& v) {
//     return platform::JsonFields(v, "input").Str("title", in.title).error(); });
template <class F>
[[nodiscard]] bool decodeInto(platform::Response& w, platform::Request& r, F&& read) {
  boost::json::value v;
  if (!decode(w, r, v)) return false;
  if (platform::Error e = read(v)) {
    fail(w, 400, "bad request: " + e.message());
    return false;
  }
  return true;
}

// Sends an attachment: inline when its type is one a browser may show and its bytes match it,
// else as a download, in byte ranges for what a player reads so, streamed from its sealed
// chunks, with cacheControl. whose names the notebook in the log lines.
void serveFile(platform::Response& w, platform::Request& r, const store::StoredFile& file,
               std::string_view whose, std::string_view cacheControl);

// Returns the data key of the notebook folder dir (see vault::DataKey), opened with the key or
// old_key_file.
[[nodiscard]] platform::Result<std::string> dataKeyOf(const config::Config& cfg,
                                                      const std::string& dir);
// The keys a data key file is opened with: the key, and old_key_file's during a rotation; the
// first is the data key of a notebook without the file.
std::vector<std::string> keysOf(const config::Config& cfg);
// Writes the data key file of a notebook that has none, its data key sealed under the key, so
// that the notebook no longer depends on which key the settings name (called once it opened).
[[nodiscard]] platform::Error recordDataKey(const config::Config& cfg, const std::string& dir);
// Derives a cipher of the notebook folder dir for a subject that is no person's (the person
// file's), from the folder's data key.
[[nodiscard]] platform::Result<vault::Cipher> subjectCipher(const config::Config& cfg,
                                                            const std::string& dir,
                                                            std::string_view subject);
// Derives the cipher of a person's own files (the same key as their pages) for subject sub.
[[nodiscard]] platform::Result<vault::Cipher> cipherOf(const config::Config& cfg,
                                                       std::string_view sub);
// Derives the cipher of a notebook's file name that is sealed for its folder rather than its
// owner (the access tokens, the shared links), so that what names only the folder can be checked
// before the server knows whose the notebook is.
[[nodiscard]] platform::Result<vault::Cipher> folderCipher(const config::Config& cfg,
                                                           const std::string& dir,
                                                           std::string_view name);
// Reads whose notebook the folder dir is from its person file; nothing when it has none.
[[nodiscard]] platform::Result<std::optional<SessionData>> whoseFolder(const config::Config& cfg,
                                                                       const std::string& dir);
// Marks a file that was read but does not open, parse or hold what it should.
extern const platform::Error ErrDamaged;
// Reads a sealed JSON file whose associated data is id; nothing (not an error) when it does not
// exist. A file that does not open or parse is an error naming the path, marked ErrDamaged.
[[nodiscard]] platform::Result<std::optional<boost::json::value>> readSealed(
    const std::string& path, const vault::Cipher& box, std::string_view id);
// Moves a damaged file of a person's folder out of the way, untouched, to "<path>.damaged" (or
// "<path>.damaged.2" and on when that is taken by an earlier one), and flushes the folder; gives
// the new path. What could not be read may still be mended by hand, or read by the Tarn that
// wrote it.
[[nodiscard]] platform::Result<std::string> setAside(const std::string& path);
// Sets the damaged file at path aside and writes its replacement with write; when that fails
// the damaged file is put back. Gives where it was set aside.
[[nodiscard]] platform::Result<std::string> replaceDamaged(
    const std::string& path, const std::function<platform::Error()>& write);
// Seals plain for id and writes it whole (flushed, renamed into place) at path, mode 0600,
// making its folder (0700) when needed.
[[nodiscard]] platform::Error writeSealed(const std::string& path, const vault::Cipher& box,
                                          std::string_view id, const std::string& plain);

// The browser client's files, built into the executable from internal/web/static.
std::span<const platform::EmbeddedFile> staticFiles();
// A hash of those files, names and contents: it changes with every change to the client.
std::string_view staticBuild();

}  // namespace tarn::web
