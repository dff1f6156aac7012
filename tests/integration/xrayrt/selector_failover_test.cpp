// A pool of three legs run by the client's own leg selector: VLESS to v2ray
// (through a relay that can be muted) and Shadowsocks to two ss-servers.
// The race pins the VLESS leg; the relay is then muted (every new
// connection is accepted and never answered) while pages keep being
// fetched.  The route log shows the evidence, the suspicion, its confirm,
// the death and the switch; new connections go to the next leg without a
// rebuild.  The test prints the time from the silence to the first page
// over the new leg and to five pages in a row (bench/README.md, failover).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/udp_probe.h"
#include "core/config/legsvc/udp_probe_testing.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/selector/health_rules.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/xrayrt/vless_leg.h"

namespace {

using namespace std::chrono_literals;

const std::string kSelID = "3e9b1c4d-7a2f-4b6e-9c8d-0f1e2d3c4b5a";
const std::string kSelPassword = "selector-failover-password";

std::string selSsLeg(const std::string& tag, uint16_t port) {
  return fmt::format(
      R"({{"tag":"{}","protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"method":"aes-256-gcm","password":"{}"}}]}}}})",
      tag, port, kSelPassword);
}

// One page through the pool's transport, within 3 s.
template <class Pair>
bool selFetchPage(Pair& pair, enginetest::PageServer& page) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  auto conn = pair.DialStream(ctx, fmt::format("127.0.0.1:{}", page.port()));
  if (!conn.ok()) {
    cancel();
    return false;
  }
  (*conn)->SetDeadline(base::Now() + 3s);
  const bool ok = enginetest::FetchPage(*conn) == page.body();
  (*conn)->Close();
  cancel();
  return ok;
}

// The VLESS leg of both pools: v2ray behind a relay that can be muted, with
// the core started and its state folder set.
struct mutedVlessLeg {
  testsupport::TempDir dir, state;
  std::unique_ptr<enginetest::V2ray> server;
  std::unique_ptr<muteRelay> relay;
  mutedVlessLeg() {
    vestrel::StartCore();
    config::SetSingboxLogDir(state.path());
    server = std::make_unique<enginetest::V2ray>(
        R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
            kSelID + R"("}]}})",
        dir);
    if (server->ok()) relay = std::make_unique<muteRelay>(fmt::format("127.0.0.1:{}", server->port()));
  }
};

// The pool of the confirm and fail-back tests: px-a, VLESS to v2ray through
// a relay that can be muted, and px-b, Shadowsocks; the race pins px-a and
// the light probe asks the page server.  The pool is closed on the way out.
struct selTwoLegPool {
  config::testing::loopbackProbeTargets udpTargets;  // the UDP probes ask our own peers
  mutedVlessLeg leg;
  testsupport::SsServer b{"aes-256-gcm", kSelPassword};
  enginetest::PageServer page{enginetest::PatternBody(1000)};
  const std::vector<std::string> targets = config::legLightTargets();
  base::Result<config::TransportPairPtr> pair = base::NewError("not started");

  void start() {
    ASSERT_TRUE(leg.relay) << leg.server->Log();
    ASSERT_TRUE(b.ok()) << b.Log();
    config::setLegLightTargets({fmt::format("127.0.0.1:{}", page.port())});
    auto node = configyaml::ParseJSON(
        xrayRandomPoolOf({xrayVlessLeg("px-a", leg.relay->port(), kSelID), selSsLeg("px-b", b.port())}));
    ASSERT_TRUE(node.ok()) << node.error().Text();
    auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
    pair = provider->Parse(base::Context::Background(), *node);
    ASSERT_TRUE(pair.ok()) << pair.error().Text();
    ASSERT_TRUE(testsupport::Eventually(
        [] { return xrayRouteLogText().find("[sel] race: winner px-a") != std::string::npos; }, 10s))
        << xrayRouteLogText();
  }
  ~selTwoLegPool() {
    config::OnVPNClose();
    config::setLegLightTargets(targets);
    config::SetSingboxLogDir("");
  }
};

