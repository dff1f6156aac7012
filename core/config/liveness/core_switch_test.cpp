/*
 * Exercises the core switch, the in-process swap to another core and the build protocol against
 * fake transports. Stream dials fail on purpose, each pair with its own error text, so a test
 * dials and reads the text to learn which core answered. The armed switch, live transport,
 * retained instance and epoch are process-wide, so the base fixture retires supervisors and resets
 * shared state after each test. CrossCoreTest adds a running session on a fake xray core with a
 * scripted awg build, and BuildProtocolTest adds the steps of a fake singbox build.
 */
#include "core/config/liveness/core_switch.h"

#include <gtest/gtest.h>

#include "core/config/liveness/liveness_testing.h"
#include "core/config/liveness/memguard.h"
#include "core/config/platformmode/platformmode.h"
#include "core/config/supervision/epoch.h"
#include "core/config/transport/provider.h"

namespace config {
namespace {

using testing::echoPair;
using testing::Eventually;
using testing::fakeInstance;
using testing::fakeTransport;

class CoreSwitchTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    livenessTiming t;
    // Only the probe interval changes, to 20 ms; the other timings keep the defaults of
    // livenessTiming.
    t.probeInterval = std::chrono::milliseconds(20);
    setLivenessTimingOverride(t);
  }
  void TearDown() override {
    nextConnEpoch();  // retires any supervisor a build started
    // Waiting comes before the resets below, so no supervisor task is still using the live
    // transport or the timings while they are taken away.
    EXPECT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
    // CrossCoreTest's hook captures the fixture by pointer, so it has to go before the fixture is
    // destroyed.
    coreSubParserHooks() = {};
    setLiveTransport(nullptr);
    // Lets go of the retained instance. Its close is handed to a task, so it may end after this
    // call returns.
    closeAbandonedBox();
    stopMemGuard();
    // With the flag off, reuse entries are neither stored nor taken. Build tests share the key
    // "key-1", so leaving it on could hand one test the core of another.
    appleNativeDesktop.store(false);
    setLivenessTimingOverride(std::nullopt);
    StateDirTest::TearDown();
  }

  // A pair whose stream dials count into `n` and fail with `tag`.
  static TransportPairPtr countingPair(std::atomic<int>& n, std::string tag, bool packets = true) {
    // The counter is captured by reference and the tag by value. A switch left armed after a test
    // may still hold such a pair, and dialling it then would touch a dead counter.
    return echoPair(
        [&n, tag](const base::Context&, std::string_view) -> base::Result<base::StreamConnPtr> {
          n.fetch_add(1);
          return base::NewError(tag);
        },
        packets);
  }
};

// Checks what the wrapper copies from the inner pair and what it forwards. The inner pair is made
// without its packet half to show that the wrapper does not invent one.
TEST_F(CoreSwitchTest, WrapperKeepsTheHalvesAndProviderInfoAndForwardsDials) {
  std::atomic<int> n{0};
  auto inner = countingPair(n, "inner", false);
  auto t = std::make_shared<fakeTransport>();
  // The epoch is stored as given: 7 need not be the current epoch, and armedCoreSwitch() reports
  // it back below.
  auto out = armCoreSwitch(7, t, t->liveInstance(), inner);
  ASSERT_NE(out, inner);
  ASSERT_TRUE(out->StreamDialer);
  EXPECT_FALSE(out->PacketListener) << "a half the pair lacks stays absent";
  EXPECT_EQ(out->StreamDialer->ConnType, ConnType::kTunneled);
  EXPECT_EQ(out->StreamDialer->FirstHop, "127.0.0.1:1");
  auto r = out->DialStream({}, "example.test:80");
  EXPECT_EQ(r.error().Text(), "inner");
  EXPECT_EQ(n.load(), 1);
  EXPECT_EQ(armedCoreSwitch()->epoch, 7);
  EXPECT_EQ(armedCoreSwitch()->current(), t);

  EXPECT_EQ(armCoreSwitch(8, nullptr, nullptr, inner), inner) << "no transport: the pair comes back unchanged";
}

