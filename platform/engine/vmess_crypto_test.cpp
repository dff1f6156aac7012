#include "platform/engine/vmess_crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace engine::vmess {
namespace {

// One chunk sealed from scratch: a fresh context keyed for this chunk alone,
// nonce = 2-byte big-endian count || bytes 2..11 of the IV.
std::string referenceChunk(Cipher c, const Key16& key, const Key16& iv, uint16_t count,
                           const std::vector<uint8_t>& plain) {
  uint8_t k[32];
  const EVP_CIPHER* ci = EVP_aes_128_gcm();
  if (c == Cipher::kChaCha20Poly1305) {
    unsigned n = 0;
    EVP_Digest(key.data(), 16, k, &n, EVP_md5(), nullptr);
    EVP_Digest(k, 16, k + 16, &n, EVP_md5(), nullptr);
    ci = EVP_chacha20_poly1305();
  } else {
    std::memcpy(k, key.data(), 16);
  }
  uint8_t nonce[12] = {uint8_t(count >> 8), uint8_t(count)};
  std::memcpy(nonce + 2, iv.data() + 2, 10);
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, ci, nullptr, k, nonce), 1);
  if (!plain.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, o, &n, plain.data(), int(plain.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, o + n, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Chunk after chunk on one context (keyed once, a new nonce per chunk),
// whole or in pieces, is what keying a context per chunk gives; the opening
// side takes each chunk and refuses one out of order.
TEST(VmessChunkAEAD, ChunksMatchAFreshContextPerChunk) {
  std::mt19937 rng(3);
  Key16 key, iv;
  for (auto& b : key) b = uint8_t(rng());
  for (auto& b : iv) b = uint8_t(rng());
  const std::vector<size_t> sizes = {5, 8176, 0, 1000, 17};
  for (Cipher c : {Cipher::kAES128GCM, Cipher::kChaCha20Poly1305}) {
    SCOPED_TRACE(c == Cipher::kAES128GCM ? "aes-128-gcm" : "chacha20-poly1305");
    ChunkAEAD seal(c, key, iv), open(c, key, iv);
    std::vector<std::string> sealed;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> plain(sizes[i]);
      for (auto& b : plain) b = uint8_t(rng());
      std::string got;
      if (i % 2 == 0) {
        ASSERT_FALSE(seal.Seal(plain, got));
      } else {
        // In three pieces of uneven size.
        got.resize(plain.size() + 16);
        auto* o = reinterpret_cast<uint8_t*>(got.data());
        size_t a = plain.size() / 3, b = plain.size() / 2;
        std::span<const uint8_t> p(plain);
        ASSERT_FALSE(seal.SealBegin());
        ASSERT_FALSE(seal.SealPiece(p.first(a), o));
        ASSERT_FALSE(seal.SealPiece(p.subspan(a, b - a), o + a));
        ASSERT_FALSE(seal.SealPiece(p.subspan(b), o + b));
        ASSERT_FALSE(seal.SealEnd(o + plain.size()));
      }
      EXPECT_EQ(got, referenceChunk(c, key, iv, uint16_t(i), plain)) << "chunk " << i;
      sealed.push_back(got);
    }
    for (size_t i = 0; i < sealed.size(); ++i) {
      std::string s = sealed[i];
      EXPECT_FALSE(open.Open({reinterpret_cast<uint8_t*>(s.data()), s.size()})) << "chunk " << i;
    }
    // A chunk sealed under an earlier count fails under the next nonce.
    std::string replay = sealed[0];
    EXPECT_TRUE(open.Open({reinterpret_cast<uint8_t*>(replay.data()), replay.size()}));
  }
}

}  // namespace
}  // namespace engine::vmess
