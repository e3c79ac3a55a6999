// The settings file: the first start's defaults and secrets, saving it whole, what is refused
// and what is warned of.
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/config/config_testing.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"
#include "internal/platform/log.h"
#include "internal/platform/test_dir.h"

namespace tarn::config {
namespace {

// With no file, everything has to be made: 32 random bytes are 256 bits, which at 6 bits a
// character take 43 characters without padding.
TEST_F(ConfigTest, FirstStartMakesDefaultsAndTwoSecrets) {
  auto h = load();
  EXPECT_TRUE(h->NeedsSave());
  Config c = h->Get();
  EXPECT_EQ(c.Listen, "127.0.0.1:8490");
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.Secret.size(), 43u);
  EXPECT_EQ(c.Key.size(), 43u);
  EXPECT_NE(c.Secret, c.Key);
  // The alphabet is that of base64url, so a "+", "/" or "=" would fail here.
  EXPECT_EQ(c.Secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(path_)) << "Load never writes";
  platform::Error err = c.Check();
  ASSERT_TRUE(err);
  // Compared in full, which fixes the order of the settings and the width of the columns. The
  // placeholder address appears because public_url is empty too.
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
  // The same holder sees the two new variables without being loaded again, and those two lines
  // drop out of the message.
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
                c.Secret + "\"\n}\n");
  // The key made at the first start goes into a file of its own beside it, never into tarn.json.
  EXPECT_EQ(platform::ReadFile(dir_ + "/key").value_or(""), c.Key + "\n");
  for (const std::string& p : {path_, dir_ + "/key"}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // Nothing else is left beside them: the temporary files (of random names) went with the
  // renames.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"key", "tarn.json"}));

  // A second load reads back the same secrets and has nothing to make.
  auto again = load();
  EXPECT_FALSE(again->NeedsSave());
  EXPECT_EQ(again->Get().Secret, c.Secret);
  EXPECT_EQ(again->Get().Key, c.Key);
}

// The input has keys in mixed case, an unknown key and an address with spaces and a slash, and two
// variables are set on top. What is saved must be the normalised file record alone.
TEST_F(ConfigTest, SaveWritesAllowedAndEscapesAndOnlyTheFilesValues) {
  write(
      R"({"LISTEN":"0.0.0.0:1","Public_URL":" https://a.example.com/ ","allowed":["ann","<b&c>"],"extra":1,"secret":")" +
      kSecret + R"("})");
  ::setenv("TARN_DATA", "/elsewhere", 1);
  ::setenv("TARN_KEY", kKey.c_str(), 1);
  auto h = load();
  // The file has no key, but TARN_KEY supplies one, so nothing was made that would have to be
  // written back.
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

// Each row pairs a file with whether TARN_KEY is set. A missing secret always asks for a save,
// since no variable can supply it; a missing key asks for one only when the variable is unset.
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
    // The variable has to be set or cleared before this, because Load decides then whether a key
    // must be generated.
    auto h = load();
    EXPECT_EQ(h->NeedsSave(), c.needsSave) << c.file << " env " << c.keyInEnv;
    Config got = h->Get();
    EXPECT_EQ(got.Listen, "127.0.0.1:8490");
    EXPECT_EQ(got.DataDir, "data");
    // Searching for "key" is enough to tell whether the file has one, as the secret's value is
    // made of the letter s alone.
    if (c.keyInEnv && c.file.find("key") == std::string::npos) {
      EXPECT_EQ(got.Key, std::string(40, 'e')) << "the environment's key, trimmed";
      ASSERT_FALSE(h->Save());
      EXPECT_EQ(platform::ReadFile(path_)->find("\"key\""), std::string::npos)
          << "no key is generated into the file while TARN_KEY supplies one";
    }
    // A generated key must survive a save and a second load, or notebooks encrypted with it could
    // not be opened again.
    if (!c.keyInEnv && c.file.find("key") == std::string::npos) {
      ASSERT_FALSE(h->Save());
      EXPECT_EQ(load()->Get().Key, got.Key) << "the generated key is kept in the file";
    }
  }
}

