// Files and folders. Every file is written whole: into a temporary file beside it, flushed
// to stable storage, renamed over the old one, and the folder flushed after the rename, so
// a power loss leaves the old or the new file, never an empty or torn one.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::platform {

// Writes data to path through path+".tmp" with the given permissions; see above.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file. A missing file gives an error marked ErrNotExist.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);
// Lists the names in a folder (no "." or ".."), in byte order of the names.
[[nodiscard]] Result<std::vector<std::string>> ListDir(const std::string& path);
// Makes a folder and its parents with the given permissions; an existing folder is fine.
[[nodiscard]] Error MakeDirs(const std::string& path, mode_t mode);
// Removes a file (or an empty folder).
[[nodiscard]] Error RemoveFile(const std::string& path);
// Flushes a folder's entries (after a rename or a removal in it).
[[nodiscard]] Error SyncDir(const std::string& path);
// Whether a regular file is at path.
bool IsRegularFile(const std::string& path);
// The folder part of a path ("." when it has none), as a person would name it.
std::string DirName(const std::string& path);
// Joins two path parts with one slash.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace tarn::platform
