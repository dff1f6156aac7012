#include "platform/tls/hello_build.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/tls/bytes.h"

namespace tls {
namespace {

// The extensions of a built hello: type -> body, in order.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> helloExtensions(const std::vector<uint8_t>& msg) {
  Reader r(msg);
  uint8_t type;
  Reader body, sid, suites, comp, exts;
  std::span<const uint8_t> skip;
  EXPECT_TRUE(r.U8(type) && r.Block(3, body));
  EXPECT_TRUE(body.Bytes(2 + 32, skip) && body.Block(1, sid) && body.Block(2, suites) && body.Block(1, comp) &&
              body.Block(2, exts));
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  uint16_t t;
  Reader e;
  while (exts.U16(t) && exts.Block(2, e)) out.push_back({t, {e.Rest().begin(), e.Rest().end()}});
  EXPECT_TRUE(exts.Empty());
  return out;
}

ClientHelloSpec smallSpec() {
  ClientHelloSpec s;
  s.cipherSuites = {kGreasePlaceholder, kTLSAES128GCMSHA256, kTLSChaCha20Poly1305SHA256};
  s.extensions = {GreaseExtension(),
                  KindExtension(ExtKind::ServerName),
                  ValuesExtension(ExtKind::SupportedGroups, {kGreasePlaceholder, kGroupX25519, kGroupSecp256r1}),
                  KeyShareExtension({{kGreasePlaceholder, {}}, {kGroupX25519, {}}}),
                  ValuesExtension(ExtKind::SupportedVersions, {kGreasePlaceholder, kVersionTLS13}),
                  ProtocolsExtension(ExtKind::ALPN, ext::kALPN, {"h2", "http/1.1"}),
                  KindExtension(ExtKind::Padding),
                  GreaseExtension({0})};
  return s;
}

TEST(HelloBuild, GreaseIsFreshAndConsistentPerHello) {
  auto st = BuildHello(smallSpec(), "example.test", {});
  ASSERT_TRUE(st) << st.error().Text();
  auto exts = helloExtensions((*st)->message);
  ASSERT_EQ(exts.size(), 7u);  // a short hello carries no padding
  EXPECT_TRUE(IsGrease(exts.front().first));
  EXPECT_TRUE(IsGrease(exts.back().first));
  EXPECT_NE(exts.front().first, exts.back().first);
  // supported_groups' GREASE equals key_share's GREASE group.
  auto& groups = exts[2].second;
  auto& shares = exts[3].second;
  EXPECT_EQ(groups[2], shares[2]);
  EXPECT_EQ(groups[3], shares[3]);
  EXPECT_TRUE(IsGrease(static_cast<uint16_t>(groups[2] << 8 | groups[3])));
  EXPECT_EQ((*st)->cipherSuites, (std::vector<uint16_t>{kTLSAES128GCMSHA256, kTLSChaCha20Poly1305SHA256}));
  EXPECT_EQ((*st)->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  ASSERT_TRUE((*st)->x25519);
  ASSERT_EQ((*st)->shares.size(), 1u);
}

TEST(HelloBuild, PadsTo512AndLeavesIPOutOfServerName) {
  auto st = BuildHello(smallSpec(), "example.test", {});
  ASSERT_TRUE(st);
  // The hello is short: no padding extension unless 256..511.
  size_t shortLen = (*st)->message.size();
  ClientHelloSpec s = smallSpec();
  s.extensions.insert(s.extensions.begin() + 1, GenericExtension(0x1234, std::vector<uint8_t>(300 - shortLen)));
  auto padded = BuildHello(s, "example.test", {});
  ASSERT_TRUE(padded);
  EXPECT_EQ((*padded)->message.size(), 512u);
  auto ip = BuildHello(smallSpec(), "127.0.0.1", {});
  ASSERT_TRUE(ip);
  for (auto& [t, b] : helloExtensions((*ip)->message)) EXPECT_NE(t, ext::kServerName);
}

TEST(HelloBuild, ReuseMarkersPutOneX25519KeyInBothShares) {
  // A stand-in hybrid provider: the X25519 key it was given, after a tag.
  RegisterKeyShareProvider(0x7777, [](const X25519KeyPair& k) -> base::Result<GeneratedShare> {
    GeneratedShare g;
    g.pub = {0xEE};
    g.pub.insert(g.pub.end(), k.pub.begin(), k.pub.end());
    return g;
  });
  ClientHelloSpec s = smallSpec();
  FindExtension(s, ExtKind::KeyShare)->shares = {{0x7777, {kReuseHybridMarker}}, {kGroupX25519, {kReuseClassicMarker}}};
  auto st = BuildHello(s, "example.test", {});
  ASSERT_TRUE(st) << st.error().Text();
  std::vector<uint8_t> shares;
  for (auto& [t, b] : helloExtensions((*st)->message)) {
    if (t == ext::kKeyShare) shares = b;
  }
  // list len(2) | group(2) len(2) EE key(32) | group(2) len(2) key(32)
  ASSERT_EQ(shares.size(), 2u + 4 + 33 + 4 + 32);
  std::vector<uint8_t> hybridKey(shares.begin() + 7, shares.begin() + 39);
  std::vector<uint8_t> classicKey(shares.begin() + 43, shares.end());
  EXPECT_EQ(hybridKey, classicKey);
  // Without markers the keys differ.
  FindExtension(s, ExtKind::KeyShare)->shares = {{0x7777, {}}, {kGroupX25519, {}}};
  st = BuildHello(s, "example.test", {});
  ASSERT_TRUE(st);
  for (auto& [t, b] : helloExtensions((*st)->message)) {
    if (t == ext::kKeyShare) shares = b;
  }
  EXPECT_NE(std::vector<uint8_t>(shares.begin() + 7, shares.begin() + 39),
            std::vector<uint8_t>(shares.begin() + 43, shares.end()));
}

TEST(HelloBuild, RefusesGroupsWithoutProviderAndHellosWithoutShare) {
  ClientHelloSpec s = smallSpec();
  FindExtension(s, ExtKind::KeyShare)->shares = {{0x6666, {}}};
  auto st = BuildHello(s, "example.test", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tls: no key-share provider for group 0x6666");
  std::erase_if(s.extensions, [](const Extension& e) { return e.kind == ExtKind::KeyShare; });
  EXPECT_FALSE(BuildHello(s, "example.test", {}));
}

TEST(HelloBuild, SessionIdStampsInPlace) {
  auto st = BuildHello(smallSpec(), "example.test", {});
  ASSERT_TRUE(st);
  std::vector<uint8_t> id(32, 0x42);
  ASSERT_FALSE((*st)->SetSessionId(id));
  EXPECT_EQ(std::vector<uint8_t>((*st)->message.begin() + 39, (*st)->message.begin() + 71), id);
  EXPECT_TRUE((*st)->SetSessionId(std::vector<uint8_t>(16)));
}

TEST(HelloBuild, StripPostQuantumKeepsTheRestInOrder) {
  ClientHelloSpec s = smallSpec();
  FindExtension(s, ExtKind::SupportedGroups)->values = {kGreasePlaceholder, kGroupX25519MLKEM768, kGroupX25519,
                                                        kGroupSecp256r1};
  FindExtension(s, ExtKind::KeyShare)->shares = {
      {kGreasePlaceholder, {}}, {kGroupX25519MLKEM768, {kReuseHybridMarker}}, {kGroupX25519, {kReuseClassicMarker}}};
  StripPostQuantum(s);
  EXPECT_EQ(FindExtension(s, ExtKind::SupportedGroups)->values,
            (std::vector<uint16_t>{kGreasePlaceholder, kGroupX25519, kGroupSecp256r1}));
  EXPECT_EQ(FindExtension(s, ExtKind::KeyShare)->shares,
            (std::vector<KeyShareEntry>{{kGreasePlaceholder, {}}, {kGroupX25519, {}}}));
}

}  // namespace
}  // namespace tls