// Covers two kinds of emptiness: a pair whose halves are both absent, and no pair at all. Both
// must answer with an error rather than dereference null.
TEST_F(CoreSwitchTest, EmptySwitchFailsWithNoTransportInstalled) {
  auto p = std::make_shared<TransportPair>();
  // The transport is present here, so the error comes from the missing halves of the pair and not
  // from a missing transport.
  auto sw = std::make_shared<coreSwitch>(1, std::make_shared<fakeTransport>(), nullptr, p);
  EXPECT_EQ(sw->dialStream({}, "a:1").error().Text(), "tunnel core: no transport installed");
  EXPECT_EQ(sw->ListenPacket({}).error().Text(), "tunnel core: no transport installed");
  auto none = std::make_shared<coreSwitch>(1, nullptr, nullptr, nullptr);
  EXPECT_EQ(none->dialStream({}, "a:1").error().Text(), "tunnel core: no transport installed");
}

// Reuse matches on the instance pointer. The first call passes a foreign instance and must leave
// the switch alone; the second passes the armed one and must redirect it.
TEST_F(CoreSwitchTest, ReuseRepointsOnlyTheSwitchOfTheSameInstance) {
  std::atomic<int> a{0}, b{0};
  auto t = std::make_shared<fakeTransport>();
  auto wrapped = armCoreSwitch(3, t, t->liveInstance(), countingPair(a, "a"));
  auto other = countingPair(b, "b");
  // A foreign instance gets its pair back unwrapped, and the dial after it still answers "a".
  EXPECT_EQ(coreSwitchOnReuse(std::make_shared<fakeInstance>(), other), other);
  EXPECT_EQ(wrapped->DialStream({}, "x:1").error().Text(), "a");
  auto re = coreSwitchOnReuse(t->liveInstance(), other);
  ASSERT_NE(re, other);
  EXPECT_EQ(re->DialStream({}, "x:1").error().Text(), "b");
  EXPECT_EQ(wrapped->DialStream({}, "x:1").error().Text(), "b") << "the old wrapper follows the same switch";
  // Repointing replaces the pair only. The switch keeps the epoch it was armed with, because a
  // reuse starts no new connection.
  EXPECT_EQ(armedCoreSwitch()->epoch, 3);
}

// The switch is armed with epoch e. While e is current the drop leaves it in place; once
// nextConnEpoch has moved on, the same call clears it.
TEST_F(CoreSwitchTest, SessionEndClearsOnlyASwitchOfAnOlderEpoch) {
  std::atomic<int> n{0};
  auto t = std::make_shared<fakeTransport>();
  int64_t e = nextConnEpoch();
  armCoreSwitch(e, t, nullptr, countingPair(n, "x"));
  dropCoreSwitch();
  EXPECT_NE(armedCoreSwitch(), nullptr) << "armed by the current epoch's build";
  nextConnEpoch();
  dropCoreSwitch();
  EXPECT_EQ(armedCoreSwitch(), nullptr);
}

TEST_F(CoreSwitchTest, Digests) {
  // With no bytes to mix in, FNV-1a returns its 64-bit offset basis, so the hash of empty input is
  // not 0.
  EXPECT_EQ(configHash(""), 0xCBF29CE484222325ULL);
  EXPECT_EQ(configHash("a"), 0xAF63DC4C8601EC8CULL);
  auto t = std::make_shared<fakeTransport>();
  // Without this rule an empty seed would hash to the offset basis and look like a real
  // configuration. 0 stays free to mean "no seed", since configHash itself turns 0 into 1.
  EXPECT_EQ(redialSeedSum(t), 0u) << "an empty seed is no seed";
  t->seed = "{\"x\":1}";
  EXPECT_EQ(redialSeedSum(t), configHash("{\"x\":1}"));
  EXPECT_EQ(redialSeedSum(nullptr), 0u);
}

// ---- Cross-core switching ----

