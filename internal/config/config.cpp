/*
 * Loads Tarn's settings from a JSON file, lays TARN_ environment variables over them, checks the
 * result and writes the file back. Load parses the file and settles where the encryption key comes
 * from, then hands both to a Holder, which keeps the file's own values apart from the key read or
 * made. Get copies those values under a lock, applies the environment and runs Defaults, so what
 * it returns is complete but not yet checked; Check is a separate step that reports the first
 * problem it meets. Save writes only the file's own values, so nothing taken from the environment
 * reaches the disk.
 */
#include "internal/config/config.h"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/unicode.h"

namespace tarn::config {

namespace {

using platform::Error;
using platform::Errorf;

// The least length, in bytes, of the key, the old key and the cookie secret. What generateSecret
// makes has 43 characters and so passes.
constexpr size_t kMinKey = 32;

// A new secret: 32 random bytes, base64url without padding (43 characters).
std::string generateSecret() { return platform::Base64URL(platform::RandomBytes(32)); }

// The variable's value trimmed of white space, empty when unset.
std::string env(const char* name) {
  // A variable set to nothing but white space counts as unset here, so a blank TARN_KEY neither
  // overrides a key nor stops one from being made.
  const char* v = std::getenv(name);
  return v ? std::string(platform::TrimSpace(v)) : std::string();
}

// Whether TARN_KEY supplies the key, so none is generated into the file.
bool keyInEnv() { return !env("TARN_KEY").empty(); }

// Keeps the redirect URI in Check's message readable while public_url is itself among the empty
// settings.
std::string orPlaceholder(const std::string& publicURL) {
  return publicURL.empty() ? "https://your-address" : publicURL;
}

}  // namespace

// A key file others may read is warned of, as the settings file is.
platform::Result<std::string> ReadKeyFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return data;
  struct stat st;
  // Mode bits for the group and for others: 0640 & 077 leaves 040 and warns, 0600 leaves 0. It is
  // only a warning; the key is still used.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    platform::Logf(
        "warning: %s can be read by other users of this machine; it holds the encryption key "
        "(chmod 600 %s)",
        path, path);
  }
  // Save ends the key file with a line feed, which must not become part of the key; without the
  // trim, Load's comparison with the settings file's key would fail too.
  return std::string(platform::TrimSpace(*data));
}

namespace {

// Counts bytes and never cuts: a string already at the width comes back as it is, with no space
// after it.
std::string padRight(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// Splits TARN_ALLOWED at commas, semicolons and line feeds, dropping empty parts.
std::vector<std::string> splitAllowed(std::string_view v) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others. For "ann, bob;;"
  // the parts end at 3, 8, 9 and 10, giving "ann", "bob" and two empty ones that are dropped.
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == ',' || v[i] == ';' || v[i] == '\n') {
      std::string_view part = platform::TrimSpace(v.substr(start, i - start));
      if (!part.empty()) out.emplace_back(part);
      start = i + 1;
    }
  }
  return out;
}

// A variable's whole number above 0; -1 for anything else, which the settings check refuses.
int64_t wholeNumber(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be digits: "12" gives 12, while "12MB" stops early, "0" is not above 0 and
  // a number too big for 64 bits sets ec, so each of these gives -1. A 0 in the settings file
  // means the default, but a 0 in a variable is refused.
  return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : -1;
}

// Accepts an http or https address with a host, and plain http only for this machine.
Error checkURL(std::string_view name, const std::string& value) {
  // A URI reference may be relative, so "tarn.example.org" parses, as a path without scheme or
  // host; that is why both are tested below. The scheme is lowered here because Defaults does so
  // for PublicURL but not for the issuer.
  auto u = boost::urls::parse_uri_reference(value);
  std::string scheme = u ? platform::ToLower(u->scheme()) : "";
  if (!u || u->host_address().empty() || (scheme != "https" && scheme != "http")) {
    return Errorf("%s must be a full address such as %s (got %q)", name, kExampleURL, value);
  }
  if (scheme == "http" && !IsLocalHost(u->host_address())) {
    return Errorf("%s must use https unless it points at this machine (got %q)", name, value);
  }
  return Error();
}

