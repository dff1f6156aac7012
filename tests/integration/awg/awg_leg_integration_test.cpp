// An "xray" tunnel whose engine pool holds an AmneziaWG leg (to wireguard-go)
// and a VLESS leg (to v2ray), both servers in a namespace of the test's own.
// The AmneziaWG leg is the pool's default: a page fetched by name (resolved
// inside the tunnel) and a DNS query go through it; the VLESS leg carries the
// same page when asked for by tag.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <span>
#include <thread>

#include "core/config/awg/awg_leg.h"
#include "core/config/legsvc/prober.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xraycore/xray_transport.h"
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

const std::string kVlessID = "5b0e1c2d-3f4a-4b5c-8d6e-7f8091a2b3c4";

class ScopedSetting {
 public:
  ScopedSetting(std::atomic<int64_t>& v, int64_t ms) : v_(v), old_(v.exchange(ms)) {}
  ~ScopedSetting() { v_.store(old_); }

 private:
  std::atomic<int64_t>& v_;
  int64_t old_;
};

std::string sha256Of(const TempDir& dir, const std::string& name) {
  return testsupport::Run("sha256sum " + dir.File(name) + " | cut -d' ' -f1").output;
}

// The pool's AmneziaWG outbound "awg-a": the client's key, the tunnel
// address 10.9.0.2, the tunnel's DNS and the bed's wireguard-go as its peer.
std::string awgLegOutbound(const Keys& client, const Keys& server) {
  return R"({"tag":"awg-a","protocol":"awg","settings":{"privateKey":")" + client.privB64 +
         R"(","address":["10.9.0.2/32"],"dns":["10.9.0.1"],"mtu":1420,"peers":[{"publicKey":")" + server.pubB64 +
         R"(","endpoint":"10.99.0.1:51820","allowedIps":["0.0.0.0/0"]}]}})";
}

