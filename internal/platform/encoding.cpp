/*
 * Turns bytes into base64url, base64 and hex text, and runs digests, HMAC, key derivation and
 * AES-256-GCM through OpenSSL. Input comes as string views that may hold any byte, and results are
 * owned strings. Both base64 forms go through one encoder, while the decoder takes the URL form
 * alone. Decoding, derivation, sealing and opening hand failures back as a Result; random bytes,
 * HMAC and the piecewise digest abort the process instead. The piecewise digest is the one part
 * that keeps state between calls.
 */
#include "internal/platform/encoding.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tarn::platform {

namespace {

const char kB64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "foo" is 0x666f6f, which
// gives 25, 38, 61, 47 and so "Zm9v". The reserve rounds up to whole groups, so 4 bytes get room
// for 8 letters, enough with or without padding.
std::string base64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed: 0xfb would widen to a negative
  // number and set every higher bit of v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // Eight bits fill two letters, with the low four bits of the second left zero: "f" gives 25 and
  // 32, "Zg".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Sixteen bits fill three letters, with the last two bits zero: "fo" gives "Zm8". The decoder
    // relies on these zero bits.
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// OpenSSL contexts as owning pointers.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

const auto* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string Base64URL(std::string_view bytes) { return base64(bytes, kB64URL, false); }
std::string Base64(std::string_view bytes) { return base64(bytes, kB64, true); }

Result<std::string> DecodeBase64URL(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // One letter over a multiple of four carries 6 bits, too few for a byte. Two or three letters
  // over are fine and give one or two bytes.
  if (text.size() % 4 == 1) return Fail(Error::New("illegal base64 data: bad length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // The low `bits` bits of acc are still to be written; older ones are never cleared and just
  // shift off the top, which is well defined for unsigned. For "Zg", 25 and 32 make acc 0x660 with
  // 12 bits; the byte 0x66 goes out and four zero bits remain. "Zh" would leave 0001 and is
  // refused below.
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return Fail(Error::New("illegal base64 data"));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(Error::New("illegal base64 data"));
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up cannot give a negative index into
  // kHex.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a random source no secret, nonce or ID can be made safely.
    std::abort();
  }
  return out;
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(u8(data), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Owns the OpenSSL context, which keeps OpenSSL's types out of the header. Freeing a null context
// does nothing, so a failed allocation needs no special case here.
struct Sha256Hash::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// A digest context that cannot be made or fed means the library itself is broken; nothing
// sound can be written then.
[[noreturn]] void digestFailed() {
  std::fprintf(stderr, "sha-256: the library failed\n");
  std::abort();
}

Sha256Hash::Sha256Hash() : s_(std::make_unique<State>()) {
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) digestFailed();
}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
Sha256Hash::~Sha256Hash() = default;

void Sha256Hash::Add(std::string_view data) {
  if (EVP_DigestUpdate(s_->ctx, data.data(), data.size()) != 1) digestFailed();
}

// Finishing a digest ends its context, so the work is done on a copy and the running state stays
// open. Add("a"), Sum, Add("bc"), Sum gives the digest of "a" and then that of "abc".
std::string Sha256Hash::Sum() const {
  State copy;
  std::string out(32, '\0');
  unsigned int len = 0;
  if (copy.ctx == nullptr || EVP_MD_CTX_copy_ex(copy.ctx, s_->ctx) != 1 ||
      EVP_DigestFinal_ex(copy.ctx, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    digestFailed();
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != 32) {
    // Only a broken crypto library fails here; an unchecked failure would sign every cookie
    // with 32 zero bytes, which anyone can forge.
    std::abort();
  }
  return out;
}

Result<std::string> Hkdf(std::string_view key, std::string_view salt, std::string_view info,
                         size_t length) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return Fail(Error::New("hkdf: not available"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return Fail(Error::New("hkdf: no context"));
  // Room for digest, key, salt, info and the end marker; without a salt the later entries move up
  // by one. The entries point into the caller's views without copying, so those bytes must stay
  // put until the derivation below.
  OSSL_PARAM params[5];
  int n = 0;
  // Length 0 makes OpenSSL measure the name itself. The const_casts are needed because these
  // constructors take non-const pointers, though the derivation just reads through them.
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()),
                                                  key.size());
  // An empty salt is left out, so HKDF falls back on its default salt.
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  // HKDF can give at most 255 digests, 8160 bytes for SHA-256; a greater length ends in this
  // error.
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) !=
      1) {
    return Fail(Error::New("hkdf: derivation failed"));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The size test comes first so that the comparison never reads past the shorter string.
  // CRYPTO_memcmp then goes through all the bytes wherever the first difference lies.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The caller must never use one nonce twice under the same key: that breaks GCM's secrecy and its
// authentication, and nothing here can detect it.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12)
    return Fail(Error::New("aes-gcm: bad key or nonce size"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // GCM adds no padding, so 5 bytes of plain text give 21: 5 of ciphertext and 16 of tag.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The order matters: choose the cipher, set the nonce length, then give key and nonce, then the
  // associated data, then the text. A null output pointer is what marks input as associated data.
  // The tag exists once the final call is done, and is written right behind the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1) {
    return Fail(Error::New("aes-gcm: sealing failed"));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  // Input too short to hold a tag gets the same message as a wrong tag, so callers have one
  // failure to handle.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) {
    return Fail(Error::New("aes-gcm: message authentication failed"));
  }
  size_t n = sealed.size() - 16;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A copy of the last 16 bytes, since the control call that takes the tag wants a non-const
  // pointer.
  std::string tag(sealed.substr(n));
  // Mirrors the steps of AesGcmSeal, with the expected tag set before the final call, which
  // compares it. Until that call succeeds the bytes in out are unverified, so every failure
  // returns without them.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, u8(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &len) != 1) {
    return Fail(Error::New("aes-gcm: message authentication failed"));
  }
  return out;
}

}  // namespace tarn::platform