TEST(XraySelector, ASilencedLegIsConfirmedDeadAndNewConnectionsMoveToTheNextLeg) {
  if (testsupport::FindBinary("v2ray").empty() || testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "v2ray or ss-server is not installed; run scripts/install-deps.sh";
  }
  config::testing::loopbackProbeTargets udpTargets;  // the UDP probes ask our own peers
  mutedVlessLeg leg;
  ASSERT_TRUE(leg.relay) << leg.server->Log();
  muteRelay& relay = *leg.relay;
  testsupport::SsServer b("aes-256-gcm", kSelPassword), c("aes-256-gcm", kSelPassword);
  ASSERT_TRUE(b.ok()) << b.Log();
  ASSERT_TRUE(c.ok()) << c.Log();
  enginetest::PageServer page(enginetest::PatternBody(4000));
  // The light probe asks our own page server.
  const auto targets = config::legLightTargets();
  config::setLegLightTargets({fmt::format("127.0.0.1:{}", page.port())});

  auto node = configyaml::ParseJSON(xrayRandomPoolOf(
      {xrayVlessLeg("px-a", relay.port(), kSelID), selSsLeg("px-b", b.port()), selSsLeg("px-c", c.port())}));
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  auto fetch = [&] { return selFetchPage(**pair, page); };
  ASSERT_TRUE(testsupport::Eventually([] { return xrayRouteLogText().find("[sel] race: winner px-a") != std::string::npos; },
                                      10s))
      << xrayRouteLogText();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch()) << "px-a carries before the silence\n" << xrayRouteLogText();

  relay.mute.store(true);
  const auto silencedAt = base::Now();
  base::TimePoint firstAt{}, fiveAt{};
  int inARow = 0;
  while (base::Now() - silencedAt < 60s && fiveAt == base::TimePoint{}) {
    const bool ok = fetch();
    const bool moved = xrayRouteLogText().find("→ pinned pool → px-") != std::string::npos;
    if (ok && moved) {
      if (firstAt == base::TimePoint{}) firstAt = base::Now();
      if (++inARow == 5) fiveAt = base::Now();
    } else {
      inARow = 0;
    }
  }
  const std::string log = xrayRouteLogText();
  ASSERT_NE(fiveAt, base::TimePoint{}) << log;
  const auto sus = log.find("[sel] px-a SUSPECT (");
  const auto dead = log.find("[sel] px-a DEAD (");
  const auto pinned = log.find("→ pinned pool → px-", dead == std::string::npos ? 0 : dead);
  ASSERT_NE(sus, std::string::npos) << log;
  ASSERT_NE(dead, std::string::npos) << log;
  EXPECT_LT(sus, dead) << log;
  EXPECT_NE(pinned, std::string::npos) << log;
  EXPECT_EQ(log.find(kSelID), std::string::npos) << "no credential in the route log";
  EXPECT_EQ(log.find(kSelPassword), std::string::npos) << "no credential in the route log";
  auto sel = config::legSelOf(config::liveTransportNow());
  ASSERT_TRUE(sel);
  EXPECT_NE(sel->activeTCP(), "px-a");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[sel] ") != std::string::npos) std::cout << line << "\n";
  }
  std::cout << "failover: silence to the first page over the new leg "
            << std::chrono::duration_cast<std::chrono::milliseconds>(firstAt - silencedAt).count()
            << " ms, to five pages in a row "
            << std::chrono::duration_cast<std::chrono::milliseconds>(fiveAt - silencedAt).count() << " ms\n";

  config::OnVPNClose();
  config::setLegLightTargets(targets);
  config::SetSingboxLogDir("");
}


