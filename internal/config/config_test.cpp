#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/test_dir.h"

namespace tarn::config {
namespace {

namespace fs = std::filesystem;

const char* const kVars[] = {"TARN_LISTEN",
                             "TARN_DATA",
                             "TARN_PUBLIC_URL",
                             "TARN_OIDC_ISSUER",
                             "TARN_OIDC_CLIENT_ID",
                             "TARN_OIDC_CLIENT_SECRET",
                             "TARN_KEY",
                             "TARN_ALLOWED",
                             "TARN_MAX_PAGES",
                             "TARN_MAX_BYTES",
                             "TARN_MAX_IMPORT_BYTES",
                             "TARN_MAX_FILE_MB",
                             "TARN_ALLOWED_GROUPS",
                             "TARN_SESSION_HOURS",
                             "TARN_OIDC_NAME"};

// Each test gets an empty folder and an environment without TARN_ variables.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    dir_ = tmp_.path();
    path_ = dir_ + "/tarn.json";
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void write(const std::string& text) {
    ASSERT_FALSE(platform::WriteFileAtomic(path_, text, 0600));
  }
  std::shared_ptr<Holder> load() {
    auto h = Load(path_);
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : nullptr;
  }
  platform::testing::TempDir tmp_;
  std::string dir_, path_;
};

const std::string kSecret(43, 's');
const std::string kKey(43, 'k');

std::string valid() {
  return R"({"public_url":"https://notes.example.com","oidc":{"issuer":"https://auth.example.com/application/o/tarn/","client_id":"id","client_secret":"cs"},"secret":")" +
         kSecret + R"(","key":")" + kKey + R"("})";
}

TEST_F(ConfigTest, FirstStartMakesDefaultsAndTwoSecrets) {
  auto h = load();
  EXPECT_TRUE(h->NeedsSave());
  Config c = h->Get();
  EXPECT_EQ(c.Listen, "127.0.0.1:8490");
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.Secret.size(), 43u);
  EXPECT_EQ(c.Key.size(), 43u);
  EXPECT_NE(c.Secret, c.Key);
  EXPECT_EQ(c.Secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path_)) << "Load never writes";
  platform::Error err = c.Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Tarn signs in with Authentik, and these settings are still empty:\n"
            "  public_url           (TARN_PUBLIC_URL)          where you open Tarn, such as "
            "https://notes.example.com\n"
            "  oidc.issuer          (TARN_OIDC_ISSUER)         from Authentik, such as "
            "https://auth.example.com/application/o/tarn/\n"
            "  oidc.client_id       (TARN_OIDC_CLIENT_ID)      the Client ID of the Authentik "
            "provider\n"
            "  oidc.client_secret   (TARN_OIDC_CLIENT_SECRET)  the Client Secret of the Authentik "
            "provider\n"
            "\n"
            "In Authentik, make an OAuth2/OpenID provider with the redirect URI "
            "https://your-address/auth/callback.\n"
            "See the README for the steps");

  // Only the empty ones are listed, and the redirect URI uses the public address.
  ::setenv("TARN_PUBLIC_URL", "https://n.example.org", 1);
  ::setenv("TARN_OIDC_CLIENT_ID", "id", 1);
  err = h->Get().Check();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Tarn signs in with Authentik, and these settings are still empty:\n"
            "  oidc.issuer          (TARN_OIDC_ISSUER)         from Authentik, such as "
            "https://auth.example.com/application/o/tarn/\n"
            "  oidc.client_secret   (TARN_OIDC_CLIENT_SECRET)  the Client Secret of the Authentik "
            "provider\n"
            "\n"
            "In Authentik, make an OAuth2/OpenID provider with the redirect URI "
            "https://n.example.org/auth/callback.\n"
            "See the README for the steps");
}

