// Wendrow with the universal platform's tunnels, through its TUN in
// namespaces (the servers of pool_bed.h): a "singbox" options document whose
// URL-test group holds a VLESS-over-TLS member (v2ray) and a Shadowsocks
// member (ss-server), and the one-server "vless" and "hysteria2" nodes (the
// latter against our Hysteria 2 test server); and an "xray" tunnel whose leg
// is Hysteria 2, on the same bed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "tests/integration/extension/pool_bed.h"

namespace {

using wendrowpool::LegState;
using wendrowpool::PoolBed;

class WendrowSingbox : public wendrowpool::PoolBedTest {
 protected:
  WendrowSingbox() : PoolBedTest("WSB_SHOW_LOG") {}

  // The group's document: "auto" tests both members against the bed's page;
  // `groupExtra` adds keys to the group.
  std::string groupNode(const std::string& groupExtra = "") const {
    const std::string ip = bed.server();
    return fmt::format(
      R"({{"$type":"singbox","outbounds":[)"
      R"({{"type":"urltest","tag":"auto","outbounds":["px-a","px-c"],"url":"http://{0}:8080/page.txt","interval":"10m"{6}}},)"
      R"({{"type":"vless","tag":"px-a","server":"{0}","server_port":{1},"uuid":"{2}",)"
      R"("tls":{{"enabled":true,"server_name":"server.test","certificate":{3}}}}},)"
      R"({{"type":"shadowsocks","tag":"px-c","server":"{0}","server_port":{4},"method":"chacha20-ietf-poly1305",)"
      R"("password":"{5}"}}],"route":{{"final":"auto"}}}})",
      ip, bed.legPort("px-a"), PoolBed::vlessUser(), enginetest::PemLinesJSON(bed.cert.caPEM), bed.legPort("px-c"),
      PoolBed::ssPassword(), groupExtra);
  }

  // The member the route block names as connected ("" when none).
  std::string connectedMember() const {
    const std::string log = bed.RouteLog();
    size_t at = log.rfind("✓ Connected via: ");
    if (at == std::string::npos) return "";
    size_t eol = log.find('\n', at);
    const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    for (const char* tag : {"px-a", "px-c"})
      if (line.find(std::string("[") + tag + "]") != std::string::npos) return tag;
    return "";
  }

