// Any bytes as the settings file: loading either fails with a message that names the file, or
// gives settings that the settings writer writes as a file that loads to the same settings.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"

using namespace tarn;

namespace {

void check(bool ok, const char* what) { fuzz::Check(ok, "settings_fuzz", what); }

const std::string& folder() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/tarn-settings-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "no temporary folder");
    return std::string(tmpl);
  }();
  return dir;
}

bool same(const config::Config& a, const config::Config& b) {
  return a.Listen == b.Listen && a.DataDir == b.DataDir && a.PublicURL == b.PublicURL &&
         a.OIDC.Issuer == b.OIDC.Issuer && a.OIDC.ClientID == b.OIDC.ClientID &&
         a.OIDC.ClientSecret == b.OIDC.ClientSecret && a.Allowed == b.Allowed &&
         a.Secret == b.Secret && a.Key == b.Key;
}

void write(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "cannot write the settings file");
  check(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "short write");
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = folder() + "/tarn.json";
  write(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto h = config::Load(path);
  if (!h) {
    check(h.error().message().starts_with(path + ": "), "an error that does not name the file");
    return 0;
  }
  config::Config c = (*h)->Get();
  c.Check().IgnoreError();  // any settings get an answer; whether it is an error varies
  std::string text = config::Encode(c);
  write(path, text);
  auto again = config::Load(path);
  check(again.has_value(), "the written settings do not load");
  check(same((*again)->Get(), c), "the written settings load differently");
  check(!(*again)->NeedsSave(), "the written settings need writing again");
  check(config::Encode((*again)->Get()) == text, "the settings are written differently");
  return 0;
}
