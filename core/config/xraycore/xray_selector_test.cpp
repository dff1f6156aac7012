// The engine transport's start of its leg selector: what it arms beside the
// selector on the product's own path (startSelector).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "core/config/legsvc/prober.h"
#include "core/config/liveness/memguard.h"
#include "core/config/liveness/memvalve.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/xray_stream_conn.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/hysteria/hysteria_test_server.h"
#include "tests/support/support.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// Two legs nobody answers on; the race need not win for these tests.
const char* kSelTestPool =
    R"({"outbounds":[)"
    R"({"tag":"px-a","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":1,"users":[{"id":"0c8e1f52-3b7a-4d9e-a1c6-5f2b8d4e7a90","encryption":"none"}]}]}},)"
    R"({"tag":"px-b","protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":2,"users":[{"id":"0c8e1f52-3b7a-4d9e-a1c6-5f2b8d4e7a90","encryption":"none"}]}]}}],)"
    R"("routing":{"rules":[{"network":"tcp,udp","balancerTag":"pool"}],"balancers":[{"tag":"pool","selector":["px-"]}]}})";

TEST(XraySelectorStart, ArmsTheMemoryValveOnlyUnderTheFortyMegabyteCeiling) {
  struct Case {
    const char* name;
    int64_t ceiling;
    bool armed;
  } cases[] = {{"no ceiling", 0, false}, {"the extension's 512 MiB", 512 * kValveMiB, false}, {"40 MiB", kValveCeiling, true}};
  for (const auto& c : cases) {
    memCeilingHook = [v = c.ceiling] { return v; };
    drainRouteLog();
    auto t = xraySelTestTransport(kSelTestPool);
    ASSERT_TRUE(t);
    auto s = t->startSelector(t->plan, currentConnEpoch());
    auto valve = t->flowTable()->valve.load();
    EXPECT_EQ(valve != nullptr, c.armed) << c.name;
    const std::string log = drainRouteLog();
    EXPECT_EQ(log.find("[mem] valve armed: relief 32-35MB, critical 38MB (footprint 45MB), connections holding >=16KB "
                       "and not moving") != std::string::npos,
              c.armed)
        << c.name << "\n"
        << log;
    if (valve) {
      // A new flow of the table kicks the valve's loop, which ticks while the
      // flow is open.
      auto f = t->flowTable()->add("px-a", "example.com:443", false, nullptr, nullptr);
      EXPECT_TRUE(testsupport::Eventually([&] { return valve->nTicks.load() > 0; }, 5s)) << c.name;
      f->done();
      // Above the critical mark, a flow of the table holding undelivered
      // bytes without moving is closed by the valve with the valve's code.
      valve->stopped.store(true);
      EXPECT_TRUE(testsupport::Eventually([&] { return !valve->running.load(); }, 5s));
      valve->runtimeBytes = [] { return uint64_t(39) * kValveMiB; };
      valve->footprint = [] { return int64_t(-1); };
      valve->free = [] {};
      valve->logf = [](const std::string&) {};
      std::string why;
      auto held = t->flowTable()->add("px-a", "example.com:443", false, [] { return int64_t{20000}; },
                                      [&](const base::Error& e) { why = e.Text(); });
      valve->tick(t->flowTable()->now() + 2s);
      EXPECT_EQ(held->kill(), kFlowKillValve);
      EXPECT_EQ(why, "xray: connection closed by the memory valve (it held buffered data and was not moving)");
    }
    s->close("test over");
    // The transport and its selector hold each other only one way: both go
    // with the session, and the valve stops with the table it watches.
    std::weak_ptr<xrayTransport> gone = t;
    t->inst->Close();
    t.reset();
    s.reset();
    EXPECT_TRUE(testsupport::Eventually([&] { return gone.expired(); }, 5s)) << c.name;
    if (valve) {
      EXPECT_TRUE(testsupport::Eventually([&] { return !valve->running.load(); }, 5s)) << c.name;
    }
  }
  memCeilingHook = nullptr;
}

TEST(XraySelectorStart, TheTrafficPolicyFindsTheSelectorAndItsUDPHoleBehindTheListener) {
  installXrayPolicyHooks();
  auto t = xraySelTestTransport(kSelTestPool);
  ASSERT_TRUE(t);
  auto pair = t->pair("127.0.0.1:1");
  // Through the traffic policy's wrapper, as a client holds its pair.
  trafficPolicy tp;
  tp.blockQUIC = true;
  auto wrapped = applyTrafficPolicyGated(pair, tp, nullptr, nullptr);
  EXPECT_EQ(KnownUDPUnsupported(wrapped->PacketListener), "");
  EXPECT_FALSE(LegUDPVerdict(wrapped->PacketListener).second) << "no selector yet";

  auto sel = std::make_shared<xrayRecordingSelector>();
  {
    std::unique_lock lk(t->mu);
    t->sel = sel;
  }
  auto [ch, found] = LegUDPVerdict(wrapped->PacketListener);
  EXPECT_TRUE(found);
  auto [err, cfound] = ConnectVerdict(wrapped->PacketListener, 1ms);
  EXPECT_TRUE(cfound);
  EXPECT_FALSE(err);

  // The selector found no leg that carries UDP: the route says so until it
  // finds one again.
  t->noteSelUDPRoute(currentConnEpoch(), "no leg of the pool carries UDP now");
  EXPECT_EQ(KnownUDPUnsupported(wrapped->PacketListener),
            "the leg selector found no leg that carries UDP now (no leg of the pool carries UDP now)");
  t->noteSelUDPRoute(currentConnEpoch(), "");
  EXPECT_EQ(KnownUDPUnsupported(wrapped->PacketListener), "");
  t->inst->Close();
}

}  // namespace
}  // namespace config