TEST_F(ConfigTest, SaveWritesTheFileWholeInRecordOrder) {
  auto h = load();
  ASSERT_FALSE(h->Save());
  auto text = platform::ReadFile(path_);
  ASSERT_TRUE(text);
  Config c = h->Get();
  EXPECT_EQ(*text,
            "{\n  \"listen\": \"127.0.0.1:8490\",\n  \"data_dir\": \"data\",\n"
            "  \"public_url\": \"\",\n  \"oidc\": {\n    \"issuer\": \"\",\n"
            "    \"client_id\": \"\",\n    \"client_secret\": \"\"\n  },\n"
            "  \"secret\": \"" +
                c.Secret + "\",\n  \"key\": \"" + c.Key + "\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else is left beside it: the temporary file (of a random name) went with the rename.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"tarn.json"});

  // A second load reads back the same secrets and has nothing to make.
  auto again = load();
  EXPECT_FALSE(again->NeedsSave());
  EXPECT_EQ(again->Get().Secret, c.Secret);
  EXPECT_EQ(again->Get().Key, c.Key);
}

TEST_F(ConfigTest, SaveWritesAllowedAndEscapesAndOnlyTheFilesValues) {
  write(
      R"({"LISTEN":"0.0.0.0:1","Public_URL":" https://a.example.com/ ","allowed":["ann","<b&c>"],"extra":1,"secret":")" +
      kSecret + R"("})");
  ::setenv("TARN_DATA", "/elsewhere", 1);
  ::setenv("TARN_KEY", kKey.c_str(), 1);
  auto h = load();
  EXPECT_TRUE(h->NeedsSave() == false);  // the key comes from the environment
  EXPECT_EQ(h->Get().Key, kKey);
  EXPECT_EQ(h->Get().DataDir, "/elsewhere");
  ASSERT_FALSE(h->Save());
  auto text = platform::ReadFile(path_);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"listen\": \"0.0.0.0:1\",\n  \"data_dir\": \"data\",\n"
            "  \"public_url\": \"https://a.example.com\",\n  \"oidc\": {\n"
            "    \"issuer\": \"\",\n    \"client_id\": \"\",\n    \"client_secret\": \"\"\n"
            "  },\n  \"allowed\": [\n    \"ann\",\n    \"\\u003cb\\u0026c\\u003e\"\n  ],\n"
            "  \"secret\": \"" +
                kSecret + "\"\n}\n");
}

TEST_F(ConfigTest, WhatHasToBeMade) {
  struct Case {
    std::string file;
    bool keyInEnv;
    bool needsSave;
  } cases[] = {
      {R"({"secret":")" + kSecret + R"(","key":")" + kKey + R"("})", false, false},
      {R"({"secret":")" + kSecret + R"("})", true, false},
      {R"({"secret":")" + kSecret + R"("})", false, true},
      {R"({"key":")" + kKey + R"("})", false, true},
      {R"({"key":")" + kKey + R"("})", true, true},
      {"{}", false, true},
  };
  for (const auto& c : cases) {
    if (c.keyInEnv) {
      ::setenv("TARN_KEY", (" " + std::string(40, 'e') + " ").c_str(), 1);
    } else {
      ::unsetenv("TARN_KEY");
    }
    write(c.file);
    auto h = load();
    EXPECT_EQ(h->NeedsSave(), c.needsSave) << c.file << " env " << c.keyInEnv;
    Config got = h->Get();
    EXPECT_EQ(got.Listen, "127.0.0.1:8490");
    EXPECT_EQ(got.DataDir, "data");
    if (c.keyInEnv && c.file.find("key") == std::string::npos) {
      EXPECT_EQ(got.Key, std::string(40, 'e')) << "the environment's key, trimmed";
      ASSERT_FALSE(h->Save());
      EXPECT_EQ(platform::ReadFile(path_)->find("\"key\""), std::string::npos)
          << "no key is generated into the file while TARN_KEY supplies one";
    }
    if (!c.keyInEnv && c.file.find("key") == std::string::npos) {
      ASSERT_FALSE(h->Save());
      EXPECT_EQ(load()->Get().Key, got.Key) << "the generated key is kept in the file";
    }
  }
}

