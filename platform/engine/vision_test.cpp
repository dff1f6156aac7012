/*
 * Checks padding at three levels: frames made by Padder and taken apart by Unpadder, the command
 * choice driven by FilterTLS and NextCommand, and whole connections. For the last, VisionBed
 * starts a local VLESS server behind TLS and builds an engine instance pointed at it; the tests
 * that carry data dial an echo target through the instance and then read the server's counters.
 * Those counters, not the echoed bytes, show which directions left the outer TLS.
 */
#include "platform/engine/vision.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/engine/instance.h"
#include "platform/engine/vision_test_server.h"
#include "platform/http/tls.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/support.h"

namespace engine::vision {
namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 16> kVisionID = {0x3c, 0x1e, 0x9a, 0x7e, 0x42, 0xc5, 0x4f, 0x9b,
                                               0x8f, 0x0e, 0x7d, 0x2b, 0x5a, 0x6c, 0x4e, 0x11};
constexpr const char* kVisionUUID = "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11";

// The sequence repeats after 256 bytes and depends on the seed; seed 1 gives 1, 32, 63, so shifted
// bytes show up in a compare.
std::vector<uint8_t> visionBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

TEST(VisionFramesTest, PadAndUnpadRoundTrip) {
  struct Case {
    std::vector<size_t> sizes;  // one write each; the last ends padding
    uint8_t last;
    size_t feed;  // bytes per Feed call (0 = all at once)
  };
  // The sizes lie around the 8192-byte content limit: 20000 is cut into 8192, 8192 and 3616, and
  // 8193 into 8192 and 1. A size of 0 still makes a frame. Feeding 1, 3 or 7 bytes splits the id
  // and the headers between calls.
  const std::vector<Case> cases = {
      {{5, 0, 900, 20000}, kEnd, 0},
      {{1, 8192, 8193}, kDirect, 1},
      {{0}, kDirect, 3},
      {{1500, 3}, kEnd, 7},
  };
  for (const auto& c : cases) {
    Padder pad(kVisionID);
    std::vector<uint8_t> wire, want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      auto d = visionBytes(c.sizes[i], static_cast<uint8_t>(i));
      want.insert(want.end(), d.begin(), d.end());
      pad.Frame(d, i + 1 == c.sizes.size() ? c.last : kContinue, wire);
    }
    const std::vector<uint8_t> trailer = {0x17, 0x03, 0x03, 0, 1, 9};  // what follows padding
    wire.insert(wire.end(), trailer.begin(), trailer.end());
    ASSERT_TRUE(std::equal(kVisionID.begin(), kVisionID.end(), wire.begin()));
    Unpadder un(kVisionID);
    std::vector<uint8_t> got;
    size_t at = 0;
    std::optional<uint8_t> ended;
    // The loop must stop on ended, or the trailer would be parsed as the next header.
    while (at < wire.size() && !ended) {
      size_t n = c.feed ? std::min(c.feed, wire.size() - at) : wire.size() - at;
      auto s = un.Feed(std::span(wire).subspan(at, n), got);
      ASSERT_FALSE(s.err);
      at += s.used;
      ended = s.ended;
    }
    EXPECT_EQ(got, want);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, c.last);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + static_cast<long>(at), wire.end()), trailer)
        << "the unpadder stops right after the frame that ends padding";
  }
}

TEST(VisionFramesTest, AnotherIDIsRefused) {
  Padder pad(kVisionID);
  std::vector<uint8_t> wire;
  pad.Frame(visionBytes(10, 1), kContinue, wire);
  auto other = kVisionID;
  // Only the last byte differs, so the compare must cover all 16 bytes of the id.
  other[15] ^= 1;
  Unpadder un(other);
  std::vector<uint8_t> got;
  EXPECT_TRUE(un.Feed(wire, got).err);
  EXPECT_TRUE(got.empty());
}