TEST(AWGLegPool, PageAndDNSThroughTheAWGLeg) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* bin : {"wireguard-go", "wg", "dnsmasq", "v2ray", "python3"}) {
    if (FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
  }
  ASSERT_GE(sodium_init(), 0);
  vestrel::StartCore();
  WireguardGoBed bed("awgls", "awglc", "wgl", 3145728);
  ASSERT_TRUE(bed.error.empty()) << bed.error;
  Netns& server = bed.net.server;
  Netns& client = bed.net.client;
  const Keys &sk = bed.sk, &ck = bed.ck;
  const TempDir& dir = bed.dir;
  dir.Write("v2ray.json", R"({"log":{"loglevel":"warning"},"inbounds":[{"port":10086,"listen":"10.99.0.1",)"
                          R"("protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                              kVlessID + R"("}]}}],"outbounds":[{"protocol":"freedom"}]})");
  Process v2ray({FindBinary("v2ray"), "-config", dir.File("v2ray.json")}, server.name());
  ASSERT_TRUE(Eventually(
      [&] {
        return testsupport::Run("ip netns exec " + server.name() + " ss -ltnH | grep -q '10.9.0.1:8080' && ip netns exec " +
                                server.name() + " ss -ltnH | grep -q '10.99.0.1:10086'")
            .ok();
      },
      10s));
  config::setLivenessCheckHost("10.9.0.1");
  config::livenessCheckPort.store(8080);

  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[)" +
      awgLegOutbound(ck, sk) + "," +
      R"({"tag":"vl","protocol":"vless","settings":{"vnext":[{"address":"10.99.0.1","port":10086,"users":[{"id":")" +
      kVlessID + R"(","encryption":"none"}]}]}}]})");
  ASSERT_TRUE(node.ok()) << node.error().Text();

  // Every socket of the run (the device's UDP bind, the VLESS dials) is made
  // by tasks, and the task pool starts here, so in the client namespace.
  InNetns in(client.name(), InNetns::Tasks::inside);
  ASSERT_TRUE(in.ok());
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto live = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(live);
  ASSERT_EQ(live->awg.size(), 1u);
  auto leg = live->awg.at("awg-a");
  EXPECT_EQ(leg->status().state, config::awgLegState::down);  // no device until a connection needs one

  // A page by name: resolved inside the tunnel, carried through the leg.
  const std::string want = sha256Of(dir, "file");
  std::string got;
  ASSERT_TRUE(Eventually(
      [&] {
        auto c = (*pair)->DialStream(base::Context::Background(), "files.tunnel.test:8080");
        if (!c.ok()) return false;
        auto body = HTTPGetBody(**c, "files.tunnel.test", "/file");
        if (!body) return false;
        dir.Write("got", *body);
        got = sha256Of(dir, "got");
        return true;
      },
      20s));
  EXPECT_EQ(got, want);
  EXPECT_EQ(leg->status().state, config::awgLegState::up);
  EXPECT_EQ(leg->nBuilds.load(), 1);
  EXPECT_GT(leg->userTx.load(), 0);

  // UDP: a DNS query through the pair's packet listener and the leg.
  auto sock = (*pair)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  std::vector<uint8_t> q = dnsQueryA(0x5678, "files.tunnel.test");
  std::vector<uint8_t> buf(512);
  base::ReadFromResult r;
  ASSERT_TRUE(Eventually(
      [&] {
        if ((*sock)->WriteTo(q, *base::AddrPort::Parse("10.9.0.1:53")).err) return false;
        (*sock)->SetReadDeadline(base::Clock::now() + 1s);
        r = (*sock)->ReadFrom(buf);
        return !r.err;
      },
      10s))
      << r.err.Text();
  ASSERT_GE(r.n, 4u);
  EXPECT_EQ(buf[0], 0x56);
  EXPECT_EQ(buf[r.n - 4], 10);  // the answer 10.9.0.1 ends the message
  EXPECT_EQ(buf[r.n - 1], 1);
  (*sock)->Close();

  // The VLESS leg of the same pool carries the page too.
  auto v = live->dialAs(base::Context::Background(), "10.9.0.1:8080", "vl", false);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  auto body = HTTPGetBody(**v, "10.9.0.1", "/file");
  ASSERT_TRUE(body);
  dir.Write("got-vl", *body);
  EXPECT_EQ(sha256Of(dir, "got-vl"), want);

  // A liveness probe to a name the tunnel's DNS does not know marks the leg
  // (the supervisor may then veto the miss: the handshake is fresh); a probe
  // whose name resolves clears the mark.
  auto probeCtx = base::WithValue(base::Context::Background(), &config::livenessProbeKey, true);
  auto miss = live->dialAs(probeCtx, "nosuch.tunnel.test:8080", "", true);
  if (miss.ok()) {
    std::vector<uint8_t> one(1);
    (*miss)->SetReadDeadline(base::Clock::now() + 5s);
    EXPECT_TRUE((*miss)->Read(one).err);
    (*miss)->Close();
  }
  EXPECT_TRUE(Eventually([&] { return leg->resolveFail.load(); }, 5s));
  EXPECT_TRUE(leg->vetoResolveFail());
  auto hit = live->dialAs(probeCtx, "files.tunnel.test:8080", "", true);
  ASSERT_TRUE(hit.ok()) << hit.error().Text();
  EXPECT_TRUE(HTTPGetBody(**hit, "files.tunnel.test", "/file").has_value());
  EXPECT_FALSE(leg->resolveFail.load());
  EXPECT_FALSE(leg->vetoResolveFail());

  // Seventeen TCP connections at once shrink the device's TCP buffers;
  // back at sixteen they are restored.
  std::vector<base::StreamConnPtr> held;
  for (int i = 0; i < 17; i++) {
    auto c = (*pair)->DialStream(base::Context::Background(), "10.9.0.1:8080");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    held.push_back(*c);
  }
  EXPECT_TRUE(Eventually([&] { return leg->tcpFlows.load() == 17 && leg->bucket.load() == 1; }, 10s))
      << leg->tcpFlows.load() << " flows, bucket " << leg->bucket.load();
  held.back()->Close();
  held.pop_back();
  EXPECT_TRUE(Eventually([&] { return leg->tcpFlows.load() == 16 && leg->bucket.load() == 0; }, 10s))
      << leg->tcpFlows.load() << " flows, bucket " << leg->bucket.load();
  for (auto& c : held) c->Close();
  held.clear();

  // Once nothing uses the leg and the device hears nothing, its claim goes.
  {
    ScopedSetting first(config::awgLegLingerFirstMs, 300), every(config::awgLegLingerEveryMs, 500);
    ASSERT_TRUE(Eventually([&] { return leg->status().flows == 0; }, 10s));
    leg->hold(true);  // re-arms the linger with the short settings
    leg->hold(false);
    EXPECT_TRUE(Eventually([&] { return leg->status().state == config::awgLegState::down; }, 15s));
  }

  // The idle line follows the device's release, on the linger timer's task.
  std::string log;
  EXPECT_TRUE(Eventually(
      [&] {
        log += config::drainRouteLog();
        return log.find("[xray] awg leg awg-a: idle — device closed") != std::string::npos;
      },
      5s))
      << log;
  EXPECT_NE(log.find("[xray] awg leg awg-a: up in "), std::string::npos) << log;
  EXPECT_EQ(log.find(ck.privB64), std::string::npos);
  EXPECT_EQ(log.find(ck.privHex), std::string::npos);
  EXPECT_EQ(log.find(kVlessID), std::string::npos);
  config::OnVPNClose();
}

}  // namespace
}  // namespace awgtest