// An import may unpack to 1 GB and an attachment have 25 MB unless the file or the environment
// says otherwise.
TEST_F(ConfigTest, ImportAndFileLimitsComeFromTheFileOrTheEnvironment) {
  struct Case {
    const char* key;
    const char* var;
    int64_t (Config::*limit)() const;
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
    write(valid().substr(0, valid().size() - 1) + platform::Format(R"(,"%s":4000})", c.key));
    auto h = load();
    EXPECT_EQ((h->Get().*c.limit)(), c.fromFile);
    EXPECT_NE(Encode(h->Get()).find(platform::Format("  \"%s\": 4000,\n", c.key)),
              std::string::npos);
    ::setenv(c.var, "5000000", 1);
    EXPECT_EQ((h->Get().*c.limit)(), c.fromEnv);
    ::setenv(c.var, "lots", 1);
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
  std::string base = valid().substr(0, valid().size() - 1);
  struct Case {
    std::string file;  // members added to the file
    const char* hoursVar;
    const char* groupsVar;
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
    SCOPED_TRACE(c.file + " " + (c.hoursVar ? c.hoursVar : "") + " " +
                 (c.groupsVar ? c.groupsVar : ""));
    write(base + c.file + "}");
    auto h = load();
    // The file keeps its own value, and nothing when it had none.
    bool written = c.file.find("session_hours") != std::string::npos;
    EXPECT_EQ(Encode(h->Get()).find("\"session_hours\"") != std::string::npos, written);
    if (c.hoursVar) ::setenv("TARN_SESSION_HOURS", c.hoursVar, 1);
    if (c.groupsVar) ::setenv("TARN_ALLOWED_GROUPS", c.groupsVar, 1);
    Config cfg = h->Get();
    EXPECT_EQ(cfg.Check().message(), c.error);
    if (c.seconds > 0) {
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
  EXPECT_EQ(Encode(load()->Get()).find("\"name\""), std::string::npos);
  std::string file = valid();
  file.replace(file.find(R"("client_secret":"cs")"), 20,
               R"("client_secret":"cs","name":" Keycloak ")");
  write(file);
  auto h = load();
  EXPECT_EQ(h->Get().ProviderName(), "Keycloak");
  EXPECT_NE(Encode(h->Get()).find("    \"name\": \"Keycloak\"\n"), std::string::npos)
      << Encode(h->Get());
  ::setenv("TARN_OIDC_NAME", "Authelia", 1);
  Config cfg = h->Get();
  EXPECT_EQ(cfg.ProviderName(), "Authelia");
  cfg.OIDC.ClientID.clear();
  EXPECT_TRUE(cfg.Check().message().starts_with(
      "Tarn signs in with Authelia, and these settings are still empty:\n"
      "  oidc.client_id       (TARN_OIDC_CLIENT_ID)      the Client ID of the Authelia provider\n"
      "\nIn Authelia, make an OAuth2/OpenID provider"))
      << cfg.Check().message();
  ::setenv("TARN_OIDC_NAME", "Two\nlines", 1);
  EXPECT_EQ(h->Get().Check().message(),
            "oidc.name must be one line of at most 60 bytes (got \"Two\\nlines\")");
}

TEST_F(ConfigTest, QuotasComeFromTheFileOrTheEnvironmentOrTheDefaults) {
  write(valid());
  Config c = load()->Get();
  EXPECT_EQ(c.PageLimit(), 200000);
  EXPECT_EQ(c.ByteLimit(), 2000000000);
  EXPECT_EQ(Encode(c).find("max_"), std::string::npos) << "defaults are not written";

  write(valid().substr(0, valid().size() - 1) + R"(,"max_pages":10,"max_bytes":5000})");
  auto h = load();
  c = h->Get();
  EXPECT_EQ(c.PageLimit(), 10);
  EXPECT_EQ(c.ByteLimit(), 5000);
  EXPECT_NE(Encode(c).find("  \"max_pages\": 10,\n  \"max_bytes\": 5000,\n"), std::string::npos)
      << Encode(c);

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
  EXPECT_EQ(h->Get().Check().message(),
            "max_bytes (or TARN_MAX_BYTES) must be a whole number above 0; leave it out for the "
            "default");
  write(valid().substr(0, valid().size() - 1) + R"(,"max_pages":-1})");
  ::unsetenv("TARN_MAX_BYTES");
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
  EXPECT_EQ(c.PublicURL, "https://x.example.com");
  EXPECT_EQ(c.OIDC.Issuer, "https://auth.example.com/application/o/tarn/");
  EXPECT_EQ(c.Listen, "127.0.0.1:9");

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

TEST_F(ConfigTest, BadFilesAreRefusedWithThePath) {
  write("{\"listen\": ");
  auto h = Load(path_);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with(path_ + ": ")) << h.error().message();
  EXPECT_GT(h.error().message().size(), path_.size() + 2);

  write(R"({"listen": 8490})");
  h = Load(path_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(),
            path_ + ": json: cannot unmarshal number into field listen of type string");

  write(R"(["not", "an object"])");
  EXPECT_FALSE(Load(path_));

  fs::remove(path_);
  fs::create_directory(path_);
  h = Load(path_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "read " + path_ + ": is a directory");
}

TEST_F(ConfigTest, SaveMakesTheFolderAndReportsWhatFails) {
  auto h = Load(dir_ + "/a/b/tarn.json");
  ASSERT_TRUE(h);
  ASSERT_FALSE((*h)->Save());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A folder that cannot be made shows up as the write's own error.
  write("{}");
  auto under = Holder::FromConfig(Config{}, path_ + "/tarn.json");
  platform::Error notDir = under->Save();
  ASSERT_TRUE(notDir);
  // The temporary file has a random name beside the settings file.
  EXPECT_TRUE(notDir.message().starts_with("open " + path_ + "/.tarn.json.")) << notDir.message();
  EXPECT_TRUE(notDir.message().ends_with(".tmp: not a directory")) << notDir.message();
}

// The settings file holds every notebook's key: one that others may read is worth a warning,
// and a private one is not.
TEST_F(ConfigTest, WarnsOfASettingsFileOthersCanRead) {
  struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const auto& c : cases) {
    write("{}");
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    std::vector<std::string> lines;
    platform::LogSink old =
        platform::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
    auto h = Load(path_);
    platform::SetLogSink(old);
    ASSERT_TRUE(h);
    ASSERT_EQ(lines.size(), c.warned ? 1u : 0u) << std::oct << c.mode;
    if (c.warned) {
      EXPECT_NE(lines[0].find("warning: " + path_ + " can be read by other users"),
                std::string::npos)
          << lines[0];
    }
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "loading never changes the file";
  }
}

TEST(Check, RefusesIncompleteOrUnsafeSettings) {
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
    cfg.OIDC = {"https://a.example.com", "id", "secret", o.logout, o.leeway};
    cfg.Defaults();
    EXPECT_EQ(cfg.Check().message(), o.want) << o.leeway << " " << o.logout;
    EXPECT_EQ(cfg.Leeway(), o.leeway > 0 ? o.leeway : 60);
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
  EXPECT_FALSE(h->Get().Check());
  EXPECT_NE(
      Encode(h->Get()).find("  \"max_connections\": 500,\n  \"max_connections_per_client\": 20,\n"
                            "  \"metrics_listen\": \"127.0.0.1:9100\"\n}"),
      std::string::npos)
      << Encode(h->Get());
  // Left out, they are 0 (the server's defaults) and stay out of the file.
  EXPECT_EQ(Encode(Config{}).find("max_connections"), std::string::npos);
  EXPECT_EQ(Encode(Config{}).find("metrics_listen"), std::string::npos);

  const std::pair<int64_t, int64_t> bad[] = {{-1, 0}, {0, -5}, {int64_t{1} << 40, 0}};
  for (auto [total, perClient] : bad) {
    Config c = h->Get();
    c.MaxConnections = total;
    c.MaxConnectionsPerClient = perClient;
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
  c.Defaults();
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
