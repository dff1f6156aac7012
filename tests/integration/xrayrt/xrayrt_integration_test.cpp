// An "xray" tunnel transport end to end: the configuration node goes through
// the transport registry, the engine core normalises, plans and starts the
// instance and publishes it; a VLESS leg to v2ray on loopback carries a page
// fetched byte for byte through the pair's stream dialer, and a DNS query to
// dnsmasq goes over UDP through the pair's packet listener.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"

namespace {

using namespace std::chrono_literals;

const std::string kID = "0d3c5a1e-4b7f-4e0a-9c2d-8f6e1b2a3c4d";

TEST(XrayCore, TunnelTransportThroughV2ray) {
  if (testsupport::FindBinary("v2ray").empty() || testsupport::FindBinary("dnsmasq").empty()) {
    GTEST_SKIP() << "v2ray or dnsmasq is not installed; run scripts/install-deps.sh";
  }
  vestrel::StartCore();
  testsupport::TempDir dir;
  enginetest::V2ray server(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                               kID + R"("}]}})",
                           dir);
  ASSERT_TRUE(server.ok()) << server.Log();
  enginetest::PageServer page(enginetest::PatternBody(3 * 1024 * 1024 + 17));
  uint16_t dnsPort = testsupport::FreePort(true);
  testsupport::Process dns({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                            "--bind-interfaces", "--port=" + std::to_string(dnsPort),
                            "--address=/files.tunnel.test/127.0.0.1", "--pid-file=" + dir.File("dnsmasq.pid")});
  config::setLivenessCheckHost("127.0.0.1");
  config::livenessCheckPort.store(page.port());

  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
      std::to_string(server.port()) + R"(,"users":[{"id":")" + kID + R"(","encryption":"none"}]}]}}]})");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  EXPECT_EQ((*pair)->StreamDialer->FirstHop, "127.0.0.1:" + std::to_string(server.port()));
  auto live = config::liveTransportNow();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->coreKind(), "xray");
  std::string log = config::drainRouteLog();
  EXPECT_EQ(log.find(kID), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("✓ Connected via: VLESS → 127.0.0.1:{}  [proxy]  (tcp)\n"
                                 "  reason: single configured route (no alternatives offered)",
                                 server.port())),
            std::string::npos)
      << log;

  // TCP: a page through the engine's VLESS leg, byte for byte.
  auto c = (*pair)->DialStream(base::Context::Background(), "127.0.0.1:" + std::to_string(page.port()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  std::string got = enginetest::FetchPage(*c);
  (*c)->Close();
  EXPECT_TRUE(got == page.body()) << got.size() << " of " << page.body().size() << " bytes\nv2ray:\n" << server.Log();

  // The supervisor's probe path works through the live transport.
  EXPECT_TRUE(config::probeLivenessThrough(live));

  // UDP: a DNS query to dnsmasq through the pair's packet listener.
  ASSERT_TRUE(testsupport::Eventually([&] { return dns.Running(); }, 5s));
  auto sock = (*pair)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  std::vector<uint8_t> q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"files", "tunnel", "test"}) {
    q.push_back(uint8_t(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  std::vector<uint8_t> buf(512);
  base::ReadFromResult r;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        if ((*sock)->WriteTo(q, *base::AddrPort::Parse("127.0.0.1:" + std::to_string(dnsPort))).err) return false;
        (*sock)->SetReadDeadline(base::Clock::now() + 1s);
        r = (*sock)->ReadFrom(buf);
        return !r.err;
      },
      10s))
      << r.err.Text();
  ASSERT_GE(r.n, 4u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[r.n - 4], 127);  // the answer's address 127.0.0.1 ends the message
  EXPECT_EQ(buf[r.n - 1], 1);
  (*sock)->Close();

  // A node the normaliser rejects fails the build and leaves the live
  // transport as it was.
  auto bad = configyaml::ParseJSON(R"({"$type":"xray","outbounds":[]})");
  ASSERT_TRUE(bad.ok());
  auto failed = provider->Parse(base::Context::Background(), *bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Text().find("invalid xray config: ") != std::string::npos) << failed.error().Text();
  EXPECT_EQ(config::liveTransportNow(), live);

  config::OnVPNClose();
}

}  // namespace
