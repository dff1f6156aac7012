/*
 * Checks the AES-GCM state against fixed vectors and against OpenSSL, on each kernel the processor
 * supports. Tests that cipher data take their kernels from one list and pass the width to SetKey,
 * so the narrower kernel is exercised even where a wider one would be picked by default. An
 * operation runs as Begin, then Encrypt or Decrypt over the pieces in order, then Finish, and the
 * keyed state is reused for the next operation.
 */
#include "platform/transport/shadowsocks/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

#include "platform/transport/shadowsocks/test_util.h"

namespace shadowsocks {
namespace {

using testing::FromHex;
using testing::ToHex;

// AES-GCM of `plain` through OpenSSL: ciphertext then tag.
std::vector<uint8_t> gcmByOpenSSL(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                  const std::vector<uint8_t>& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  std::vector<uint8_t> out(plain.size() + 16);
  int len = 0, fin = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), int(plain.size())), 1);
  }
  // GCM is a stream mode, so this writes no further ciphertext, but it completes the tag and must
  // come before the tag is fetched.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &fin), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Every kernel this processor supports; the tests below run on each.
std::vector<FastAesGcm::Width> supportedWidths() {
  // Narrowest first: the default-width test takes back() as the widest. The list is empty when no
  // kernel is supported, so loops over it do nothing.
  std::vector<FastAesGcm::Width> widths;
  for (auto w : {FastAesGcm::Width::k128, FastAesGcm::Width::k512}) {
    if (FastAesGcm::Supported(w)) widths.push_back(w);
  }
  return widths;
}

const char* widthName(FastAesGcm::Width w) { return w == FastAesGcm::Width::k128 ? "128-bit" : "512-bit"; }

TEST(FastAesGcm, WidestIsSupportedAndUsedByDefault) {
  // The skip also protects back() below, which is undefined on an empty vector.
  if (!FastAesGcm::Supported()) GTEST_SKIP() << "this processor lacks the AES and carry-less multiply instructions";
  EXPECT_TRUE(FastAesGcm::Supported(FastAesGcm::Widest()));
  EXPECT_EQ(FastAesGcm::Widest(), supportedWidths().back());
}

TEST(FastAesGcm, KnownAnswers) {
  if (!FastAesGcm::Supported()) GTEST_SKIP() << "this processor lacks the AES and carry-less multiply instructions";
  const std::string p64 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  struct Case {
    const char* key;
    const char* nonce;
    std::string plain;
    const char* sealed;  // ciphertext and tag
  } cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e091473f59854d5c2af327cd64a62cf35abd2ba6fab4"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", p64,
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
       "0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (auto width : supportedWidths()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << widthName(width) << " " << c.sealed);
      FastAesGcm g;
      ASSERT_TRUE(g.SetKey(FromHex(c.key), width));
      auto buf = FromHex(c.plain);
      // Room for the tag after the text. With an empty plaintext the buffer is 16 bytes, Encrypt
      // gets n = 0 and the tag lands at offset 0.
      buf.resize(buf.size() + 16);
      g.Begin(FromHex(c.nonce).data());
      g.Encrypt(buf.data(), buf.size() - 16, buf.data());
      g.Finish(buf.data() + buf.size() - 16);
      EXPECT_EQ(ToHex(buf.data(), buf.size()), c.sealed);
    }
  }
}

TEST(FastAesGcm, RefusesKeysOfOtherSizes) {
  FastAesGcm g;
  // No skip is needed here, since SetKey must return false for these sizes with or without
  // processor support. 24 bytes is a valid AES key size, yet it is refused too.
  for (size_t n : {0, 15, 24, 33}) EXPECT_FALSE(g.SetKey(std::vector<uint8_t>(n, 1))) << n;
}

