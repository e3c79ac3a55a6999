// The settings' values: limits, session length, the provider's name and quotas from the file,
// the environment or the defaults, the check of incomplete or unsafe settings, the connection
// bounds and which addresses count as this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/config_testing.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/test_dir.h"

namespace tarn::config {
namespace {

// An import may unpack to 1 GB and an attachment have 25 MB unless the file or the environment
// says otherwise.
TEST_F(ConfigTest, ImportAndFileLimitsComeFromTheFileOrTheEnvironment) {
  // Each row takes one limit through the default, the file and the environment in turn; the member
  // pointer lets the same steps call a different getter.
  struct Case {
    const char* key;
    const char* var;
    int64_t (Config::*limit)() const;
    // The getters answer in bytes. max_import_bytes is already in bytes, so 4000 stays 4000, while
    // max_file_mb is multiplied by 1,000,000: 4000 gives 4,000,000,000 and 5000000 gives
    // 5,000,000,000,000, which needs 64 bits.
    int64_t byDefault, fromFile, fromEnv;
  } cases[] = {
      {"max_import_bytes", "TARN_MAX_IMPORT_BYTES", &Config::ImportLimit, 1000000000, 4000,
       5000000},
      {"max_file_mb", "TARN_MAX_FILE_MB", &Config::FileLimit, 25000000, 4000000000, 5000000000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ::unsetenv(c.var);
    write(valid());
    EXPECT_EQ((load()->Get().*c.limit)(), c.byDefault);
    // The closing brace is cut off so that one more member can follow, and the added text closes
    // the object again.
    write(valid().substr(0, valid().size() - 1) + platform::Format(R"(,"%s":4000})", c.key));
    auto h = load();
    EXPECT_EQ((h->Get().*c.limit)(), c.fromFile);
    // What is written back is the number in the file's own unit, 4000, and not the byte count the
    // getter works out.
    EXPECT_NE(Encode(h->Get()).find(platform::Format("  \"%s\": 4000,\n", c.key)),
              std::string::npos);
    ::setenv(c.var, "5000000", 1);
    // The same holder is asked again without a reload: the variable is applied by Get() and wins
    // over the file's 4000.
    EXPECT_EQ((h->Get().*c.limit)(), c.fromEnv);
    ::setenv(c.var, "lots", 1);
    // An unreadable number does not stop Get(); it is carried in the copy until Check() reports
    // it, naming both the member and the variable.
    EXPECT_EQ(h->Get().Check().message(),
              platform::Format("%s (or %s) must be a whole number above 0; leave it out for the "
                               "default",
                               c.key, c.var));
    ::unsetenv(c.var);
  }
}

// A session lasts 14 days, or one day once allowed_groups lets people in, since being taken out
// of a group at the provider ends nothing before the session does; session_hours sets it.
TEST_F(ConfigTest, SessionHoursComeFromTheFileOrTheEnvironmentOrFollowAllowedGroups) {
  // Lacks its closing brace. Each row's text brings its own leading comma, so an empty row gives
  // valid() again once the brace is added.
  std::string base = valid().substr(0, valid().size() - 1);
  // Hours that are set win over the shorter default for groups, and the variable wins over the
  // file: with session_hours 2, the variable at 5 and a group let in, the session is 5 * 3600 =
  // 18000 seconds. Naming people in allowed leaves the 14 days as they are. The upper bound is
  // inclusive, so 8784 passes and 8785 is refused.
  struct Case {
    std::string file;  // members added to the file
    const char* hoursVar;
    const char* groupsVar;
    // 0 marks a row whose hours cannot be read, for which no length is expected.
    int64_t seconds;
    std::string error;
  } cases[] = {
      {"", nullptr, nullptr, 14 * 86400, ""},
      {R"(,"allowed_groups":["staff"])", nullptr, nullptr, 86400, ""},
      {"", nullptr, "staff", 86400, ""},
      {R"(,"allowed":["ann"])", nullptr, nullptr, 14 * 86400, ""},
      {R"(,"allowed_groups":["staff"],"session_hours":72)", nullptr, nullptr, 72 * 3600, ""},
      {R"(,"session_hours":2)", nullptr, nullptr, 2 * 3600, ""},
      {R"(,"session_hours":2)", "5", "staff", 5 * 3600, ""},
      {R"(,"session_hours":8784)", nullptr, nullptr, 8784 * 3600, ""},
      {R"(,"session_hours":8785)", nullptr, nullptr, 8785 * 3600,
       "session_hours (or TARN_SESSION_HOURS) must be at most 8784 (got 8785)"},
      {"", "a day", nullptr, 0,
       "session_hours (or TARN_SESSION_HOURS) must be a whole number above 0; leave it out for "
       "the default"},
  };
  for (const Case& c : cases) {
    // A null pointer must not be added to a string, so an unset variable is shown as empty text.
    SCOPED_TRACE(c.file + " " + (c.hoursVar ? c.hoursVar : "") + " " +
                 (c.groupsVar ? c.groupsVar : ""));
    write(base + c.file + "}");
    auto h = load();
    // The file keeps its own value, and nothing when it had none.
    bool written = c.file.find("session_hours") != std::string::npos;
    EXPECT_EQ(Encode(h->Get()).find("\"session_hours\"") != std::string::npos, written);
    // Set only after the check of the encoded text, which therefore sees the file's values alone.
    if (c.hoursVar) ::setenv("TARN_SESSION_HOURS", c.hoursVar, 1);
    if (c.groupsVar) ::setenv("TARN_ALLOWED_GROUPS", c.groupsVar, 1);
    // One copy is taken while the variables are set, so that Check() and SessionSeconds() judge
    // the same values.
    Config cfg = h->Get();
    EXPECT_EQ(cfg.Check().message(), c.error);
    if (c.seconds > 0) {
      // This also runs for the refused 8785 hours: the getter does not cut the value down to the
      // bound, so refusing it is left to Check().
      EXPECT_EQ(cfg.SessionSeconds(), c.seconds);
    }
    ::unsetenv("TARN_SESSION_HOURS");
    ::unsetenv("TARN_ALLOWED_GROUPS");
  }
}

// The provider is named Authentik unless oidc.name (or TARN_OIDC_NAME) names another, and the
// settings messages use the name.
TEST_F(ConfigTest, TheProvidersNameComesFromTheFileOrTheEnvironment) {
  write(valid());
  EXPECT_EQ(load()->Get().ProviderName(), "Authentik");
  // The default name comes from the getter and is not written to the file.
  EXPECT_EQ(Encode(load()->Get()).find("\"name\""), std::string::npos);
  std::string file = valid();
  // 20 is the length of the text searched for: 15 for the quoted member name, 1 for the colon and
  // 4 for the quoted value. Change the count along with the text.
  file.replace(file.find(R"("client_secret":"cs")"), 20,
               R"("client_secret":"cs","name":" Keycloak ")");
  write(file);
  auto h = load();
  EXPECT_EQ(h->Get().ProviderName(), "Keycloak");
  // The spaces around the name are gone from the written text too. Four spaces of indent place it
  // inside oidc, and the missing comma makes it the last member there.
  EXPECT_NE(Encode(h->Get()).find("    \"name\": \"Keycloak\"\n"), std::string::npos)
      << Encode(h->Get());
  ::setenv("TARN_OIDC_NAME", "Authelia", 1);
  Config cfg = h->Get();
  EXPECT_EQ(cfg.ProviderName(), "Authelia");
  // Emptied in the copy only; the holder keeps its client ID for the check further down.
  cfg.OIDC.ClientID.clear();
  // Only the start is compared, since the message goes on with instructions. The provider's name
  // must appear in the first line, in the row of the empty setting and in the advice.
  EXPECT_TRUE(cfg.Check().message().starts_with(
      "Tarn signs in with Authelia, and these settings are still empty:\n"
      "  oidc.client_id       (TARN_OIDC_CLIENT_ID)      the Client ID of the Authelia provider\n"
      "\nIn Authelia, make an OAuth2/OpenID provider"))
      << cfg.Check().message();
  ::setenv("TARN_OIDC_NAME", "Two\nlines", 1);
  // The line break is shown escaped, so the message itself stays on one line.
  EXPECT_EQ(h->Get().Check().message(),
            "oidc.name must be one line of at most 60 bytes (got \"Two\\nlines\")");
}

TEST_F(ConfigTest, QuotasComeFromTheFileOrTheEnvironmentOrTheDefaults) {
  write(valid());
  Config c = load()->Get();
  EXPECT_EQ(c.PageLimit(), 200000);
  EXPECT_EQ(c.ByteLimit(), 2000000000);
  // The prefix covers the limits on pages, bytes, imports, files and connections in one search.
  EXPECT_EQ(Encode(c).find("max_"), std::string::npos) << "defaults are not written";

  write(valid().substr(0, valid().size() - 1) + R"(,"max_pages":10,"max_bytes":5000})");
  auto h = load();
  c = h->Get();
  EXPECT_EQ(c.PageLimit(), 10);
  EXPECT_EQ(c.ByteLimit(), 5000);
  // The two members must stand next to each other in this order, as the search spans both lines.
  EXPECT_NE(Encode(c).find("  \"max_pages\": 10,\n  \"max_bytes\": 5000,\n"), std::string::npos)
      << Encode(c);

  // A limit of -1 means that only the message is compared. Spaces around a number are dropped, so
  // " 12 " is 12, but "5x" is refused whole and not read as 5, and 0 is refused and does not mean
  // unlimited.
  struct Case {
    const char* pages;
    int64_t limit;
    std::string check;
  } cases[] = {
      {"77", 77, ""},
      {" 12 ", 12, ""},
      {"0", -1,
       "max_pages (or TARN_MAX_PAGES) must be a whole number above 0; leave it out for the "
       "default"},
      {"many", -1,
       "max_pages (or TARN_MAX_PAGES) must be a whole number above 0; leave it out for the "
       "default"},
      {"5x", -1,
       "max_pages (or TARN_MAX_PAGES) must be a whole number above 0; leave it out for the "
       "default"},
  };
  for (const auto& k : cases) {
    ::setenv("TARN_MAX_PAGES", k.pages, 1);
    c = h->Get();
    if (k.limit > 0) {
      EXPECT_EQ(c.PageLimit(), k.limit) << k.pages;
    }
    EXPECT_EQ(c.Check().message(), k.check) << k.pages;
  }
  ::setenv("TARN_MAX_BYTES", "-3", 1);
  ::unsetenv("TARN_MAX_PAGES");
  // The bad variable is reported and not passed over in favour of the 5000 in the file.
  // TARN_MAX_PAGES still held "5x" from the last row, so it is cleared first to leave a single
  // error.
  EXPECT_EQ(h->Get().Check().message(),
            "max_bytes (or TARN_MAX_BYTES) must be a whole number above 0; leave it out for the "
            "default");
  write(valid().substr(0, valid().size() - 1) + R"(,"max_pages":-1})");
  ::unsetenv("TARN_MAX_BYTES");
  // A negative number in the file still loads, and Check() refuses it with the same words as a bad
  // variable.
  EXPECT_EQ(load()->Get().Check().message(),
            "max_pages (or TARN_MAX_PAGES) must be a whole number above 0; leave it out for the "
            "default");
}

TEST_F(ConfigTest, EnvironmentOverridesTheFile) {
  write(valid().substr(0, valid().size() - 1) + R"(,"allowed":["file"]})");
  auto h = load();
  ::setenv("TARN_PUBLIC_URL", " https://x.example.com/// ", 1);
  ::setenv("TARN_OIDC_ISSUER", "   ", 1);  // blank changes nothing
  ::setenv("TARN_LISTEN", " 127.0.0.1:9 ", 1);
  Config c = h->Get();
  // Spaces and all three trailing slashes are removed, since paths are appended straight to this
  // address.
  EXPECT_EQ(c.PublicURL, "https://x.example.com");
  // The issuer keeps its final slash, unlike the public address.
  EXPECT_EQ(c.OIDC.Issuer, "https://auth.example.com/application/o/tarn/");
  EXPECT_EQ(c.Listen, "127.0.0.1:9");

  // Semicolons, commas and line breaks all separate names, and empty pieces are dropped. A blank
  // variable leaves the file's list in force, while a lone comma counts as set and gives an empty
  // list.
  struct Case {
    const char* allowed;
    std::vector<std::string> want;
  } cases[] = {
      {"ann; bob ,,\ncarol", {"ann", "bob", "carol"}},
      {"   ", {"file"}},
      {",", {}},
      {"  dee  ", {"dee"}},
  };
  for (const auto& a : cases) {
    ::setenv("TARN_ALLOWED", a.allowed, 1);
    EXPECT_EQ(h->Get().Allowed, a.want) << a.allowed;
  }

  // Get hands out a private copy.
  ::unsetenv("TARN_ALLOWED");
  Config mine = h->Get();
  mine.Allowed.push_back("intruder");
  EXPECT_EQ(h->Get().Allowed, std::vector<std::string>{"file"});
}

// Needs no fixture, as the settings are built in memory and not loaded from a file.
TEST(Check, RefusesIncompleteOrUnsafeSettings) {
  // The first row has both addresses empty and yet expects the key's message, so the key's length
  // is reported ahead of missing settings. The key passes from 32 characters. Plain http is
  // accepted for localhost, its subdomains and the loopback addresses shown, for the issuer as for
  // the public address. "localhost:8490" has no scheme before a host, so it is not a full address.
  struct Case {
    std::string key, publicURL, issuer;
    std::string want;  // empty: passes
  } cases[] = {
      {std::string(31, 'k'), "", "",
       "the encryption key (key, or TARN_KEY) must be at least 32 characters; leave it out to have "
       "one made, or make one with: openssl rand -base64 32"},
      {std::string(32, 'k'), "https://notes.example.com",
       "https://auth.example.com/application/o/tarn/", ""},
      {kKey, "http://notes.example.com", "https://a.example.com",
       "public_url must use https unless it points at this machine (got "
       "\"http://notes.example.com\")"},
      {kKey, "http://localhost:8490", "https://a.example.com", ""},
      {kKey, "http://127.0.0.1:8490", "https://a.example.com", ""},
      {kKey, "http://[::1]:8490", "https://a.example.com", ""},
      {kKey, "http://tarn.localhost:8490", "http://auth.localhost:9000/app/", ""},
      {kKey, "HTTPS://Notes.example.com", "https://a.example.com", ""},
      {kKey, "notes.example.com", "https://a.example.com",
       "public_url must be a full address such as https://notes.example.com (got "
       "\"notes.example.com\")"},
      {kKey, "localhost:8490", "https://a.example.com",
       "public_url must be a full address such as https://notes.example.com (got "
       "\"localhost:8490\")"},
      {kKey, "ftp://notes.example.com", "https://a.example.com",
       "public_url must be a full address such as https://notes.example.com (got "
       "\"ftp://notes.example.com\")"},
      {kKey, "https://notes.example.com/app", "https://a.example.com",
       "public_url must not have a path (got \"https://notes.example.com/app\")"},
      {kKey, "https://notes.example.com/", "https://a.example.com", ""},
      {kKey, "https://notes.example.com", "http://auth.example.com/application/o/tarn/",
       "oidc.issuer must use https unless it points at this machine (got "
       "\"http://auth.example.com/application/o/tarn/\")"},
      {kKey, "https://notes.example.com", "auth",
       "oidc.issuer must be a full address such as https://notes.example.com (got \"auth\")"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Key = c.key;
    cfg.PublicURL = c.publicURL;
    cfg.OIDC = {c.issuer, "id", "secret"};
    cfg.Defaults();
    platform::Error err = cfg.Check();
    EXPECT_EQ(err.message(), c.want) << c.publicURL << " " << c.issuer;
  }
  // The cookie secret is held to the key's length: 31 bytes are refused, 32 pass, and one
  // left out is made (43 characters).
  struct Secret {
    std::string secret, want;
  } secrets[] = {
      {"a",
       "the cookie secret (secret) must be at least 32 characters; leave it out to have one made"},
      {std::string(31, 's'),
       "the cookie secret (secret) must be at least 32 characters; leave it out to have one made"},
      {std::string(32, 's'), ""},
      {"", ""},
  };
  // The sign-in options.
  struct Option {
    // 0 stands for left out. The bounds are inclusive, so 1 and 600 pass while 601 and -1 are
    // refused.
    int64_t leeway;
    std::string logout, want;
  } options[] = {
      {0, "", ""},
      {600, "provider", ""},
      {1, "local", ""},
      {601, "", "oidc.leeway_seconds must be between 1 and 600 (got 601); leave it out for 60"},
      {-1, "", "oidc.leeway_seconds must be between 1 and 600 (got -1); leave it out for 60"},
      {0, "Local", "oidc.logout must be \"provider\" or \"local\" (got \"Local\")"},
  };
  for (const auto& o : options) {
    Config cfg;
    cfg.Key = kKey;
    cfg.PublicURL = "https://notes.example.com";
    // The logout option comes before the leeway here, the reverse of their order in Option.
    cfg.OIDC = {"https://a.example.com", "id", "secret", o.logout, o.leeway};
    cfg.Defaults();
    EXPECT_EQ(cfg.Check().message(), o.want) << o.leeway << " " << o.logout;
    // Anything not above 0 falls back to 60, so -1 gives 60 although Check() refuses it; 601 comes
    // back unchanged.
    EXPECT_EQ(cfg.Leeway(), o.leeway > 0 ? o.leeway : 60);
    // Only the exact word "local" turns this off. Empty text counts as provider logout, and so
    // does the refused "Local".
    EXPECT_EQ(cfg.ProviderLogout(), o.logout != "local");
  }
  for (const auto& c : secrets) {
    Config cfg;
    cfg.Key = kKey;
    cfg.Secret = c.secret;
    cfg.PublicURL = "https://notes.example.com";
    cfg.OIDC = {"https://a.example.com", "id", "secret"};
    cfg.Defaults();
    EXPECT_EQ(cfg.Check().message(), c.want) << c.secret;
  }
}

TEST_F(ConfigTest, ConnectionBoundsAreReadWrittenAndChecked) {
  std::string text = valid();
  // Inserted just before the closing brace, hence the leading comma in the added text.
  text.insert(text.size() - 1, R"(,"max_connections":500,"max_connections_per_client":20,)"
                               R"("metrics_listen":"127.0.0.1:9100")");
  write(text);
  auto h = load();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Get().MaxConnections, 500);
  EXPECT_EQ(h->Get().MaxConnectionsPerClient, 20);
  EXPECT_EQ(h->Get().MetricsListen, "127.0.0.1:9100");
  ::setenv("TARN_METRICS_LISTEN", "127.0.0.1:9200", 1);
  EXPECT_EQ(h->Get().MetricsListen, "127.0.0.1:9200");
  ::unsetenv("TARN_METRICS_LISTEN");
  // An error that converts to false means the settings passed.
  EXPECT_FALSE(h->Get().Check());
  // The file's own address, port 9100, is written with the variable gone. The search includes the
  // closing brace, so metrics_listen has to be the last member.
  EXPECT_NE(
      Encode(h->Get()).find("  \"max_connections\": 500,\n  \"max_connections_per_client\": 20,\n"
                            "  \"metrics_listen\": \"127.0.0.1:9100\"\n}"),
      std::string::npos)
      << Encode(h->Get());
  // Left out, they are 0 (the server's defaults) and stay out of the file.
  EXPECT_EQ(Encode(Config{}).find("max_connections"), std::string::npos);
  EXPECT_EQ(Encode(Config{}).find("metrics_listen"), std::string::npos);

  // One number of each pair is 0, which passes, so the message can only be about the other. The
  // shift is done in 64 bits because 1 << 40 does not fit an int; it gives 1099511627776, which is
  // refused as too large.
  const std::pair<int64_t, int64_t> bad[] = {{-1, 0}, {0, -5}, {int64_t{1} << 40, 0}};
  for (auto [total, perClient] : bad) {
    Config c = h->Get();
    c.MaxConnections = total;
    c.MaxConnectionsPerClient = perClient;
    // Picks the member at fault: for {0, -5} the total is 0, so max_connections_per_client is
    // named with -5.
    std::string name = total != 0 ? "max_connections" : "max_connections_per_client";
    EXPECT_EQ(c.Check().message(),
              name + " must be a number of connections, or 0 for the default (got " +
                  std::to_string(total != 0 ? total : perClient) + ")");
  }
}

TEST(Config, AddressesAndLocality) {
  Config c;
  c.PublicURL = "https://notes.example.com";
  EXPECT_EQ(c.RedirectURL(), "https://notes.example.com/auth/callback");
  EXPECT_TRUE(c.Secure());
  // An upper-case scheme is still https once the settings are completed, as they are when
  // loaded, so cookies stay Secure and answers keep HSTS.
  c.PublicURL = "HTTPS://Notes.example.com/";
  // Without this step the trailing slash would be doubled in RedirectURL(), which appends its path
  // directly.
  c.Defaults();
  // Only the scheme is lowered; the host keeps its capital N.
  EXPECT_EQ(c.PublicURL, "https://Notes.example.com");
  EXPECT_TRUE(c.Secure());
  EXPECT_EQ(c.RedirectURL(), "https://Notes.example.com/auth/callback");

  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"http://localhost:8490", true},
      {"http://127.0.0.1/x", true},
      {"http://[::1]:8490", true},
      {"https://a.b.localhost", true},
      {"http://LOCALHOST", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.2", false},
      {"http://mylocalhost", false},
      {"not a url", false},
      {"http://notes.example.com", false},
  };
  for (const auto& k : cases) EXPECT_EQ(IsLocal(k.url), k.local) << k.url;
}

}  // namespace
}  // namespace tarn::config