class CrossCoreTest : public CoreSwitchTest {
 protected:
  // Builds the state a swap needs: a current epoch, a retained instance, a live transport and a
  // switch, all belonging to the same old core. Each refusal test then breaks one of these or
  // makes the build fail.
  void SetUp() override {
    CoreSwitchTest::SetUp();
    epoch = nextConnEpoch();
    old = std::make_shared<fakeTransport>("xray");
    oldInst = std::static_pointer_cast<fakeInstance>(old->liveInstance());
    // The instance must be the retained one, because a rebuild aborts when the retained instance
    // changes while it is building.
    retainAndCloseStale(oldInst);
    setLiveTransport(old);
    client = armCoreSwitch(epoch, old, oldInst, countingPair(oldDials, "old"));
    // Stands in for the awg sub-parser and runs inside crossCoreRebuildEx. Its behaviour is
    // steered by duringBuild and failWith.
    coreSubParserHooks().awg = [this](const base::Context& ctx,
                                      const configyaml::ConfigNode& node) -> base::Result<TransportPairPtr> {
      ++builds;
      seenNode = node;
      // Runs before anything is recorded, so a test can end or replace the session while the build
      // is still under way.
      if (duringBuild) duringBuild();
      auto rec = crossCoreBuildFrom(ctx);
      if (!rec) return base::NewError("not a cross-core build");
      newT = std::make_shared<fakeTransport>("awg");
      newInst = std::static_pointer_cast<fakeInstance>(newT->liveInstance());
      // Recording comes before the failure below, so a failed build still leaves an instance that
      // the rebuild has to close.
      rec->record(newT, newInst);
      if (failWith.size()) return base::NewError(failWith);
      return countingPair(newDials, "new");
    };
  }
  // The "$type" value selects the sub-parser. The endpoint is only carried along; the fake build
  // never reads it.
  configyaml::ConfigNode awgNode() {
    return configyaml::ConfigNode::Map({{"$type", "awg"}, {"endpoint", "10.0.0.1:51820"}});
  }

  int64_t epoch = 0;
  std::shared_ptr<fakeTransport> old, newT;
  std::shared_ptr<fakeInstance> oldInst, newInst;
  TransportPairPtr client;
  std::atomic<int> oldDials{0}, newDials{0};
  int builds = 0;
  configyaml::ConfigNode seenNode;
  // Empty means the build succeeds; otherwise it is the error text the build returns.
  std::string failWith;
  std::function<void()> duringBuild;
};