// The names must stay the same as those Encode writes inside "oidc".
Error readOIDC(const boost::json::value& v, OIDC& o) {
  return platform::JsonFields(v, "config.OIDC")
      .Str("issuer", o.Issuer)
      .Str("client_id", o.ClientID)
      .Str("client_secret", o.ClientSecret)
      .Str("logout", o.Logout)
      .Int("leeway_seconds", o.LeewaySeconds)
      .Str("name", o.Name)
      .error();
}

// The counterpart of Encode: a setting added here but not there would be lost from the file at the
// next Save.
Error readConfig(const boost::json::value& v, Config& c) {
  return platform::JsonFields(v, "config.Config")
      .Str("listen", c.Listen)
      .Str("data_dir", c.DataDir)
      .Str("public_url", c.PublicURL)
      .Value("oidc", [&](const boost::json::value& o) { return readOIDC(o, c.OIDC); })
      .Strs("allowed", c.Allowed)
      .Strs("allowed_groups", c.AllowedGroups)
      .Int("max_pages", c.MaxPages)
      .Int("max_bytes", c.MaxBytes)
      .Int("notebook_idle_minutes", c.NotebookIdleMinutes)
      .Int("max_import_bytes", c.MaxImportBytes)
      .Int("max_file_mb", c.MaxFileMB)
      .Int("session_hours", c.SessionHours)
      .Str("secret", c.Secret)
      .Str("key", c.Key)
      .Str("key_file", c.KeyFile)
      .Str("old_key_file", c.OldKeyFile)
      .Int("max_connections", c.MaxConnections)
      .Int("max_connections_per_client", c.MaxConnectionsPerClient)
      .Str("metrics_listen", c.MetricsListen)
      .Str("backup_dir", c.BackupDir)
      .Int("backup_every_hours", c.BackupEveryHours)
      .Str("backup_keep", c.BackupKeep)
      .error();
}

}  // namespace

// Fills what is empty and tidies what was typed. It runs on the file's values in Load and again on
// the merged ones in Get, so values from the environment are tidied too, and running it twice
// changes nothing further.
void Config::Defaults() {
  if (Listen.empty()) Listen = "127.0.0.1:8490";
  if (DataDir.empty()) DataDir = "data";
  // Made anew on each call that finds it empty, so a secret lasts only if the filled Config is
  // kept. Load keeps it in the Holder; otherwise every Get would have another secret and sealed
  // sessions would stop opening.
  if (Secret.empty()) Secret = generateSecret();
  if (Key.empty()) Key = generateSecret();
  PublicURL = std::string(platform::TrimSpace(PublicURL));
  while (!PublicURL.empty() && PublicURL.back() == '/') PublicURL.pop_back();
  // Schemes are case-insensitive, and everything that asks whether the address is https
  // (Secure cookies, HSTS) compares with the lower-case form made here, once.
  if (auto u = boost::urls::parse_uri_reference(PublicURL); u && u->has_scheme()) {
    size_t n = u->scheme().size();
    PublicURL = platform::ToLower(PublicURL.substr(0, n)) + PublicURL.substr(n);
  }
  // A value of white space alone becomes empty here, so Check lists it as missing.
  OIDC.Issuer = std::string(platform::TrimSpace(OIDC.Issuer));
  OIDC.ClientID = std::string(platform::TrimSpace(OIDC.ClientID));
  OIDC.ClientSecret = std::string(platform::TrimSpace(OIDC.ClientSecret));
  OIDC.Name = std::string(platform::TrimSpace(OIDC.Name));
}

