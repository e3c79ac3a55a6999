// The check command: tests the settings and the sign-in provider without starting.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "cmd/tarn/serve.h"
#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/format.h"
#include "internal/platform/time.h"

namespace tarn::cmd {

// Loads the settings, asks the provider for its metadata over the network and reports what to
// allow or change there. Findings collect in two places: out holds the report and changes holds
// the faults that make the command fail. Nothing is printed until both are complete, so an early
// return leaves standard output empty. The helpers at the top serve the other commands too: errors
// passed through asConfigError carry the configError mark, which main turns into exit status 2.
const platform::Error configError = platform::Error::Fixed("configError");

platform::Error asConfigError(platform::Error err) {
  return platform::Error::Mark(configError, std::move(err));
}

// Call this before Parse and read the result after it. The -config flag wins over TARN_CONFIG,
// which wins over tarn.json in the working directory; an empty TARN_CONFIG counts as unset.
std::string* configFlag(platform::FlagSet& fs) {
  const char* env = std::getenv("TARN_CONFIG");
  std::string def = env != nullptr && *env != '\0' ? env : "tarn.json";
  return fs.String("config", def, "path of the settings file");
}

namespace {

// How far this machine's clock is ahead of the one that wrote an HTTP Date header, in
// seconds; nothing when the header is missing or unreadable.
std::optional<int64_t> clockSkew(const std::string& date) {
  std::tm tm{};
  // strptime stops after the last character it matched, so anything but the end of the string
  // there means trailing text, and the date is refused.
  const char* end = ::strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC whatever the machine's time zone. A local clock at 1000 against
  // a header of 940 gives 60, and a negative result means this machine is behind.
  return platform::UnixSeconds(platform::Now()) - static_cast<int64_t>(::timegm(&tm));
}

}  // namespace

platform::Error check(const std::vector<std::string>& args) {
  platform::FlagSet fs("check", platform::ErrorHandling::ExitOnError);
  std::string* path = configFlag(fs);
  (void)fs.Parse(args);  // exits on a bad flag or -h

  // check never saves: a missing settings file stays missing.
  auto holder = config::Load(*path);
  if (!holder) return asConfigError(holder.error());
  config::Config cfg = (*holder)->Get();
  if (platform::Error e = cfg.Check()) return asConfigError(e);

  auto client = oidc::New(cfg.OIDC.Issuer, cfg.OIDC.ClientID, cfg.OIDC.ClientSecret,
                          cfg.RedirectURL(), std::chrono::seconds(cfg.Leeway()));
  // A failure here is returned without the configError mark, so an unreachable provider exits with
  // 1, not 2.
  auto d = client->Discover(platform::Context::WithTimeout(std::chrono::seconds(15)));
  if (!d) return d.error();

  // What to change, one line each; any of them makes check fail.
  std::vector<std::string> changes;
  std::string out;
  const std::string provider = cfg.ProviderName();
  out += provider + " answered at " + cfg.OIDC.Issuer + "\n";
  out += "  sign-in page: " + d->AuthorizationEndpoint + "\n";
  out += "  token address: " + d->TokenEndpoint + "\n";
  // An empty method leaves out the line below and later adds a change to the list.
  std::string method = oidc::AuthMethod(*d);
  if (!method.empty()) out += "  the client secret is sent by " + method + "\n";
  if (!d->UserinfoEndpoint.empty()) {
    out += "  UserInfo address: " + d->UserinfoEndpoint + "\n";
  }
  out += "Make sure the provider in " + provider + " allows this redirect URI exactly:\n";
  out += "  " + cfg.RedirectURL() + "\n";
  if (cfg.ProviderLogout() && !d->EndSessionEndpoint.empty()) {
    out += "Signing out of Tarn signs out of " + provider +
           " too; allow this post-logout redirect URI:\n";
    out += "  " + cfg.SignedOutURL() + "\n";
  }
  auto joined = [](const std::vector<std::string>& list) {
    std::string s;
    for (const auto& a : list) s += (s.empty() ? "" : ", ") + a;
    return s;
  };
  if (!cfg.Allowed.empty()) out += "Only these may sign in: " + joined(cfg.Allowed) + "\n";
  if (!cfg.AllowedGroups.empty()) {
    out += std::string(cfg.Allowed.empty() ? "Only members" : "And members") +
           " of these groups may sign in: " + joined(cfg.AllowedGroups) + "\n";
  }
  if (cfg.Allowed.empty() && cfg.AllowedGroups.empty()) {
    out += "Everyone " + provider + " lets into the application gets their own notebook.\n";
  }

  // Each notebook's folder follows the issuer as written, so a slash of difference is worth
  // settling before anyone signs in.
  if (d->Issuer != cfg.OIDC.Issuer) {
    // This goes into the report and not into changes, so a differing issuer alone doesn't make
    // check fail.
    out += platform::Format(
        "Note: the provider calls itself %q, and oidc.issuer is %q; use %q, exactly as the "
        "provider writes it, before anyone signs in (each notebook follows the issuer as "
        "written)\n",
        d->Issuer, cfg.OIDC.Issuer, d->Issuer);
  }
  // An empty list is passed over; only a list that names other types but not "code" counts as a
  // fault.
  if (!d->ResponseTypes.empty() && std::find(d->ResponseTypes.begin(), d->ResponseTypes.end(),
                                             "code") == d->ResponseTypes.end()) {
    changes.push_back(
        "the provider does not offer the \"code\" response type; make it an OAuth2/OpenID "
        "provider for the authorization code flow");
  }
  if (method.empty()) {
    changes.push_back(
        "the provider accepts neither client_secret_post nor client_secret_basic at its token "
        "address; set its client authentication to one of them");
  }
  // An unreadable date skips the test. With a leeway of 60, a skew of -60 passes and -61 is
  // reported as 61 seconds behind.
  if (auto skew = clockSkew(d->Date); skew && std::abs(*skew) > cfg.Leeway()) {
    changes.push_back(platform::Format(
        "this machine's clock is %d seconds %s the provider's, more than the leeway of %d "
        "seconds; set the clock right (NTP) or raise oidc.leeway_seconds",
        std::abs(*skew), *skew > 0 ? "ahead of" : "behind", cfg.Leeway()));
  }
  for (const std::string& c : changes) out += "Change: " + c + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushed before returning, so the report is out before main writes the error that refers to the
  // changes "listed above".
  std::fflush(stdout);
  if (!changes.empty()) {
    return platform::Error::New("the provider's set-up needs the changes listed above");
  }
  return platform::Error();
}

}  // namespace tarn::cmd
