// The sealed JSON files of a person's folder (access tokens, preferences): sealed with the
// person's own key, bound to their name by the associated data, written like every file.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"
#include "internal/web/notebooks.h"

namespace tarn::web {

// Marks content that was read but could not be opened or parsed, so a caller can tell a damaged
// file from one that is absent or failed to read.
const platform::Error ErrDamaged = platform::Error::Fixed("the file is damaged");

namespace {

// The data keys read, by folder and the keys they were opened with, with the time of the file
// they came from: a request that derives a cipher reads the file again only when it changed.
struct DataKeys {
  std::mutex mu;
  struct Known {
    int64_t mtime = -1;
    std::string key;
  };
  std::map<std::string, Known, std::less<>> by;  // guarded by mu
};

DataKeys& dataKeys() {
  static DataKeys* keys = new DataKeys();  // never destroyed: threads may use it at exit
  return *keys;
}

}  // namespace

std::vector<std::string> keysOf(const config::Config& cfg) {
  // A notebook without a data key file has the key it was sealed with before data keys: during
  // a rotation (old_key_file set) that is the old key, since every notebook the new key has
  // opened has its file.
  if (cfg.OldKey.empty()) return {cfg.Key};
  return {cfg.OldKey, cfg.Key};
}

platform::Result<std::string> dataKeyOf(const config::Config& cfg, const std::string& dir) {
  struct stat st;
  std::string path = platform::JoinPath(dir, vault::kDataKeyFile);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return keysOf(cfg)[0];
    return platform::Fail(platform::ErrnoError("stat", path, errno));
  }
  int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  std::string id = dir + '\0' + cfg.Key + '\0' + cfg.OldKey;
  DataKeys& keys = dataKeys();
  {
    std::lock_guard lock(keys.mu);
    auto it = keys.by.find(id);
    if (it != keys.by.end() && it->second.mtime == mtime) return it->second.key;
  }
  auto key = vault::DataKey(dir, keysOf(cfg), cfg.OIDC.Issuer);
  if (!key) return key;
  std::lock_guard lock(keys.mu);
  keys.by[id] = {mtime, *key};
  return key;
}

platform::Error recordDataKey(const config::Config& cfg, const std::string& dir) {
  if (platform::IsRegularFile(platform::JoinPath(dir, vault::kDataKeyFile))) return {};
  auto key = dataKeyOf(cfg, dir);
  if (!key) return key.error();
  return vault::WriteDataKey(dir, *key, cfg.Key, cfg.OIDC.Issuer);
}

platform::Result<vault::Cipher> cipherOf(const config::Config& cfg, std::string_view sub) {
  auto key = dataKeyOf(cfg, userDir(cfg, sub));
  if (!key) return platform::Fail(key.error());
  return vault::Cipher::New(*key, cfg.OIDC.Issuer, sub);
}

platform::Result<vault::Cipher> subjectCipher(const config::Config& cfg, const std::string& dir,
                                              std::string_view subject) {
  auto key = dataKeyOf(cfg, dir);
  if (!key) return platform::Fail(key.error());
  return vault::Cipher::New(*key, cfg.OIDC.Issuer, subject);
}

platform::Result<vault::Cipher> folderCipher(const config::Config& cfg, const std::string& dir,
                                             std::string_view name) {
  std::string subject(1, '\0');
  subject += name;
  subject += ' ';
  subject += dir.substr(dir.rfind('/') + 1);
  return subjectCipher(cfg, dir, subject);
}

// Gives an empty optional when the file does not exist, the parsed JSON when it opens, and an
// error otherwise. The id must equal the one given to writeSealed, since it is authenticated along
// with the content; a mismatch is reported as ErrDamaged, just like altered bytes.
platform::Result<std::optional<boost::json::value>> readSealed(const std::string& path,
                                                               const vault::Cipher& box,
                                                               std::string_view id) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (platform::is(data.error(), platform::ErrNotExist)) {
      return std::optional<boost::json::value>();
    }
    return platform::Fail(data.error());
  }
  auto plain = box.Open(*data, id);
  auto damaged = [&](const platform::Error& e) {
    return platform::Fail(platform::Error::Mark(ErrDamaged, platform::Errorf("%s: %w", path, e)));
  };
  if (!plain) return damaged(plain.error());
  auto v = platform::ParseJson(*plain);
  if (!v) return damaged(v.error());
  return std::optional<boost::json::value>(std::move(*v));
}

platform::Result<std::string> setAside(const std::string& path) {
  for (int n = 1;; ++n) {
    std::string to = n == 1 ? path + ".damaged" : platform::Format("%s.damaged.%d", path, n);
    platform::Error e = platform::RenameNoReplace(path, to);
    if (!e) {
      if (platform::Error s = platform::SyncDir(platform::DirName(path))) return platform::Fail(s);
      return to;
    }
    // Only a name already taken is worth another try.
    if (!platform::IsRegularFile(to) || n >= 1000) {
      return platform::Fail(platform::Errorf("%s could not be set aside: %w", path, e));
    }
  }
}

platform::Result<std::string> replaceDamaged(const std::string& path,
                                             const std::function<platform::Error()>& write) {
  auto aside = setAside(path);
  if (!aside) return aside;
  if (platform::Error e = write()) {
    // The damaged file goes back, so that what it said is not lost with no word of it, and the
    // next request tries again (on a full disk, once there is room).
    if (platform::Error back = platform::RenameNoReplace(*aside, path)) {
      platform::Logf("%s: could not put the damaged file back (%v) after: %v", path, back, e);
    }
    return platform::Fail(e);
  }
  return aside;
}

// Makes the folder first, because a person's first save may find none. The content is sealed
// before it reaches the disk, and both modes admit the owner only.
platform::Error writeSealed(const std::string& path, const vault::Cipher& box, std::string_view id,
                            const std::string& plain) {
  if (platform::Error e = platform::MakeDirs(platform::DirName(path), 0700)) return e;
  return platform::WriteFileAtomic(path, box.Seal(plain, id), 0600);
}

}  // namespace tarn::web
