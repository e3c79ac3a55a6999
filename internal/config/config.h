// The server's settings: one JSON settings file, completed with defaults and generated
// secrets on first start, each value but the cookie secret overridable by a TARN_ variable.
// The file is read once; everyone asks the Holder for the effective settings (file plus
// environment) each time they need them.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::config {

// The example notebook address used in the help text and the settings messages.
inline constexpr std::string_view kExampleURL = "https://notes.example.com";
// The example issuer address used in the settings messages.
inline constexpr std::string_view kExampleIssuer = "https://auth.example.com/application/o/tarn/";

// The sign-in provider's client settings.
struct OIDC {
  std::string Issuer;        // issuer
  std::string ClientID;      // client_id
  std::string ClientSecret;  // client_secret
  // logout (left out when empty): "provider" to end the provider's session too at sign-out
  // when it publishes an end_session_endpoint (the default), "local" for Tarn's alone.
  std::string Logout{};
  int64_t LeewaySeconds = 0;  // leeway_seconds (left out when 0): clock leeway; 0: 60
  // name (left out when empty): what the provider is called in the sign-in button, the
  // settings view and the messages; empty: Authentik.
  std::string Name{};
};

// The size of an attachment when the settings leave it out, in megabytes.
inline constexpr int64_t kDefaultMaxFileMB = 25;

// The settings record, also the settings file's layout (keys in this order).
struct Config {
  std::string Listen;                // listen: host:port of the HTTP server
  std::string DataDir;               // data_dir: where the notebooks are kept
  std::string PublicURL;             // public_url: scheme and host (and port), no path
  config::OIDC OIDC;                 // oidc
  std::vector<std::string> Allowed;  // allowed (left out when empty): who may sign in
  // allowed_groups (left out when empty): members of any of these groups may sign in too.
  std::vector<std::string> AllowedGroups;
  int64_t MaxPages = 0;  // max_pages (left out when 0): most pages in one notebook; 0: default
  int64_t MaxBytes = 0;  // max_bytes (left out when 0): most bytes of text in one; 0: default
  // notebook_idle_minutes (left out when 0): a notebook unused this long is closed; 0: 30.
  int64_t NotebookIdleMinutes = 0;
  // max_import_bytes (left out when 0): the most bytes one import may unpack to; 0: 1 GB.
  int64_t MaxImportBytes = 0;
  // max_file_mb (left out when 0): the most megabytes (1,000,000 bytes) one attachment may have;
  // 0: 25.
  int64_t MaxFileMB = 0;
  // session_hours (left out when 0): how long a sign-in lasts; 0: 24 with allowed_groups (so
  // someone taken out of a group at the provider is out within a day), else 336 (14 days).
  int64_t SessionHours = 0;
  std::string Secret;  // secret (left out when empty): cookie signing secret
  std::string Key;     // key (left out when empty): notebook encryption key
  // key_file (left out when empty): a file that holds the key instead (a systemd credential);
  // with neither, the key is kept in the file "key" beside the settings file.
  std::string KeyFile;
  // old_key_file (left out when empty): the other key of a rotation cut short (tarn rotate-key),
  // with which a notebook's data key opens when the key does not open it.
  std::string OldKeyFile;
  // The key old_key_file holds, read at each Get; never written into the settings file.
  std::string OldKey;
  // max_connections and max_connections_per_client (left out when 0, the server's defaults): open
  // connections in all and from one client address.
  int64_t MaxConnections = 0;
  int64_t MaxConnectionsPerClient = 0;
  // metrics_listen (left out when empty, and then off): host:port of a second address that serves
  // /metrics.
  std::string MetricsListen;
  // backup_dir (left out when empty, and then no snapshots are made while serving): where the
  // snapshots of the data folder go.
  std::string BackupDir;
  // backup_every_hours (left out when 0): hours between snapshots; 0: 24.
  int64_t BackupEveryHours = 0;
  // backup_keep (left out when empty, and then every snapshot is kept): which snapshots stay,
  // such as "7d,4w,12m".
  std::string BackupKeep;

