// The REALITY client against our REALITY test server on loopback: an
// authenticated client carries data; a client that does not know the
// server's key, or whose short id or clock is refused, reaches only the
// real site behind it and fails on its real certificate, carrying nothing.
#include "platform/reality/client.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>


#include "platform/base/sysnet.h"
#include "platform/http/tls_test_server.h"
#include "platform/mlkem/hybrid.h"
#include "platform/reality/test_server.h"
#include "platform/reality/verify.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace reality {
namespace {

using testsupport::kBg;

// A browser-like hello: X25519MLKEM768 and X25519 shares, the sites'
// usual signature schemes (no Ed25519).
tls::ClientHelloSpec browserSpec(std::vector<tls::KeyShareEntry> shares, std::vector<uint16_t> groups) {
  // The key shares and the supported groups come from the caller; the rest is the same for each
  // hello built here. The signature schemes hold no Ed25519, which the consent test at the end
  // relies on.
  tls::ClientHelloSpec s;
  s.cipherSuites = {tls::kGreasePlaceholder, tls::kTLSAES128GCMSHA256, tls::kTLSAES256GCMSHA384,
                    tls::kTLSChaCha20Poly1305SHA256};
  s.extensions = {tls::GreaseExtension(),
                  tls::KindExtension(tls::ExtKind::ServerName),
                  tls::ValuesExtension(tls::ExtKind::SupportedGroups, std::move(groups)),
                  tls::KeyShareExtension(std::move(shares)),
                  tls::ValuesExtension(tls::ExtKind::SignatureAlgorithms, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805}),
                  tls::ValuesExtension(tls::ExtKind::SupportedVersions, {tls::kGreasePlaceholder, tls::kVersionTLS13}),
                  tls::ProtocolsExtension(tls::ExtKind::ALPN, tls::ext::kALPN, {"h2", "http/1.1"}),
                  tls::GreaseExtension({0})};
  return s;
}
tls::ClientHelloSpec chromeLike() {
  // The GREASE share carries a one-byte body, while the empty bodies leave the key material to be
  // generated when the hello is built. The group list names secp256r1 without a share for it.
  return browserSpec({{tls::kGreasePlaceholder, {0}}, {tls::kGroupX25519MLKEM768, {}}, {tls::kGroupX25519, {}}},
                     {tls::kGreasePlaceholder, tls::kGroupX25519MLKEM768, tls::kGroupX25519, tls::kGroupSecp256r1});
}

// The parse result is dereferenced unchecked, so addr must be a valid address with a port.
uint16_t portOf(const std::string& addr) { return base::AddrPort::Parse(addr)->port; }

// One complete setup per test: an echo server as the backend, a TLS site as the fallback, and the
// REALITY server between them. Member order matters: dest is built from pki and echo, and because
// members are destroyed in reverse, server stops its relay threads before the two peers they talk
// to go away.
struct Bed {
  testsupport::TCPEchoServer echo;
  http::TestPKI pki{{"www.dest.test"}};
  http::TLSTestFront dest{pki, echo.address()};
  std::array<uint8_t, 32> priv{}, pub{};
  // Three bytes are set and the other five are zero, the padded form that a six-digit short id
  // takes.
  std::array<uint8_t, 8> shortId{0x5E, 0xC2, 0xE7};
  std::unique_ptr<testing::TestServer> server;

