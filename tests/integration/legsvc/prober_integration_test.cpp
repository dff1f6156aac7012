// The leg prober of a real engine transport (the one its leg selector
// gets): a VLESS leg to v2ray and
// Shadowsocks legs to ss-server, each probe pinned to its leg.  The light
// probe reaches a generate_204 server, the bulk probe a TLS backend; the
// UDP probe asks dnsmasq and runs the full-size check against a STUN
// responder.  One Shadowsocks server lives in a namespace whose nftables
// rule drops every datagram over 1,100 bytes it sends on: its leg answers
// DNS and the 1000-byte control, loses the 1200-byte datagrams, and fails.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/publication.h"
#include "core/config/legsvc/udp_probe.h"
#include "core/config/legsvc/udp_probe_testing.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/transport/provider.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "platform/http/test_server.h"
#include "platform/http/tls_test_server.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/legsvc/legsvc_testbed.h"
#include "tests/support/netbed.h"

namespace {

using namespace std::chrono_literals;

const std::string kID = "3c1e0f52-7a9d-4b6e-8f21-5d4c3b2a1e90";
const std::string kPassword = "legsvc-probe-pw";

std::string ssLeg(const std::string& tag, const std::string& host, uint16_t port) {
  return fmt::format(
      R"({{"tag":"{}","protocol":"shadowsocks","settings":{{"servers":[{{"address":"{}","port":{},"method":"aes-256-gcm","password":"{}"}}]}}}})",
      tag, host, port, kPassword);
}

TEST(LegProberEngine, ProbesThroughEachLegToRealPeers) {
  if (auto why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* bin : {"v2ray", "ss-server", "dnsmasq", "nft"}) {
    if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
  }
  vestrel::StartCore();
  testsupport::NetLease lease("legsvc");
  ASSERT_GT(lease.index(), 0);
  const std::string net = fmt::format("10.232.{}", lease.index());
  const std::string srvIP = net + ".1";
  testsupport::Netns srv("lksrv");
  ASSERT_TRUE(srv.ok());
  const std::string ifH = fmt::format("lkh{}", lease.index()), ifS = fmt::format("lks{}", lease.index());
  ASSERT_TRUE(testsupport::LinkNamespaces("", ifH, net + ".2/24", srv.name(), ifS, srvIP + "/24"));
  struct unlink {
    std::string dev;
    ~unlink() { testsupport::Run("ip link del " + dev + " 2>/dev/null"); }
  } dropLink{ifH};

  testsupport::TempDir dir;
  // Servers in the namespace: the resolver, the STUN responder and the
  // Shadowsocks server whose large datagrams are dropped on their way out.
  auto dns = testsupport::StartDnsmasq(srv.name(), srvIP, "com", "192.0.2.1", dir.File("dnsmasq.pid"));
  std::unique_ptr<config::testing::UDPPeer> stun;
  {
    legsvctest::InNetns in(srv.name());
    ASSERT_TRUE(in.ok());
    stun = std::make_unique<config::testing::UDPPeer>(config::testing::stunAnswer, srvIP + ":0");
  }
  const std::string stunAddr = stun->addr();
  const std::string stunPort = stunAddr.substr(stunAddr.rfind(':') + 1);
  ASSERT_TRUE(srv.Exec("nft add table inet lk && nft add chain inet lk out '{ type filter hook output priority 0; }' && "
                       "nft add rule inet lk out oifname lo udp dport " + stunPort + " meta length gt 1100 drop")
                  .ok());
  testsupport::SsServer ssDrop("aes-256-gcm", kPassword, srvIP, srv.name());
  ASSERT_TRUE(ssDrop.ok()) << ssDrop.Log();
  // On the host: the clean Shadowsocks server, v2ray and the web peers.
  testsupport::SsServer ssOK("aes-256-gcm", kPassword);
  ASSERT_TRUE(ssOK.ok()) << ssOK.Log();
  enginetest::V2ray v2(R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                           kID + R"("}]}})",
                       dir);
  ASSERT_TRUE(v2.ok()) << v2.Log();
  http::TestServer gen204([](const auto& r, base::StreamConn& c) {
    http::TestServer::Reply(c, r.target == "/generate_204" ? "HTTP/1.1 204 No Content\r\n\r\n"
                                                           : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  });
  http::TestServer backend([](const auto&, base::StreamConn& c) {
    http::TestServer::Reply(c, "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'x'));
  });
  http::TestPKI pki({"127.0.0.1"});
  http::TLSTestFront tlsFront(pki, backend.Addr());
  const uint16_t closedPort = testsupport::FreePort(false);

  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[)" +
      fmt::format(
          R"({{"tag":"vless-a","protocol":"vless","settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}","encryption":"none"}}]}}]}}}})",
          v2.port(), kID) +
      "," + ssLeg("ss-ok", "127.0.0.1", ssOK.port()) + "," + ssLeg("ss-drop", srvIP, ssDrop.port()) + "," +
      ssLeg("ss-dead", "127.0.0.1", closedPort) + "]}");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(xt);

  // The prober as the transport hands it to its leg selector: its own leg
  // dial, leg listen, bulk URL from the policy and full-size switches.
  ASSERT_FALSE(config::SetReconnectPolicy(
      fmt::format(R"({{"notifyHost":"127.0.0.1:{}","bulkProbe":true}})", tlsFront.Port())));
  auto prober = xt->selDeps(xt->snap().plan, config::currentConnEpoch()).prober;
  ASSERT_TRUE(prober);
  config::setLegLightTargets({gen204.Addr(), gen204.Addr()});
  config::setLegProbeResolver(srvIP + ":53");
  config::setLegProbeSTUN(stunAddr);
  config::setLegProbeQUIC(stunAddr);  // nothing here answers QUIC; nothing leaves the machine
  config::setLegBulkRootsPEM(pki.RootPEM());
  struct restore {
    ~restore() {
      config::setLegLightTargets({"connectivitycheck.gstatic.com:80", "www.google.com:80"});
      config::setLegProbeResolver("8.8.8.8:53");
      config::setLegProbeSTUN("stun.l.google.com:19302");
      config::setLegProbeQUIC("www.google.com:443");
      config::setLegBulkRootsPEM("");
      config::SetReconnectPolicy("{}");
    }
  } restoreSettings;
  const auto bg = base::Context::Background();

  // Light: alive through the VLESS leg; refused through the dead one.
  config::legProbeResult r = prober->probe(bg, "vless-a", config::legProbeLight, 1);
  EXPECT_TRUE(r.ok) << r.err.Text() << "\n" << v2.Log();
  r = prober->probe(bg, "ss-dead", config::legProbeLight, 1);
  EXPECT_FALSE(r.ok);

  // Bulk: the backend's body through the VLESS leg.
  r = prober->probe(bg, "vless-a", config::legProbeBulk, 1);
  EXPECT_TRUE(r.ok) << r.err.Text();
  EXPECT_EQ(r.body, 40000);

  // UDP: dnsmasq answers through both Shadowsocks legs; the full-size check
  // passes the clean one and fails the one whose large datagrams vanish.
  ASSERT_TRUE(testsupport::Eventually([&] { return dns->Running(); }, 5s));
  r = prober->probe(bg, "ss-ok", config::legProbeUDP, 1);
  EXPECT_TRUE(r.ok) << r.err.Text() << " " << r.full;
  EXPECT_EQ(r.full, "");
  r = prober->probe(bg, "ss-drop", config::legProbeUDP, 1);
  EXPECT_FALSE(r.ok) << r.full;
  EXPECT_TRUE(base::errors::Is(r.err, config::legErrFullSizeLost())) << r.err.Text();
  EXPECT_EQ(config::legEndStage("ss", nullptr, r).rfind("error: full-size datagrams lost on the leg", 0), 0u);

  // The route description the pins publication gets from the transport.
  auto routeOf = config::legRouteOfFor(xt);
  EXPECT_EQ(routeOf("vless-a", "vless"), (std::pair<std::string, std::string>{"vless/tcp/xray", fmt::format("127.0.0.1:{}", v2.port())}));
  EXPECT_EQ(routeOf("ss-drop", "ss"), (std::pair<std::string, std::string>{"shadowsocks/tcp/xray", fmt::format("{}:{}", srvIP, ssDrop.port())}));
  EXPECT_EQ(routeOf("nope", "ss").first, "ss/xray");

  config::setLiveTransport(nullptr);
  xt->liveInstance()->Close();
}

}  // namespace

