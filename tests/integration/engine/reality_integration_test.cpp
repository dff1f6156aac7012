// VLESS over REALITY through the engine: our REALITY test server in front of
// v2ray's VLESS inbound, and a TLS site (with a real certificate) behind it
// for clients the server does not know.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "platform/engine/instance.h"
#include "platform/engine/tls_fork.h"
#include "platform/engine/vision.h"
#include "platform/engine/vision_test_server.h"
#include "platform/engine/xhttp/xhttp_testing.h"
#include "platform/http/tls.h"
#include "platform/http/tls_test_server.h"
#include "platform/mlkem/hybrid.h"
#include "platform/reality/test_server.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/engine/reality_vision_side.h"

namespace enginetest {
namespace {

// Used as text by v2ray and by the outbounds. The Vision test spells out the same id as 16 raw
// bytes, so both have to change together.
constexpr const char* kRealityUUID = "0d3c2a5e-6f1b-4e7d-8a90-3b4c5d6e7f80";

// Connects the engine to a REALITY server that hands known clients to v2ray and all others to the
// TLS site. The order of the members matters: vless writes into dir, and site needs pki and the
// port of page. Destruction runs in reverse, so the REALITY server goes before the servers that it
// forwards to.
struct RealityBed {
  testsupport::TempDir dir;
  PageServer page{PatternBody(256 * 1024 + 5)};
  V2ray vless{R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                  std::string(kRealityUUID) + R"("}]}})",
              dir};
  http::TestPKI pki{{"www.dest.test"}};
  http::TLSTestFront site{pki, "127.0.0.1:" + std::to_string(page.port())};
  std::array<uint8_t, 32> priv{};
  std::unique_ptr<reality::testing::TestServer> server;

  RealityBed() {
    // Any 32 bytes make a valid X25519 private key, so random ones will do. The client is given
    // only the public half, derived from priv.
    RAND_bytes(priv.data(), 32);
    reality::testing::TestServerConfig cfg;
    cfg.privateKey = priv;
    // These three bytes are the "5ec2e7" that the outbound sends as its shortId; the two must stay
    // equal.
    cfg.shortIds = {{0x5E, 0xC2, 0xE7}};
    cfg.backendPort = vless.port();
    cfg.fallbackPort = static_cast<uint16_t>(site.Port());
    cfg.maxTimeDiffSeconds = 120;
    server = std::make_unique<reality::testing::TestServer>(cfg);
  }

  // The public key is a parameter so that a test can hand the client one that does not belong to
  // this server.
  std::string outbound(const std::string& publicKey, const std::string& fingerprint) const {
    return R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
           std::to_string(server->Port()) + R"(,"users":[{"id":")" + kRealityUUID +
           R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.dest.test","publicKey":")" +
           publicKey + R"(","shortId":"5ec2e7","fingerprint":")" + fingerprint + R"("}}}]})";
  }

  // GET / through the engine: the body (FetchPage's note when there is none).
  std::string fetch(const std::string& cfg, base::Error& outboundErr) {
    auto inst = engine::Instance::New(cfg);
    EXPECT_TRUE(inst) << inst.error().Text();
    if (!inst) return "";
    // Start returns an error object, so false means that it succeeded.
    EXPECT_FALSE((*inst)->Start());
    engine::DispatchOptions o = engine::ForcedTag("proxy");
    // The sink writes through the caller's reference, so err has to outlive the instance, which is
    // closed before fetch returns.
    o.errorSink = [&](const base::Error& e) { outboundErr = e; };
    auto conn = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", page.port()}, o);
    // An empty result means that the dial itself failed. Once connected, a failed fetch gives one
    // of FetchPage's bracketed notes instead.
    std::string got = conn ? FetchPage(*conn) : "";
    if (conn) (*conn)->Close();
    (*inst)->Close();
    return got;
  }
};