// Returns the first problem found, or an empty Error. It expects Defaults to have run, as Get
// does: the path test relies on the trailing slashes being gone.
Error Config::Check() const {
  // Get leaves OldKey empty when the file cannot be read, so an unreadable file and a key that is
  // too short both end here.
  if (!OldKeyFile.empty() && OldKey.size() < kMinKey) {
    return Errorf(
        "old_key_file (or TARN_OLD_KEY_FILE) must name a readable file of a key of at least %d "
        "characters (got %q)",
        kMinKey, OldKeyFile);
  }
  if (Key.size() < kMinKey) {
    return Errorf(
        "the encryption key (key, or TARN_KEY) must be at least %d characters; leave it out to "
        "have one made, or make one with: openssl rand -base64 32",
        kMinKey);
  }
  // Anyone who can guess the secret can seal a session for anyone, so it is held to the
  // key's length.
  if (Secret.size() < kMinKey) {
    return Errorf(
        "the cookie secret (secret) must be at least %d characters; leave it out to have one "
        "made",
        kMinKey);
  }
  for (auto [n, name] : {std::pair{MaxConnections, "max_connections"},
                         std::pair{MaxConnectionsPerClient, "max_connections_per_client"}}) {
    // 0 stands for the default, and the upper bound keeps the number within a signed 32-bit
    // integer.
    if (n < 0 || n > INT32_MAX) {
      return Errorf("%s must be a number of connections, or 0 for the default (got %d)", name, n);
    }
  }
  // The required settings are gathered and reported together, so a first start names all that are
  // empty at once. This comes before the address checks, which would otherwise complain of an
  // empty address first.
  struct Missing {
    const std::string& value;
    const char* name;
    const char* var;
    std::string about;
  } settings[] = {
      {PublicURL, "public_url", "(TARN_PUBLIC_URL)",
       "where you open Tarn, such as " + std::string(kExampleURL)},
      {OIDC.Issuer, "oidc.issuer", "(TARN_OIDC_ISSUER)",
       "from " + ProviderName() + ", such as " + std::string(kExampleIssuer)},
      {OIDC.ClientID, "oidc.client_id", "(TARN_OIDC_CLIENT_ID)",
       "the Client ID of the " + ProviderName() + " provider"},
      {OIDC.ClientSecret, "oidc.client_secret", "(TARN_OIDC_CLIENT_SECRET)",
       "the Client Secret of the " + ProviderName() + " provider"},
  };
  std::string lines;
  for (const auto& s : settings) {
    if (!s.value.empty()) continue;
    if (!lines.empty()) lines += '\n';
    // The widths leave a gap after the longest entries: "oidc.client_secret" has 18 of 21
    // characters and "(TARN_OIDC_CLIENT_SECRET)" 25 of 27.
    lines += "  " + padRight(s.name, 21) + padRight(s.var, 27) + s.about;
  }
  if (!lines.empty()) {
    return Errorf(
        "Tarn signs in with %s, and these settings are still empty:\n%s\n\nIn %s, make an "
        "OAuth2/OpenID provider with the redirect URI %s/auth/callback.\nSee the README for the "
        "steps",
        ProviderName(), lines, ProviderName(), orPlaceholder(PublicURL));
  }
  const std::pair<int64_t, const char*> limits[] = {
      {MaxPages, "max_pages (or TARN_MAX_PAGES)"},
      {MaxBytes, "max_bytes (or TARN_MAX_BYTES)"},
      {NotebookIdleMinutes, "notebook_idle_minutes (or TARN_NOTEBOOK_IDLE_MINUTES)"},
      {MaxImportBytes, "max_import_bytes (or TARN_MAX_IMPORT_BYTES)"},
      {MaxFileMB, "max_file_mb (or TARN_MAX_FILE_MB)"},
      {SessionHours, "session_hours (or TARN_SESSION_HOURS)"},
      {BackupEveryHours, "backup_every_hours (or TARN_BACKUP_EVERY_HOURS)"}};
  // A variable that was no whole number arrives here as -1 from wholeNumber, so
  // TARN_MAX_PAGES=many is refused by name instead of falling back to the default.
  for (const auto& [value, name] : limits) {
    if (value < 0) {
      return Errorf("%s must be a whole number above 0; leave it out for the default", name);
    }
  }
  if (SessionHours > kMaxSessionHours) {
    return Errorf("session_hours (or TARN_SESSION_HOURS) must be at most %d (got %d)",
                  kMaxSessionHours, SessionHours);
  }
  // The name is shown as text, never as markup; a line of its own keeps the messages whole.
  if (OIDC.Name.size() > 60 || OIDC.Name.find_first_of("\r\n") != std::string::npos) {
    return Errorf("oidc.name must be one line of at most 60 bytes (got %q)", OIDC.Name);
  }
  // 0 passes because it means the setting was left out, and Encode then omits it.
  if (OIDC.LeewaySeconds < 0 || OIDC.LeewaySeconds > 600) {
    return Errorf("oidc.leeway_seconds must be between 1 and 600 (got %d); leave it out for 60",
                  OIDC.LeewaySeconds);
  }
  if (!OIDC.Logout.empty() && OIDC.Logout != "provider" && OIDC.Logout != "local") {
    return Errorf("oidc.logout must be \"provider\" or \"local\" (got %q)", OIDC.Logout);
  }
  if (Error e = checkURL("public_url", PublicURL)) return e;
  if (auto u = boost::urls::parse_uri_reference(PublicURL); u && !u->path().empty()) {
    return Errorf("public_url must not have a path (got %q)", PublicURL);
  }
  return checkURL("oidc.issuer", OIDC.Issuer);
}

