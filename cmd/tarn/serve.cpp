// The serve command: loads and completes the settings, checks them and runs the server.
#include <cstdlib>

#include "cmd/tarn/serve.h"
#include "internal/config/config.h"
#include "internal/platform/format.h"

namespace tarn::cmd {

platform::Error serve(const std::vector<std::string>& args) {
  platform::FlagSet fs("serve", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  std::string* listen = fs.String("listen", "", "override the listen address");
  std::string* data = fs.String("data", "", "override the folder the notes are kept in");
  (void)fs.Parse(args);  // exits on a bad flag or -h

  // The flags work through the environment, which outranks the file, so a flag never
  // changes the settings file.
  if (!listen->empty()) ::setenv("TARN_LISTEN", listen->c_str(), 1);
  if (!data->empty()) ::setenv("TARN_DATA", data->c_str(), 1);

  auto holder = config::Load(*path);
  if (!holder) return asConfigError(holder.error());
  // Saved before the check, so a first start leaves a settings file with its generated
  // secrets to fill in.
  if ((*holder)->NeedsSave()) {
    if (platform::Error e = (*holder)->Save()) {
      return platform::Errorf("could not write %s: %w", *path, e);
    }
  }
  config::Config cfg = (*holder)->Get();
  if (platform::Error e = cfg.Check()) return asConfigError(e);

  return platform::Error::New("this build of tarn has no HTTP server yet");
}

}  // namespace tarn::cmd