// Whole and in pieces of every awkward size (a block split across pieces,
// pieces longer than the eight- and sixteen-block strides, a wide run
// followed by a narrow tail), in place and not, both ways, on every kernel:
// the bytes and tag OpenSSL gives for the same key and nonce.
TEST(FastAesGcm, MatchesOpenSSLWholeAndInPieces) {
  if (!FastAesGcm::Supported()) GTEST_SKIP() << "this processor lacks the AES and carry-less multiply instructions";
  // A fixed seed makes a failure repeatable on the same set of kernels.
  std::mt19937 rng(7);
  auto bytes = [&rng](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  // An empty cycle means the whole text in one piece. In {511, 513} the first piece stops one byte
  // short of a block boundary (31 * 16 + 15), so the second completes that block and has exactly
  // 512 bytes left.
  const std::vector<size_t> pieceCycles[] = {{},   {1},   {7, 16, 100, 129, 3}, {15, 17}, {128},
                                             {300, 1}, {511, 513}, {3, 1024, 767}};
  for (auto width : supportedWidths())
  for (size_t keySize : {16, 32}) {
    // Lengths sit on both sides of the block, 128-, 256- and 512-byte boundaries. The longest two
    // pass 256 blocks (4096 bytes), so the block counter carries out of its lowest byte.
    for (size_t len : {0, 1, 2, 15, 16, 17, 31, 127, 128, 129, 200, 255, 256, 257, 511, 512, 513, 767, 768, 2014,
                       16383, 70001}) {
      const auto key = bytes(keySize), nonce = bytes(12), plain = bytes(len);
      const auto want = gcmByOpenSSL(key, nonce, plain);
      // Keyed once for all the cycles below, so Begin has to clear whatever the previous operation
      // left behind.
      FastAesGcm g;
      ASSERT_TRUE(g.SetKey(key, width));
      for (const auto& cycle : pieceCycles) {
        for (bool inPlace : {true, false}) {
          SCOPED_TRACE(::testing::Message() << widthName(width) << " key " << keySize << " len " << len << " pieces " << cycle.size()
                                          << (cycle.empty() ? 0 : cycle[0]) << " in place " << inPlace);
          auto pieces = [&](auto&& step) {
            // The cycle repeats until len is used up, the last piece being cut to fit: 200 bytes
            // over {7, 16, 100, 129, 3} go as 7, 16, 100 and 77. A zero in a cycle would never
            // advance. With len 0 no step runs and Finish directly follows Begin.
            for (size_t at = 0, k = 0; at < len; ++k) {
              size_t n = cycle.empty() ? len : std::min(cycle[k % cycle.size()], len - at);
              step(at, n);
              at += n;
            }
          };
          std::vector<uint8_t> sealed(len + 16), src = plain;
          uint8_t* dst = inPlace ? src.data() : sealed.data();
          g.Begin(nonce.data());
          pieces([&](size_t at, size_t n) { g.Encrypt(src.data() + at, n, dst + at); });
          // src has no room for a tag, so the ciphertext moves to sealed, where Finish appends it.
          if (inPlace) std::copy(src.begin(), src.end(), sealed.begin());
          g.Finish(sealed.data() + len);
          // Fatal on mismatch, because the decryption below starts from these bytes.
          ASSERT_EQ(sealed, want);

          std::vector<uint8_t> opened(len), cipherText(sealed.begin(), sealed.begin() + len);
          uint8_t* back = inPlace ? cipherText.data() : opened.data();
          uint8_t tag[16];
          g.Begin(nonce.data());
          pieces([&](size_t at, size_t n) { g.Decrypt(cipherText.data() + at, n, back + at); });
          // Finish only computes the tag, also when deciphering; comparing it is left to the
          // caller.
          g.Finish(tag);
          EXPECT_EQ(std::vector<uint8_t>(back, back + len), plain);
          EXPECT_EQ(ToHex(tag, 16), ToHex(want.data() + len, 16));
        }
      }
    }
  }
}

}  // namespace
}  // namespace shadowsocks
