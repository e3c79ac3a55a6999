// Byte encodings, cryptographic random bytes and the hash and cipher primitives, on OpenSSL.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tarn::platform {

// base64url without padding.
std::string Base64URL(std::string_view bytes);
// Decodes base64url without padding; an error for any other character or a bad length.
[[nodiscard]] Result<std::string> DecodeBase64URL(std::string_view text);
// Standard base64 with padding (for HTTP Basic credentials and the like).
std::string Base64(std::string_view bytes);
// Lower-case hexadecimal.
std::string Hex(std::string_view bytes);
// n bytes from the cryptographic random source; aborts the process if it has none.
std::string RandomBytes(size_t n);

// SHA-256 of data (32 bytes).
std::string Sha256(std::string_view data);
// SHA-256 of data given in pieces (a stream too long to hold).
class Sha256Hash {
 public:
  Sha256Hash();
  ~Sha256Hash();
  Sha256Hash(const Sha256Hash&) = delete;
  Sha256Hash& operator=(const Sha256Hash&) = delete;
  // Adds the next piece.
  void Add(std::string_view data);
  // Returns the digest of every piece so far (32 bytes).
  std::string Sum() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// HMAC-SHA-256 of data under key (32 bytes); aborts the process if the library fails.
std::string HmacSha256(std::string_view key, std::string_view data);
// HKDF-SHA-256 (extract and expand) of key with salt and info, giving length bytes.
[[nodiscard]] Result<std::string> Hkdf(std::string_view key, std::string_view salt,
                                       std::string_view info, size_t length);
// Compares two byte strings in constant time for equal lengths (false for unequal lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag: ciphertext followed by the tag.
[[nodiscard]] Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                                             std::string_view plain, std::string_view aad);
// Opens what AesGcmSeal made; an error when the tag does not match.
[[nodiscard]] Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                                             std::string_view sealed, std::string_view aad);

}  // namespace tarn::platform