std::string Config::RedirectURL() const { return PublicURL + "/auth/callback"; }

// A plain comparison is enough because Defaults has lowered the scheme.
bool Config::Secure() const { return PublicURL.starts_with("https://"); }

int64_t Config::PageLimit() const { return MaxPages > 0 ? MaxPages : kDefaultMaxPages; }

int64_t Config::ByteLimit() const { return MaxBytes > 0 ? MaxBytes : kDefaultMaxBytes; }

// A session length that was set wins; otherwise the default depends on whether access is given by
// groups. Check caps the hours, which keeps the product small: 8 hours give 28800 seconds.
int64_t Config::SessionSeconds() const {
  int64_t hours = SessionHours > 0        ? SessionHours
                  : AllowedGroups.empty() ? kDefaultSessionHours
                                          : kGroupsSessionHours;
  return hours * 3600;
}

int64_t Config::ImportLimit() const {
  return MaxImportBytes > 0 ? MaxImportBytes : kDefaultMaxImportBytes;
}

// Settings at 0 or empty are left out, so the file does not pin a default; the addresses, the data
// folder and the provider's three values are written even when empty. OldKey is not written, only
// the name of its file.
std::string Encode(const Config& c) {
  std::string out;
  platform::JsonWriter w(out, 2);
  w.BeginObject();
  w.Field("listen", c.Listen).Field("data_dir", c.DataDir).Field("public_url", c.PublicURL);
  w.Key("oidc").BeginObject();
  w.Field("issuer", c.OIDC.Issuer)
      .Field("client_id", c.OIDC.ClientID)
      .Field("client_secret", c.OIDC.ClientSecret);
  if (!c.OIDC.Logout.empty()) w.Field("logout", c.OIDC.Logout);
  if (c.OIDC.LeewaySeconds != 0) w.Field("leeway_seconds", c.OIDC.LeewaySeconds);
  if (!c.OIDC.Name.empty()) w.Field("name", c.OIDC.Name);
  w.EndObject();
  if (!c.Allowed.empty()) w.Field("allowed", c.Allowed);
  if (!c.AllowedGroups.empty()) w.Field("allowed_groups", c.AllowedGroups);
  if (c.MaxPages != 0) w.Field("max_pages", c.MaxPages);
  if (c.MaxBytes != 0) w.Field("max_bytes", c.MaxBytes);
  if (c.NotebookIdleMinutes != 0) w.Field("notebook_idle_minutes", c.NotebookIdleMinutes);
  if (c.MaxImportBytes != 0) w.Field("max_import_bytes", c.MaxImportBytes);
  if (c.MaxFileMB != 0) w.Field("max_file_mb", c.MaxFileMB);
  if (c.SessionHours != 0) w.Field("session_hours", c.SessionHours);
  if (!c.Secret.empty()) w.Field("secret", c.Secret);
  if (!c.Key.empty()) w.Field("key", c.Key);
  if (!c.KeyFile.empty()) w.Field("key_file", c.KeyFile);
  if (!c.OldKeyFile.empty()) w.Field("old_key_file", c.OldKeyFile);
  if (c.MaxConnections != 0) w.Field("max_connections", c.MaxConnections);
  if (c.MaxConnectionsPerClient != 0) {
    w.Field("max_connections_per_client", c.MaxConnectionsPerClient);
  }
  if (!c.MetricsListen.empty()) w.Field("metrics_listen", c.MetricsListen);
  if (!c.BackupDir.empty()) w.Field("backup_dir", c.BackupDir);
  if (c.BackupEveryHours != 0) w.Field("backup_every_hours", c.BackupEveryHours);
  if (!c.BackupKeep.empty()) w.Field("backup_keep", c.BackupKeep);
  w.EndObject();
  out += '\n';
  return out;
}

