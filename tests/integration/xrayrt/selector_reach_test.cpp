// What the client's leg selector asks of the engine, on the product's own
// build: a pool whose first leg is VMess with Mux.Cool to v2ray (through a
// relay that counts the carriers it is opened) and whose second is
// Shadowsocks.
//  - A probe that asks for a carrier of its own gets one: the server sees
//    one more TCP connection, while a probe without the ask rides the
//    carrier already open.
//  - A rebuild that swaps the instance while a Mux.Cool download runs lets
//    the retired instance's flow finish: the download arrives byte for
//    byte, and the emptied worker is offered to the hold.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <thread>

#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/udp_probe_testing.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/selector/selector.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/session_end.h"
#include "core/config/transport/provider.h"
#include "core/config/xraycore/xray_carrier.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "tests/integration/engine/peers.h"
#include "tests/integration/xrayrt/vless_leg.h"

namespace {

using namespace std::chrono_literals;

const std::string kReachID = "6b1f3c2e-4d5a-4e8b-9f70-a1b2c3d4e5f6";
const std::string kReachPassword = "selector-reach-password";

// A pool of px-a (VMess, Mux.Cool, through a counting relay to v2ray) and
// px-b (Shadowsocks), built by the provider as a node from the service is;
// the light probe asks the page server.  Closed on the way out.
struct muxPool {
  testsupport::TempDir dir, state;
  std::unique_ptr<enginetest::V2ray> server;
  std::unique_ptr<muteRelay> relay;
  testsupport::SsServer b{"aes-256-gcm", kReachPassword};
  enginetest::PageServer page;
  config::testing::loopbackProbeTargets udpTargets;  // the UDP probes ask our own peers
  const std::vector<std::string> targets = config::legLightTargets();
  base::Result<config::TransportPairPtr> pair = base::NewError("not started");
  std::shared_ptr<config::xrayTransport> t;

  explicit muxPool(std::string body) : page(std::move(body)) {}

  void start() {
    vestrel::StartCore();
    config::SetSingboxLogDir(state.path());
    server = std::make_unique<enginetest::V2ray>(
        R"({"port":PORT,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + kReachID +
            R"(","alterId":0}]}})",
        dir);
    ASSERT_TRUE(server->ok()) << server->Log();
    relay = std::make_unique<muteRelay>(fmt::format("127.0.0.1:{}", server->port()));
    ASSERT_TRUE(b.ok()) << b.Log();
    config::setLegLightTargets({fmt::format("127.0.0.1:{}", page.port())});
    const std::string legA = fmt::format(
        R"({{"tag":"px-a","protocol":"vmess","mux":{{"enabled":true,"concurrency":8}},"settings":{{"vnext":[{{"address":"127.0.0.1","port":{},"users":[{{"id":"{}"}}]}}]}}}})",
        relay->port(), kReachID);
    const std::string legB = fmt::format(
        R"({{"tag":"px-b","protocol":"shadowsocks","settings":{{"servers":[{{"address":"127.0.0.1","port":{},"method":"aes-256-gcm","password":"{}"}}]}}}})",
        b.port(), kReachPassword);
    auto node = configyaml::ParseJSON(xrayRandomPoolOf({legA, legB}));
    ASSERT_TRUE(node.ok()) << node.error().Text();
    auto provider = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());
    pair = provider->Parse(base::Context::Background(), *node);
    ASSERT_TRUE(pair.ok()) << pair.error().Text();
    ASSERT_TRUE(testsupport::Eventually(
        [] { return xrayRouteLogText().find("[sel] race: winner px-a") != std::string::npos; }, 10s))
        << xrayRouteLogText();
    t = std::dynamic_pointer_cast<config::xrayTransport>(config::liveTransportNow());
    ASSERT_TRUE(t);
  }
  // A connection to the page server through the pool.
  base::StreamConnPtr open() {
    auto c = (*pair)->DialStream(base::Context::Background(), fmt::format("127.0.0.1:{}", page.port()));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  ~muxPool() {
    config::OnVPNClose();
    config::setLegLightTargets(targets);
    config::SetSingboxLogDir("");
  }
};