namespace {

// The full-size check names its STUN server: the name goes out through the
// leg as the datagrams' destination, and the leg's server looks it up (here
// ss-server in its namespace, whose resolver is the namespace's dnsmasq).
// Nothing on the host resolves it: an nftables counter of port-53
// datagrams leaving the host stays at 0, and the check gets its STUN answer.
TEST(LegProberEngine, TheFullSizeCheckResolvesItsTargetThroughTheLeg) {
  if (auto why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* bin : {"ss-server", "dnsmasq", "nft"}) {
    if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
  }
  vestrel::StartCore();
  testsupport::NetLease lease("legsvc");
  ASSERT_GT(lease.index(), 0);
  const std::string net = fmt::format("10.232.{}", lease.index());
  const std::string srvIP = net + ".1";
  testsupport::Netns srv("lkname");
  ASSERT_TRUE(srv.ok());
  // The server side's own resolver (ip netns exec puts these in place).
  const std::string etc = "/etc/netns/" + srv.name();
  ASSERT_TRUE(testsupport::Run("mkdir -p " + etc).ok());
  struct dropEtc {
    std::string dir;
    ~dropEtc() { testsupport::Run("rm -rf " + dir); }
  } etcGone{etc};
  ASSERT_TRUE(testsupport::Run("printf 'nameserver " + srvIP + "\\n' > " + etc + "/resolv.conf").ok());
  ASSERT_TRUE(testsupport::Run("printf '127.0.0.1 localhost\\n' > " + etc + "/hosts").ok());
  const std::string ifH = fmt::format("lnh{}", lease.index()), ifS = fmt::format("lns{}", lease.index());
  ASSERT_TRUE(testsupport::LinkNamespaces("", ifH, net + ".2/24", srv.name(), ifS, srvIP + "/24"));
  struct unlink {
    std::string dev;
    ~unlink() { testsupport::Run("ip link del " + dev + " 2>/dev/null"); }
  } dropLink{ifH};

  testsupport::TempDir dir;
  auto dns = testsupport::StartDnsmasq(srv.name(), srvIP, "leg.test", srvIP, dir.File("dnsmasq.pid"));
  std::unique_ptr<config::testing::UDPPeer> stun;
  {
    legsvctest::InNetns in(srv.name());
    ASSERT_TRUE(in.ok());
    stun = std::make_unique<config::testing::UDPPeer>(config::testing::stunAnswer, srvIP + ":0");
  }
  const std::string stunAddr = stun->addr();
  const std::string stunPort = stunAddr.substr(stunAddr.rfind(':') + 1);
  testsupport::SsServer ss("aes-256-gcm", kPassword, srvIP, srv.name());
  ASSERT_TRUE(ss.ok()) << ss.Log();

  // Every datagram to port 53 that leaves the host is counted.
  const std::string table = fmt::format("lkname{}", lease.index());
  ASSERT_TRUE(testsupport::Run("nft add table inet " + table + " && nft add counter inet " + table +
                               " dns && nft add chain inet " + table +
                               " out '{ type filter hook output priority 0; }' && nft add rule inet " + table +
                               " out udp dport 53 counter name dns")
                  .ok());
  struct dropTable {
    std::string t;
    ~dropTable() { testsupport::Run("nft delete table inet " + t); }
  } tableGone{table};

  auto node = configyaml::ParseJSON(R"({"$type":"xray","outbounds":[)" + ssLeg("ss-leg", srvIP, ss.port()) + "]}");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(xt);
  auto prober = xt->selDeps(xt->snap().plan, config::currentConnEpoch()).prober;
  ASSERT_TRUE(prober);
  const std::string resolver = config::legProbeResolver(), stunWas = config::legProbeSTUN(),
                    quicWas = config::legProbeQUIC();
  config::setLegProbeResolver(srvIP + ":53");
  config::setLegProbeSTUN("stun.leg.test:" + stunPort);
  config::setLegProbeQUIC("quic.leg.test:" + stunPort);  // nothing answers QUIC there
  struct restore {
    std::string resolver, stun, quic;
    ~restore() {
      config::setLegProbeResolver(resolver);
      config::setLegProbeSTUN(stun);
      config::setLegProbeQUIC(quic);
    }
  } restoreSettings{resolver, stunWas, quicWas};

  ASSERT_TRUE(testsupport::Eventually([&] { return dns->Running(); }, 5s));
  config::legProbeResult r = prober->probe(base::Context::Background(), "ss-leg", config::legProbeUDP, 1);
  EXPECT_TRUE(r.ok) << (r.err ? r.err.Text() : "") << " " << r.full;
  EXPECT_EQ(r.full, "") << "the full-size datagrams got their STUN answer";
  auto counted = testsupport::Run("nft list counter inet " + table + " dns");
  EXPECT_NE(counted.output.find("packets 0 "), std::string::npos) << counted.output;

  config::setLiveTransport(nullptr);
  xt->liveInstance()->Close();
}

}  // namespace
