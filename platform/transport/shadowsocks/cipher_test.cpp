/*
 * Tests the cipher table, both key derivations and the sealing and opening of records. Derivations
 * and the nonce carry are compared with fixed hex values, while the tampering test runs a sealer
 * and an opener side by side. An Error that converts to false means success, which is why
 * successful calls sit inside ASSERT_FALSE.
 */
#include "platform/transport/shadowsocks/cipher.h"

#include <gtest/gtest.h>

#include "platform/transport/shadowsocks/test_util.h"

namespace shadowsocks {
namespace {

using testing::FromHex;
using testing::Iota;
using testing::ToHex;

TEST(Cipher, NamesAndAliasesInAnyCase) {
  struct Case {
    const char* name;
    const char* canonical;
    size_t keySize;
  };
  // Names and aliases are mixed with unusual letter case, and each must resolve to the canonical
  // name and key size.
  const Case cases[] = {
      {"aes-128-gcm", "aes-128-gcm", 16},
      {"AES-128-GCM", "aes-128-gcm", 16},
      {"AEAD_AES_128_GCM", "aes-128-gcm", 16},
      {"aead_aes_192_gcm", "aes-192-gcm", 24},
      {"aes-256-gcm", "aes-256-gcm", 32},
      {"Chacha20-IETF-Poly1305", "chacha20-ietf-poly1305", 32},
      {"AEAD_CHACHA20_POLY1305", "chacha20-ietf-poly1305", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = NewEncryptionKey(c.name, "secret");
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ((*key)->Cipher().name, c.canonical);
    EXPECT_EQ((*key)->KeySize(), c.keySize);
    EXPECT_EQ((*key)->SaltSize(), c.keySize);
  }
}

TEST(Cipher, UnknownCipherNamesItAndTheSupportedOnes) {
  // Near misses such as "chacha20-ietf" show that a prefix of a supported name is not accepted,
  // and the empty name is rejected too.
  for (const char* name : {"aes-128-cfb", "chacha20-ietf", "xchacha20-ietf-poly1305", "", "rc4-md5"}) {
    auto key = NewEncryptionKey(name, "hunter2");
    ASSERT_FALSE(key) << name;
    // The exact comparison also proves that the secret does not appear in the message.
    EXPECT_EQ(key.error().Text(), std::string("unsupported cipher ") + name +
                                      " (supported: aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305)");
  }
}

TEST(Cipher, MasterKeyFromSecret) {
  // MD5("password") and MD5(MD5("password") || "password").
  auto k16 = NewEncryptionKey("aes-128-gcm", "password");
  ASSERT_TRUE(k16);
  // Bytes() returns a view into the key object, so k16 must stay alive while b is used.
  auto b = (*k16)->Bytes();
  EXPECT_EQ(ToHex(b.data(), b.size()), "5f4dcc3b5aa765d61d8327deb882cf99");
  auto k32 = NewEncryptionKey("chacha20-ietf-poly1305", "password");
  ASSERT_TRUE(k32);
  b = (*k32)->Bytes();
  EXPECT_EQ(ToHex(b.data(), b.size()),
            "5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374abd8ff8c5a7a0fe08");
  auto k24 = NewEncryptionKey("aes-192-gcm", "password");
  ASSERT_TRUE(k24);
  b = (*k24)->Bytes();
  // The first 24 of the 32 bytes above: one whole MD5 digest and half of the second.
  EXPECT_EQ(ToHex(b.data(), b.size()), "5f4dcc3b5aa765d61d8327deb882cf992b95990a9151374a");
}

// The upper bound is excluded, so range(0xf0, 0xfa) gives 10 bytes and an end of 0x100 still
// includes 0xff.
std::vector<uint8_t> range(int from, int to) {
  std::vector<uint8_t> v;
  for (int i = from; i < to; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

TEST(Cipher, HkdfSha1KnownAnswers) {
  struct Case {
    std::vector<uint8_t> ikm, salt, info;
    const char* okm;
  };
  const Case cases[] = {
      // Short inputs.
      {std::vector<uint8_t>(11, 0x0b), range(0, 13), range(0xf0, 0xfa),
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      // Inputs longer than a SHA-1 block; output of five blocks.
      {range(0, 0x50), range(0x60, 0xb0), range(0xb0, 0x100),
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b2"
       "173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      // No salt, no info.
      {std::vector<uint8_t>(22, 0x0c), {}, {},
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    // The expected hex text sets the requested length: 84 digits ask for 42 bytes, which takes
    // three SHA-1 blocks with the last cut to 2 bytes.
    std::vector<uint8_t> out(std::string_view(c.okm).size() / 2);
    std::string info(c.info.begin(), c.info.end());
    ASSERT_FALSE(HkdfSha1(c.ikm, c.salt, info, out));
    EXPECT_EQ(ToHex(out.data(), out.size()), c.okm);
  }
}

TEST(Cipher, NonceCarriesIntoSecondByte) {
  // The 257th record is sealed with nonce 256 (little-endian 00 01 00 ...).
  auto key = NewEncryptionKey("aes-128-gcm", "zephlin-test");
  ASSERT_TRUE(key);
  AeadCipher seal(*key, AeadCipher::Direction::kSeal);
  ASSERT_FALSE(seal.Start(Iota(16)));
  uint8_t tag[kTagSize];
  // An empty record produces just its tag, and each pass overwrites the last one. Records 1 to 256
  // use nonces 0 to 255; the bump after the 256th carries into the second byte, and the tag left
  // at the end belongs to nonce 256.
  for (int i = 0; i < 257; ++i) ASSERT_FALSE(seal.Seal(nullptr, 0, tag));
  EXPECT_EQ(ToHex(tag, sizeof(tag)), "be6f93a98604722edcbd5a63f3595998");
}

// OpenSSL's ciphers and the processor's AES-GCM alike.
TEST(Cipher, OpenRejectsTamperingAndKeepsNonce) {
  for (const char* cipher : {"chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-gcm"}) {
    SCOPED_TRACE(cipher);
    auto key = NewEncryptionKey(cipher, "k");
    ASSERT_TRUE(key);
    AeadCipher seal(*key, AeadCipher::Direction::kSeal);
    AeadCipher open(*key, AeadCipher::Direction::kOpen);
    auto salt = Iota((*key)->SaltSize());
    ASSERT_FALSE(seal.Start(salt));
    // The same key and salt give both sides the same subkey and a zero nonce, so they start in
    // step.
    ASSERT_FALSE(open.Start(salt));
    std::vector<uint8_t> msg = {'a', 'b', 'c'};
    std::vector<uint8_t> sealed(msg.size() + kTagSize);
    ASSERT_FALSE(seal.Seal(msg.data(), msg.size(), sealed.data()));
    // For this 3-byte message the positions are 1, inside the ciphertext, and 6, the fourth byte
    // of the tag.
    for (size_t pos : {size_t{1}, msg.size() + 3}) {  // in the text, in the tag
      auto bad = sealed;
      bad[pos] ^= 0x40;
      std::vector<uint8_t> out(msg.size());
      base::Error err = open.Open(bad.data(), bad.size(), out.data());
      EXPECT_TRUE(base::errors::Is(err, ErrCipherFailure()));
      EXPECT_EQ(out, std::vector<uint8_t>(3, 0));  // nothing unauthenticated leaks
    }
    // The failed records did not use up a nonce: the genuine one still opens.
    std::vector<uint8_t> out(msg.size());
    // This would fail if either rejected record had advanced the opener's nonce, since the genuine
    // record was sealed with nonce 0.
    ASSERT_FALSE(open.Open(sealed.data(), sealed.size(), out.data()));
    EXPECT_EQ(out, msg);
    // Too short to even hold a tag.
    EXPECT_TRUE(base::errors::Is(open.Open(sealed.data(), kTagSize - 1, out.data()), ErrCipherFailure()));
  }
}

TEST(Cipher, StartRejectsWrongSaltSize) {
  auto key = NewEncryptionKey("aes-256-gcm", "k");
  ASSERT_TRUE(key);
  AeadCipher seal(*key, AeadCipher::Direction::kSeal);
  // AES-256 takes a salt as long as its key, 32 bytes, so 16 bytes must give an error.
  EXPECT_TRUE(seal.Start(Iota(16)));
  uint8_t out[kTagSize];
  // Start marks the cipher ready only at its end, so after the failure Seal is refused before
  // anything is encrypted.
  EXPECT_TRUE(seal.Seal(nullptr, 0, out));  // not keyed
}

}  // namespace
}  // namespace shadowsocks