bool haveReachPeers() { return !testsupport::FindBinary("v2ray").empty() && !testsupport::FindBinary("ss-server").empty(); }

TEST(XraySelectorReach, AProbeThatAsksForACarrierOfItsOwnGetsOne) {
  if (!haveReachPeers()) GTEST_SKIP() << "v2ray or ss-server is not installed; run scripts/install-deps.sh";
  muxPool pool(enginetest::PatternBody(1000));
  pool.start();
  if (::testing::Test::HasFatalFailure()) return;
  // An application connection keeps the pool's Mux.Cool carrier busy.
  auto app = pool.open();
  ASSERT_TRUE(app);
  const std::string req = "GET / HTTP/1.1\r\nHost: page\r\n";  // never finished: the connection stays open
  ASSERT_FALSE(app->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err);
  ASSERT_TRUE(testsupport::Eventually([&] { return pool.relay->accepted.load() > 0; }, 5s));
  std::this_thread::sleep_for(200ms);

  auto sel = std::dynamic_pointer_cast<config::xrayLegSel>(pool.t->legSel());
  ASSERT_TRUE(sel);
  auto prober = sel->d.prober;
  ASSERT_TRUE(prober);
  struct tc {
    const char* name;
    bool own;
    int more;  // carriers the server sees open for the probe
  } cases[] = {{"a probe without the ask rides the open carrier", false, 0},
               {"a probe that asks gets a carrier of its own", true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = pool.relay->accepted.load();
    base::Context ctx = base::Context::Background();
    if (c.own) ctx = base::WithValue(ctx, &config::legOwnCarrierKey, true);
    auto [pctx, cancel] = base::WithTimeout(ctx, 5s);
    auto r = prober->probe(pctx, "px-a", config::legProbeLight, 1);
    cancel();
    EXPECT_TRUE(r.ok) << (r.err ? r.err.Text() : "");
    EXPECT_EQ(pool.relay->accepted.load() - before, c.more);
  }
  app->Close();
}

TEST(XraySelectorReach, ARebuildLetsTheRetiredInstancesMuxDownloadFinish) {
  if (!haveReachPeers()) GTEST_SKIP() << "v2ray or ss-server is not installed; run scripts/install-deps.sh";
  const std::string body = enginetest::PatternBody(6 << 20);
  muxPool pool(body);
  pool.start();
  if (::testing::Test::HasFatalFailure()) return;
  const int64_t holds0 = config::xrayMuxHoldsBegun();
  auto app = pool.open();
  ASSERT_TRUE(app);
  const std::string req = "GET / HTTP/1.0\r\nHost: page\r\n\r\n";
  ASSERT_FALSE(app->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).err);
  std::string got;
  std::vector<uint8_t> buf(16 * 1024);
  app->SetReadDeadline(base::Now() + 30s);
  while (got.size() < 256 * 1024) {
    auto r = app->Read(buf);
    ASSERT_GT(r.n, 0u) << (r.err ? r.err.Text() : "");
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
  }

  // A fresh configuration of the same pool swaps in a new instance; the old
  // one is closed, with the download still on its Mux.Cool worker.
  auto inst0 = pool.t->snap().inst;
  const std::string fresh = pool.t->redialSeedConfig();
  ASSERT_FALSE(fresh.empty());
  pool.t->rebuild(fresh, config::currentConnEpoch());
  ASSERT_NE(pool.t->snap().inst, inst0) << xrayRouteLogText();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(inst0->muxCtx().IsDone()) << "the retired instance waits for its workers";

  for (;;) {
    // Slowly enough that the rest sits in the old instance's pipes.
    std::this_thread::sleep_for(2ms);
    auto r = app->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err || r.n == 0) break;
  }
  app->Close();
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size() - head - 4, body.size());
  EXPECT_TRUE(got.compare(head + 4, std::string::npos, body) == 0) << "the download arrives byte for byte";
  // The emptied worker of the retired instance was offered to the hold.
  EXPECT_TRUE(testsupport::Eventually([&] { return config::xrayMuxHoldsBegun() > holds0; }, 10s));
  EXPECT_TRUE(testsupport::Eventually([&] { return inst0->ctx().IsDone(); }, 15s)) << "the old instance closes";
}

}  // namespace
