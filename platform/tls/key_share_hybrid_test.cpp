/*
 * Exercises the hybrid key share from both ends. One test runs the registered provider against the
 * server half of the exchange and compares secrets; the other builds a whole hello and searches
 * its bytes for the X25519 key. Both depend on the hybrid provider having registered itself before
 * main.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/mlkem/hybrid.h"
#include "platform/tls/hello_build.h"
#include "platform/tls/key_share.h"

namespace tls {
namespace {

TEST(HybridKeyShare, AgreesWithAServerOnTheSharedSecret) {
  const KeyShareProvider* p = FindKeyShareProvider(kGroupX25519MLKEM768);
  ASSERT_NE(p, nullptr);
  auto x = X25519KeyPair::Generate();
  ASSERT_TRUE(x);
  auto share = (*p)(*x);
  ASSERT_TRUE(share) << share.error().Text();
  // 1184 bytes of ML-KEM-768 encapsulation key plus 32 bytes of X25519 key.
  ASSERT_EQ(share->pub.size(), 1216u);
  EXPECT_TRUE(std::equal(x->pub.begin(), x->pub.end(), share->pub.end() - 32)) << "the hello's X25519 key, last";

  auto server = mlkem::HybridServerRespond(share->pub);
  ASSERT_TRUE(server) << server.error().Text();
  auto secret = share->secret->Agree(server->share);
  ASSERT_TRUE(secret) << secret.error().Text();
  EXPECT_TRUE(std::equal(secret->begin(), secret->end(), server->secret.begin(), server->secret.end()));

  // One byte short, so Agree must refuse it. The same secret object is used again, so a successful
  // Agree must not use it up.
  std::vector<uint8_t> truncated(server->share.begin(), server->share.end() - 1);
  auto bad = share->secret->Agree(truncated);
  ASSERT_FALSE(bad);
  // Only the prefix is checked, because the wrapped cause follows it in the text.
  EXPECT_NE(bad.error().Text().find("tls: bad X25519MLKEM768 key share"), std::string::npos);
}

TEST(HybridKeyShare, HelloWithReuseMarkersCarriesOneX25519Key) {
  ClientHelloSpec spec;
  spec.cipherSuites = {kTLSAES128GCMSHA256};
  spec.extensions = {ValuesExtension(ExtKind::SupportedGroups, {kGroupX25519MLKEM768, kGroupX25519}),
                     KeyShareExtension({{kGroupX25519MLKEM768, {kReuseHybridMarker}}, {kGroupX25519, {kReuseClassicMarker}}}),
                     ValuesExtension(ExtKind::SupportedVersions, {kVersionTLS13})};
  auto st = BuildHello(spec, "example.test", {});
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ((*st)->shares.size(), 2u);
  ASSERT_TRUE((*st)->x25519);
  // The hybrid share ends with the same X25519 public key the classical
  // share carries.
  const auto& msg = (*st)->message;
  const auto& pub = (*st)->x25519->pub;
  // The first match must be the share sent first. Searching again from one byte later finds a
  // second copy of the same 32 bytes, which shows that both shares carry the key.
  auto first = std::search(msg.begin(), msg.end(), pub.begin(), pub.end());
  ASSERT_NE(first, msg.end());
  EXPECT_NE(std::search(first + 1, msg.end(), pub.begin(), pub.end()), msg.end());
}

}  // namespace
}  // namespace tls
