// Notebook encryption: one AES-256-GCM cipher per person, derived from the server key, the
// sign-in provider's issuer and the person's subject.
//
// A sealed file is the magic "TARN1\n", a 12-byte nonce, the ciphertext and the 16-byte tag,
// with the page ID as associated data, so a file opens only under the ID it was sealed for.
// A Cipher is immutable after New; Seal and Open may run on any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace tarn::vault {

// The first bytes of every sealed file.
inline constexpr std::string_view kMagic = "TARN1\n";
// The size of a sealed empty page file: magic, nonce and tag; no sealed file is shorter.
inline constexpr size_t kMinSealed = 34;
// What SealPart adds to its plain text: the nonce and the tag.
inline constexpr size_t kPartOverhead = 28;

// Reported by Open for every file that does not open: not sealed, damaged, another key or ID.
extern const platform::Error ErrWrongKey;

class Cipher {
 public:
  // Derives the person's cipher; fails for a key shorter than 32 bytes or an empty subject.
  [[nodiscard]] static platform::Result<Cipher> New(std::string_view key, std::string_view issuer,
                                                    std::string_view subject);
  // Seals a page file for the page ID under a fresh nonce.
  std::string Seal(std::string_view plain, std::string_view id) const;
  // Opens what Seal made for the same page ID, or gives ErrWrongKey.
  [[nodiscard]] platform::Result<std::string> Open(std::string_view sealed,
                                                   std::string_view id) const;
  // Seals one part of a larger file (a chunk of an attachment, its record) under a fresh nonce:
  // nonce, ciphertext and tag (kPartOverhead bytes more than plain), bound to aad.
  std::string SealPart(std::string_view plain, std::string_view aad) const;
  // Opens what SealPart made with the same aad, or gives ErrWrongKey.
  [[nodiscard]] platform::Result<std::string> OpenPart(std::string_view sealed,
                                                       std::string_view aad) const;

  Cipher(const Cipher&) = default;
  Cipher& operator=(const Cipher&) = default;
  Cipher(Cipher&&) = default;
  Cipher& operator=(Cipher&&) = default;
  ~Cipher();

 private:
  explicit Cipher(std::string key) : aead_(std::move(key)) {}
  // The 32-byte AES-256-GCM key; each call makes its own cipher context from it.
  std::string aead_;
};

// Whether data begins with the sealed-file magic.
bool IsSealed(std::string_view data);

// A notebook's data key: the key every cipher of the notebook is derived from (in place of the
// server key), kept sealed under the server key in the file kDataKeyFile of its folder, so that a
// new server key re-seals one small file per notebook and no page. A notebook without the file
// uses the server key itself, as every notebook made before data keys does.
inline constexpr std::string_view kDataKeyFile = "datakey";
// Reported by DataKey when the file opens with none of the keys.
extern const platform::Error ErrDataKey;
// Returns the data key of the notebook folder dir: the file opened with the first of keys that
// opens it, or keys[0] when there is no file.
[[nodiscard]] platform::Result<std::string> DataKey(const std::string& dir,
                                                    const std::vector<std::string>& keys,
                                                    std::string_view issuer);
// Writes the data key file of the folder dir (whole, flushed, renamed into place): data sealed
// under key.
[[nodiscard]] platform::Error WriteDataKey(const std::string& dir, std::string_view data,
                                           std::string_view key, std::string_view issuer);

}  // namespace tarn::vault
