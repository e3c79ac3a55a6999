// Snapshots of the data folder: each one a folder named by its UTC time under the backup folder,
// holding every file of the data folder as it was (still sealed) and a manifest with each file's
// size and SHA-256. A file unchanged since the previous snapshot is a hard link to that
// snapshot's copy, so a snapshot costs the disk only what changed. A snapshot is made under a
// hidden name and renamed into place with its manifest, so a folder with a visible name is
// always complete; a snapshot that fails leaves every older one as it was.
//
// The functions share nothing and may run on any thread; two snapshots into one backup folder
// at once are the caller's to prevent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace tarn::backup {

// The manifest's name inside a snapshot.
inline constexpr std::string_view kManifest = "manifest";

// Runs copy while the notebook in the folder dir cannot change (its lock held, its writes held
// back), or says why it cannot be held: an error marked ErrHeld when another process has the
// notebook open and cannot be asked to hold it.
using Still = std::function<platform::Error(const std::string& dir,
                                            const std::function<platform::Error()>& copy)>;
extern const platform::Error ErrHeld;

// Marks the error of Take stopped by its caller.
extern const platform::Error ErrStopped;

// A notebook another process had open while a snapshot was taken: the snapshot holds the copy of
// the snapshot named from (a link to it, made by the snapshot before), or none when from is empty.
struct Held {
  std::string path;  // the notebook's folder, as "users/<name>"
  std::string from;
};

// What a snapshot took: its folder, its files and bytes, how many of them are links to the
// previous snapshot, the notebooks it could not hold, and how long it took.
struct Taken {
  std::string dir;
  int64_t files = 0, bytes = 0, linked = 0, copiedBytes = 0;
  std::vector<Held> held;
  double seconds = 0;
};

// Writes a snapshot of dataDir into a new folder under backupDir (made 0700), each notebook of
// users/ copied inside still. A notebook still says is held elsewhere does not stop it: its copy
// is the previous snapshot's. Once *stopping holds, it stops at the next file with ErrStopped,
// leaving nothing of itself.
[[nodiscard]] platform::Result<Taken> Take(const std::string& dataDir, const std::string& backupDir,
                                           const Still& still, platform::Time now,
                                           const std::atomic<bool>* stopping = nullptr);

// Removes what snapshots cut short left under backupDir (hidden folders, never complete ones).
void RemoveUnfinished(const std::string& backupDir);

// One file of a snapshot as its manifest lists it.
struct Entry {
  std::string path;  // relative to the snapshot, with "/" between folders
  int64_t size = 0;
  int64_t mtime = 0;   // the data file's modification time, in nanoseconds since 1970
  std::string sha256;  // 64 hexadecimal digits
};
// Reads a snapshot's manifest.
[[nodiscard]] platform::Result<std::vector<Entry>> ReadManifest(const std::string& snapshot);
// Reads the notebooks a snapshot's manifest says were held elsewhere.
[[nodiscard]] platform::Result<std::vector<Held>> ReadHeld(const std::string& snapshot);

// A file of a snapshot that does not match its manifest, and how.
struct Damage {
  std::string path, what;
};
// Checks every file the manifest lists (present, size, SHA-256) and that nothing else is there.
[[nodiscard]] platform::Result<std::vector<Damage>> CheckFiles(const std::string& snapshot);

// Returns the names of the complete snapshots under backupDir, oldest first.
std::vector<std::string> Snapshots(const std::string& backupDir);

// How many snapshots to keep: the newest of each of the last Days days, Weeks weeks and Months
// months (of 30 days), as "7d,4w,12m" says it.
struct Keep {
  int days = 0, weeks = 0, months = 0;
};
// Reads a backup_keep setting; empty keeps every snapshot.
[[nodiscard]] platform::Result<Keep> ParseKeep(std::string_view text);
// Returns the snapshots of names (as Snapshots gives them) that keep does not keep at now; the
// newest is always kept.
std::vector<std::string> Thin(const std::vector<std::string>& names, const Keep& keep,
                              platform::Time now);

// The time a snapshot's name gives, or nothing for another name.
[[nodiscard]] platform::Result<platform::Time> TimeOf(std::string_view name);

}  // namespace tarn::backup