// A swap has to show in three places: the switch, the live transport and the retained instance.
// The client made before the swap is dialled again to prove it needs no new pair.
TEST_F(CrossCoreTest, SwapsTheNewCoreInBehindTheSameSwitch) {
  auto r = crossCoreRebuildEx(old, awgNode(), epoch);
  ASSERT_TRUE(r.swapped);
  EXPECT_FALSE(r.reinstalled);
  EXPECT_EQ(r.t, newT);
  EXPECT_FALSE(seenNode.Has("$type")) << "the sub-parser gets the node without its type";
  EXPECT_EQ(client->DialStream({}, "x:1").error().Text(), "new") << "the client keeps its pair and reaches the new core";
  EXPECT_EQ(armedCoreSwitch()->current(), newT);
  EXPECT_EQ(liveTransportNow(), newT);
  EXPECT_EQ(retainedInstance(), newInst);
  // The old core is closed in the background, so the test waits up to 5 seconds instead of reading
  // the counter at once.
  EXPECT_TRUE(oldInst->closed.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(newInst->closes.load(), 0);
  std::string log = routeLog();
  EXPECT_NE(log.find("[reconnect] cross-core: the control plane now serves this location on the awg core ($type:awg) "
                     "— building it in-core to replace xray"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[reconnect] cross-core: xray -> awg swapped in-core (the tunnel and its routes stay up; "
                     "connections open at the swap are reset)"),
            std::string::npos)
      << log;
}

// Runs each refusal against the same session and checks that nothing moved. A build count of 0
// means the refusal came before the sub-parser was called, 1 that the build ran and failed.
TEST_F(CrossCoreTest, RefusalsLeaveTheOldCoreServing) {
  struct refusal {
    const char* name;
    std::function<crossCoreResult()> run;
    std::string line;  // empty: no line at all
    int builds;
  };
  std::vector<refusal> cases = {
      {"wrong epoch", [&] { return crossCoreRebuildEx(old, awgNode(), epoch - 1); },
       "cross-core: no swappable data path for this session", 0},
      {"not the switch's transport",
       [&] { return crossCoreRebuildEx(std::make_shared<fakeTransport>(), awgNode(), epoch); },
       "cross-core: no swappable data path for this session", 0},
      {"no sub-parser",
       [&] {
         return crossCoreRebuildEx(old, configyaml::ConfigNode::Map({{"$type", "shadowsocks"}}), epoch);
       },
       "", 0},
      {"failed build",
       [&] {
         // This stays set once assigned, so the case has to remain the last one in the table.
         failWith = "handshake timed out";
         return crossCoreRebuildEx(old, awgNode(), epoch);
       },
       "cross-core: building the awg core FAILED (handshake timed out) — keeping xray", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    builds = 0;
    (void)drainRouteLog();
    // The log length before the run is used to cut off earlier text, so a line from a previous
    // case cannot satisfy this one.
    std::string before = routeLog();
    auto r = c.run();
    EXPECT_FALSE(r.swapped);
    EXPECT_EQ(r.t, nullptr);
    EXPECT_EQ(builds, c.builds);
    std::string added = routeLog().substr(before.size());
    if (c.line.empty())
      EXPECT_EQ(added, "");
    else
      EXPECT_NE(added.find(c.line), std::string::npos) << added;
    EXPECT_EQ(armedCoreSwitch()->current(), old);
    EXPECT_EQ(liveTransportNow(), old);
    EXPECT_EQ(client->DialStream({}, "x:1").error().Text(), "old");
    EXPECT_EQ(oldInst->closes.load(), 0);
  }
  // Only the failed build reaches the fake sub-parser, so newInst is the instance of that case.
  ASSERT_NE(newInst, nullptr);
  EXPECT_TRUE(newInst->closed.WaitFor(std::chrono::seconds(5))) << "the failed build's instance is closed";
}

// The epoch moves on during the build, so a check made only before building would miss it. The new
// core must be closed and the old one left untouched.
TEST_F(CrossCoreTest, SessionEndDuringTheBuildAbortsAndClosesTheNewCore) {
  duringBuild = [] { nextConnEpoch(); };
  auto r = crossCoreRebuildEx(old, awgNode(), epoch);
  EXPECT_FALSE(r.swapped);
  EXPECT_NE(routeLog().find("[reconnect] cross-core: ABORTED, the connection changed while the awg core was building"),
            std::string::npos);
  EXPECT_TRUE(newInst->closed.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(armedCoreSwitch()->current(), old);
  EXPECT_EQ(oldInst->closes.load(), 0);
}

// Here the epoch stays the same and only the retained instance changes, so the retained check has
// to catch it. The old instance is closed by the replacement itself, which is why its close count
// is not tested.
TEST_F(CrossCoreTest, ReplacedSessionDuringTheBuildAborts) {
  duringBuild = [] { retainAndCloseStale(std::make_shared<fakeInstance>()); };
  auto r = crossCoreRebuildEx(old, awgNode(), epoch);
  EXPECT_FALSE(r.swapped);
  EXPECT_NE(routeLog().find("ABORTED, the session was closed or replaced while the awg core was building"),
            std::string::npos);
  EXPECT_TRUE(newInst->closed.WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(armedCoreSwitch()->current(), old);
}

// ---- The build protocol ----

class BuildProtocolTest : public CoreSwitchTest {
 protected:
  // The build captures all three arguments by reference, so they must outlive the returned steps.
  // The optional steps wrapPair, bindEpoch and parseOnlyDone are left empty.
  coreBuildSteps steps(std::shared_ptr<fakeTransport>& t, std::atomic<int>& dials, int& builds) {
    coreBuildSteps s;
    s.reuseKey = "key-1";
    s.build = [&t, &dials, &builds]() -> base::Result<builtCore> {
      ++builds;
      t = std::make_shared<fakeTransport>("singbox");
      builtCore b;
      b.t = t;
      b.inst = t->liveInstance();
      b.firstHop = "127.0.0.1:1";
      b.makePair = [&dials] { return countingPair(dials, "core"); };
      return b;
    };
    return s;
  }
};

// One ordinary build takes exactly one epoch, and the binding callback and the switch must both
// see it. If the epoch was 4 before, all three checks expect 5.
TEST_F(BuildProtocolTest, OrdinaryBuildPublishesTakesAnEpochAndArms) {
  std::shared_ptr<fakeTransport> t;
  std::atomic<int> dials{0};
  int builds = 0;
  int64_t before = currentConnEpoch();
  int64_t bound = 0;
  auto s = steps(t, dials, builds);
  s.bindEpoch = [&](const builtCore&, int64_t e) { bound = e; };
  auto r = runCoreBuild({}, s);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(currentConnEpoch(), before + 1);
  EXPECT_EQ(bound, before + 1);
  EXPECT_EQ(liveTransportNow(), t);
  EXPECT_EQ(retainedInstance(), t->liveInstance());
  ASSERT_NE(armedCoreSwitch(), nullptr);
  EXPECT_EQ(armedCoreSwitch()->epoch, before + 1);
  EXPECT_EQ(supervisorTasksRunning(), 1);
  EXPECT_EQ((*r)->DialStream({}, "x:1").error().Text(), "core");
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(BuildProtocolTest, ParseOnlyBuildPublishesNothing) {
  std::shared_ptr<fakeTransport> t;
  std::atomic<int> dials{0};
  int builds = 0;
  int64_t before = currentConnEpoch();
  bool handedBack = false, exact = false;
  auto s = steps(t, dials, builds);
  s.parseOnlyDone = [&](const builtCore&, bool ex) {
    handedBack = true;
    exact = ex;
  };
  // The fixture's own clean-up does not drop the armed switch, so one from an earlier test may
  // remain. The comparison is with this value rather than with null.
  auto swBefore = armedCoreSwitch();
  SetParseOnly(true);
  auto r = runCoreBuild({}, s);
  // The flag is process-wide and is cleared before the first assertion, so a failed ASSERT cannot
  // leave it on for later tests.
  SetParseOnly(false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(currentConnEpoch(), before);
  EXPECT_EQ(liveTransportNow(), nullptr);
  EXPECT_EQ(retainedInstance(), nullptr);
  EXPECT_EQ(armedCoreSwitch(), swBefore);
  EXPECT_EQ(supervisorTasksRunning(), 0);
  EXPECT_TRUE(handedBack);
  EXPECT_TRUE(exact);
  EXPECT_EQ((*r)->DialStream({}, "x:1").error().Text(), "core") << "the plain pair";
}

TEST_F(BuildProtocolTest, RebuildOfTheSameKeyReusesTheRunningInstance) {
  // sbReusePut and sbReuseTake do nothing unless this flag is on.
  appleNativeDesktop.store(true);
  std::shared_ptr<fakeTransport> t;
  std::atomic<int> dials{0};
  int builds = 0;
  auto s = steps(t, dials, builds);
  ASSERT_TRUE(runCoreBuild({}, s).ok());
  int64_t e = currentConnEpoch();
  auto again = runCoreBuild({}, s);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(builds, 1) << "nothing was built again";
  EXPECT_EQ(currentConnEpoch(), e) << "no new epoch";
  EXPECT_EQ(supervisorTasksRunning(), 1) << "no second supervisor";
  EXPECT_EQ((*again)->DialStream({}, "x:1").error().Text(), "core");
  // The second build took the entry and did not store it again, so the same key now finds nothing
  // and builds afresh.
  auto third = runCoreBuild({}, s);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(builds, 2) << "an entry is offered once";
}

// The record in the context is what marks the build as cross-core. The caller reads transport and
// instance from it, while the epoch, live transport and switch stay as they were.
TEST_F(BuildProtocolTest, CrossCoreBuildOnlyRecords) {
  std::shared_ptr<fakeTransport> t;
  std::atomic<int> dials{0};
  int builds = 0;
  int64_t before = currentConnEpoch();
  auto rec = std::make_shared<crossCoreBuild>();
  auto swBefore = armedCoreSwitch();
  auto r = runCoreBuild(withCrossCoreBuild({}, rec), steps(t, dials, builds));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rec->transport(), t);
  EXPECT_EQ(rec->instance(), t->liveInstance());
  EXPECT_EQ(currentConnEpoch(), before);
  EXPECT_EQ(liveTransportNow(), nullptr);
  EXPECT_EQ(armedCoreSwitch(), swBefore);
}

}  // namespace
}  // namespace config