TEST(EngineReality, VlessOverRealityCarriesAPage) {
  // The first and last cases differ only in the post-quantum switch, so the change of group can be
  // put down to it. The number 29 is the TLS identifier of plain X25519.
  struct Case {
    const char* fingerprint;
    bool disablePQ;
    uint16_t group;  // the server takes the hybrid group whenever it is offered
  } cases[] = {
      {"chrome", false, mlkem::kGroupX25519MLKEM768},
      {"firefox", false, mlkem::kGroupX25519MLKEM768},
      {"chrome", true, 29},
  };
  for (const auto& c : cases) {
    RealityBed bed;
    ASSERT_TRUE(bed.vless.ok()) << bed.vless.Log();
    // The switch is global to the process. It is set just before the fetch and cleared right after
    // it, so later cases and tests start with the hybrid group on.
    engine::SetForkDisablePQ(c.disablePQ);
    base::Error err;
    std::string got = bed.fetch(bed.outbound(reality::testing::PublicKeyText(mlkem::X25519Public(bed.priv)), c.fingerprint), err);
    engine::SetForkDisablePQ(false);
    const std::string name = std::string(c.fingerprint) + (c.disablePQ ? " without post-quantum" : "");
    // A matching body alone would not show which way the data went, so the counters below also
    // require one authenticated connection and none passed to the site.
    EXPECT_TRUE(got == bed.page.body()) << name << ": got " << got.size() << " bytes; outbound: " << err.Text()
                                        << "; server: " << bed.server->LastRefusal() << "\nv2ray:\n" << bed.vless.Log();
    EXPECT_EQ(bed.server->Authenticated(), 1) << name;
    EXPECT_EQ(bed.server->LastGroup(), c.group) << name;
    EXPECT_EQ(bed.server->FallenBack(), 0) << name;
  }
}

TEST(EngineReality, AWrongKeyCarriesNoProxyData) {
  RealityBed bed;
  ASSERT_TRUE(bed.vless.ok()) << bed.vless.Log();
  // This is the private key of an unrelated pair. The client gets its public half, so what it
  // derives does not match the server's key and the server treats it as a stranger.
  std::array<uint8_t, 32> other{};
  RAND_bytes(other.data(), 32);
  base::Error err;
  std::string got = bed.fetch(bed.outbound(reality::testing::PublicKeyText(mlkem::X25519Public(other)), "chrome"), err);
  // The request was written but the stream ended without a byte, so FetchPage wraps an empty
  // string in its note.
  EXPECT_EQ(got, "<no header: >") << "not a byte came back";
  EXPECT_NE(err.Text().find("REALITY: processed invalid connection"), std::string::npos) << err.Text();
  EXPECT_EQ(bed.server->Authenticated(), 0);
  EXPECT_GE(bed.server->FallenBack(), 1);
  EXPECT_EQ(bed.server->BackendBytes(), 0u) << "no byte reached the VLESS server";
  EXPECT_GE(bed.site.Accepted(), 1) << "the hello went on to the real site";
}

