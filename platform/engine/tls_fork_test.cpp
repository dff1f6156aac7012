/*
 * Checks the capture store, the post-quantum switch and the fingerprint names through their public
 * functions, judging a client by the hello bytes it would send. A named spec becomes capture text
 * by building it and printing the message in hex; a client's built message is wrapped in a record
 * and parsed back, so both sides are compared as specs. The capture and the switch are
 * process-wide, so the fixture resets both after each of its tests.
 */
#include "platform/engine/tls_fork.h"

#include <gtest/gtest.h>

#include "platform/tls/hello_build.h"

namespace engine {
namespace {

// The hello a client would send, read back by the capture parser.
tls::ClientHelloSpec sentHello(tls::Client& c) {
  // Builds only when no hello exists, so one rebuilt by a strip is read exactly as the strip left
  // it. The call gives an error value, so false means success.
  if (!c.HasState()) {
    EXPECT_FALSE(c.BuildHandshakeState());
  }
  const auto& m = c.State().message;
  // The parser takes a whole record: handshake type, two version bytes, then a 16-bit big-endian
  // length. A message of 517 bytes (0x0205) gives the header 16 03 01 02 05.
  std::vector<uint8_t> rec{0x16, 3, 1, static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  rec.insert(rec.end(), m.begin(), m.end());
  auto spec = tls::FingerprintClientHello(rec);
  EXPECT_TRUE(spec) << spec.error().Text();
  // A failed EXPECT does not leave the helper, so an empty spec is returned rather than reading
  // the value of a failed result.
  return spec ? *spec : tls::ClientHelloSpec{};
}

std::vector<uint16_t> groupsOf(const tls::ClientHelloSpec& s) {
  const auto* e = tls::FindExtension(s, tls::ExtKind::SupportedGroups);
  // A missing extension reads as an empty list, so callers cannot tell it from an empty one.
  return e ? e->values : std::vector<uint16_t>{};
}

std::vector<uint16_t> shareGroupsOf(const tls::ClientHelloSpec& s) {
  std::vector<uint16_t> out;
  if (const auto* e = tls::FindExtension(s, tls::ExtKind::KeyShare)) {
    // Key bytes are left out because they differ from client to client; only the groups and their
    // order can be compared.
    for (const auto& sh : e->shares) out.push_back(sh.group);
  }
  return out;
}

std::string captureHex(const tls::ClientHelloSpec& spec) {
  auto st = tls::BuildHello(spec, "capture.test", {});
  EXPECT_TRUE(st);
  std::string hex;
  for (uint8_t b : (*st)->message) hex += fmt::format("{:02x}", b);
  return hex;
}

tls::ClientConfig someConfig() {
  tls::ClientConfig cfg;
  cfg.serverName = "server.test";
  cfg.verifier = tls::SystemTrustVerifier();
  return cfg;
}

class ForkTLSTest : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a capture or switch left set cannot change the next
  // test.
  void TearDown() override {
    SetForkDisablePQ(false);
    ASSERT_TRUE(SetForkClientHelloRaw(""));
  }
};

TEST_F(ForkTLSTest, RejectedCaptureKeepsThePreviousOneUntilCleared) {
  tls::ClientHelloSpec capture = *tls::NamedSpec({"Safari", "auto"});
  auto w = SetForkClientHelloRaw(captureHex(capture));
  ASSERT_TRUE(w) << w.error().Text();
  auto stored = ForkTLSStateNow().capture;
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source, "client_hello_raw");
  EXPECT_TRUE(stored->warnings.empty());

  // Valid hex, but it decodes to four bytes, one short of a TLS record header.
  auto bad = SetForkClientHelloRaw("16030100");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "truncated TLS record header");
  // Compares pointers: the very same object must still be in force, not an equal copy.
  EXPECT_EQ(ForkTLSStateNow().capture, stored);

  ASSERT_TRUE(SetForkClientHelloRaw(""));
  EXPECT_FALSE(ForkTLSStateNow().capture);
}

TEST_F(ForkTLSTest, CaptureReplacesTheFingerprintForNewClientsOnly) {
  auto before = ForkUClient(nullptr, someConfig(), {"Chrome", "auto"});
  ASSERT_TRUE(before);
  tls::ClientHelloSpec capture = *tls::NamedSpec({"Android", "auto"});
  ASSERT_TRUE(SetForkClientHelloRaw(captureHex(capture)));
  auto after = ForkUClient(nullptr, someConfig(), {"Chrome", "auto"});
  ASSERT_TRUE(after);
  // Both hellos are read only now, with the capture stored, so the older client would show it if
  // the choice were made later than ForkUClient.
  EXPECT_EQ(sentHello(**after).cipherSuites, capture.cipherSuites);
  // The client made before keeps the fingerprint's hello.
  EXPECT_EQ(sentHello(**before).cipherSuites, tls::NamedSpec({"Chrome", "auto"})->cipherSuites);
}