// Where the key comes from: TARN_KEY, the settings file's key, a key file named by key_file or
// TARN_KEY_FILE, else the "key" file beside the settings file; two keys at once are refused, and
// a named key file that cannot be read is an error, never a reason to make a new key.
TEST_F(ConfigTest, TheKeyComesFromOnePlace) {
  const std::string named = dir_ + "/credential";
  const std::string beside = dir_ + "/key";
  struct Case {
    std::string about, settings, envFile, namedFile, besideFile;
    std::string key;    // the key Get gives; empty: Load fails
    std::string error;  // Load's error then
    bool needsSave = false;
  } cases[] = {
      {"the settings file's key keeps working",
       R"({"secret":")" + kSecret + R"(","key":")" + kKey + R"("})", "", "",
       std::string(40, 'b') + "\n", kKey, "", false},
      {"key_file names the file",
       R"({"secret":")" + kSecret + R"(","key_file":")" + named + R"("})", "",
       std::string(40, 'n') + "\n", "", std::string(40, 'n'), "", false},
      {"TARN_KEY_FILE names the file", R"({"secret":")" + kSecret + R"("})", named,
       " " + std::string(40, 'v') + " \n", "", std::string(40, 'v'), "", false},
      {"the key beside the settings file", R"({"secret":")" + kSecret + R"("})", "", "",
       std::string(40, 'b') + "\n", std::string(40, 'b'), "", false},
      {"key and key_file with two keys",
       R"({"secret":")" + kSecret + R"(","key":")" + kKey + R"(","key_file":")" + named + R"("})",
       "", std::string(40, 'n'), "", "",
       path_ + ": key and key_file (or TARN_KEY_FILE) give two different keys; keep one of them"},
      {"key and TARN_KEY_FILE with the same key",
       R"({"secret":")" + kSecret + R"(","key":")" + kKey + R"("})", named, kKey + "\n", "", kKey,
       "", false},
      {"a named key file that is missing", R"({"secret":")" + kSecret + R"("})", named, "", "", "",
       path_ + ": the encryption key file: open " + named + ": no such file or directory"},
      {"a key file named in the settings that is missing",
       R"({"secret":")" + kSecret + R"(","key_file":")" + named + R"("})", "", "", "", "",
       path_ + ": the encryption key file: open " + named + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    fs::remove(named);
    fs::remove(beside);
    write(c.settings);
    if (!c.namedFile.empty()) {
      ASSERT_FALSE(platform::WriteFileAtomic(named, c.namedFile, 0600));
    }
    if (!c.besideFile.empty()) {
      ASSERT_FALSE(platform::WriteFileAtomic(beside, c.besideFile, 0600));
    }
    if (c.envFile.empty()) {
      ::unsetenv("TARN_KEY_FILE");
    } else {
      ::setenv("TARN_KEY_FILE", c.envFile.c_str(), 1);
    }
    auto h = Load(path_);
    if (c.key.empty()) {
      ASSERT_FALSE(h) << c.about;
      EXPECT_EQ(h.error().message(), c.error) << c.about;
      continue;
    }
    ASSERT_TRUE(h) << c.about << ": " << h.error().message();
    EXPECT_EQ((*h)->Get().Key, c.key) << c.about;
    EXPECT_EQ((*h)->NeedsSave(), c.needsSave) << c.about;
    ASSERT_FALSE((*h)->Save()) << c.about;
    // The settings file holds a key only when it held one before.
    EXPECT_EQ(platform::ReadFile(path_)->find("\"key\":") != std::string::npos,
              c.settings.find("\"key\":") != std::string::npos)
        << c.about;
    // Saving never moves the key: what the next start reads is the same key.
    auto again = Load(path_);
    ASSERT_TRUE(again) << c.about;
    EXPECT_EQ((*again)->Get().Key, c.key) << c.about;
  }
}

// Each kind of bad file must make Load fail, not start afresh with defaults and a new key.
TEST_F(ConfigTest, BadFilesAreRefusedWithThePath) {
  write("{\"listen\": ");
  auto h = Load(path_);
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().message().starts_with(path_ + ": ")) << h.error().message();
  // The parser's own wording is not fixed here, only that something follows the path, the colon
  // and the space.
  EXPECT_GT(h.error().message().size(), path_.size() + 2);

  write(R"({"listen": 8490})");
  h = Load(path_);
  ASSERT_FALSE(h);
  // A value of the wrong type is reported with the name of its field.
  EXPECT_EQ(h.error().message(),
            path_ + ": json: cannot unmarshal number into field listen of type string");

  // Valid JSON, but not an object at the top.
  write(R"(["not", "an object"])");
  EXPECT_FALSE(Load(path_));

  // A folder in the file's place exists but cannot be read as a file, so the error is not the
  // "does not exist" that Load accepts.
  fs::remove(path_);
  fs::create_directory(path_);
  h = Load(path_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "read " + path_ + ": is a directory");
}

TEST_F(ConfigTest, SaveMakesTheFolderAndReportsWhatFails) {
  // Neither folder exists yet. Load takes that as a missing file and creates nothing; Save makes
  // both levels.
  auto h = Load(dir_ + "/a/b/tarn.json");
  ASSERT_TRUE(h);
  ASSERT_FALSE((*h)->Save());
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A folder that cannot be made shows up as the write's own error.
  write("{}");
  // The settings path lies below a regular file, so its folder can't be made. Save ignores that
  // first error and the write then fails for the same reason.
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
  // Any permission for the group or for others is enough to warn, including read for only one of
  // them. 0400 is as private as 0600.
  struct {
    mode_t mode;
    bool warned;
  } cases[] = {{0600, false}, {0400, false}, {0640, true}, {0604, true}, {0644, true}};
  for (const auto& c : cases) {
    write("{}");
    // Set after the write, which creates the file as 0600.
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    std::vector<std::string> lines;
    // The sink keeps a reference to this round's vector. It is put back right after Load and
    // before any assertion, because a failing ASSERT returns at once and would leave the sink
    // pointing at a vector that is gone.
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
    // Load warns but leaves the permissions to the owner.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << "loading never changes the file";
  }
}

}  // namespace
}  // namespace tarn::config
