// An "awg" tunnel transport end to end: the configuration node goes through
// the transport registry, the standalone awg core builds our device over its
// user-space network, and wireguard-go serves as the peer.  TCP to a name
// resolved inside the tunnel carries a download byte for byte; UDP carries
// a DNS exchange.
#include <gtest/gtest.h>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "tests/integration/awg/awg_testbed.h"

namespace awgtest {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FindBinary;
using testsupport::Process;
using testsupport::TempDir;

TEST(AWGCore, TunnelTransportAgainstWireguardGo) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  if (FindBinary("wireguard-go").empty() || FindBinary("wg").empty() || FindBinary("dnsmasq").empty()) {
    GTEST_SKIP() << "wireguard-go, wg or dnsmasq missing";
  }
  ASSERT_GE(sodium_init(), 0);
  vestrel::StartCore();
  WireguardGoBed bed("awgcs", "awgcc", "wgc", 8388608);
  ASSERT_TRUE(bed.error.empty()) << bed.error;
  Netns& client = bed.net.client;
  const Keys &sk = bed.sk, &ck = bed.ck;
  const TempDir& dir = bed.dir;
  config::setLivenessCheckHost("10.9.0.1");
  config::livenessCheckPort.store(8080);

  auto node = configyaml::ParseJSON(R"({"$type":"awg","privateKey":")" + ck.privB64 +
                                    R"(","address":["10.9.0.2/32"],"dns":["10.9.0.1"],"mtu":1420,"bogusKey":1,)"
                                    R"("peers":[{"publicKey":")" + sk.pubB64 +
                                    R"(","endpoint":"10.99.0.1:51820","allowedIps":["0.0.0.0/0"]}]})");
  ASSERT_TRUE(node.ok());
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  base::Result<config::TransportPairPtr> pair = base::NewError("not built");
  {
    InNetns in(client.name());  // the device's UDP socket lives in the client namespace
    ASSERT_TRUE(in.ok());
    pair = provider->Parse(base::Context::Background(), *node);
  }
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  EXPECT_EQ((*pair)->StreamDialer->FirstHop, "10.99.0.1:51820");
  std::string log = config::drainRouteLog();
  EXPECT_NE(log.find("[awg] ignored unrecognised config keys: bogusKey"), std::string::npos) << log;
  EXPECT_NE(log.find("✓ Connected via: AmneziaWG plain WireGuard → 10.99.0.1:51820"), std::string::npos) << log;
  EXPECT_NE(log.find("Received handshake response (handshake completed)"), std::string::npos) << log;
  EXPECT_EQ(log.find(ck.privHex), std::string::npos);

  // TCP to a name the tunnel's DNS server answers.
  std::string want = testsupport::Run("sha256sum " + dir.File("file") + " | cut -d' ' -f1").output;
  std::string got;
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = (*pair)->DialStream(base::Context::Background(), "files.tunnel.test:8080");
        if (!c.ok()) return false;
        auto body = HTTPGetBody(**c, "files.tunnel.test", "/file");
        if (!body) return false;
        dir.Write("got", *body);
        got = testsupport::Run("sha256sum " + dir.File("got") + " | cut -d' ' -f1").output;
        return true;
      },
      15s));
  EXPECT_EQ(got, want);

  // UDP: a DNS query through the pair's packet listener.
  auto sock = (*pair)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  std::vector<uint8_t> q = dnsQueryA(0x1234, "files.tunnel.test");
  ASSERT_FALSE((*sock)->WriteTo(q, *base::AddrPort::Parse("10.9.0.1:53")).err);
  (*sock)->SetReadDeadline(base::Clock::now() + 5s);
  std::vector<uint8_t> buf(512);
  auto r = (*sock)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_GE(r.n, 4u);
  EXPECT_EQ(buf[0], 0x12);
  EXPECT_EQ(buf[r.n - 4], 10);  // the answer's address 10.9.0.1 ends the message
  EXPECT_EQ(buf[r.n - 1], 1);
  (*sock)->Close();

  // An in-place re-dial of the same configuration: a new device takes over
  // and the pair handed out before dials through it.
  auto live = config::liveTransportNow();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->coreKind(), "awg");
  {
    InNetns in(client.name());
    ASSERT_TRUE(in.ok());
    EXPECT_TRUE(live->rebuild("", config::currentConnEpoch()));
  }
  auto again = (*pair)->DialStream(base::Context::Background(), "10.9.0.1:8080");
  EXPECT_TRUE(again.ok()) << again.error().Text();
  if (again.ok()) (*again)->Close();
  // A fresh configuration that does not parse falls back to the same one.
  {
    InNetns in(client.name());
    EXPECT_TRUE(live->rebuild(R"({"$type":"awg","jc":"x"})", config::currentConnEpoch()));
  }
  log = config::drainRouteLog();
  EXPECT_NE(log.find("[reconnect] fresh awg config rejected (awg jc=\"x\" is not an integer) → re-dialing the SAME config"),
            std::string::npos)
      << log;

  config::OnVPNClose();
}

}  // namespace
}  // namespace awgtest
