/*
 * Checks the vault against real cryptography, with fixed keys and no mocks. The cipher tests
 * derive a cipher from key, issuer and subject, seal a text, then open it with the same inputs or
 * with one of them changed. One test builds a sealed file by hand, which pins the derivation and
 * the layout rather than just the round trip. The data key test works on files in a temporary
 * folder, and its steps build on each other: no file, a written file, a copy in another folder,
 * then a damaged file.
 */
#include "internal/vault/vault.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "internal/platform/test_dir.h"

namespace tarn::vault {
namespace {

// Exactly the shortest length New accepts; the refusal test uses one byte less.
const std::string kKey(32, 'k');

// Derivation is deterministic, so two calls with equal arguments give ciphers that open each
// other's output. Tests change one argument to get a mismatch.
Cipher make(std::string_view key = kKey, std::string_view issuer = "https://id.example/",
            std::string_view subject = "alice") {
  platform::Result<Cipher> c = Cipher::New(key, issuer, subject);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  return *c;
}

TEST(CipherNew, RefusesShortKeyAndMissingSubject) {
  platform::Result<Cipher> shortKey = Cipher::New(std::string(31, 'k'), "iss", "alice");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "the encryption key must be at least 32 characters");
  EXPECT_TRUE(Cipher::New(std::string(32, 'k'), "iss", "alice"));

  platform::Result<Cipher> noUser = Cipher::New(kKey, "iss", "");
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().message(), "no user to make an encryption key for");
  // Only the subject is required; an empty issuer still derives a key.
  EXPECT_TRUE(Cipher::New(kKey, "", "alice"));
}

TEST(CipherNew, DerivesKeyWithHkdfOverIssuerAndSubject) {
  // The key is HKDF-SHA-256 of the server key with no salt and info "tarn notes v1|iss|sub";
  // a page sealed with that AES key directly must open through the cipher.
  std::string aes = *platform::Hkdf(kKey, "", "tarn notes v1|https://id.example/|alice", 32);
  // Open reads the nonce from the file, so a fixed one works here. The info string and layout are
  // spelled out because changing either would leave existing files unreadable.
  std::string nonce(12, 'n');
  std::string sealed = "TARN1\n" + nonce + *platform::AesGcmSeal(aes, nonce, "hello", "page-1");
  platform::Result<std::string> opened = make().Open(sealed, "page-1");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "hello");
}

TEST(CipherSeal, LayoutAndRoundTrip) {
  Cipher c = make();
  std::string a = c.Seal("page text", "p1");
  std::string b = c.Seal("page text", "p1");
  EXPECT_NE(a, b) << "every seal takes a fresh nonce";
  EXPECT_EQ(a.substr(0, 6), "TARN1\n");
  // Magic, nonce, the 9 bytes of "page text" and tag make 43; GCM adds no padding.
  EXPECT_EQ(a.size(), 6 + 12 + 9 + 16);
  EXPECT_TRUE(IsSealed(a));
  EXPECT_EQ(*c.Open(a, "p1"), "page text");
  EXPECT_EQ(*c.Open(b, "p1"), "page text");
  // A cipher made again from the same settings opens what the first one sealed.
  EXPECT_EQ(*make().Open(a, "p1"), "page text");

  std::string empty = c.Seal("", "p1");
  EXPECT_EQ(empty.size(), 34u);
  EXPECT_EQ(*c.Open(empty, "p1"), "");
}

TEST(CipherOpen, EveryMismatchIsWrongKey) {
  std::string sealed = make().Seal("secret", "p1");
  // The first four cases fail at the tag check. The 33-byte one leaves 27 bytes after the magic,
  // under the 28 of nonce and tag, so it is refused before decryption.
  struct Case {
    const char* what;
    Cipher cipher;
    std::string data, id;
  } cases[] = {
      {"other key", make(std::string(32, 'x')), sealed, "p1"},
      {"other issuer", make(kKey, "https://other.example/"), sealed, "p1"},
      {"other subject", make(kKey, "https://id.example/", "bob"), sealed, "p1"},
      {"other page ID", make(), sealed, "p2"},
      {"cut short to 33 bytes", make(), make().Seal("", "p1").substr(0, 33), "p1"},
      {"magic only", make(), "TARN1\n", "p1"},
      {"not sealed", make(), "---\ntitle: x\n---\n", "p1"},
      {"empty", make(), "", "p1"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> r = c.cipher.Open(c.data, c.id);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(ErrWrongKey)) << c.what;
    EXPECT_EQ(r.error().message(), "these notes were saved with a different encryption key");
  }
}

// Covers all 46 bytes: a flip in the first 6 breaks the magic, and one in the nonce, ciphertext or
// tag fails authentication.
TEST(CipherOpen, AnySingleByteFlipFails) {
  Cipher c = make();
  std::string sealed = c.Seal("a short page", "p1");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(c.Open(bad, "p1")) << "byte " << i;
  }
}

TEST(IsSealed, NeedsTheWholeMagic) {
  EXPECT_FALSE(IsSealed("TARN1"));
  EXPECT_FALSE(IsSealed("TARN2\nxxxxxxxx"));
  EXPECT_TRUE(IsSealed("TARN1\n"));
}

}  // namespace
// A data key file opens with the key it was sealed under, among others, and with no other; a
// folder without one has the first key given; a file changed by one byte opens with none.
TEST(DataKey, OpensWithTheKeyItWasSealedUnder) {
  tarn::platform::testing::TempDir tmp;
  // The last path component goes into the derivation, so the folder's name matters.
  const std::string dir = tmp.path() + "/0123456789abcdef0123456789abcdef";
  ASSERT_FALSE(tarn::platform::MakeDirs(dir, 0700));
  const std::string oldKey(40, 'o'), newKey(40, 'n'), data(43, 'd');
  const std::string issuer = "https://id.example";
  EXPECT_EQ(DataKey(dir, {oldKey, newKey}, issuer).value_or(""), oldKey) << "no file yet";
  ASSERT_FALSE(WriteDataKey(dir, data, newKey, issuer));
  struct Case {
    std::vector<std::string> keys;
    bool opens;
  } cases[] = {{{newKey}, true}, {{oldKey, newKey}, true}, {{oldKey}, false}, {{}, false}};
  for (const Case& c : cases) {
    auto got = DataKey(dir, c.keys, issuer);
    ASSERT_EQ(got.has_value(), c.opens) << c.keys.size();
    if (got) {
      EXPECT_EQ(*got, data);
    } else {
      // DataKey wraps the error with the file's path, so it is matched with is rather than by
      // message.
      EXPECT_TRUE(is(got.error(), ErrDataKey));
    }
  }
  // Another folder's file is not this folder's: the cipher is the folder's own.
  const std::string other = tmp.path() + "/fedcba9876543210fedcba9876543210";
  ASSERT_FALSE(tarn::platform::MakeDirs(other, 0700));
  auto file = tarn::platform::ReadFile(dir + "/datakey").value();
  ASSERT_FALSE(tarn::platform::WriteFileAtomic(other + "/datakey", file, 0600));
  EXPECT_FALSE(DataKey(other, {newKey}, issuer));
  // The file is 6 + 12 + 43 + 16 = 77 bytes, so byte 38 lies in the ciphertext. As the file
  // exists, DataKey fails instead of falling back to the first key.
  file[file.size() / 2] ^= 1;
  ASSERT_FALSE(tarn::platform::WriteFileAtomic(dir + "/datakey", file, 0600));
  EXPECT_FALSE(DataKey(dir, {oldKey, newKey}, issuer));
}

}  // namespace tarn::vault
