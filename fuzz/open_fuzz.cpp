// Any bytes given to the cipher's Open fail with ErrWrongKey (or, for a real seal, open);
// whatever is sealed opens again to the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/vault/vault.h"

using namespace tarn;

namespace {

const vault::Cipher& cipher() {
  static const vault::Cipher c = *vault::Cipher::New(std::string(32, 'k'), "iss", "sub");
  return c;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "open_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  platform::Result<std::string> opened = cipher().Open(bytes, "page-1");
  check(!opened && opened.error().is(vault::ErrWrongKey), "foreign bytes opened");

  std::string sealed = cipher().Seal(bytes, "page-1");
  check(sealed.size() == size + 34 && vault::IsSealed(sealed), "bad sealed layout");
  platform::Result<std::string> back = cipher().Open(sealed, "page-1");
  check(back && *back == bytes, "seal did not open");
  // The input also serves as a damage pattern: flip one byte of the seal.
  if (size > 0) {
    sealed[data[0] % sealed.size()] ^= static_cast<char>(data[size - 1] | 1);
    check(!cipher().Open(sealed, "page-1"), "damaged seal opened");
  }
  return 0;
}