  // A maxTimeDiff of 0 turns the server's clock check off, so only tests that pass a positive
  // limit depend on the time.
  explicit Bed(int64_t maxTimeDiff = 0, bool preferHybrid = true) {
    RAND_bytes(priv.data(), 32);
    pub = mlkem::X25519Public(priv);
    testing::TestServerConfig cfg;
    cfg.privateKey = priv;
    // The second entry is eight zero bytes, so the server also accepts the empty short id.
    cfg.shortIds = {shortId, {}};
    // The two ports tell the outcomes apart: authenticated data goes to the echo server, while a
    // refused hello is replayed to the TLS site.
    cfg.backendPort = portOf(echo.address());
    cfg.fallbackPort = static_cast<uint16_t>(dest.Port());
    cfg.maxTimeDiffSeconds = maxTimeDiff;
    cfg.preferHybrid = preferHybrid;
    server = std::make_unique<testing::TestServer>(cfg);
  }
  ClientConfig client() const {
    ClientConfig c;
    c.serverName = "www.dest.test";
    c.publicKey = pub;
    c.shortId = shortId;
    return c;
  }
  // A failed TCP connect and a failed handshake both come back as the error, so callers check a
  // single result.
  base::Result<std::shared_ptr<tls::Conn>> dial(const tls::ClientHelloSpec& spec, const ClientConfig& c) {
    auto raw = base::DialTCP(kBg, "127.0.0.1:" + std::to_string(server->Port()));
    if (!raw) return raw.error();
    return Handshake(kBg, *raw, spec, c);
  }
};

std::string echoThrough(tls::Conn& c, const std::string& msg) {
  if (c.Write(testsupport::Bytes(msg)).err) return "<write failed>";
  std::string got;
  uint8_t buf[4096];
  // A read may return only part of the echo, so the loop runs until as many bytes are back as were
  // sent. On a read error the shorter text is returned, and the caller's comparison then fails and
  // shows how far it got.
  while (got.size() < msg.size()) {
    auto r = c.Read(buf);
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  return got;
}

// Each case changes which shares carry the X25519 key or which group the server prefers. The
// server has to find the same key the client used for the auth key, or the session id does not
// open and the connection falls back.
TEST(RealityClient, HandshakesAndCarriesDataForEachKeyShareLayout) {
  struct Case {
    const char* name;
    tls::ClientHelloSpec spec;
    bool strip;
    bool preferHybrid;
    uint16_t group;
  } cases[] = {
      {"hybrid and X25519 shares, hybrid chosen", chromeLike(), false, true, tls::kGroupX25519MLKEM768},
      {"hybrid and X25519 shares, X25519 chosen", chromeLike(), false, false, tls::kGroupX25519},
      {"one X25519 key in both shares",
       browserSpec({{tls::kGroupX25519MLKEM768, {tls::kReuseHybridMarker}}, {tls::kGroupX25519, {tls::kReuseClassicMarker}}},
                   {tls::kGroupX25519MLKEM768, tls::kGroupX25519}),
       false, true, tls::kGroupX25519MLKEM768},
      {"hybrid share only: the key is its X25519 part",
       browserSpec({{tls::kGroupX25519MLKEM768, {}}}, {tls::kGroupX25519MLKEM768, tls::kGroupX25519}), false, true,
       tls::kGroupX25519MLKEM768},
      {"post-quantum stripped", chromeLike(), true, true, tls::kGroupX25519},
  };
  for (auto& c : cases) {
    Bed bed(0, c.preferHybrid);
    ClientConfig cfg = bed.client();
    cfg.stripPostQuantum = c.strip;
    auto conn = bed.dial(c.spec, cfg);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text() << " / server: " << bed.server->LastRefusal();
    // 40000 bytes exceed the 16384-byte limit of a TLS record, so the message needs at least three
    // records each way.
    std::string msg(40000, 'x');
    // The pattern repeats every 23 bytes, which does not divide the record size: offset 16384 is 8
    // mod 23 and holds 'i', not 'a'. A lost or swapped record therefore shows up in the
    // comparison.
    for (size_t i = 0; i < msg.size(); i++) msg[i] = char('a' + i % 23);
    EXPECT_EQ(echoThrough(**conn, msg), msg) << c.name;
    // The group is checked at the client here and at the server below, so the two ends must agree
    // on it.
    EXPECT_EQ((*conn)->Info().group, c.group) << c.name;
    (*conn)->Close();
    EXPECT_EQ(bed.server->Authenticated(), 1) << c.name;
    EXPECT_EQ(bed.server->LastGroup(), c.group) << c.name;
    EXPECT_EQ(bed.server->FallenBack(), 0) << c.name;
  }
}

TEST(RealityClient, AnUnknownClientReachesOnlyTheRealSiteAndFails) {
  // The cases follow the order of the server's checks: the first fails when the session id is
  // opened, the second opens but has an unlisted short id, and the third passes both and fails on
  // the clock.
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
    const char* refusal;
  } cases[] = {
      {"another server's key", [](ClientConfig& c) { c.publicKey[0] ^= 0x40; }, "the session id does not open"},
      {"an unknown short id", [](ClientConfig& c) { c.shortId[7] = 1; }, "unknown short id"},
      {"a clock an hour off", [](ClientConfig& c) {
         // 3600 seconds of difference is well over the 60 that this test's server allows.
         c.unixTime = [] { return static_cast<uint32_t>(time(nullptr) - 3600); };
       }, "client time too far off"},
  };
  for (const auto& c : cases) {
    Bed bed(/*maxTimeDiff=*/60);
    ClientConfig cfg = bed.client();
    c.change(cfg);
    auto conn = bed.dial(chromeLike(), cfg);
    ASSERT_FALSE(conn) << c.name;
    // The client's error is the same for each cause; only the server's LastRefusal, checked next,
    // tells them apart.
    EXPECT_NE(conn.error().Text().find(kInvalidConnection), std::string::npos) << c.name << ": " << conn.error().Text();
    // The server records the refusal and counts the fallback before it dials the real site, so
    // both are already set when that site's answer makes the handshake fail.
    EXPECT_EQ(bed.server->LastRefusal(), c.refusal) << c.name;
    EXPECT_EQ(bed.server->FallenBack(), 1) << c.name;
    EXPECT_EQ(bed.server->Authenticated(), 0) << c.name;
    EXPECT_EQ(bed.server->BackendBytes(), 0u) << c.name;
    EXPECT_EQ(bed.dest.Accepted(), 1) << c.name << ": the hello went on to the real site";
  }
}

