#include "platform/mlkem/hybrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace mlkem {
namespace {

TEST(X25519MLKEM768, ClientAndServerAgreeOnTheSecretInItsOrder) {
  HybridClientKey client = HybridClientKey::Generate();
  std::vector<uint8_t> share = client.Share();
  ASSERT_EQ(share.size(), 1216u);
  // The X25519 half is last.
  EXPECT_TRUE(std::equal(client.X25519Public().begin(), client.X25519Public().end(), share.end() - 32));

  auto answer = HybridServerRespond(share);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->share.size(), 1120u);
  auto secret = client.Finish(answer->share);
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_EQ(*secret, answer->secret);

  // ML-KEM first: the first half is what the ML-KEM ciphertext (the first
  // 1088 bytes of the answer) carries, the second half the X25519 secret
  // with the server's X25519 key (its last 32 bytes).
  auto x = X25519(client.X25519Private(), std::span<const uint8_t, 32>(answer->share.data() + 1088, 32));
  ASSERT_TRUE(x);
  EXPECT_TRUE(std::equal(x->begin(), x->end(), secret->begin() + 32));
  EXPECT_FALSE(std::equal(x->begin(), x->end(), secret->begin()));
}

TEST(X25519MLKEM768, ReusesAGivenX25519Key) {
  X25519Key priv{};
  for (size_t i = 0; i < priv.size(); i++) priv[i] = static_cast<uint8_t>(7 * i + 1);
  HybridClientKey a = HybridClientKey::GenerateWithX25519(priv);
  HybridClientKey b = HybridClientKey::GenerateWithX25519(priv);
  EXPECT_EQ(a.X25519Public(), X25519Public(priv));
  auto sa = a.Share(), sb = b.Share();
  EXPECT_TRUE(std::equal(sa.end() - 32, sa.end(), sb.end() - 32));
  EXPECT_FALSE(std::equal(sa.begin(), sa.begin() + 1184, sb.begin())) << "the ML-KEM key is fresh each time";
}

TEST(X25519MLKEM768, RefusesMalformedShares) {
  HybridClientKey client = HybridClientKey::Generate();
  std::vector<uint8_t> share = client.Share();
  auto answer = HybridServerRespond(share);
  ASSERT_TRUE(answer);

  std::vector<uint8_t> shortAnswer(answer->share.begin(), answer->share.end() - 1);
  EXPECT_FALSE(client.Finish(shortAnswer));
  EXPECT_FALSE(HybridServerRespond(std::vector<uint8_t>(share.begin(), share.end() - 1)));

  // An all-zero X25519 point (low order) on either side.
  std::vector<uint8_t> zeroPoint = answer->share;
  std::fill(zeroPoint.end() - 32, zeroPoint.end(), 0);
  auto r = client.Finish(zeroPoint);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "X25519: the peer's key is a low-order point");
  std::vector<uint8_t> zeroClient = share;
  std::fill(zeroClient.end() - 32, zeroClient.end(), 0);
  EXPECT_FALSE(HybridServerRespond(zeroClient));

  // An encapsulation key that fails the modulus check.
  std::vector<uint8_t> badKey = share;
  badKey[0] = 0xFF;
  badKey[1] |= 0x0F;
  EXPECT_FALSE(HybridServerRespond(badKey));

  // A tampered ciphertext is no error but yields another secret.
  std::vector<uint8_t> tampered = answer->share;
  tampered[5] ^= 1;
  auto other = client.Finish(tampered);
  ASSERT_TRUE(other);
  EXPECT_NE(*other, answer->secret);
}

}  // namespace
}  // namespace mlkem