// XHTTP over REALITY: the XHTTP test server behind our REALITY server, which
// offers HTTP/2 by ALPN.  Every mode carries both directions over HTTP/2.
TEST(EngineReality, XHTTPOverRealityCarriesEveryMode) {
  namespace xt = engine::xhttp::testing;
  // The XHTTP server takes v2ray's place behind REALITY, and the streams are dialed directly,
  // without an engine instance or a proxy protocol.
  xt::XHTTPTestServer backend(xt::PatternApp);
  std::array<uint8_t, 32> priv{};
  RAND_bytes(priv.data(), 32);
  reality::testing::TestServerConfig cfg;
  cfg.privateKey = priv;
  cfg.shortIds = {{}};
  cfg.backendPort = backend.Port();
  // The backend later checks that each request came as h2, so the offer made here must include it.
  cfg.alpn = {"h2", "http/1.1"};
  reality::testing::TestServer server(cfg);

  // "auto" with REALITY and no download settings is stream-one.
  for (const char* mode : {"auto", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    // The settings are built afresh for each mode and released at the end of the round; only the
    // mode differs between rounds.
    nlohmann::json stream = {
        {"network", "xhttp"},
        {"security", "reality"},
        {"realitySettings",
         {{"serverName", "www.dest.test"}, {"publicKey", reality::testing::PublicKeyText(mlkem::X25519Public(priv))}, {"fingerprint", "chrome"}}},
        {"xhttpSettings", {{"path", "/xh"}, {"mode", mode}, {"scMinPostsIntervalMs", 1}}}};
    auto s = xt::BuildStream(stream);
    ASSERT_TRUE(s);
    engine::Destination dest{engine::Network::kTCP, "127.0.0.1", server.Port()};
    // Download and upload each use a stream of their own, and the first is closed before the
    // second is dialed. Both move 1 MiB, and the checkers return an empty text when the data is
    // right.
    auto down = s->Dial(base::Context::Background(), dest);
    ASSERT_TRUE(down) << down.error().Text() << " / server: " << server.LastRefusal();
    EXPECT_EQ(xt::DownloadAndCheck(**down, 1 << 20), "");
    (*down)->Close();
    auto up = s->Dial(base::Context::Background(), dest);
    ASSERT_TRUE(up) << up.error().Text();
    EXPECT_EQ(xt::UploadAndCheck(**up, 1 << 20), "");
    (*up)->Close();
    engine::ReleaseStreamSettings(s, true);
  }
  // The backend outlives the loop, so this list covers the requests of all three modes. The
  // assertion that it is not empty keeps the loop below from passing without checking anything.
  auto seen = backend.Requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(r.proto, "h2") << r.method << " " << r.path;
  // Each of the three modes needs at least one REALITY connection of its own. How many more are
  // opened is left free.
  EXPECT_GE(server.Authenticated(), 3);
  EXPECT_EQ(server.FallenBack(), 0);
}

// VLESS with Vision over REALITY: a TLS 1.3 stream inside goes to direct
// copy both ways, the REALITY connection's raw socket carrying it.
TEST(EngineReality, VisionOverRealityGoesDirectBothWays) {
  constexpr std::array<uint8_t, 16> kID = {0x0d, 0x3c, 0x2a, 0x5e, 0x6f, 0x1b, 0x4e, 0x7d,
                                           0x8a, 0x90, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0x80};  // kRealityUUID
  // The layers nest: an echo server sits behind an inner TLS front, and that TLS stream travels
  // inside VLESS, which travels inside REALITY. Vision needs the inner TLS, as it switches to
  // direct copy only for such streams.
  testsupport::TCPEchoServer echo;
  http::TestPKI innerPKI{{"inner.test"}};
  http::TLSTestFront inner(innerPKI, echo.address());
  // Declared before the server whose callback refers to it, so it is destroyed after the server.
  engine::visiontest::VisionStats stats;
  std::array<uint8_t, 32> priv{};
  RAND_bytes(priv.data(), 32);
  reality::testing::TestServerConfig cfg;
  cfg.privateKey = priv;
  cfg.shortIds = {{0x5E, 0xC2, 0xE7}};
  // Handles an authenticated session in this process instead of forwarding it to a backend port.
  // The raw descriptor is passed along with the session because after the switch to direct copy
  // the data bypasses the REALITY records.
  cfg.serve = [&](int fd, reality::testing::Session& s) {
    RealityVisionSide side(s);
    engine::visiontest::ServeVless(side, fd, kID, stats);
  };
  reality::testing::TestServer server(cfg);

  std::string out = R"({"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                    std::to_string(server.Port()) + R"(,"users":[{"id":")" + kRealityUUID + R"(","flow":")" +
                    std::string(engine::vision::kFlow) +
                    R"(","encryption":"none"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.dest.test","publicKey":")" +
                    reality::testing::PublicKeyText(mlkem::X25519Public(priv)) + R"(","shortId":"5ec2e7","fingerprint":"chrome"}}}]})";
  auto inst = engine::Instance::New(out);
  ASSERT_TRUE(inst) << inst.error().Text();
  ASSERT_FALSE((*inst)->Start());
  auto c = (*inst)->DialTCP(base::Context::Background(),
                            {engine::Network::kTCP, "127.0.0.1", static_cast<uint16_t>(inner.Port())},
                            engine::ForcedTag("proxy"));
  ASSERT_TRUE(c) << c.error().Text();
  http::TLSClientConfig innerCfg;
  innerCfg.serverName = "inner.test";
  innerCfg.rootsPEM = innerPKI.RootPEM();
  // The inner handshake runs over the proxied stream and is checked against the inner test CA,
  // which is separate from anything that REALITY uses.
  auto tls = http::TLSClient(base::Context::Background(), *c, innerCfg);
  ASSERT_TRUE(tls) << tls.error().Text() << " / server: " << stats.LastError() << " " << server.LastRefusal();

  std::vector<uint8_t> data(1 << 20);
  // The pattern starts 7, 138, 13. As 131 is odd, any 256 bytes in a row are all different, so
  // lost or shifted data shows up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // The echo comes back while the 1 MiB is still being sent. Writing it all before reading could
  // stall both sides once the buffers between them are full, so the writer has its own thread.
  std::thread w([&] { (*tls)->Write(data); });
  std::vector<uint8_t> got(data.size());
  auto r = base::ReadFull(**tls, got);
  w.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(server.Authenticated(), 1);
  // One flow must have used Vision and switched in each direction. Correct data alone would not
  // prove this, since the echo would also arrive intact without direct copy.
  EXPECT_EQ(stats.visionFlows.load(), 1);
  EXPECT_EQ(stats.directUp.load(), 1) << stats.LastError();
  EXPECT_EQ(stats.directDown.load(), 1) << stats.LastError();
  (*tls)->Close();
  (*inst)->Close();
}

}  // namespace
}  // namespace enginetest