  void expectPageAndName() {
    EXPECT_TRUE(bed.PageThrough(10));
    EXPECT_EQ(bed.App("dig +short +time=3 +tries=2 example.test").output, bed.server() + "\n");
  }
};

// The group's first selection is in place when the tunnel comes up; a page,
// a name over UDP and 50 MB byte for byte cross the tunnel; when the
// selected member's server stops answering, new connections fall back to
// the other member without restarting Wendrow, and after three failures in
// a row the dead route is avoided.
TEST_F(WendrowSingbox, URLTestGroupCarriesPagesBulkAndDNSAndFallsBack) {
  // 50 MB of random bytes next to the page.
  ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + bed.dir.path() + "/www/big.bin").ok());
  const std::string want = testsupport::Run("sha256sum < " + bed.dir.path() + "/www/big.bin").output;

  ASSERT_TRUE(bed.StartWendrow(groupNode())) << bed.WendrowLog();
  // Built only once the group has a tested selection: the route block names it.
  ASSERT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  const std::string selected = connectedMember();
  ASSERT_FALSE(selected.empty()) << bed.RouteLog();

  expectPageAndName();
  const auto got = bed.App("sh -c 'curl -sS --max-time 60 http://" + bed.server() + ":8080/big.bin | sha256sum'", 70);
  EXPECT_EQ(got.output, want);

  // The selected member's server refuses from now on.
  const std::string other = selected == "px-a" ? "px-c" : "px-a";
  const int64_t otherBefore = bed.LegConnections(other);
  ASSERT_TRUE(bed.SetLeg(selected, LegState::refusing));
  const size_t mark = bed.RouteLog().size();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bed.PageThrough(10)) << "fetch " << i << " falls back to " << other;
  EXPECT_GE(bed.LegConnections(other) - otherBefore, 3);
  EXPECT_TRUE(bed.LogShows("selected route " + selected + " failed 3 dials in a row", 10, mark));
  EXPECT_TRUE(bed.PageThrough(10));
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// The selected member turns slow but keeps answering (a relay in front of
// its server holds every chunk 0.6 s each way): the supervisor's liveness
// probes through it run over the slow mark three times in a row, the core
// probes the other member, finds it more than twice as fast, and routes new
// connections around the slow one for 300 s; Wendrow keeps running.  The
// group's tolerance is wide, so its own re-tests keep the slow member
// selected and the move is the core's switch, not a new selection.
TEST_F(WendrowSingbox, ADegradedSelectionIsSwitchedAwayFrom) {
  ASSERT_TRUE(bed.StartWendrow(groupNode(R"(,"tolerance":10000)"))) << bed.WendrowLog();
  ASSERT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  const std::string selected = connectedMember();
  ASSERT_FALSE(selected.empty()) << bed.RouteLog();
  const std::string other = selected == "px-a" ? "px-c" : "px-a";
  ASSERT_TRUE(bed.PageThrough(10));

  bed.slowHoldSec = 0.6;
  ASSERT_TRUE(bed.SetLeg(selected, LegState::slow));
  const size_t mark = bed.RouteLog().size();
  {
    auto traffic = bed.StartTraffic();  // the supervisor probes at its busy cadence
    ASSERT_TRUE(bed.LogShows("route " + selected + " severely degraded (", 60, mark)) << bed.RouteLog().substr(mark);
  }
  const std::string log = bed.RouteLog().substr(mark);
  EXPECT_NE(log.find("→ SEAMLESS switch: new connections via " + other + " ("), std::string::npos) << log;
  EXPECT_EQ(log.find("failed 3 dials in a row"), std::string::npos) << "slow is not dead\n" << log;

  // New connections leave through the other member; the slow one's server
  // sees none of them.
  const int64_t slowBefore = bed.LegConnections(selected), otherBefore = bed.LegConnections(other);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bed.PageThrough(10)) << i;
  EXPECT_EQ(bed.LegConnections(selected), slowBefore);
  EXPECT_GE(bed.LegConnections(other) - otherBefore, 3);
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// The one-server forms: a "vless" node to the VLESS-over-TLS server and a
// "hysteria2" node to the Hysteria 2 test server, each a page and a name.
// Both trust the bed's test root through the system store.
TEST_F(WendrowSingbox, VLESSAndHysteria2NodesCarryAPageAndDNS) {
  bed.dir.Write("roots.pem", bed.cert.caPEM);
  bed.wendrowEnv = {"SSL_CERT_FILE=" + bed.dir.File("roots.pem")};
  const std::string ip = bed.server();

  const std::string vless =
    fmt::format(R"({{"$type":"vless","server":"{}","port":{},"uuid":"{}","tls":{{"enabled":true,"sni":"server.test"}}}})",
                ip, bed.legPort("px-a"), PoolBed::vlessUser());
  ASSERT_TRUE(bed.StartWendrow(vless)) << bed.WendrowLog();
  EXPECT_TRUE(bed.LogShows("✓ Connected via: VLESS → " + ip + ":" + std::to_string(bed.legPort("px-a")), 5));
  expectPageAndName();
  ASSERT_TRUE(bed.StopWendrow()) << bed.WendrowLog();

  const uint16_t hyPort = testsupport::FreePort(false);
  testsupport::Process hy({HYSTERIA_SERVER_BINARY, "--listen", ip, "--ports", std::to_string(hyPort), "--password",
                           "wsb-hy2-secret", "--cert", bed.cert.certFile, "--key", bed.cert.keyFile},
                          bed.srvNetns());
  ASSERT_TRUE(testsupport::Eventually([&] { return hy.Log().find("listening") != std::string::npos; }))
    << hy.Log();
  const std::string hy2 = fmt::format(
    R"({{"$type":"hysteria2","server":"{}","port":{},"password":"wsb-hy2-secret","tls":{{"enabled":true,"sni":"server.test"}}}})",
    ip, hyPort);
  ASSERT_TRUE(bed.StartWendrow(hy2)) << bed.WendrowLog();
  EXPECT_TRUE(bed.LogShows("✓ Connected via: Hysteria2 → " + ip + ":" + std::to_string(hyPort), 5));
  expectPageAndName();
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

// An "xray" tunnel with one Hysteria 2 leg: a page, a name over UDP and
// 50 MB byte for byte.  The leg announces a download rate, so the server
// sends the download with Brutal.
TEST_F(WendrowSingbox, AnXrayHysteria2LegCarriesAPageBulkAndDNS) {
  ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + bed.dir.path() + "/www/big.bin").ok());
  const std::string want = testsupport::Run("sha256sum < " + bed.dir.path() + "/www/big.bin").output;
  const std::string ip = bed.server();
  const uint16_t hyPort = testsupport::FreePort(false);
  testsupport::Process hy({HYSTERIA_SERVER_BINARY, "--listen", ip, "--ports", std::to_string(hyPort), "--password",
                           "wsb-hy2-xray", "--cert", bed.cert.certFile, "--key", bed.cert.keyFile},
                          bed.srvNetns());
  ASSERT_TRUE(testsupport::Eventually([&] { return hy.Log().find("listening") != std::string::npos; }))
    << hy.Log();
  const std::string node = fmt::format(
    R"({{"$type":"xray","outbounds":[{{"tag":"hy","protocol":"hysteria","settings":{{"version":2,"address":"{}","port":{}}},)"
    R"("streamSettings":{{"network":"hysteria","security":"tls","tlsSettings":{{"serverName":"server.test",)"
    R"("certificates":[{{"usage":"verify","certificate":{}}}]}},"hysteriaSettings":{{"version":2,"auth":"wsb-hy2-xray"}},)"
    R"("finalmask":{{"quicParams":{{"congestion":"brutal","brutalUp":"100 mbps","brutalDown":"200 mbps"}}}}}}}}]}})",
    ip, hyPort, enginetest::PemLinesJSON(bed.cert.caPEM));
  ASSERT_TRUE(bed.StartWendrow(node)) << bed.WendrowLog();
  EXPECT_TRUE(bed.LogShows("✓ Connected via: ", 10));
  expectPageAndName();
  const auto got = bed.App("sh -c 'curl -sS --max-time 60 http://" + ip + ":8080/big.bin | sha256sum'", 70);
  EXPECT_EQ(got.output, want);
  EXPECT_TRUE(bed.StopWendrow()) << bed.WendrowLog();
}

}  // namespace