// After a failover the muted leg answers again: its fail-back timer fires
// after its ladder step, two probes pass, and once the replacement has
// been pinned for legMinDwell the pool returns to it.  The ladder and the
// dwell are shortened here (2 s, 10 s); the selector's health tests run
// them on their own values (300 s, 60 s).
TEST(XraySelector, AFailedOverLegTakesThePoolBackAfterItsFailbackStep) {
  if (testsupport::FindBinary("v2ray").empty() || testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "v2ray or ss-server is not installed; run scripts/install-deps.sh";
  }
  struct shortLadders {
    shortLadders() {
      config::selFailbackLadder.set({2s});
      config::selMinDwell.set({10s});
    }
    ~shortLadders() {
      config::selFailbackLadder.reset();
      config::selMinDwell.reset();
    }
  } shortened;
  selTwoLegPool pool;
  ASSERT_NO_FATAL_FAILURE(pool.start());
  muteRelay& relay = *pool.leg.relay;
  enginetest::PageServer& page = pool.page;
  auto& pair = pool.pair;

  relay.mute.store(true);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        selFetchPage(**pair, page);
        return xrayRouteLogText().find("[sel] px-a DEAD (") != std::string::npos;
      },
      30s))
      << xrayRouteLogText();
  auto sel = config::legSelOf(config::liveTransportNow());
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->activeTCP(), "px-b");

  relay.mute.store(false);
  const bool back = testsupport::Eventually(
      [&] {
        selFetchPage(**pair, page);
        return xrayRouteLogText().find("[sel] fail-back: px-a passed 2 probes → pinned pool → px-a") !=
               std::string::npos;
      },
      30s);
  const std::string log = xrayRouteLogText();
  ASSERT_TRUE(back) << log;
  EXPECT_NE(log.find("(legMinDwell)"), std::string::npos) << log;
  EXPECT_EQ(sel->activeTCP(), "px-a");
  EXPECT_TRUE(selFetchPage(**pair, page));
}

// The same pool's leg goes silent for a few seconds only: the early probe of
// a silent connection fails, but the leg answers its confirm, so the
// suspicion is dismissed and the leg keeps its pin.
TEST(XraySelector, ALegThatAnswersItsConfirmKeepsThePin) {
  if (testsupport::FindBinary("v2ray").empty() || testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "v2ray or ss-server is not installed; run scripts/install-deps.sh";
  }
  selTwoLegPool pool;
  ASSERT_NO_FATAL_FAILURE(pool.start());
  muteRelay& relay = *pool.leg.relay;
  enginetest::PageServer& page = pool.page;
  auto& pair = pool.pair;

  // One connection goes out while the leg is silent; the early probe it
  // starts after 3 s is silent too; the leg is back before the confirm.
  relay.mute.store(true);
  auto silent = std::thread([&] {
    auto conn = (*pair)->DialStream(base::Context::Background(), fmt::format("127.0.0.1:{}", page.port()));
    if (!conn.ok()) return;
    (*conn)->SetDeadline(base::Now() + 8s);
    enginetest::FetchPage(*conn);
    (*conn)->Close();
  });
  std::this_thread::sleep_for(4500ms);
  relay.mute.store(false);
  const bool judged = testsupport::Eventually(
      [] { return xrayRouteLogText().find("[sel] px-a answered its confirm probe (") != std::string::npos; }, 15s);
  silent.join();
  const std::string log = xrayRouteLogText();
  ASSERT_TRUE(judged) << log;
  EXPECT_NE(log.find("[sel] px-a SUSPECT ("), std::string::npos) << log;
  EXPECT_EQ(log.find("[sel] px-a DEAD ("), std::string::npos) << log;
  auto sel = config::legSelOf(config::liveTransportNow());
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->activeTCP(), "px-a");
}
}  // namespace

