// The sealed JSON files of a person's folder (access tokens, preferences): sealed with the
// person's own key, bound to their name by the associated data, written like every file.
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/vault/vault.h"
#include "internal/web/internal.h"

namespace tarn::web {

const platform::Error ErrDamaged = platform::Error::Fixed("the file is damaged");

platform::Result<vault::Cipher> cipherOf(const config::Config& cfg, std::string_view sub) {
  return vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, sub);
}

platform::Result<vault::Cipher> folderCipher(const config::Config& cfg, const std::string& dir,
                                             std::string_view name) {
  std::string subject(1, '\0');
  subject += name;
  subject += ' ';
  subject += dir.substr(dir.rfind('/') + 1);
  return vault::Cipher::New(cfg.Key, cfg.OIDC.Issuer, subject);
}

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

platform::Error writeSealed(const std::string& path, const vault::Cipher& box, std::string_view id,
                            const std::string& plain) {
  if (platform::Error e = platform::MakeDirs(platform::DirName(path), 0700)) return e;
  return platform::WriteFileAtomic(path, box.Seal(plain, id), 0600);
}

}  // namespace tarn::web
