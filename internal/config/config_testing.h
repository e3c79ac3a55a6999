// What the settings' tests share: an empty folder per test with the environment cleared of
// every TARN_ variable, and a complete settings file. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/test_dir.h"

namespace tarn::config {

namespace fs = std::filesystem;

// Runs settings tests against a real file in a temporary folder, with the variables listed here
// unset before and after each test. A test writes JSON to path_ with write(), gets a Holder from
// load(), and may set variables afterwards, since Get() applies the environment when it is called.
// The environment belongs to the whole process, so these tests must not share one across threads.
inline const char* const kVars[] = {"TARN_LISTEN",
                                    "TARN_DATA",
                                    "TARN_PUBLIC_URL",
                                    "TARN_OIDC_ISSUER",
                                    "TARN_OIDC_CLIENT_ID",
                                    "TARN_OIDC_CLIENT_SECRET",
                                    "TARN_KEY",
                                    "TARN_KEY_FILE",
                                    "TARN_OLD_KEY_FILE",
                                    "TARN_BACKUP_DIR",
                                    "TARN_BACKUP_EVERY_HOURS",
                                    "TARN_BACKUP_KEEP",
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
    // A failed ASSERT leaves a test before its own unsetenv calls, so the variables are cleared
    // here as well.
    for (const char* v : kVars) ::unsetenv(v);
  }
  void write(const std::string& text) {
    // The error is true on failure. ASSERT returns from write() alone, so the calling test still
    // goes on.
    ASSERT_FALSE(platform::WriteFileAtomic(path_, text, 0600));
  }
  std::shared_ptr<Holder> load() {
    auto h = Load(path_);
    EXPECT_TRUE(h) << h.error().message();
    // Null comes back after a recorded failure, so check the pointer before using it where the
    // text might not load.
    return h ? *h : nullptr;
  }
  platform::testing::TempDir tmp_;
  std::string dir_, path_;
};

inline const std::string kSecret(43, 's');
inline const std::string kKey(43, 'k');

// Ends in exactly one closing brace and no newline: tests cut that last character, or insert
// before it, to add members.
inline std::string valid() {
  return R"({"public_url":"https://notes.example.com","oidc":{"issuer":"https://auth.example.com/application/o/tarn/","client_id":"id","client_secret":"cs"},"secret":")" +
         kSecret + R"(","key":")" + kKey + R"("})";
}

}  // namespace tarn::config