TEST_F(ForkTLSTest, PostQuantumStripKeepsTheRestInOrder) {
  auto with = ForkUClient(nullptr, someConfig(), {"Chrome", "auto"});
  ASSERT_TRUE(with);
  tls::ClientHelloSpec pq = sentHello(**with);
  // Without the hybrid group here the erasures below would remove nothing, and the comparison
  // would prove nothing.
  EXPECT_EQ(groupsOf(pq)[1], tls::kGroupX25519MLKEM768);

  SetForkDisablePQ(true);
  auto without = ForkUClient(nullptr, someConfig(), {"Chrome", "auto"});
  ASSERT_TRUE(without);
  tls::ClientHelloSpec plain = sentHello(**without);
  std::vector<uint16_t> wantGroups = groupsOf(pq), wantShares = shareGroupsOf(pq);
  std::erase(wantGroups, tls::kGroupX25519MLKEM768);
  std::erase(wantShares, tls::kGroupX25519MLKEM768);
  EXPECT_EQ(groupsOf(plain), wantGroups);
  EXPECT_EQ(shareGroupsOf(plain), wantShares);

  // A Firefox capture whose X25519 share reused the hybrid share's key gets
  // a key of its own.
  ASSERT_TRUE(SetForkClientHelloRaw(captureHex(*tls::NamedSpec({"Firefox", "auto"}))));
  // The id still says Chrome, but the capture wins, so the expected shares are Firefox's without
  // the hybrid one.
  auto ff = ForkUClient(nullptr, someConfig(), {"Chrome", "auto"});
  ASSERT_TRUE(ff);
  EXPECT_EQ(shareGroupsOf(sentHello(**ff)), (std::vector<uint16_t>{tls::kGroupX25519, tls::kGroupSecp256r1}));
  ASSERT_TRUE((*ff)->State().x25519);
}

TEST_F(ForkTLSTest, StripAfterABuiltHelloRebuildsIt) {
  auto c = ForkUClient(nullptr, someConfig(), {"Firefox", "auto"});
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->BuildHandshakeState());
  StripPostQuantumKeyShare(**c);
  ASSERT_TRUE((*c)->HasState());
  // The client already has a state, so sentHello does not build again and this reads the hello
  // made by the strip.
  for (uint16_t g : groupsOf(sentHello(**c))) EXPECT_NE(g, tls::kGroupX25519MLKEM768);
  // A strip whose rebuild fails leaves no hello to send.
  tls::FindExtension((*c)->Spec(), tls::ExtKind::KeyShare)->shares.push_back({0x6a6b, {}});
  // The share pushed above has no key bytes. The strip returns nothing, so the missing state is
  // the only sign that its rebuild failed.
  StripPostQuantumKeyShare(**c);
  EXPECT_FALSE((*c)->HasState());
}

TEST(FingerprintSetting, Names) {
  struct Case {
    std::string setting;
    std::optional<std::string> client;  // nullopt: the standard stack
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt},
                                         {"chrome", "Chrome"},
                                         {"Firefox", "Firefox"},
                                         {"SAFARI", "Safari"},
                                         {"ios", "iOS"},
                                         {"edge", "Edge"},
                                         {"android", "Android"},
                                         {"360", "360Browser"},
                                         {"qq", "QQBrowser"},
                                         {"randomized", "Randomized"},
                                         {"RandomizedNoALPN", "Randomized"},
                                         {"hellorandomizednoalpn", "Randomized"},
                                         {"unsafe", std::nullopt}}) {
    auto id = FingerprintFromSetting(c.setting);
    ASSERT_TRUE(id) << c.setting;
    // Two layers: the result says whether the name is known, the optional whether it has a
    // fingerprint. This must stop the test on a mismatch, since the optional is dereferenced next.
    ASSERT_EQ(id->has_value(), c.client.has_value()) << c.setting;
    if (c.client) {
      EXPECT_EQ((*id)->client, *c.client);
      EXPECT_TRUE(tls::NamedSpec(**id)) << c.setting;
    }
  }
  auto random = FingerprintFromSetting("random");
  ASSERT_TRUE(random && *random);
  EXPECT_EQ(FingerprintFromSetting("Random")->value(), **random);  // one pick per process
  // An unknown name has to be an error; an empty optional would silently select the standard
  // stack.
  EXPECT_FALSE(FingerprintFromSetting("netscape"));
}

}  // namespace
}  // namespace engine