namespace config {
namespace {

// A Hysteria 2 leg whose server cannot reach the probe's target: the
// outbound says so, and the product's prober (its dial through the engine,
// the not-evidence answer installed at package start) reads the probe's
// failure as no evidence against the leg's path.
// A pool of one Hysteria 2 leg "px-hy" to `srv` (its carrier is shared by
// every connection of the leg), run by a selector.
xrayTransportPtr hyPoolTransport(const http::TestPKI& pki, const hytest::Server& srv) {
  nlohmann::json hy = {
      {"tag", "px-hy"},
      {"protocol", "hysteria"},
      {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", srv.Port()}}},
      {"streamSettings",
       {{"network", "hysteria"},
        {"security", "tls"},
        {"tlsSettings",
         {{"serverName", "server.test"},
          {"certificates", {{{"usage", "verify"}, {"certificate", testsupport::PemLines(pki.RootPEM())}}}}}},
        {"hysteriaSettings", {{"version", 2}, {"auth", "s3cret"}}}}}};
  nlohmann::json cfg = {
      {"outbounds", {hy}},
      {"routing",
       {{"rules", {{{"network", "tcp,udp"}, {"balancerTag", "pool"}}}},
        {"balancers", {{{"tag", "pool"}, {"selector", {"px-"}}}}}}}};
  return xraySelTestTransport(cfg.dump());
}

struct hyPool {
  http::TestPKI pki{{"server.test", "127.0.0.1"}};
  std::unique_ptr<hytest::Server> srv;
  xrayTransportPtr t;
  hyPool() {
    hytest::ServerOptions o;
    o.password = "s3cret";
    o.certPEM = pki.LeafChainPEM();
    o.keyPEM = pki.LeafKeyPEM();
    srv = std::make_unique<hytest::Server>(o);
    EXPECT_TRUE(srv->ok()) << srv->error();
    if (srv->ok()) t = hyPoolTransport(pki, *srv);
  }
  ~hyPool() {
    if (t) t->inst->Close();
  }
};

TEST(XraySelectorProbe, AServerThatCannotReachTheTargetIsNoEvidenceAgainstTheLeg) {
  installXray();
  hyPool pool;
  auto& t = pool.t;
  ASSERT_TRUE(t);
  // A port nobody listens on: the server's own dial is refused.
  auto ln = base::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const std::string closed = (*ln)->Addr().String();
  ln->reset();
  const auto targets = legLightTargets();
  setLegLightTargets({closed});
  auto prober = t->selDeps(t->plan, currentConnEpoch()).prober;
  ASSERT_TRUE(prober);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  auto r = prober->probe(ctx, "px-hy", legProbeLight, 1);
  cancel();
  setLegLightTargets(targets);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.notEvidence) << (r.err ? r.err.Text() : "");
  EXPECT_EQ(legEndWords({}, r).rfind("not leg evidence: ", 0), 0u) << legEndWords({}, r);
}

// A connection that hears nothing while its leg answered others is no
// evidence against the leg: its shared carriers are drained instead, once
// per 30 s, and the line says so.
TEST(XraySelectorSilence, ASilentConnectionOfALegThatAnswersOthersDrainsItsCarriers) {
  const int64_t early = xrayEarlySilenceMs.load(), silence = xraySilenceMs.load();
  xrayEarlySilenceMs.store(100);
  xraySilenceMs.store(300);
  // "ping" is echoed; anything else is read and never answered.
  xrayTestServer target([](base::StreamConn& c) {
    std::vector<uint8_t> buf(64);
    auto r = c.Read(buf);
    if (r.n >= 4 && std::string(reinterpret_cast<const char*>(buf.data()), 4) == "ping") c.Write({buf.data(), r.n});
    while (c.Read(buf).n > 0) {
    }
  });
  hyPool pool;
  auto& t = pool.t;
  ASSERT_TRUE(t);
  t->sel = std::make_shared<xrayRecordingSelector>();
  (void)drainRouteLog();
  auto say = [](const base::StreamConnPtr& c, const std::string& s) {
    return !c->Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()}).err;
  };
  std::vector<base::StreamConnPtr> silent;
  for (int i = 0; i < 2; i++) {
    auto c = t->dialStream(base::Context::Background(), target.addr());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ASSERT_TRUE(say(*c, "hush"));
    silent.push_back(*c);
  }
  auto answered = t->dialStream(base::Context::Background(), target.addr());
  ASSERT_TRUE(answered.ok());
  ASSERT_TRUE(say(*answered, "ping"));
  std::vector<uint8_t> buf(8);
  (*answered)->SetReadDeadline(base::Now() + 5s);
  ASSERT_EQ((*answered)->Read(buf).n, 4u);
  std::this_thread::sleep_for(800ms);
  const std::string log = drainRouteLog();
  const std::string line =
      "[sel] px-hy: a connection heard nothing for 300ms while the leg answered others — its carriers drained (not "
      "evidence)";
  size_t n = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_EQ(t->legs.streakOf("px-hy").count, 0) << "no evidence against the leg";
  for (auto& c : silent) c->Close();
  (*answered)->Close();
  xrayEarlySilenceMs.store(early);
  xraySilenceMs.store(silence);
}

}  // namespace
}  // namespace config