namespace awgtest {
namespace {

// A connection through an AmneziaWG leg drains after both sides closed: it
// stays open while the server may still acknowledge what was sent.  The
// drain belongs to the engine instance that made it (the engine's build
// hands the legs its drains record), so when that instance's drains end (a
// switch to another core, which may keep the same device running) it closes
// at once instead of after the 30 s without progress that ends a stuck
// drain on its own.
TEST(AWGLegPool, DrainOfALegConnectionEndsWithItsInstance) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* bin : {"wireguard-go", "wg", "dnsmasq", "python3"}) {
    if (FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
  }
  ASSERT_GE(sodium_init(), 0);
  vestrel::StartCore();
  WireguardGoBed bed("awgds", "awgdc", "wgd", 4096);
  ASSERT_TRUE(bed.error.empty()) << bed.error;
  // A server that accepts and never reads, with a small receive buffer: the
  // window closes and what the client sent stays unacknowledged.
  Process sink({"python3", "-c",
                "import socket,time\n"
                "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
                "s.bind(('10.9.0.1', 8081)); s.listen(4)\n"
                "c,_=s.accept(); time.sleep(300)\n"},
               bed.net.server.name());
  ASSERT_TRUE(Eventually(
      [&] { return testsupport::Run("ip netns exec " + bed.net.server.name() + " ss -ltnH | grep -q '10.9.0.1:8081'").ok(); },
      10s));
  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[)" +
      awgLegOutbound(bed.ck, bed.sk) + "]}");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  InNetns in(bed.net.client.name(), InNetns::Tasks::inside);
  ASSERT_TRUE(in.ok());
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto live = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(live);
  auto leg = live->awg.at("awg-a");

  auto c = (*pair)->DialStream(base::Context::Background(), "10.9.0.1:8081");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // More than the server's window takes, less than the device's send
  // buffer holds: all of it leaves the app, much of it stays unacknowledged.
  std::vector<uint8_t> chunk(64 * 1024, 'x');
  for (int i = 0; i < 4; i++) ASSERT_FALSE((*c)->Write(chunk).err);
  ASSERT_TRUE(Eventually([&] { return leg->tcpFlows.load() == 1; }, 5s));
  // The app is done: its end of stream, then the close.
  (*c)->CloseWrite();
  std::this_thread::sleep_for(200ms);
  (*c)->Close();
  // Draining: the server's window stays shut, the connection stays open.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(leg->tcpFlows.load(), 1) << "the drain ended on its own";

  // The instance's drains end, as a switch to another core ends them; the
  // device stays up.
  auto h = config::runtimeHooks();
  ASSERT_TRUE(h && h->endFlowDrains);
  EXPECT_GE(h->endFlowDrains(live->liveInstance().get()), 1);
  EXPECT_TRUE(Eventually([&] { return leg->tcpFlows.load() == 0; }, 5s)) << "the drain outlived its instance";
  EXPECT_EQ(leg->status().state, config::awgLegState::up);
  config::OnVPNClose();
}

}  // namespace
}  // namespace awgtest

