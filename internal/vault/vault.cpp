#include "internal/vault/vault.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/format.h"

namespace tarn::vault {

using platform::Error;
using platform::Fail;
using platform::Result;

const Error ErrWrongKey = Error::Fixed("these notes were saved with a different encryption key");

namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
static_assert(kMinSealed == kMagic.size() + kNonceSize + kTagSize);
static_assert(kPartOverhead == kNonceSize + kTagSize);
constexpr size_t kMinKey = 32;

}  // namespace

Result<Cipher> Cipher::New(std::string_view key, std::string_view issuer,
                           std::string_view subject) {
  if (key.size() < kMinKey) {
    return Fail(platform::Errorf("the encryption key must be at least %d characters", kMinKey));
  }
  if (subject.empty()) return Fail(Error::New("no user to make an encryption key for"));
  // The issuer and subject go into the derivation so that every person, and the same
  // subject at another provider, gets a key of their own from the one server key.
  std::string info = "tarn notes v1|";
  info.append(issuer).append("|").append(subject);
  Result<std::string> derived = platform::Hkdf(key, "", info, 32);
  if (!derived) return Fail(derived.error());
  return Cipher(std::move(*derived));
}

Cipher::~Cipher() { OPENSSL_cleanse(aead_.data(), aead_.size()); }

std::string Cipher::Seal(std::string_view plain, std::string_view id) const {
  std::string out(kMagic);
  out.append(SealPart(plain, id));
  return out;
}

Result<std::string> Cipher::Open(std::string_view sealed, std::string_view id) const {
  if (!IsSealed(sealed)) return Fail(ErrWrongKey);
  return OpenPart(sealed.substr(kMagic.size()), id);
}

std::string Cipher::SealPart(std::string_view plain, std::string_view aad) const {
  std::string nonce = platform::RandomBytes(kNonceSize);
  Result<std::string> sealed = platform::AesGcmSeal(aead_, nonce, plain, aad);
  if (!sealed) {
    // With a 32-byte key and a 12-byte nonce GCM cannot fail; if OpenSSL does, nothing
    // sound can be written, so stop rather than store a file that would not open.
    std::fprintf(stderr, "vault: %s\n", sealed.error().message().c_str());
    std::abort();
  }
  std::string out;
  out.reserve(kNonceSize + sealed->size());
  out.append(nonce).append(*sealed);
  return out;
}

Result<std::string> Cipher::OpenPart(std::string_view sealed, std::string_view aad) const {
  if (sealed.size() < kNonceSize + kTagSize) return Fail(ErrWrongKey);
  Result<std::string> plain =
      platform::AesGcmOpen(aead_, sealed.substr(0, kNonceSize), sealed.substr(kNonceSize), aad);
  if (!plain) return Fail(ErrWrongKey);
  return plain;
}

bool IsSealed(std::string_view data) { return data.starts_with(kMagic); }

const Error ErrDataKey = Error::Fixed(
    "the notebook's data key does not open with the key (nor with old_key_file, when set)");

namespace {

// The cipher a folder's data key is sealed with: derived from the server key for that folder
// alone, under a subject no provider gives anyone.
Result<Cipher> dataKeyCipher(const std::string& dir, std::string_view key,
                             std::string_view issuer) {
  std::string subject("\0datakey ", 9);
  subject += dir.substr(dir.rfind('/') + 1);
  return Cipher::New(key, issuer, subject);
}

}  // namespace

Result<std::string> DataKey(const std::string& dir, const std::vector<std::string>& keys,
                            std::string_view issuer) {
  if (keys.empty()) return Fail(ErrDataKey);
  auto data = platform::ReadFile(platform::JoinPath(dir, kDataKeyFile));
  if (!data) {
    if (platform::is(data.error(), platform::ErrNotExist)) return keys[0];
    return Fail(data.error());
  }
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    auto box = dataKeyCipher(dir, key, issuer);
    if (!box) continue;
    if (auto plain = box->Open(*data, kDataKeyFile)) return plain;
  }
  return Fail(platform::Errorf("%s: %w", platform::JoinPath(dir, kDataKeyFile), ErrDataKey));
}

Error WriteDataKey(const std::string& dir, std::string_view data, std::string_view key,
                   std::string_view issuer) {
  auto box = dataKeyCipher(dir, key, issuer);
  if (!box) return box.error();
  return platform::WriteFileAtomic(platform::JoinPath(dir, kDataKeyFile),
                                   box->Seal(data, kDataKeyFile), 0600);
}

}  // namespace tarn::vault
