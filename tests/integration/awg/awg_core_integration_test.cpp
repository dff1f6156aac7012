// An "awg" tunnel transport end to end: the configuration node goes through
// the transport registry, the standalone awg core builds our device over its
// user-space network, and wireguard-go serves as the peer.  TCP to a name
// resolved inside the tunnel carries a download byte for byte; UDP carries
// a DNS exchange and a burst far past the device's outgoing queue whole (its
// senders wait for room); a second IPv4 address builds with the first.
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
                                    R"(","address":["10.9.0.2/32","10.9.0.6/32"],"dns":["10.9.0.1"],"mtu":1420,"bogusKey":1,)"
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
  // A burst of datagrams, many times the device's outgoing queue of 128,
  // written as fast as the socket takes them: each one reaches the peer's
  // host (the writers wait for room in the queue instead of losing what
  // overflows it).
  constexpr int kBurst = 1000;
  Process udpSink({"python3", "-c",
                   "import socket,sys\n"
                   "s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                   "s.setsockopt(socket.SOL_SOCKET, 33, 16<<20)\n"  // SO_RCVBUFFORCE
                   "s.bind(('10.9.0.1', 9999)); print('ready', flush=True)\n"
                   "seen=set(); s.settimeout(20)\n"
                   "while True:\n"
                   "  try: d,_=s.recvfrom(2048)\n"
                   "  except socket.timeout: break\n"
                   "  seen.add(d[:4]); s.settimeout(2)\n"
                   "print('got', len(seen), flush=True)\n"},
                  bed.net.server.name());
  ASSERT_TRUE(Eventually([&] { return udpSink.Log().find("ready") != std::string::npos; }, 10s)) << udpSink.Log();
  auto serverRcvbufErrors = [&] {
    // The second "Udp:" line of the namespace's counters; its fifth value.
    auto r = testsupport::Run("ip netns exec " + bed.net.server.name() +
                              " awk '/^Udp:/ {n++; if (n == 2) print $6}' /proc/net/snmp");
    return r.ok() && !r.output.empty() ? std::stoll(r.output) : int64_t{-1};
  };
  const int64_t dropsBefore = serverRcvbufErrors();
  ASSERT_GE(dropsBefore, 0);
  std::vector<uint8_t> dgram(200, 'u');
  for (int i = 0; i < kBurst; i++) {
    dgram[0] = uint8_t(i >> 24), dgram[1] = uint8_t(i >> 16), dgram[2] = uint8_t(i >> 8), dgram[3] = uint8_t(i);
    ASSERT_FALSE((*sock)->WriteTo(dgram, *base::AddrPort::Parse("10.9.0.1:9999")).err) << i;
  }
  ASSERT_TRUE(Eventually([&] { return !udpSink.Running(); }, 30s)) << udpSink.Log();
  // What the peer's host dropped for want of room in a receive buffer
  // (wireguard-go's socket keeps the system's default size) is not ours.
  const int64_t peerDrops = serverRcvbufErrors() - dropsBefore;
  const auto at = udpSink.Log().find("got ");
  ASSERT_NE(at, std::string::npos) << udpSink.Log();
  const int64_t received = std::stoll(udpSink.Log().substr(at + 4));
  EXPECT_EQ(received + peerDrops, kBurst) << received << " received, " << peerDrops << " dropped by the peer's host";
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
