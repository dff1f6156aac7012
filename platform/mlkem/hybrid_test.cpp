#include "platform/mlkem/hybrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "tests/support/text.h"

namespace mlkem {
namespace {

X25519Key x25519KeyFromHex(std::string_view h) {
  X25519Key k{};
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < k.size() && 2 * i + 1 < h.size(); ++i) {
    k[i] = static_cast<uint8_t>(digit(h[2 * i]) * 16 + digit(h[2 * i + 1]));
  }
  return k;
}

// RFC 7748's vectors: two scalar multiplications (the second point has its
// top bit set, which X25519 ignores) and the key exchange of its section 6.1.
TEST(X25519, ComputesTheStandardVectors) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* want;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Alice's private key with Bob's public key, and the other way round.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    auto got = X25519(x25519KeyFromHex(c.scalar), x25519KeyFromHex(c.point));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(testsupport::HexOf(*got), c.want) << c.scalar;
  }
  EXPECT_EQ(testsupport::HexOf(X25519Public(x25519KeyFromHex(cases[2].scalar))), cases[3].point);
  EXPECT_EQ(testsupport::HexOf(X25519Public(x25519KeyFromHex(cases[3].scalar))), cases[2].point);
}

TEST(X25519, RefusesLowOrderPoints) {
  X25519Key scalar = x25519KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // 0, 1, and a point of order 8: each makes the all-zero secret.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto got = X25519(scalar, x25519KeyFromHex(point));
    ASSERT_FALSE(got) << point;
    EXPECT_EQ(got.error().Text(), "X25519: the peer's key is a low-order point");
  }
}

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
