// An "xray" tunnel configuration through the whole packet path: curl and dig
// in the app namespace go into the TUN (read and written through the
// platform's packet flow), through the tunnel object and the engine core's
// VLESS-over-TLS leg to v2ray in the server namespace, whose freedom outbound
// reaches the web server and dnsmasq there.  The liveness supervisor runs on
// short timers; killing v2ray makes its probes fail, and starting it again
// brings the same tunnel back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/session_end.h"
#include "core/methods/methods.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/xraytun/core_bed.h"
#include "tests/integration/tun2socks/testbed.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;

const std::string kUser = "5f1c0b7e-2a64-4d0e-8c3b-9e7d1a2b4c6f";

class XrayTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* bin : {"v2ray", "dnsmasq", "dig", "curl", "openssl"}) {
      if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
    }
    ASSERT_TRUE(core.StartSupervised({300ms, 100ms, 1s}));
    cert = enginetest::MakeTestCert(certDir);
    ASSERT_TRUE(cert.ok) << "openssl could not make the test certificates";
  }
  void TearDown() override { core.Stop(); }

  // The tunnel configuration's transport node: one VLESS leg over TLS to
  // v2ray, which the test starts in the bed's server namespace.
  std::string transportNode(const t2stest::Testbed& bed) {
    const std::string inbound = fmt::format(
        R"({{"port":PORT,"listen":"{}","protocol":"vless","settings":{{"decryption":"none","clients":[{{"id":"{}"}}]}},)"
        R"("streamSettings":{{"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}})",
        bed.serverIP(), kUser, cert.certFile, cert.keyFile);
    server = std::make_unique<enginetest::V2ray>(inbound, certDir, bed.srvNs(), bed.serverIP());
    // The supervisor's probe goes through the tunnel to the bed's web server.
    config::setLivenessCheckHost(bed.serverIP());
    config::livenessCheckPort.store(8080);
    return fmt::format(
        R"({{"$type":"xray","outbounds":[{{"tag":"proxy","protocol":"vless","settings":{{"vnext":[{{"address":"{}","port":{},)"
        R"("users":[{{"id":"{}","encryption":"none"}}]}}]}},"streamSettings":{{"security":"tls","tlsSettings":)"
        R"({{"serverName":"server.test","certificates":[{{"usage":"verify","certificate":{}}}]}}}}}}]}})",
        bed.serverIP(), server->port(), kUser, enginetest::PemLinesJSON(cert.caPEM));
  }

  std::string routeLog() const { return core.RouteLog(); }
  bool logShows(const std::string& needle, size_t n = 1, base::Duration limit = 15s) const {
    return testsupport::Eventually([&] { return testsupport::CountOf(routeLog(), needle) >= n; }, limit);
  }
  static std::string reconnectState() { return vestrel::InvokeMethod("GetReconnectState", "").Value; }


  coretest::CoreBed core;
  testsupport::TempDir certDir;
  enginetest::TestCert cert;
  std::unique_ptr<enginetest::V2ray> server;
};

TEST_F(XrayTunnel, VlessOverTLSCarriesTheAppsTrafficAndComesBackAfterTheServerRestarts) {
  t2stest::BedOptions o;
  o.dns = true;
  o.packetFlow = true;
  o.transport = [this](const t2stest::Testbed& bed) { return transportNode(bed); };
  t2stest::Testbed bed(o);
  ASSERT_TRUE(bed.error().empty()) << bed.error();
  ASSERT_TRUE(server && server->ok()) << (server ? server->Log() : "");
  auto live = config::liveTransportNow();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->coreKind(), "xray");
  std::string log = routeLog();
  EXPECT_NE(log.find(fmt::format("✓ Connected via: VLESS → {}:{}  [proxy]  (tcp+tls)", bed.serverIP(), server->port())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kUser), std::string::npos) << "the user id stays out of the log";

  // TCP: a page, then 50 MB byte for byte; UDP: a DNS answer.
  ASSERT_TRUE(t2stest::PageThrough(bed)) << server->Log();
  EXPECT_TRUE(t2stest::CurlFetchesByteForByte(bed, 50u << 20, 25));
  EXPECT_EQ(t2stest::DigThrough(bed), "10.1.2.3");
  ASSERT_TRUE(testsupport::Eventually(
      [] { return reconnectState().find("\"alive\":true") != std::string::npos; }, 10s))
      << reconnectState() << routeLog();
  ASSERT_TRUE(logShows("liveness probe vellup/204 → ALIVE (")) << routeLog();

  // The server dies: the supervisor's probe through the tunnel fails twice,
  // the tunnel is declared dead and re-dialled in place, and the app's
  // traffic fails.
  server->Stop();
  ASSERT_TRUE(logShows("liveness probe vellup/204 → NO RESPONSE (")) << routeLog();
  ASSERT_TRUE(logShows("tunnel DEAD (2 probes failed) → reconnect attempt #1")) << routeLog();
  // The re-dial builds a new engine instance in place; its exit cannot answer.
  ASSERT_TRUE(logShows("[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness probe"))
      << routeLog();
  ASSERT_TRUE(logShows("re-dial FAILED — keeping tunnel up (no leak), will retry with backoff")) << routeLog();
  EXPECT_TRUE(testsupport::Eventually(
      [] { return reconnectState().find("\"alive\":false,\"reconnecting\":true") != std::string::npos; }, 5s))
      << reconnectState();
  EXPECT_FALSE(t2stest::PageThrough(bed));

  // The server comes back: the same tunnel and client carry traffic again.
  ASSERT_TRUE(server->Start()) << server->Log();
  ASSERT_TRUE(testsupport::Eventually(
      [] { return reconnectState().find("\"alive\":true") != std::string::npos; }, 15s))
      << reconnectState() << routeLog();
  // Either a re-dial's own probe or the next cycle's probe hears it first.
  EXPECT_TRUE(testsupport::Eventually([&] {
    std::string l = routeLog();
    return l.find("— the exit answers again after ") != std::string::npos ||
           l.find("on the xray core (in-core: the tunnel and its routes stay up; connections open at the swap may be "
                  "reset); probe ALIVE (") != std::string::npos;
  })) << routeLog();
  EXPECT_TRUE(t2stest::PageThrough(bed)) << routeLog();
  EXPECT_TRUE(testsupport::Eventually([&] { return t2stest::DigThrough(bed) == "10.1.2.3"; }, 10s));
  EXPECT_TRUE(bed.tunnel().IsConnected());
  EXPECT_EQ(config::liveTransportNow(), live) << "no new core was built";
  if (::testing::Test::HasFailure() || std::getenv("XRAYTUN_SHOW_LOG")) std::cout << routeLog();
}

}  // namespace