TEST(RealityClient, AHelloWithoutAnX25519KeyIsRefusedBeforeAnythingIsSent) {
  Bed bed;
  auto conn = bed.dial(browserSpec({{tls::kGroupSecp256r1, {}}}, {tls::kGroupSecp256r1}), bed.client());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "REALITY: the ClientHello carries no X25519 key share");
  // Waits for something that must not happen. A hello that reached the server would raise one of
  // the two counters, whereas a connection that closes without sending a record raises neither.
  EXPECT_FALSE(testsupport::Eventually([&] { return bed.server->FallenBack() + bed.server->Authenticated() > 0; },
                                       std::chrono::milliseconds(200)));
}

TEST(RealityClient, TheEd25519AnswerNeedsTheClientsConsent) {
  // A browser hello offers no Ed25519; only a REALITY client accepts the
  // server's Ed25519 CertificateVerify anyway.
  Bed bed;
  ClientConfig cfg = bed.client();
  auto key = std::make_shared<AuthKey>();
  // Building the config and running the handshake as separate steps, both given the same AuthKey
  // pointer, leaves room to change one TLS option in between.
  tls::ClientConfig tc = NewTLSConfig(cfg, key);
  tc.acceptEd25519 = false;
  auto raw = base::DialTCP(kBg, "127.0.0.1:" + std::to_string(bed.server->Port()));
  ASSERT_TRUE(raw);
  tls::Client client(*raw, chromeLike(), tc);
  auto conn = ClientHandshake(kBg, client, cfg, key);
  ASSERT_FALSE(conn);
  // The text shows that the handshake failed on the signature scheme and not on the session id or
  // the certificate.
  EXPECT_NE(conn.error().Text().find("which was not offered"), std::string::npos) << conn.error().Text();
}

}  // namespace
}  // namespace reality
