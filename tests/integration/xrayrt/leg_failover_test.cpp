// A pool of two legs on loopback behind the engine's balancer, VLESS to
// v2ray and Shadowsocks to ss-server: the build writes the route summary and
// the route decision; the v2ray server is killed, the connections that land
// on its leg die before their first byte, leg health fails the pool over to
// the Shadowsocks leg through the balancer's override target, and new
// connections keep working.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <thread>

#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/json.h"
#include "core/config/xray/policy.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/engine/observatory.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/xrayrt/vless_leg.h"

namespace {

using namespace std::chrono_literals;

const std::string kPoolID = "6a1f3c2e-9b4d-4c8a-8e7f-1d2c3b4a5f60";
const std::string kPoolPassword = "xray-pool-ss-password";

std::string vlessInbound() {
  return R"({"port":PORT,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" +
         kPoolID + R"("}]}})";
}

TEST(XrayPool, ADeadLegIsFailedOverAndTrafficContinuesOnTheOther) {
  if (testsupport::FindBinary("v2ray").empty() || testsupport::FindBinary("ss-server").empty()) {
    GTEST_SKIP() << "v2ray or ss-server is not installed; run scripts/install-deps.sh";
  }
  vestrel::StartCore();
  testsupport::TempDir dirA, state;
  config::SetSingboxLogDir(state.path());
  std::optional<enginetest::V2ray> a(std::in_place, vlessInbound(), dirA);
  testsupport::SsServer b("aes-256-gcm", kPoolPassword);
  ASSERT_TRUE(a->ok()) << a->Log();
  ASSERT_TRUE(b.ok()) << b.Log();
  enginetest::PageServer page1(enginetest::PatternBody(64 * 1024 + 3)), page2(enginetest::PatternBody(1000));

  auto node = configyaml::ParseJSON(xrayRandomPool(xrayVlessLeg("px-a", a->port(), kPoolID), fmt::format(R"({{"tag":"px-b","protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"method":"aes-256-gcm","password":"{}"}}]}}}})",
                                                  b.port(), kPoolPassword)));
  ASSERT_TRUE(node.ok()) << node.error().Text();
  auto routeLog = [] { return xrayRouteLogText(); };
  // The observatory the normaliser adds probes our own page server.
  const std::string checkURL = config::xrayCheckURL();
  config::setXrayCheckURL(fmt::format("http://127.0.0.1:{}/", page2.port()));
  const int64_t healthMs = config::xrayPoolHealthMs.load();
  config::xrayPoolHealthMs.store(1500);
  auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
  auto pair = provider->Parse(base::Context::Background(), *node);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  std::string log = routeLog();
  EXPECT_NE(log.find(fmt::format("Connected via xray: vless (tcp) [px-a] → 127.0.0.1:{}", a->port())),
            std::string::npos)
      << log;
  ASSERT_TRUE(testsupport::Eventually([] { return !config::ReadLastRouteDecision().empty(); }, 5s));
  auto decision = config::decodeRouteDecision(config::ReadLastRouteDecision());
  ASSERT_TRUE(decision.ok());
  EXPECT_EQ(decision->chosen.protocol, "vless/tcp/xray");
  EXPECT_EQ(decision->chosen.reason, "xray: configured default route");

  auto fetch = [&](const enginetest::PageServer& page) {
    auto c = (*pair)->DialStream(base::Context::Background(), fmt::format("127.0.0.1:{}", page.port()));
    if (!c.ok()) return false;
    bool ok = enginetest::FetchPage(*c) == page.body();
    (*c)->Close();
    return ok;
  };
  auto xt = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
  ASSERT_TRUE(xt);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto m = xt->xrayAliveMembers();
        return m.size() == 2 && m[0].alive && m[1].alive;
      },
      10s))
      << "the observatory's first round: " << [&] {
           std::string out;
           for (const auto& st : xt->inst->engine()->observatory()->Results()) out += st.tag + "=" + st.lastError + "; ";
           return out + xt->inst->engine()->observatory()->ProbeURL();
         }();
  // The pool-health report: the selection block with both legs alive.
  ASSERT_TRUE(testsupport::Eventually([&] { return routeLog().find("VPN route selection") != std::string::npos; }, 5s))
      << routeLog();
  log = routeLog();
  EXPECT_NE(log.find("live routes; the balancer's random strategy picks per connection"), std::string::npos) << log;
  // Either leg may measure faster: the other one is the alternative.
  EXPECT_NE(log.find(fmt::format("VLESS → 127.0.0.1:{}  [px-a]  (tcp)", a->port())), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("Shadowsocks → 127.0.0.1:{}  [px-b]  (tcp)", b.port())), std::string::npos) << log;
  EXPECT_NE(log.find("  (tcp) — live, RTT "), std::string::npos) << log;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(fetch(i % 2 ? page2 : page1)) << "both legs carry before the kill";

  a.reset();  // the server of px-a is gone

  // Connections keep coming to two destinations; those the balancer gives
  // px-a die before their first byte until leg health moves the pool.
  int failed = 0;
  std::string seen = fetchInRoundsUntilLogged([&](int i) { return fetch(i % 2 ? page2 : page1); },
                                              "xray leg px-a DEAD", 10, 200ms, failed);
  ASSERT_NE(seen.find("xray leg px-a DEAD ("), std::string::npos) << failed << " failed dials\n" << seen << "\nfirst:\n" << log << "\nB:\n" << b.Log();
  EXPECT_GE(failed, 3);
  EXPECT_NE(seen.find("connections in a row died before their first byte"), std::string::npos) << seen;
  EXPECT_NE(seen.find("→ NEW connections pinned pool -> px-b ("), std::string::npos) << seen;
  EXPECT_EQ(seen.find(kPoolID), std::string::npos) << "no credential in the route log";
  EXPECT_EQ(seen.find(kPoolPassword), std::string::npos) << "no credential in the route log";
  auto live = config::liveTransportNow();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->avoided(), "px-b");

  // Every new connection now runs on px-b.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(fetch(i % 2 ? page2 : page1)) << "connection " << i << "\n" << b.Log();

  config::OnVPNClose();
  config::setXrayCheckURL(checkURL);
  config::xrayPoolHealthMs.store(healthMs);
  config::SetSingboxLogDir("");
}

}  // namespace
