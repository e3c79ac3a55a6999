// What the web module's tests share: a temporary data folder, settings for a test server, a
// session cookie sealed like a real one, and synthetic requests through the site handler.
// Test code only.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/oidc/oidc.h"
#include "internal/platform/files.h"
#include "internal/platform/http.h"
#include "internal/platform/log.h"
#include "internal/platform/test_dir.h"
#include "internal/platform/time.h"
#include "internal/web/auth.h"
#include "internal/web/server.h"

namespace tarn::web::testing {

using platform::testing::TempDir;

// Keeps every log line written while it lives.
class LogCapture {
 public:
  LogCapture() {
    old_ = platform::SetLogSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { platform::SetLogSink(old_); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  platform::LogSink old_;
  std::vector<std::string> lines_;
};

// Settings for a server under test: everything filled in, notes under dataDir.
inline config::Config testConfig(
    const std::string& dataDir,
    std::string issuer = "https://auth.example.com/application/o/tarn/") {
  config::Config c;
  c.Listen = "127.0.0.1:0";
  c.DataDir = dataDir;
  c.PublicURL = "http://127.0.0.1:8490";
  c.OIDC.Issuer = std::move(issuer);
  c.OIDC.ClientID = "tarn";
  c.OIDC.ClientSecret = "client-secret";
  c.Secret = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
  c.Key = "an encryption key of at least thirty-two bytes";
  return c;
}

// Makes a server over the settings; its provider client is not contacted until sign-in.
inline std::unique_ptr<Server> testServer(const config::Config& c) {
  auto holder = config::Holder::FromConfig(c);
  auto client = oidc::New(c.OIDC.Issuer, c.OIDC.ClientID, c.OIDC.ClientSecret, c.RedirectURL(),
                          std::chrono::seconds(c.Leeway()));
  return std::make_unique<Server>(holder, client, "v9.9.9-test");
}

// A session cookie header value for a person, sealed with the settings' secret.
inline std::string sessionCookie(const config::Config& c, std::string sub = "ann-sub",
                                 std::string name = "Ann", std::string email = "ann@example.com",
                                 std::string user = "ann") {
  SessionData s{std::move(sub), std::move(name), std::move(email), std::move(user),
                platform::UnixSeconds(platform::Now()) + 3600};
  return std::string(kSessionCookie) + "=" + seal("session", s, c);
}

// What a synthetic request got back.
struct Reply {
  int status = 0;
  platform::Headers headers;
  std::string body;
  bool aborted = false;
};

// Sends one request through a site handler.
inline Reply call(const platform::Handler& h, std::string method, std::string target,
                  platform::Headers headers = {}, std::string body = {}) {
  platform::Request r(std::move(method), std::move(target), std::move(headers), std::move(body));
  platform::Response w;
  h(w, r);
  return {w.status(), w.header(), w.body(), w.aborted()};
}

// Headers of a signed-in request: the session cookie, and X-Tarn: 1 unless told otherwise.
inline platform::Headers signedIn(const std::string& cookie, bool xTarn = true) {
  platform::Headers h;
  h.Add("Cookie", cookie);
  if (xTarn) h.Add("X-Tarn", "1");
  return h;
}

// Headers of a request made with an access token and nothing else.
inline platform::Headers bearer(const std::string& token) {
  platform::Headers h;
  h.Add("Authorization", "Bearer " + token);
  return h;
}

// From now on every file written whose path holds part (every file, when it is empty) fails
// as on a full disk, until platform::SetFileSeamForTest(nullptr).
inline void fillDisk(std::string part = "") {
  platform::SetFileSeamForTest([part](platform::FileStep s, const std::string& path) {
    if (s == platform::FileStep::kWrite && path.find(part) != std::string::npos) {
      return platform::ErrnoError("write", path, ENOSPC);
    }
    return platform::Error();
  });
}

}  // namespace tarn::web::testing
