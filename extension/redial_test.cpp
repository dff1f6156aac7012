/*
 * Drives a PacketTunnelProvider through network path changes and checks, largely by the log lines
 * a Recorder catches, when it rebuilds its tunnel and when it leaves off. The fixture starts a
 * provider with timings of milliseconds, a fake host and flow, and monitors that put their
 * handlers in one shared list. A test pushes a path into that list; after a settle delay the
 * provider rebuilds and asks the TunnelLivenessProbe handler, whose fixed answer steers the rest.
 * Monitor maker, timings and method handlers are set through free functions and outlive a test, so
 * TearDown resets them.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/methods/methods.h"
#include "extension/path_log.h"
#include "extension/provider.h"
#include "extension/test_fakes.h"
#include "platform/netext/defaults.h"
#include "core/tun2socks/tunnel.h"
#include "tests/support/support.h"

namespace extension {
namespace {

using namespace std::chrono_literals;
using testing::FakeFlow;
using testing::FakeHost;
using testing::Recorder;

// Path monitors whose updates the test pushes.
struct fakeMonitors {
  std::mutex mu;
  std::vector<std::function<void(const netext::NetworkPath&)>> handlers;
  void push(const netext::NetworkPath& p) {
    // The handlers are copied under the lock and called without it: one that starts or cancels a
    // monitor takes mu again and would deadlock.
    std::vector<std::function<void(const netext::NetworkPath&)>> hs;
    {
      std::lock_guard lk(mu);
      hs = handlers;
    }
    for (auto& h : hs) h(p);
  }
};

class fakeMonitor : public netext::PathMonitor {
 public:
  fakeMonitor(std::shared_ptr<fakeMonitors> all, netext::NetworkPath first) : all_(std::move(all)), first_(first) {}
  void Start(std::function<void(const netext::NetworkPath&)> h) override {
    // The first path is delivered before the handler is listed, so no push can reach it earlier,
    // and before h is moved from.
    h(first_);
    std::lock_guard lk(all_->mu);
    all_->handlers.push_back(std::move(h));
  }
  void Cancel() override {
    // The list is shared, so cancelling one monitor drops the handlers of the others too.
    std::lock_guard lk(all_->mu);
    all_->handlers.clear();
  }

 private:
  std::shared_ptr<fakeMonitors> all_;
  netext::NetworkPath first_;
};

// Status 1 gives a default route over the interface; another status gives the unsatisfied text
// that the log line then shows. The interface is listed either way.
netext::NetworkPath path(int status, const std::string& itf) {
  return {status, {{itf, "wired"}}, false, false, status == 1 ? "default via " + itf : "unsatisfied (No route)"};
}

class Redial : public ::testing::Test {
 protected:
  void SetUp() override {
    netext::SetStateRoot(dir.path());
    // Each monitor made shares the one list and reports eth0 as up first, so a later push of eth1
    // counts as a change.
    netext::SetPathMonitorMaker([m = monitors] { return std::make_unique<fakeMonitor>(m, path(1, "eth0")); });
    redialTimings t;
    t.settle = 30ms;
    t.ownApply = 0ms;
    t.firstCheck = 20ms;
    t.secondCheck = 20ms;
    t.retryUnit = 20ms;
    // An hour keeps both re-probes out of a test's run time.
    t.udpReprobe = 1h;
    t.giveUpReprobe = 1h;
    setRedialTimings(t);
    setProbe("0");
    provider = PacketTunnelProvider::Create();
    netext::TunnelProviderProtocol proto;
    proto.providerConfiguration = nlohmann::json{
        {"id", "t"}, {"transport", "transport: ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw@127.0.0.1:9\n"}};
    provider->attach(&host, flow, std::make_shared<netext::TunnelProviderProtocol>(std::move(proto)));
    std::promise<netext::NSErrorPtr> p;
    provider->startTunnel(nlohmann::json{{"is-on-demand", 1}}, [&](netext::NSErrorPtr e) { p.set_value(e); });
    // Blocks until the start completes, which also keeps p alive for the callback that refers to
    // it; a null error means started.
    ASSERT_EQ(p.get_future().get(), nullptr);
  }
  void TearDown() override {
    // The last test resets provider itself, so it can be null here.
    if (provider) {
      provider->stopTunnel(1, [] {});
      provider->detach();
    }
    vestrel::SetMethodHandler("ClearSingboxReuse", nullptr);
    vestrel::SetMethodHandler("TunnelLivenessProbe", nullptr);
    netext::SetPathMonitorMaker(nullptr);
    setRedialTimings({});
  }
  // Three answers are used: "0" leaves an attempt black-holed and retried, "1" verifies the
  // connection, and "-1" reports no in-core transport to probe.
  void setProbe(std::string v) {
    vestrel::SetMethodHandler("TunnelLivenessProbe",
                              [v](std::string_view) -> base::Result<std::string> { return v; });
  }
  // Polls for up to 3 s (300 times 10 ms) and returns as soon as n lines start with the prefix, so
  // callers can leave out a varying tail.
  bool waitFor(Recorder& rec, const std::string& prefix, int n = 1) {
    for (int i = 0; i < 300; ++i) {
      if (rec.CountPrefix(prefix) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testsupport::TempDir dir;
  FakeHost host;
  std::shared_ptr<FakeFlow> flow = std::make_shared<FakeFlow>();
  std::shared_ptr<fakeMonitors> monitors = std::make_shared<fakeMonitors>();
  // Declared last and so destroyed first, while the host it was given by plain pointer still
  // exists.
  std::shared_ptr<PacketTunnelProvider> provider;
};

TEST_F(Redial, EveryProbeFailsFourAttemptsThenTheTunnelIsKept) {
  Recorder rec({});
  monitors->push(path(1, "eth1"));
  ASSERT_TRUE(waitFor(rec, "[redial] in-process recovery exhausted after 4 attempts — the rebuilt tunnel is up"))
      << ::testing::PrintToString(rec.lines());
  for (int n = 0; n < 4; ++n) {
    EXPECT_EQ(rec.Count(fmt::format("[redial] attempt {} — in-process rebuild (fresh box) + verify", n)), 1) << n;
  }
  // The texts name 4s and 12s although the retry unit here is 20 ms.
  EXPECT_EQ(rec.Count("[redial] attempt 0 still black-holed — retrying in 4s"), 1);
  EXPECT_EQ(rec.Count("[redial] attempt 2 still black-holed — retrying in 12s"), 1);
  EXPECT_EQ(rec.CountPrefix("[redial] network settled - in-process rebuild ("), 1);
  // The interfaces part comes from the log's own monitor, which races the
  // provider's handler; what the line says it did does not.
  int acted = 0;
  for (const auto& l : rec.lines()) {
    // rfind from position 0 is a starts-with test; the interfaces between the two fixed parts are
    // left unchecked.
    acted += l.rfind("[net] path update: satisfied, ", 0) == 0 &&
             l.find(" - a change (was: unknown), routes re-applied, re-dial scheduled") != std::string::npos;
  }
  EXPECT_EQ(acted, 1) << ::testing::PrintToString(rec.lines());
  ASSERT_TRUE(provider->tunnel());
  EXPECT_TRUE(provider->tunnel()->IsConnected()) << "fail-closed: the tunnel stays";
  // The flag drops just after the line is logged, on the provider's queue.
  EXPECT_TRUE(testsupport::Eventually([&] { return !provider->reasserting.load(); }));
}

TEST_F(Redial, AVerifiedProbeEndsTheLadder) {
  Recorder rec({});
  setProbe("1");
  // Holding the old tunnel keeps its address from being reused, so the pointer comparison at the
  // end really shows a new object.
  auto before = provider->tunnel();
  monitors->push(path(1, "eth1"));
  ASSERT_TRUE(waitFor(rec, "[redial] connectivity VERIFIED — recovered (attempt 0)"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.CountPrefix("[redial] attempt 1"), 0);
  EXPECT_NE(provider->tunnel(), before) << "the tunnel object was rebuilt";
}

TEST_F(Redial, OnlyTheLastOfTwoQuickChangesRebuilds) {
  Recorder rec({});
  setProbe("-1");
  monitors->push(path(1, "eth1"));
  // Follows at once, inside the 30 ms settle delay of the first push, so it takes that one's
  // place; two ladders would log attempt 0 twice.
  monitors->push(path(1, "eth2"));
  ASSERT_TRUE(waitFor(rec, "[redial] no in-core transport to probe"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.CountPrefix("[redial] attempt 0"), 1);
}

TEST_F(Redial, AnUnusablePathClearsTheSettingsAndSchedulesNothing) {
  Recorder rec({});
  // Starting the tunnel may already have applied settings, so the test waits for one more than the
  // count so far.
  const size_t applied = host.AppliedCount();
  monitors->push(path(2, "eth0"));
  ASSERT_TRUE(host.WaitApplied(applied + 1));
  ASSERT_TRUE(waitFor(rec, "[net] path update: unsatisfied (No route), "));
  // Over three times the settle delay, so a re-dial scheduled after all would have logged by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.CountPrefix("[redial]"), 0);
  EXPECT_TRUE(provider->reasserting.load());
}

TEST_F(Redial, AStopDuringTheSettleDelayEndsIt) {
  Recorder rec({});
  // A settle delay that a loaded machine's slow path to the stop does not
  // outlast; the wait after the stop goes past its end.
  setRedialTimings({.settle = 1s, .ownApply = 0ms});
  // Read before the push, so that the change made by scheduling cannot be missed.
  const uint64_t generation = redialGeneration.load();
  monitors->push(path(1, "eth1"));
  ASSERT_TRUE(waitFor(rec, "[net] path update: satisfied, "));
  ASSERT_NE(rec.lines().back().find("re-dial scheduled"), std::string::npos);
  // The line comes just before the re-dial is scheduled: the stop goes in
  // once it has been.
  for (int i = 0; i < 1000 && redialGeneration.load() == generation; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(redialGeneration.load(), generation) << "no re-dial was scheduled";
  provider->fkRedialCancel();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(rec.CountPrefix("[redial]"), 0) << ::testing::PrintToString(rec.lines());
}

TEST_F(Redial, AStopDuringTheRebuildLeavesNoConnectedTunnel) {
  Recorder rec({});
  // The stop lands while the ladder rebuilds: right before the new tunnel
  // is connected (the core's reuse is cleared just before that).
  std::weak_ptr<PacketTunnelProvider> weak = provider;
  vestrel::SetMethodHandler("ClearSingboxReuse", [weak](std::string_view) -> base::Result<std::string> {
    if (auto p = weak.lock()) {
      p->fkRedialCancel();
      if (auto t = p->tunnel()) t->Disconnect();
    }
    return std::string();
  });
  auto before = provider->tunnel();
  monitors->push(path(1, "eth1"));
  ASSERT_TRUE(waitFor(rec, "[redial] attempt 0 — in-process rebuild (fresh box) + verify"));
  for (int i = 0; i < 100 && provider->tunnel() == before; ++i) std::this_thread::sleep_for(10ms);
  // The new tunnel can be visible before the rebuild reaches its connect step, so this gives that
  // step time to run.
  std::this_thread::sleep_for(50ms);
  vestrel::SetMethodHandler("ClearSingboxReuse", nullptr);
  ASSERT_NE(provider->tunnel(), before);
  EXPECT_FALSE(provider->tunnel()->IsConnected());
  EXPECT_EQ(rec.CountPrefix("[redial] connectivity"), 0);
}

// A stop that lands during the settle delay or in the middle of a rebuild
// leaves no tunnel of the provider connected, and once the last outside
// reference is dropped the provider and every tunnel it made are freed.
TEST_F(Redial, AProviderStoppedDuringARedialIsFreedWithItsTunnels) {
  enum class stopAt { settleDelay, rebuild };
  for (stopAt when : {stopAt::settleDelay, stopAt::rebuild}) {
    SCOPED_TRACE(when == stopAt::settleDelay ? "stop during the settle delay" : "stop during the rebuild");
    // The first round ends with provider reset, so the second starts a new one, which also puts
    // the short timings back.
    if (!provider) SetUp();
    // A failed ASSERT inside SetUp only returns from SetUp, so it has to be checked for here.
    ASSERT_FALSE(HasFatalFailure());
    Recorder rec({});
    std::weak_ptr<PacketTunnelProvider> weak = provider;
    // Strong references let the tunnels be checked after the stop; they must be dropped before the
    // test looks for freed objects.
    std::vector<tun2socks::TunnelPtr> made{provider->tunnel()};
    ASSERT_TRUE(made.front());
    if (when == stopAt::settleDelay) {
      setRedialTimings({.settle = 200ms, .ownApply = 0ms});
      monitors->push(path(1, "eth1"));
      ASSERT_TRUE(waitFor(rec, "[net] path update: satisfied, "));
      provider->stopTunnel(1, [] {});
    } else {
      // The stop comes from another thread while the main queue rebuilds,
      // right before the new tunnel is connected.
      vestrel::SetMethodHandler("ClearSingboxReuse", [weak](std::string_view) -> base::Result<std::string> {
        // The join holds the rebuild until stopTunnel returns, so the stop must not wait for the
        // queue the rebuild occupies.
        if (auto p = weak.lock()) std::thread([p] { p->stopTunnel(1, [] {}); }).join();
        return std::string();
      });
      monitors->push(path(1, "eth1"));
      ASSERT_TRUE(waitFor(rec, "[redial] attempt 0 — in-process rebuild (fresh box) + verify"));
      ASSERT_TRUE(testsupport::Eventually([&] { return provider->tunnel() != made.front(); }));
      made.push_back(provider->tunnel());
    }
    // Whatever the ladder still had queued runs out.
    std::this_thread::sleep_for(300ms);
    vestrel::SetMethodHandler("ClearSingboxReuse", nullptr);
    // Picks up a tunnel that took the place of the last one seen, so it is checked as well.
    if (provider->tunnel() != made.back()) made.push_back(provider->tunnel());
    for (const auto& t : made) EXPECT_FALSE(t->IsConnected());
    EXPECT_EQ(rec.CountPrefix("[redial] connectivity"), 0);

    // From here only weak references are kept, so anything still alive below is held by something
    // other than this test.
    std::vector<std::weak_ptr<tun2socks::Tunnel>> weakTunnels(made.begin(), made.end());
    made.clear();
    provider->detach();
    provider.reset();
    // Polled rather than checked once, as work still finishing on another thread may hold a
    // reference for a moment.
    EXPECT_TRUE(testsupport::Eventually([&] { return weak.expired(); })) << "the provider outlived its last owner";
    for (const auto& wt : weakTunnels) {
      EXPECT_TRUE(testsupport::Eventually([&] { return wt.expired(); })) << "a tunnel outlived its provider";
    }
  }
}

}  // namespace
}  // namespace extension
