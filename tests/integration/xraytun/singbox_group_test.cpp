// A "singbox" tunnel through the whole packet path: its options document
// routes through a URL-test group of a VLESS-over-TLS member (v2ray) and a
// Shadowsocks member (ss-server), both in the bed's server namespace.  The
// selected member's server is killed: new connections move to the other
// member, and after three in a row the dead route is avoided for 45 s; a
// degraded selection is left for a member that answers clearly faster.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/session_end.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/tun2socks/testbed.h"
#include "tests/integration/xraytun/core_bed.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;

const std::string kSbgUser = "0b7c2e4a-91d3-4f6e-a2b8-5c3d7e9f1a24";
const std::string kSbgPassword = "sbg-member-secret";

class SingboxGroupTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* bin : {"v2ray", "ss-server", "dnsmasq", "dig", "curl", "openssl"}) {
      if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
    }
    core.Start();
    cert = enginetest::MakeTestCert(certDir);
    ASSERT_TRUE(cert.ok) << "openssl could not make the test certificates";
    t2stest::BedOptions o;
    o.dns = true;
    o.packetFlow = true;
    o.transport = [this](const t2stest::Testbed& b) { return transportNode(b); };
    bed = std::make_unique<t2stest::Testbed>(o);
    ASSERT_TRUE(bed->error().empty()) << bed->error();
    ASSERT_TRUE(v2ray && v2ray->ok()) << (v2ray ? v2ray->Log() : "");
    ASSERT_TRUE(ss && ss->ok()) << (ss ? ss->Log() : "");
    auto live = config::liveTransportNow();
    ASSERT_TRUE(live);
    ASSERT_EQ(live->coreKind(), "singbox");
    t = std::dynamic_pointer_cast<config::singBoxTransport>(live);
    ASSERT_TRUE(t);
  }
  void TearDown() override {
    t.reset();
    bed.reset();
    core.Stop();
  }

  std::string transportNode(const t2stest::Testbed& b) {
    const std::string inbound = fmt::format(
        R"({{"port":PORT,"listen":"{}","protocol":"vless","settings":{{"decryption":"none","clients":[{{"id":"{}"}}]}},)"
        R"("streamSettings":{{"security":"tls","tlsSettings":{{"certificates":[{{"certificateFile":"{}","keyFile":"{}"}}]}}}}}})",
        b.serverIP(), kSbgUser, cert.certFile, cert.keyFile);
    v2ray = std::make_unique<enginetest::V2ray>(inbound, certDir, b.srvNs(), b.serverIP());
    ss = std::make_unique<testsupport::SsServer>("chacha20-ietf-poly1305", kSbgPassword, b.serverIP(), b.srvNs());
    // The probes of the supervisor and of a route switch reach the bed's web
    // server through the tunnel.
    config::setLivenessCheckHost(b.serverIP());
    config::livenessCheckPort.store(8080);
    return fmt::format(
        R"({{"$type":"singbox","outbounds":[)"
        R"({{"type":"urltest","tag":"auto","outbounds":["vl","ss"],"url":"http://{0}:8080/small.txt","interval":"1h"}},)"
        R"({{"type":"vless","tag":"vl","server":"{0}","server_port":{1},"uuid":"{2}",)"
        R"("tls":{{"enabled":true,"server_name":"server.test","certificate":{3}}}}},)"
        R"({{"type":"shadowsocks","tag":"ss","server":"{0}","server_port":{4},"method":"chacha20-ietf-poly1305",)"
        R"("password":"{5}"}}],"route":{{"final":"auto"}}}})",
        b.serverIP(), v2ray ? v2ray->port() : 0, kSbgUser, enginetest::PemLinesJSON(cert.caPEM), ss ? ss->port() : 0,
        kSbgPassword);
  }
  void stop(const std::string& tag) {
    if (tag == "vl") v2ray->Stop();
    if (tag == "ss") ss->Stop();
  }
  std::string routeLog() const { return core.RouteLog(); }

  coretest::CoreBed core;
  testsupport::TempDir certDir;
  enginetest::TestCert cert;
  std::unique_ptr<enginetest::V2ray> v2ray;
  std::unique_ptr<testsupport::SsServer> ss;
  std::unique_ptr<t2stest::Testbed> bed;
  std::shared_ptr<config::singBoxTransport> t;
};

TEST_F(SingboxGroupTunnel, NewConnectionsMoveOffAKilledMemberAndItIsAvoided) {
  ASSERT_TRUE(t2stest::PageThrough(*bed)) << routeLog();
  EXPECT_EQ(t2stest::DigThrough(*bed), "10.1.2.3");
  const std::string dead = t->selectedRealTag();
  ASSERT_TRUE(dead == "vl" || dead == "ss") << dead;
  EXPECT_NE(routeLog().find("✓ Connected via: "), std::string::npos) << routeLog();
  stop(dead);
  // Each new connection fails through the selection and is carried by the
  // other member; the third in a row avoids the dead route.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t2stest::PageThrough(*bed)) << i << "\n" << routeLog();
  EXPECT_EQ(t->avoided(), dead);
  EXPECT_NE(routeLog().find("selected route " + dead +
                            " failed 3 dials in a row (a live alternative carried them) → routing NEW connections "
                            "around it for 45s (seamless; open connections untouched)"),
            std::string::npos)
      << routeLog();
  EXPECT_TRUE(t2stest::PageThrough(*bed)) << routeLog();
  EXPECT_EQ(routeLog().find(kSbgPassword), std::string::npos) << "the password stays out of the log";
  if (::testing::Test::HasFailure()) std::cout << routeLog();
}

TEST_F(SingboxGroupTunnel, ADegradedSelectionIsLeftForAClearlyFasterMember) {
  ASSERT_TRUE(t2stest::PageThrough(*bed)) << routeLog();
  const std::string selected = t->selectedRealTag();
  ASSERT_FALSE(selected.empty());
  // The supervisor's last probe of the selection took 5 s; the other member
  // answers its probe in well under half that.
  EXPECT_TRUE(t->maybeSwitchRoute(5000)) << routeLog();
  EXPECT_EQ(t->avoided(), selected);
  EXPECT_NE(routeLog().find("route " + selected + " severely degraded (5000ms) → SEAMLESS switch"), std::string::npos)
      << routeLog();
  // New connections go around it while it still answers.
  stop(selected);
  EXPECT_TRUE(t2stest::PageThrough(*bed)) << routeLog();
  if (::testing::Test::HasFailure()) std::cout << routeLog();
}

}  // namespace