std::shared_ptr<Holder> Holder::FromConfig(Config file, std::string path) {
  return std::make_shared<Holder>(std::move(path), std::move(file), false);
}

// Builds the settings anew on each call, with the environment winning over the file. The result is
// the caller's own copy and changing it does not change the Holder.
Config Holder::Get() const {
  Config c;
  {
    // Held only for the copy, so reading the environment and the old key's file does not keep Save
    // waiting.
    std::shared_lock lock(mu_);
    c = file_;  // a deep copy: the allowed list is the copy's own
  }
  struct Override {
    const char* var;
    std::string& field;
  } overrides[] = {
      {"TARN_LISTEN", c.Listen},
      {"TARN_METRICS_LISTEN", c.MetricsListen},
      {"TARN_DATA", c.DataDir},
      {"TARN_PUBLIC_URL", c.PublicURL},
      {"TARN_OIDC_ISSUER", c.OIDC.Issuer},
      {"TARN_OIDC_CLIENT_ID", c.OIDC.ClientID},
      {"TARN_OIDC_CLIENT_SECRET", c.OIDC.ClientSecret},
      {"TARN_OIDC_NAME", c.OIDC.Name},
      {"TARN_KEY", c.Key},
      {"TARN_KEY_FILE", c.KeyFile},
      {"TARN_OLD_KEY_FILE", c.OldKeyFile},
      {"TARN_BACKUP_DIR", c.BackupDir},
      {"TARN_BACKUP_KEEP", c.BackupKeep},
  };
  for (auto& o : overrides) {
    // An empty variable leaves the file's value in place.
    if (std::string v = env(o.var); !v.empty()) o.field = std::move(v);
  }
  // The order is TARN_KEY, then the settings file's key, then the one Load read or made. This must
  // come before Defaults, which would fill an empty key with a random one that opens no notebook.
  if (c.Key.empty()) {
    std::shared_lock lock(mu_);
    c.Key = key_;
  }
  if (!c.OldKeyFile.empty()) {
    // Read afresh each time: only a rotation cut short needs it, and Check says when it fails.
    c.OldKey = ReadKeyFile(c.OldKeyFile).value_or("");
  }
  // The variable replaces the file's list; it does not add to it.
  if (std::string v = env("TARN_ALLOWED"); !v.empty()) c.Allowed = splitAllowed(v);
  if (std::string v = env("TARN_ALLOWED_GROUPS"); !v.empty()) c.AllowedGroups = splitAllowed(v);
  const std::pair<const char*, int64_t&> numbers[] = {
      {"TARN_MAX_PAGES", c.MaxPages},
      {"TARN_MAX_BYTES", c.MaxBytes},
      {"TARN_NOTEBOOK_IDLE_MINUTES", c.NotebookIdleMinutes},
      {"TARN_MAX_IMPORT_BYTES", c.MaxImportBytes},
      {"TARN_MAX_FILE_MB", c.MaxFileMB},
      {"TARN_SESSION_HOURS", c.SessionHours},
      {"TARN_BACKUP_EVERY_HOURS", c.BackupEveryHours}};
  for (const auto& [var, field] : numbers) {
    if (std::string v = env(var); !v.empty()) field = wholeNumber(v);
  }
  c.Defaults();
  return c;
}

