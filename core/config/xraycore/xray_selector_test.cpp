// The engine transport's start of its leg selector: what it arms beside the
// selector on the product's own path (startSelector).
#include <gtest/gtest.h>

#include "core/config/liveness/memguard.h"
#include "core/config/liveness/memvalve.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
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
