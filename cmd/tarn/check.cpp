// The check command: tests the settings and the sign-in provider without starting.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cmd/tarn/serve.h"
#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/format.h"

namespace tarn::cmd {

const platform::Error configError = platform::Error::Fixed("configError");

platform::Error asConfigError(platform::Error err) {
  return platform::Error::Mark(configError, std::move(err));
}

std::string* configFlag(platform::FlagSet& fs) {
  const char* env = std::getenv("TARN_CONFIG");
  std::string def = env != nullptr && *env != '\0' ? env : "tarn.json";
  return fs.String("config", def, "path of the settings file");
}

platform::Error check(const std::vector<std::string>& args) {
  platform::FlagSet fs("check", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  fs.Parse(args).IgnoreError();  // exits on a bad flag or -h

  // check never saves: a missing settings file stays missing.
  auto holder = config::Load(*path);
  if (!holder) return asConfigError(holder.error());
  config::Config cfg = (*holder)->Get();
  if (platform::Error e = cfg.Check()) return asConfigError(e);

  auto client =
      oidc::New(cfg.OIDC.Issuer, cfg.OIDC.ClientID, cfg.OIDC.ClientSecret, cfg.RedirectURL());
  auto d = client->Discover(platform::Context::WithTimeout(std::chrono::seconds(15)));
  if (!d) return d.error();

  std::string out;
  out += "Authentik answered at " + cfg.OIDC.Issuer + "\n";
  out += "  sign-in page: " + d->AuthorizationEndpoint + "\n";
  out += "  token address: " + d->TokenEndpoint + "\n";
  out += "Make sure the provider in Authentik allows this redirect URI exactly:\n";
  out += "  " + cfg.RedirectURL() + "\n";
  if (!cfg.Allowed.empty()) {
    std::string list;
    for (const auto& a : cfg.Allowed) list += (list.empty() ? "" : ", ") + a;
    out += "Only these may sign in: " + list + "\n";
  } else {
    out += "Everyone Authentik lets into the application gets their own notebook.\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return platform::Error();
}

}  // namespace tarn::cmd