// Takes the lock exclusively, since it clears keyTo_ and two saves must not interleave their
// writes.
Error Holder::Save() {
  std::unique_lock lock(mu_);
  std::string data = Encode(file_);
  if (std::string dir = platform::DirName(path_); dir != ".") {
    // A failure here shows up as the write's own error just below.
    platform::MakeDirs(dir, 0755).IgnoreError();
  }
  // The key first: a settings file written without it would leave the next start to make
  // another key, and no notebook would open with that one.
  if (!keyTo_.empty()) {
    if (Error e = platform::WriteFileAtomic(keyTo_, key_ + "\n", 0600)) {
      return Errorf("the encryption key file %s: %w", keyTo_, e);
    }
    // Cleared only once the key is on disk: a failed write leaves it set for the next Save to try
    // again, and a successful one is not repeated.
    keyTo_.clear();
  }
  // Flushed before and after the rename: the generated key in this file is what every
  // notebook depends on, so a power loss must leave the old file or the new one whole.
  return platform::WriteFileAtomic(path_, data, 0600);
}

// The key lies beside the settings file: "conf/tarn.json" gives "conf/key", and a bare "tarn.json"
// gives "key".
std::string DefaultKeyFile(const std::string& settingsPath) {
  std::string dir = platform::DirName(settingsPath);
  return dir == "." ? "key" : platform::JoinPath(dir, "key");
}

// Writes nothing itself: a secret or key made here exists only in memory until Save.
platform::Result<std::shared_ptr<Holder>> Load(const std::string& path) {
  Config file;
  bool missing = false;
  auto data = platform::ReadFile(path);
  if (!data) {
    // Only a file that does not exist means a first start. Any other failure is returned, since
    // going on would set new values in place of a file that is there but could not be read.
    if (!platform::is(data.error(), platform::ErrNotExist)) return platform::Fail(data.error());
    missing = true;
  } else {
    // The file holds the key every notebook depends on and the cookie secret.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      platform::Logf(
          "warning: %s can be read by other users of this machine; it holds the "
          "encryption key and the cookie secret (chmod 600 %s)",
          path, path);
    }
    auto v = platform::ParseJson(*data);
    Error err = v ? readConfig(*v, file) : v.error();
    if (err) return platform::Fail(Errorf("%s: %w", path, err));
  }
  bool fromEnv = file.Key.empty() && keyInEnv();
  std::string keyFile = env("TARN_KEY_FILE");
  if (keyFile.empty()) keyFile = file.KeyFile;
  if (!file.Key.empty() && !keyFile.empty()) {
    // The same key in both places is what an installation that moves the key out of the
    // settings file has for a while. Two keys for one data folder are refused: whichever one
    // won, the notebooks of the other would not open, so neither is guessed at.
    auto other = ReadKeyFile(keyFile);
    // A key file that cannot be read is refused as well, as it cannot be shown to hold the same
    // key.
    if (!other || *other != file.Key) {
      return platform::Fail(Errorf(
          "%s: key and key_file (or TARN_KEY_FILE) give two different keys; keep one of them",
          path));
    }
    keyFile.clear();
  }
  std::string key, keyTo;
  if (file.Key.empty() && !fromEnv) {
    std::string from = keyFile.empty() ? DefaultKeyFile(path) : keyFile;
    auto read = ReadKeyFile(from);
    if (read) {
      key = std::move(*read);
    } else if (keyFile.empty() && platform::is(read.error(), platform::ErrNotExist)) {
      key = generateSecret();  // the first start: Save writes it, never into the settings file
      keyTo = from;
    } else {
      return platform::Fail(Errorf("%s: the encryption key file: %w", path, read.error()));
    }
  }
  // Both flags are taken before Defaults fills in the secret and the key, after which what was
  // missing could no longer be told.
  bool made = missing || file.Secret.empty() || !keyTo.empty();
  bool keyInSettings = !file.Key.empty();
  file.Defaults();
  // TARN_KEY or a key file supplies it; never generate one into the settings file.
  if (!keyInSettings) file.Key.clear();
  auto h = std::make_shared<Holder>(path, std::move(file), made);
  // Kept outside the Config, so Encode cannot write this key into the settings file.
  h->key_ = std::move(key);
  h->keyTo_ = std::move(keyTo);
  return h;
}

// Expects an IPv6 address without its brackets, as host_address gives it. Names such as
// "tarn.localhost" count as this machine too.
bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
         host.ends_with(".localhost");
}

// Text that does not parse, or that has no host, is not local.
bool IsLocal(std::string_view url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return false;
  return IsLocalHost(u->host_address());
}

}  // namespace tarn::config