namespace awgtest {
namespace {

// A pool of an AmneziaWG leg (to wireguard-go) and a VLESS leg (to v2ray) on
// the client's leg selector.  The race pins the AmneziaWG leg; its server is
// killed while a connection through it keeps sending; the leg's stall
// oracle reports the silence, which becomes a suspicion of the leg, its
// confirm fails, and the pool fails over to the VLESS leg.
TEST(AWGLegPool, AStalledAWGLegIsSuspectedAndFailedOver) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  for (const char* bin : {"wireguard-go", "wg", "dnsmasq", "v2ray", "python3"}) {
    if (FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed; run scripts/install-deps.sh";
  }
  ASSERT_GE(sodium_init(), 0);
  vestrel::StartCore();
  WireguardGoBed bed("awgfs", "awgfc", "wgf", 4096);
  ASSERT_TRUE(bed.error.empty()) << bed.error;
  Netns& server = bed.net.server;
  const Keys &sk = bed.sk, &ck = bed.ck;
  const TempDir& dir = bed.dir;
  dir.Write("v2ray.json", R"({"log":{"loglevel":"warning"},"inbounds":[{"port":10087,"listen":"10.99.0.1",)"
                          R"("protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
                              kVlessID + R"("}]}}],"outbounds":[{"protocol":"freedom"}]})");
  Process v2ray({FindBinary("v2ray"), "-config", dir.File("v2ray.json")}, server.name());
  // Page and echo servers on the server's own link address: reached through
  // the AmneziaWG tunnel and through v2ray alike, and still there when
  // wireguard-go is gone.
  Process page({"python3", "-m", "http.server", "8081", "--bind", "10.99.0.1", "--directory", dir.path()},
               server.name());
  Process echo({"python3", "-c",
                "import socket,threading\n"
                "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                "s.bind(('10.99.0.1',8082));s.listen()\n"
                "def h(c):\n"
                " while True:\n"
                "  d=c.recv(65536)\n"
                "  if not d: break\n"
                "  c.sendall(d)\n"
                "while True:\n"
                " c,_=s.accept();threading.Thread(target=h,args=(c,),daemon=True).start()\n"},
               server.name());
  ASSERT_TRUE(Eventually(
      [&] {
        return testsupport::Run("ip netns exec " + server.name() + " ss -ltnH | grep -q '10.99.0.1:8081' && ip netns exec " +
                                server.name() + " ss -ltnH | grep -q '10.99.0.1:8082' && ip netns exec " +
                                server.name() + " ss -ltnH | grep -q '10.99.0.1:10087'")
            .ok();
      },
      10s));
  const auto targets = config::legLightTargets();
  config::setLegLightTargets({"10.99.0.1:8081"});
  // The oracle looks every second and reports 2 s of sending without
  // hearing anything (3 s and 6 s by default), so that its report comes
  // before the flow table's own stall scan would see the connection.
  ScopedSetting every(config::awgLegOracleEveryMs, 1000), window(config::awgLegOracleWindowMs, 2000);

  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[)" +
      awgLegOutbound(ck, sk) + "," +
      R"({"tag":"vl","protocol":"vless","settings":{"vnext":[{"address":"10.99.0.1","port":10087,"users":[{"id":")" +
      kVlessID + R"(","encryption":"none"}]}]}}],)"
      R"("routing":{"rules":[{"network":"tcp,udp","balancerTag":"pool"}],)"
      R"("balancers":[{"tag":"pool","selector":["awg-a","vl"]}]}})");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  InNetns in(bed.net.client.name(), InNetns::Tasks::inside);
  ASSERT_TRUE(in.ok());
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  std::string log;
  ASSERT_TRUE(Eventually(
      [&] {
        log += config::drainRouteLog();
        return log.find("[sel] race: winner awg-a") != std::string::npos;
      },
      20s))
      << log;

  // A connection through the AmneziaWG leg that heard its echo.
  auto c = (*pair)->DialStream(base::Context::Background(), "10.99.0.1:8082");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  const std::string hello = "hello through the leg";
  ASSERT_FALSE((*c)->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}).err);
  std::vector<uint8_t> back(hello.size());
  (*c)->SetReadDeadline(base::Clock::now() + 10s);
  size_t got = 0;
  while (got < back.size()) {
    auto r = (*c)->Read(std::span<uint8_t>(back).subspan(got));
    ASSERT_FALSE(r.err) << r.err.Text();
    got += r.n;
  }

  // The server goes; the connection keeps sending, a little at a time (as
  // an app would), so its writes keep reaching the device.
  bed.wg.reset();
  std::atomic<bool> stop{false};
  auto writer = std::thread([&] {
    std::vector<uint8_t> chunk(512, 'x');
    while (!stop.load()) {
      (*c)->SetWriteDeadline(base::Clock::now() + 500ms);
      (*c)->Write(chunk);
      std::this_thread::sleep_for(200ms);
    }
  });
  const bool moved = Eventually(
      [&] {
        log += config::drainRouteLog();
        return log.find("→ pinned pool → vl") != std::string::npos;
      },
      40s);
  stop.store(true);
  (*c)->Close();
  writer.join();
  ASSERT_TRUE(moved) << log;
  const auto sus = log.find("[sel] awg-a SUSPECT (awg: ");
  const auto dead = log.find("[sel] awg-a DEAD (probe: ");
  ASSERT_NE(sus, std::string::npos) << log;
  ASSERT_NE(dead, std::string::npos) << log;
  EXPECT_LT(sus, dead) << log;
  EXPECT_NE(log.find("bytes sent and nothing received for", sus), std::string::npos) << log;

  // New connections go through the VLESS leg.
  auto v = (*pair)->DialStream(base::Context::Background(), "10.99.0.1:8081");
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_TRUE(HTTPGetBody(**v, "10.99.0.1", "/file").has_value()) << log;
  EXPECT_EQ(log.find(ck.privB64), std::string::npos);
  EXPECT_EQ(log.find(kVlessID), std::string::npos);
  for (size_t at = log.find("[sel] "); at != std::string::npos; at = log.find("[sel] ", at + 1)) {
    std::cout << log.substr(at, log.find('\n', at) - at) << "\n";
  }
  config::OnVPNClose();
  config::setLegLightTargets(targets);
}

}  // namespace
}  // namespace awgtest
