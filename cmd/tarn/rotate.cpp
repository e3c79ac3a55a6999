// The rotate-key command: re-seals every notebook's data key under a new server key, notebook by
// notebook, without rewriting any page: each step is one small file written whole under the
// notebook's lock, whose rename into place switches that notebook to the new key. A rotation cut
// short is run again and goes on where it stopped; meanwhile each notebook opens with the old key
// or the new one, and a server given the new key and old_key_file opens them all.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cmd/tarn/backup.h"
#include "cmd/tarn/revoke.h"
#include "cmd/tarn/serve.h"
#include "internal/platform/control.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/vault/vault.h"
#include "internal/web/tokens.h"

namespace tarn::cmd {

namespace {

using platform::Error;
using platform::Errorf;

// The notebook folders under the data folder (never a restore's or a write's hidden one).
platform::Result<std::vector<std::string>> notebookFolders(const config::Config& cfg) {
  std::string users = platform::JoinPath(cfg.DataDir, "users");
  auto names = platform::ListDir(users);
  if (!names) {
    if (platform::is(names.error(), platform::ErrNotExist)) return std::vector<std::string>{};
    return platform::Fail(names.error());
  }
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    std::string dir = platform::JoinPath(users, name);
    if (!name.starts_with(".") && std::filesystem::is_directory(dir)) out.push_back(dir);
  }
  return out;
}

}  // namespace

Error rotateKey(const std::vector<std::string>& args) {
  platform::FlagSet fs("rotate-key", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  std::string* data = fs.String("data", "", "override the folder the notes are kept in");
  std::string* next = fs.String("new", "", "the file that holds the new key");
  (void)fs.Parse(args);  // exits on a bad flag or -h
  if (next->empty() || !fs.Args().empty()) {
    return asConfigError(Error::New(
        "rotate-key takes the file of the new key: tarn rotate-key -new /etc/tarn/key.new"));
  }
  if (!data->empty()) ::setenv("TARN_DATA", data->c_str(), 1);
  auto holder = config::Load(*path);
  if (!holder) return asConfigError(holder.error());
  config::Config cfg = (*holder)->Get();
  if (cfg.Key.size() < 32) return asConfigError(cfg.Check());
  auto fresh = config::ReadKeyFile(*next);
  if (!fresh) return asConfigError(fresh.error());
  if (fresh->size() < 32) {
    return asConfigError(Errorf("the new key in %s must be at least 32 characters", *next));
  }
  if (*fresh == cfg.Key) {
    return asConfigError(Errorf("the new key in %s is the key the settings give already", *next));
  }
  // A running server keeps the data keys it read in memory, and would go on with the old.
  auto answer = platform::AskControl(controlPath(cfg), "ping", std::chrono::seconds(5));
  if (answer || !is(answer.error(), platform::ErrNoAnswer)) {
    return Errorf("a Tarn server is running on %s; stop it, then run tarn rotate-key again",
                  cfg.DataDir);
  }
  auto folders = notebookFolders(cfg);
  if (!folders) return folders.error();
  const std::string& issuer = cfg.OIDC.Issuer;
  int64_t resealed = 0, already = 0;
  for (const std::string& dir : *folders) {
    auto held = platform::LockFile(platform::JoinPath(dir, "lock"));
    if (!held) {
      if (is(held.error(), platform::ErrLocked)) {
        return Errorf(
            "the notebook in %s is open on another Tarn server; stop it, then run tarn rotate-key "
            "again (the notebooks done so far stay done)",
            dir);
      }
      return held.error();
    }
    bool has = platform::IsRegularFile(platform::JoinPath(dir, vault::kDataKeyFile));
    if (has && vault::DataKey(dir, {*fresh}, issuer)) {
      already++;  // done by a rotation that was cut short
      continue;
    }
    // A notebook without the file has the old key for its data key (the one that switches it
    // is the rename of its file into place).
    std::vector<std::string> keys{cfg.Key};
    if (!cfg.OldKey.empty()) keys.insert(keys.begin(), cfg.OldKey);
    auto key = vault::DataKey(dir, keys, issuer);
    if (!key) return key.error();
    if (Error e = vault::WriteDataKey(dir, *key, *fresh, issuer)) return e;
    resealed++;
  }
  // The tokens made before tokens named their notebook are found through an index beside the
  // folders, sealed with the server key itself.
  if (Error e = web::ResealTokenIndex(cfg, *fresh)) return e;
  std::string text = platform::Format(
      "sealed the data keys of %d notebooks under the new key (%d were already)\n"
      "now make %s the key (key_file, TARN_KEY_FILE or key) and start the server: the old key "
      "can go, since no notebook needs it any more\n",
      resealed, already, *next);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return Error();
}

}  // namespace tarn::cmd