namespace {

// A pool whose UDP goes through a balancer of its own: the first leg's
// Shadowsocks server is reached through a TCP relay (its UDP goes nowhere),
// the second's directly.  The connect race pins the first for TCP; the UDP
// stage asks it with a DNS probe, then the second, which answers: UDP is
// pinned to the second leg, the UDP verdict is given once, and a DNS query
// through the tunnel's packet listener is answered.
TEST(XraySelector, TheUDPStageMovesUDPToALegThatAnswersDNS) {
  if (testsupport::FindBinary("ss-server").empty() || testsupport::FindBinary("dnsmasq").empty()) {
    GTEST_SKIP() << "ss-server or dnsmasq is not installed; run scripts/install-deps.sh";
  }
  config::testing::loopbackProbeTargets udpTargets;  // STUN and QUIC; dnsmasq below is the resolver
  vestrel::StartCore();
  testsupport::TempDir state;
  config::SetSingboxLogDir(state.path());
  testsupport::SsServer a("aes-256-gcm", kSelPassword), b("aes-256-gcm", kSelPassword);
  ASSERT_TRUE(a.ok()) << a.Log();
  ASSERT_TRUE(b.ok()) << b.Log();
  muteRelay relay(a.address());
  const uint16_t dnsPort = testsupport::FreePort();
  testsupport::Process dns({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                            "--bind-interfaces", fmt::format("--port={}", dnsPort), "--address=/udp.test/10.1.2.3",
                            "--pid-file=" + state.File("dnsmasq.pid")});
  const auto resolver = config::legProbeResolver();
  config::setLegProbeResolver(fmt::format("127.0.0.1:{}", dnsPort));
  enginetest::PageServer page(enginetest::PatternBody(1000));
  const auto targets = config::legLightTargets();
  config::setLegLightTargets({fmt::format("127.0.0.1:{}", page.port())});

  auto node = configyaml::ParseJSON(
      R"({"$type":"xray","outbounds":[)" + selSsLeg("px-a", relay.port()) + "," + selSsLeg("px-b", b.port()) +
      R"(],"routing":{"rules":[{"network":"tcp","balancerTag":"pool"},{"network":"udp","balancerTag":"udp-pool"}],)"
      R"("balancers":[{"tag":"pool","selector":["px-"]},{"tag":"udp-pool","selector":["px-"]}]}})");
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  ASSERT_TRUE(testsupport::Eventually([] { return xrayRouteLogText().find("[sel] udp → ") != std::string::npos; }, 20s))
      << xrayRouteLogText();
  const std::string log = xrayRouteLogText();
  EXPECT_NE(log.find("[sel] race: winner px-a"), std::string::npos) << log;
  EXPECT_NE(log.find("[sel] udp → px-b"), std::string::npos) << log;
  auto sel = config::legSelOf(config::liveTransportNow());
  ASSERT_TRUE(sel);
  // The verdict is settled once: every later ask gets the same answer at once.
  for (int i = 0; i < 2; i++) {
    auto ch = sel->udpVerdict();
    ASSERT_TRUE(ch);
    auto v = ch->TryRecv();
    ASSERT_TRUE(v.has_value()) << "the UDP verdict is settled";
    EXPECT_FALSE(*v) << v->Text();
  }

  // A DNS query through the tunnel's packet listener: answered over px-b.
  auto sock = (*pair)->ListenPacket(base::Context::Background());
  ASSERT_TRUE(sock.ok()) << sock.error().Text();
  const std::vector<uint8_t> q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'u', 'd', 'p', 4, 't', 'e',
                                  's',  't',  0, 0, 1, 0, 1};
  std::vector<uint8_t> buf(512);
  base::ReadFromResult r;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        if ((*sock)->WriteTo(q, *base::AddrPort::Parse(fmt::format("127.0.0.1:{}", dnsPort))).err) return false;
        (*sock)->SetReadDeadline(base::Clock::now() + 1s);
        r = (*sock)->ReadFrom(buf);
        return !r.err && r.n >= 4 && buf[0] == 0x12 && buf[1] == 0x34;
      },
      10s))
      << r.err.Text() << "\n" << xrayRouteLogText();
  EXPECT_EQ(buf[r.n - 4], 10);  // the answer 10.1.2.3 ends the message
  (*sock)->Close();

  config::OnVPNClose();
  config::setLegProbeResolver(resolver);
  config::setLegLightTargets(targets);
  config::SetSingboxLogDir("");
}

}  // namespace