  // Fills in missing values (listen, data_dir, generated secret and key), trims the public
  // address and the provider settings, and lower-cases the public address's scheme.
  void Defaults();
  // Checks that the settings are complete and safe; the message says what to fill in.
  [[nodiscard]] platform::Error Check() const;
  // The redirect address to register with the provider: PublicURL + "/auth/callback".
  std::string RedirectURL() const;
  // Whether PublicURL begins with "https://" (Defaults has lower-cased its scheme).
  bool Secure() const;
  // The clock difference with the provider that is forgiven: LeewaySeconds, or 60.
  int64_t Leeway() const { return OIDC.LeewaySeconds > 0 ? OIDC.LeewaySeconds : 60; }
  // Whether sign-out also ends the provider's session (when it offers that).
  bool ProviderLogout() const { return OIDC.Logout != "local"; }
  // The address the provider sends the browser back to after its sign-out.
  std::string SignedOutURL() const { return PublicURL + "/?signin=signedout"; }
  // How long an unused notebook stays open, in minutes: NotebookIdleMinutes, or 30.
  int64_t NotebookIdle() const { return NotebookIdleMinutes > 0 ? NotebookIdleMinutes : 30; }
  // The most pages one notebook may hold, trash included: MaxPages, or 200,000.
  int64_t PageLimit() const;
  // The most bytes of page text (titles and bodies) one notebook may hold: MaxBytes, or 2 GB.
  int64_t ByteLimit() const;
  // The most bytes one import may unpack to (and its upload be): MaxImportBytes, or 1 GB.
  int64_t ImportLimit() const;
  // How long a session lasts, in seconds: SessionHours, or the default above.
  int64_t SessionSeconds() const;
  // What the sign-in provider is called: OIDC.Name, or Authentik.
  std::string ProviderName() const { return OIDC.Name.empty() ? "Authentik" : OIDC.Name; }
  // The hours between snapshots: BackupEveryHours, or 24.
  int64_t BackupHours() const { return BackupEveryHours > 0 ? BackupEveryHours : 24; }
  // The most bytes one attachment may have: MaxFileMB megabytes, or 25 MB.
  int64_t FileLimit() const { return (MaxFileMB > 0 ? MaxFileMB : kDefaultMaxFileMB) * 1'000'000; }
};

// The quotas when the settings leave them out.
inline constexpr int64_t kDefaultMaxPages = 200'000;
inline constexpr int64_t kDefaultMaxBytes = 2'000'000'000;
inline constexpr int64_t kDefaultMaxImportBytes = 1'000'000'000;
// The session lifetimes when the settings leave it out, and the longest one allowed, in hours.
inline constexpr int64_t kDefaultSessionHours = 14 * 24;
inline constexpr int64_t kGroupsSessionHours = 24;
inline constexpr int64_t kMaxSessionHours = 366 * 24;

// Writes the record as the settings file holds it: two-space indent, keys in record order,
// empty allowed/secret/key left out, and a final line feed.
std::string Encode(const Config& c);

// The settings loaded at start. Get may be called from many threads at once; Save takes
// mu for writing.
class Holder {
 public:
  // Makes a holder of an already-made record (for tests and tools); NeedsSave is false.
  static std::shared_ptr<Holder> FromConfig(Config file, std::string path = "");

  // The effective settings: a private copy of the file's record with the environment applied.
  Config Get() const;
  // Writes the file's record (never the environment's values) to the settings path.
  [[nodiscard]] platform::Error Save();
  // Whether defaults or secrets had to be made, so the file should be written back.
  bool NeedsSave() const { return made_; }
  // The settings file's path as given to Load.
  const std::string& path() const { return path_; }

  Holder(std::string path, Config file, bool made)
      : path_(std::move(path)), file_(std::move(file)), made_(made) {}

 private:
  friend platform::Result<std::shared_ptr<Holder>> Load(const std::string& path);
  std::string path_;
  mutable std::shared_mutex mu_;
  Config file_;  // guarded by mu_; as read and completed by Defaults, no environment values
  bool made_;
  // The key read from a key file (or made for one), used when neither the settings file nor
  // TARN_KEY gives one; keyTo_ is where Save writes a key made at this start (empty: none).
  std::string key_, keyTo_;  // guarded by mu_
};

// Reads a key file: its text without the white space around it; warns when others may read it.
[[nodiscard]] platform::Result<std::string> ReadKeyFile(const std::string& path);
// The key file Load reads or writes when the settings name none: "key" beside the settings file.
std::string DefaultKeyFile(const std::string& settingsPath);

// Reads the settings file (a missing file is fine) and completes it with defaults. Never
// writes; a JSON error reads "<path>: <decoder's message>".
[[nodiscard]] platform::Result<std::shared_ptr<Holder>> Load(const std::string& path);

// Whether the URL's host (without port and IPv6 brackets) is this machine: "localhost",
// "127.0.0.1", "::1" or a name ending in ".localhost". False for text that is no URL.
bool IsLocal(std::string_view url);
// The same test on a bare host name (no port, no brackets).
bool IsLocalHost(std::string_view host);

}  // namespace tarn::config
