// Known-answer tests of the encodings and the cryptographic primitives. Every expected value is
// a published test vector (RFC 4648, RFC 5869, RFC 4231, the GCM paper's test cases),
// never one computed with the code under test: a change here would make every stored notebook
// unreadable and sign everyone out.
#include "internal/platform/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::platform {
namespace {

// Bytes from hexadecimal digits, for writing vectors as they are published.
std::string unhex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

// The bytes from..to inclusive, as the RFC vectors write their long inputs.
std::string range(int from, int to) {
  std::string out;
  for (int b = from; b <= to; ++b) out += static_cast<char>(b);
  return out;
}

TEST(Base64URL, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648 section 10, in the URL alphabet without padding, and the two URL-only letters.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {"\xff\xff\xff", "____"},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64URL(c.bytes), c.text);
    auto got = DecodeBase64URL(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes) << c.text;
  }
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("\xfb\xff"), "+/8=");
}

TEST(Base64URL, RefusesEveryTextButTheCanonicalOne) {
  // Each of these decodes to some bytes under a lax reader, so a sealed cookie or nonce would
  // have more than one spelling.
  struct Case {
    std::string text, why;
  } cases[] = {
      {"Zh", "pad bits 0001 after f"},
      {"Zm9", "pad bits 01 after fo"},
      {"Zm-", "pad bits 10 after fo"},
      {"-_9", "pad bits 01 after fb ff"},
      {"AB", "pad bits 0001 after a zero byte"},
      {"Zm8=", "padding"},
      {"Zg==", "padding"},
      {"Zm8+", "the standard alphabet's +"},
      {"Zm8/", "the standard alphabet's /"},
      {"Z", "one letter is no byte"},
      {"Zm9vY", "five letters are no bytes"},
      {"Zm9v\n", "a line break"},
      {" Zm9v", "a space"},
      {std::string("Zm\0v", 4), "a NUL"},
      {"Zm9v\xc3\xa9", "a non-ASCII letter"},
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64URL(c.text);
    EXPECT_FALSE(got.has_value()) << c.why << ": " << c.text;
  }
}

TEST(Base64URL, EveryTwoByteValueHasOneSpellingThatDecodesBack) {
  // Every 1- and 2-byte input (and so every pad-bit pattern) round trips, and no other letter
  // in the last place of its text decodes to the same bytes.
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int a = 0; a < 256; ++a) {
    for (int b = -1; b < 256; ++b) {
      std::string bytes(1, static_cast<char>(a));
      if (b >= 0) bytes += static_cast<char>(b);
      std::string text = Base64URL(bytes);
      ASSERT_EQ(DecodeBase64URL(text).value_or("?"), bytes);
      if (b != 0x7f && b != -1) continue;  // the last letter's variants: a sample is enough
      int accepted = 0;
      for (char last : letters) {
        text.back() = last;
        auto got = DecodeBase64URL(text);
        accepted += got.has_value() && *got == bytes;
      }
      EXPECT_EQ(accepted, 1) << "spellings of " << Base64URL(bytes);
    }
  }
}

TEST(Hkdf, MatchesTheSha256TestCasesOfRfc5869) {
  struct Case {
    std::string ikm, salt, info;
    std::string okm;  // hexadecimal
  } cases[] = {
      {std::string(22, '\x0b'), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    auto got = Hkdf(c.ikm, c.salt, c.info, c.okm.size() / 2);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Hex(*got), c.okm);
  }
}

TEST(HmacSha256, MatchesTheTestCasesOfRfc4231) {
  struct Case {
    std::string key, data;
    std::string mac;  // hexadecimal; test case 5 publishes only the first 128 bits
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {range(0x01, 0x19), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    std::string mac = Hex(HmacSha256(c.key, c.data));
    EXPECT_EQ(mac.substr(0, c.mac.size()), c.mac) << c.data;
    EXPECT_EQ(mac.size(), 64u);
  }
}

TEST(Sha256, MatchesThePublishedDigests) {
  // FIPS 180-2 appendix B.
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AesGcm, MatchesTheGcmSpecificationTestCases) {
  // Test cases 13, 14 and 16 of "The Galois/Counter Mode of Operation" (McGrew and Viega): the
  // 256-bit key cases with a 96-bit IV.
  struct Case {
    std::string key, iv, plain, aad, sealed;  // hexadecimal; sealed is ciphertext then tag
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
       "a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
       "828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    std::string key = unhex(c.key), iv = unhex(c.iv), plain = unhex(c.plain), aad = unhex(c.aad);
    auto sealed = AesGcmSeal(key, iv, plain, aad);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
    EXPECT_EQ(Hex(*sealed), c.sealed);
    auto opened = AesGcmOpen(key, iv, unhex(c.sealed), aad);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, plain);

    // Any changed bit of the message, the tag or the associated data fails to open.
    std::string bad = unhex(c.sealed);
    for (size_t i = 0; i < bad.size(); ++i) {
      bad[i] ^= 0x01;
      EXPECT_FALSE(AesGcmOpen(key, iv, bad, aad).has_value()) << "byte " << i;
      bad[i] ^= 0x01;
    }
    EXPECT_FALSE(AesGcmOpen(key, iv, unhex(c.sealed), aad + "x").has_value());
    EXPECT_FALSE(AesGcmOpen(key, iv, unhex(c.sealed).substr(1), aad).has_value());
  }
}

}  // namespace
}  // namespace tarn::platform