// A TLS ServerHello record with `cipher`, TLS 1.3 in supported_versions or not.
std::vector<uint8_t> serverHello(uint16_t cipher, bool tls13) {
  // Record and handshake lengths stay zero because FilterTLS does not read them. These 11 bytes
  // and the 32 random ones put the session id length at offset 43, where FilterTLS looks.
  std::vector<uint8_t> h = {0x16, 0x03, 0x03, 0, 0, 0x02, 0, 0, 0, 0x03, 0x03};
  h.resize(h.size() + 32, 0xaa);  // random
  h.push_back(0);                 // no session id
  h.push_back(static_cast<uint8_t>(cipher >> 8));
  h.push_back(static_cast<uint8_t>(cipher));
  h.push_back(0);  // compression
  if (tls13) h.insert(h.end(), {0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  return h;
}

TEST(VisionFramesTest, DirectCopyOnlyAfterTLS13) {
  const std::vector<uint8_t> clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
  const std::vector<uint8_t> appData = {0x17, 0x03, 0x03, 0x00, 0x20};
  struct Case {
    const char* name;
    std::vector<uint8_t> hello;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3 with AES-GCM", serverHello(0x1301, true), kDirect},
      {"TLS 1.3 with CCM-8 ends padding without direct copy", serverHello(0x1305, true), kEnd},
      {"TLS 1.2 keeps padding", serverHello(0xc02f, false), kContinue},
  };
  for (const auto& c : cases) {
    TrafficState st;
    FilterTLS(st, clientHello);
    // This call spends one of the eight frames, so the appData call below is still inside the
    // limit and its result depends on the hello.
    EXPECT_EQ(NextCommand(st, st.uplink, clientHello), kContinue) << c.name;
    FilterTLS(st, c.hello);
    EXPECT_EQ(NextCommand(st, st.uplink, appData), c.want) << c.name;
  }
  // Plain traffic gives up after eight frames.
  TrafficState st;
  const std::vector<uint8_t> plain = {'G', 'E', 'T'};
  // Calls 1 to 7 bring left from 7 down to 1; the eighth brings it to 0.
  for (int i = 1; i < kFramesToFilter; ++i) EXPECT_EQ(NextCommand(st, st.uplink, plain), kContinue);
  EXPECT_EQ(NextCommand(st, st.uplink, plain), kEnd);
}

// Through the engine: VLESS with Vision over TLS to our server, which
// relays to `target`.
struct VisionBed {
  // Must be declared before server, whose initializer takes the certificate chain and key from it.
  http::TestPKI outerPKI{{"vision.test"}};
  visiontest::VisionServer server{kVisionID, outerPKI.LeafChainPEM(), outerPKI.LeafKeyPEM()};

  std::shared_ptr<Instance> Build(const std::string& flow, const std::string& fingerprint = "") {
    std::vector<std::string> lines;
    std::string pem = outerPKI.RootPEM();
    // The config takes the PEM as an array of lines, so it is cut at newlines and empty lines are
    // dropped.
    for (size_t at = 0; at < pem.size();) {
      size_t nl = pem.find('\n', at);
      if (nl == std::string::npos) nl = pem.size();
      if (nl > at) lines.push_back(pem.substr(at, nl - at));
      at = nl + 1;
    }
    json user = {{"id", kVisionUUID}, {"flow", flow}, {"encryption", "none"}};
    // The member needs this-> because the json variable hides it.
    json server = {{"address", "127.0.0.1"}, {"port", this->server.Port()}, {"users", json::array({user})}};
    json tls = {{"serverName", "vision.test"},
                {"certificates", json::array({json{{"usage", "verify"}, {"certificate", lines}}})}};
    if (!fingerprint.empty()) tls["fingerprint"] = fingerprint;
    json out = {{"tag", "v"},
                {"protocol", "vless"},
                {"settings", {{"vnext", json::array({server})}}},
                {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}};
    json cfg = {{"outbounds", json::array({out})}};
    auto inst = Instance::New(cfg.dump());
    EXPECT_TRUE(inst) << inst.error().Text();
    return inst ? *inst : nullptr;
  }
};

// Writes on a second thread while this one reads: with a large n the echo could fill the buffers
// and block the write if nobody read. The thread uses data and c by reference, so it is joined
// before either return. An empty string means success.
std::string echoThrough(base::StreamConn& c, size_t n) {
  auto data = visionBytes(n, 7);
  std::thread w([&] { c.Write(data); });
  std::vector<uint8_t> got(n);
  auto r = base::ReadFull(c, got);
  w.join();
  if (r.err) return r.err.Text();
  return got == data ? "" : "bytes differ";
}

TEST(VisionFlowTest, InnerTLS13GoesDirectBothWays) {
  // Over the standard TLS stack and over the fingerprinted client.
  for (const std::string fingerprint : {"", "chrome"}) {
    SCOPED_TRACE("fingerprint \"" + fingerprint + "\"");
    testsupport::TCPEchoServer echo;
    http::TestPKI innerPKI{{"inner.test"}};
    http::TLSTestFront inner(innerPKI, echo.address());
    VisionBed bed;
    auto inst = bed.Build(std::string(kFlow), fingerprint);
    ASSERT_TRUE(inst);
    auto c = inst->DialTCP(base::Context::Background(),
                           {Network::kTCP, "127.0.0.1", static_cast<uint16_t>(inner.Port())});
    ASSERT_TRUE(c) << c.error().Text();
    http::TLSClientConfig innerCfg;
    innerCfg.serverName = "inner.test";
    innerCfg.rootsPEM = innerPKI.RootPEM();
    // The inner handshake runs through the tunnel, giving FilterTLS on both ends a real
    // ClientHello and ServerHello to see.
    auto tls = http::TLSClient(base::Context::Background(), *c, innerCfg);
    ASSERT_TRUE(tls) << tls.error().Text() << " " << bed.server.LastError();
    EXPECT_EQ(echoThrough(**tls, 1 << 20), "");
    EXPECT_EQ(bed.server.VisionFlows(), 1);
    EXPECT_EQ(bed.server.DirectUplinks(), 1) << bed.server.LastError();
    EXPECT_EQ(bed.server.DirectDownlinks(), 1) << bed.server.LastError();
    (*tls)->Close();
  }
}

TEST(VisionFlowTest, PlainTrafficEndsPaddingAndStaysInTLS) {
  testsupport::TCPEchoServer echo;
  VisionBed bed;
  auto inst = bed.Build(std::string(kFlow));
  ASSERT_TRUE(inst);
  auto dest = base::AddrPort::Parse(echo.address());
  ASSERT_TRUE(dest);
  auto c = inst->DialTCP(base::Context::Background(), {Network::kTCP, "127.0.0.1", dest->port});
  ASSERT_TRUE(c) << c.error().Text();
  // Twelve rounds, from 1000 to 56000 bytes, go past the eight-frame limit, so the later ones
  // travel after padding has ended.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(echoThrough(**c, 1000 + static_cast<size_t>(i) * 5000), "") << i;
  EXPECT_EQ(bed.server.DirectUplinks(), 0);
  EXPECT_EQ(bed.server.DirectDownlinks(), 0);
  (*c)->Close();
}

TEST(VisionFlowTest, RefusedWhereItCannotRun) {
  VisionBed bed;
  auto inst = bed.Build(std::string(kFlow));
  ASSERT_TRUE(inst);
  // Either the dial fails or the read must return an error; running into the 300 ms deadline
  // counts as one.
  auto u = inst->DialUDP(base::Context::Background(), {Network::kUDP, "127.0.0.1", 443});
  if (u) {
    uint8_t b[8] = {1};
    (*u)->Write(b);
    (*u)->SetReadDeadline(base::Now() + base::milliseconds(300));
    EXPECT_TRUE((*u)->Read(b).err) << "no QUIC through Vision";
  }
  // An unknown flow is refused while the instance is built, and the message must name it.
  auto bad = Instance::New(R"({"outbounds":[{"tag":"v","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,
      "users":[{"id":"3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11","flow":"xtls-rprx-origin"}]}]}}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("flow \"xtls-rprx-origin\" is not supported"), std::string::npos);
}

}  // namespace
}  // namespace engine::vision
