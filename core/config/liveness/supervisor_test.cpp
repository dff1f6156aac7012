/*
 * Runs the liveness supervisor on its own task against a scripted transport and scripted
 * control-plane hooks, and judges it from outside: by the route log, the verdict file, the
 * published record and the calls the fakes recorded. The fixture shrinks the waits to
 * milliseconds, opens a connection epoch for the supervisor under test, and at the end moves the
 * epoch on, so the tasks stop before the hooks and settings they use are taken away. The cases
 * climb the outage ladder from one failed probe to re-dial, cap, core fallback, core switch and
 * escalation. Later cases end the session in mid-step, add a leg selector, and make the probe
 * throw. Since the supervisor runs concurrently, tests wait for a log line or a count before they
 * assert that something did not happen.
 */
#include "core/config/liveness/supervisor.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/config/liveness/liveness_testing.h"
#include "core/config/liveness/waits.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/transport/provider.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::CountOf;

using testing::checkServer;
using testing::Eventually;
using testing::fakeTransport;

// Its hooks capture `this` and run on the supervisor's tasks, so no such task may outlive the
// fixture; TearDown waits for that. Timings, settings, policy and hooks are process-wide, which is
// why they are set before each test and put back after it.
class SupervisorTest : public testing::StateDirTest {
 protected:
  // The one-hour prefetch period keeps prefetches out of the tests that do not ask for them; those
  // that do lower it themselves. The ladder still grows by the probe interval, now 40 ms, and is
  // cut at 100 ms: 40, 80, 100, 100. Without that low cap a test needing six fetches would wait
  // ever longer between them.
  void SetUp() override {
    StateDirTest::SetUp();
    srv = std::make_unique<checkServer>();
    livenessTiming tm;
    tm.probeInterval = std::chrono::milliseconds(40);
    tm.confirmDelay = std::chrono::milliseconds(15);
    tm.idleSpan = std::chrono::milliseconds(0);
    tm.idleSlice = std::chrono::milliseconds(5);
    tm.prefetchEvery = std::chrono::hours(1);
    setLivenessTimingOverride(tm);
    supervisorSettings st;
    st.backoffCap = std::chrono::milliseconds(100);
    st.statsDelay = std::chrono::milliseconds(30);
    setSupervisorSettings(st);
    // The pause before a restart after a fault is a process-wide function, so the old one is kept
    // for TearDown. At 10 ms, several restarts fit into one test.
    oldPause = panicRestartPause;
    panicRestartPause = [] { return std::chrono::milliseconds(10); };
    ASSERT_FALSE(SetReconnectPolicy(R"({"reconnectEnabled":true})"));
    reconnResetBudget();
    installFetch();
  }
  // The order matters. Moving the epoch on tells the tasks to end, and only once they have gone
  // are the hooks replaced, because the hooks point into this object. The transport, the verdict
  // and the budget are cleared last, when no supervisor is left to write them again.
  void TearDown() override {
    nextConnEpoch();
    closeLegSelectors("test over");  // wakes a supervisor waiting on its kick channel
    EXPECT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
    // Report and prefetch tasks of the ended epoch see the move and end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setControlPlaneHooks({});
    coreSubParserHooks() = {};
    (void)SetReconnectPolicy("{}");
    setLivenessTimingOverride(std::nullopt);
    setSupervisorSettings({});
    panicRestartPause = oldPause;
    setLiveTransport(nullptr);
    clearReconnectState();
    reconnResetBudget();
    srv.reset();
    StateDirTest::TearDown();
  }

  void installFetch() {
    controlPlaneHooks h;
    // The script runs while `mu` is held, so it must not call fetches(), asks() or statsSent():
    // the mutex is not recursive and the supervisor's task would lock up. The ask is recorded
    // first, so the number handed to the script counts from 1. Without a script the result is a
    // default one, neither asked nor answered.
    h.fetchFresh = [this](int64_t e, std::string_view kind, bool sb, const fetchLogSinkPtr&) {
      std::lock_guard lk(mu);
      singboxAsks.push_back(sb);
      kinds.emplace_back(kind);
      return script ? script(e, sb, static_cast<int>(singboxAsks.size())) : freshFetchResult{};
    };
    // Records one entry per report, even when the note is empty. A plain re-dial therefore shows
    // up as an empty string, and tests check that the list is not empty before they read its first
    // entry.
    h.sendStats = [this](const liveTransportPtr&, std::string_view note, bool fallback) {
      std::lock_guard lk(mu);
      stats.push_back(std::string(note) + (fallback ? "+fallback" : ""));
    };
    h.fetchViaTunnel = [this](const liveTransportPtr&, const fetchLogSinkPtr&) {
      // No script gives an empty string, which the hook's contract counts as a failed refetch, so
      // nothing is cached.
      return viaTunnel ? viaTunnel() : std::string();
    };
    setControlPlaneHooks(h);
  }

  // The new epoch comes first, which also retires a supervisor of an earlier one, and the
  // transport is made live before the supervisor starts on it. The epoch is returned for tests
  // that kick the supervisor or look into the prefetch cache.
  int64_t start(const std::shared_ptr<fakeTransport>& t) {
    int64_t e = nextConnEpoch();
    setLiveTransport(t);
    startLivenessSupervisor(e, t);
    return e;
  }
  int fetches() {
    std::lock_guard lk(mu);
    return static_cast<int>(singboxAsks.size());
  }
  std::vector<bool> asks() {
    std::lock_guard lk(mu);
    return singboxAsks;
  }
  std::vector<std::string> statsSent() {
    std::lock_guard lk(mu);
    return stats;
  }
  // Waits until the text has appeared at least `n` times, so it suits lines that must come. A line
  // that must not come is checked directly on routeLog(), after waiting for something that happens
  // later.
  bool logShows(const std::string& needle, size_t n = 1) {
    return Eventually([&] { return CountOf(routeLog(), needle) >= n; });
  }
  // An unreadable or absent state file gives an empty string, so comparing with "" tests that no
  // verdict was written.
  std::string verdict() { return readReconnectStateFile().value_or(""); }

  // An answer from the control plane, with no account code and no other core. An empty `cfg` still
  // counts as answered: the plane was reached but gave no new configuration, and the supervisor
  // falls back to the one it has.
  static freshFetchResult answer(std::string cfg) {
    freshFetchResult r;
    r.cfg = std::move(cfg);
    r.answered = r.asked = true;
    r.mirror = "mirror.test";
    return r;
  }

  std::unique_ptr<checkServer> srv;
  std::function<base::Duration()> oldPause;
  std::mutex mu;
  std::vector<bool> singboxAsks;
  std::vector<std::string> kinds;
  std::vector<std::string> stats;
  // Arguments are the epoch, whether the singbox form was asked for, and the number of the fetch.
  // Neither this nor viaTunnel has a lock of its own for assignment, so set them before start() or
  // after the supervisor tasks have ended.
  std::function<freshFetchResult(int64_t, bool, int)> script;
  std::function<std::string()> viaTunnel;
};

TEST_F(SupervisorTest, HealthyExitIsAliveAndQuiet) {
  auto t = std::make_shared<fakeTransport>();
  start(t);
  ASSERT_TRUE(Eventually([&] { return verdict().find("\"alive\":true") != std::string::npos; }));
  // Three probes mean that whole cycles have passed, which gives the two checks below their
  // weight.
  ASSERT_TRUE(Eventually([&] { return t->probes.load() >= 3; }));
  EXPECT_EQ(fetches(), 0);
  EXPECT_TRUE(t->rebuildsSnapshot().empty());
}

TEST_F(SupervisorTest, OneFailureThenRecoveryIsNoOutage) {
  auto t = std::make_shared<fakeTransport>();
  // The supervisor may probe again after the test body ends (until TearDown
  // ends its epoch): the hook holds what it touches, never the body's locals.
  auto n = std::make_shared<std::atomic<int>>(0);
  // fetch_add returns the old value, so probes 1 and 3 onwards see the exit up and probe 2 sees it
  // down; probe 3 is the confirming one. The raw pointer keeps the transport from owning itself
  // through its own hook.
  t->onProbe = [n, tp = t.get()] { tp->up = (n->fetch_add(1) != 1); };  // only the second probe fails
  start(t);
  ASSERT_TRUE(logShows("→ NO RESPONSE ("));
  // The fourth probe can only start after the confirming one was judged, so by now a wrong DEAD
  // verdict would be in the log.
  ASSERT_TRUE(Eventually([&] { return n->load() >= 4; }));
  std::string log = routeLog();
  EXPECT_NE(log.find("liveness probe vellup/204 → NO RESPONSE ("), std::string::npos) << log;
  // The 15 ms confirm delay is printed in whole seconds, hence 0s.
  EXPECT_NE(log.find("ms) — confirming in 0s"), std::string::npos) << log;
  EXPECT_EQ(log.find("tunnel DEAD"), std::string::npos);
  EXPECT_EQ(fetches(), 0);
  EXPECT_EQ(verdict().find("\"alive\":false"), std::string::npos);
}

TEST_F(SupervisorTest, WhatItSawIsPublishedForTheHost) {
  auto t = std::make_shared<fakeTransport>();
  t->up = false;
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t e = start(t);
  supervisorSeen seen;
  // The record is copied as a whole on each try, so the checks below look at the same copy that
  // met the condition. Both fields are awaited together because the first failed probe sets the
  // outage time before any re-dial is counted.
  ASSERT_TRUE(Eventually([&] {
    seen = lastSupervisorSeen();
    return seen.redials >= 1 && seen.outageSinceUnixMs > 0;
  }));
  EXPECT_TRUE(seen.running);
  EXPECT_TRUE(seen.reconnecting);
  EXPECT_FALSE(seen.lastProbeAlive);
  EXPECT_GE(seen.lastProbeUnixMs, before);
  EXPECT_GE(seen.outageSinceUnixMs, before - 1000);
  EXPECT_LE(seen.outageSinceUnixMs, seen.lastProbeUnixMs + 1000);

  // An answer ends the outage and clears the re-dials.
  t->up = true;
  EXPECT_TRUE(Eventually([&] {
    seen = lastSupervisorSeen();
    return seen.lastProbeAlive && seen.outageSinceUnixMs == 0 && seen.redials == 0;
  }));

  // Reconnecting switched off: the supervisor still runs, and says so.
  ASSERT_FALSE(SetReconnectPolicy("{}"));
  ASSERT_TRUE(Eventually([&] { return !lastSupervisorSeen().reconnecting; }));
  EXPECT_TRUE(lastSupervisorSeen().running);

  // A later connection's record is not this one's.
  ASSERT_EQ(currentConnEpoch(), e);
  nextConnEpoch();
  EXPECT_FALSE(lastSupervisorSeen().running);
}

// The fetched text equals the transport's seed, so it counts as the same configuration even though
// the log calls the route fresh. After three re-dials the cap stops further ones, while probing
// and fetching go on.
TEST_F(SupervisorTest, SameConfigIsRedialledThreeTimesThenCapped) {
  auto t = std::make_shared<fakeTransport>();
  t->seed = "CFG";
  t->up = false;
  script = [](int64_t, bool, int) { return answer("CFG"); };
  start(t);
  ASSERT_TRUE(logShows("same config re-dialled 3 times without the probe recovering"));
  int f = fetches();
  // Three more fetches after the cap was logged show that the cycle goes on; the rebuild count,
  // read afterwards, must still be 3.
  ASSERT_TRUE(Eventually([&] { return fetches() >= f + 3; })) << "still probing and fetching under the cap";
  auto r = t->rebuildsSnapshot();
  ASSERT_EQ(r.size(), 3u);
  for (auto& [cfg, e] : r) EXPECT_EQ(cfg, "CFG");
  std::string log = routeLog();
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(log.find(fmt::format("tunnel DEAD (2 probes failed) → reconnect attempt #{}", i)), std::string::npos);
  EXPECT_NE(log.find("RECONNECTED via FRESH ssconf route on the xray core"), std::string::npos);
  EXPECT_NE(log.find("; its first probe still FAILED (the next cycle decides)"), std::string::npos);
  EXPECT_NE(verdict().find("\"alive\":false,\"reconnecting\":true"), std::string::npos) << verdict();
  EXPECT_EQ(verdict().find("escalate"), std::string::npos) << "the cap alone never escalates";
  // Three decisions led to a re-dial and at least one more met the cap, so the budget has reached
  // 4 or more: it counts decisions, not re-dials.
  EXPECT_GE(currentReconnCount(), 4) << "every DEAD decision counts";
}

TEST_F(SupervisorTest, FreshConfigDuringTheCapIsRedialledAtOnceAndRecovers) {
  auto t = std::make_shared<fakeTransport>();
  t->seed = "CFG";
  t->up = false;
  // Fetches 1 to 3 bring nothing and each leads to a same-config re-dial, fetch 4 meets the cap,
  // and fetch 5 brings "NEW". That makes four rebuilds, with "NEW" at index 3: a changed
  // configuration is not held back by the cap.
  script = [](int64_t, bool, int n) { return answer(n >= 5 ? "NEW" : ""); };
  t->onRebuild = [tp = t.get()](std::string_view cfg, int64_t) {
    if (cfg == "NEW") tp->up = true;
    return true;
  };
  start(t);
  ASSERT_TRUE(logShows("RECONNECTED via FRESH ssconf route on the xray core"));
  auto r = t->rebuildsSnapshot();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].first, "") << "nothing came back: the same config";
  EXPECT_EQ(r[3].first, "NEW");
  EXPECT_NE(routeLog().find("RECONNECTED via SAME config on the xray core"), std::string::npos);
  EXPECT_NE(routeLog().find("; probe ALIVE ("), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return verdict().find("\"alive\":true") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return !statsSent().empty(); }));
  EXPECT_EQ(statsSent()[0], "") << "a re-dial's report carries no core-switch note";
}

// Fetches that bring no configuration lead to same-config re-dials, and after three of them the
// fourth fetch may ask for the singbox form. Once that is answered, the later fetches use the
// normal form again; while it stays unanswered, fetches 5 and 6 repeat it. A singbox session has
// no other form to fall back to.
TEST_F(SupervisorTest, CoreFallbackAsksForTheSingboxFormUntilAnswered) {
  struct scenario {
    const char* name;
    const char* kind;
    bool answerSingbox;
    std::vector<bool> want;  // the first six fetches
  };
  std::vector<scenario> cases = {
      {"answered once", "xray", true, {false, false, false, true, false, false}},
      {"never answered", "awg", false, {false, false, false, true, true, true}},
      {"not for singbox sessions", "singbox", true, {false, false, false, false, false, false}},
  };
  ASSERT_FALSE(SetReconnectPolicy(R"({"reconnectEnabled":true,"coreFallback":true})"));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      singboxAsks.clear();
    }
    auto t = std::make_shared<fakeTransport>(c.kind);
    t->up = false;
    bool ans = c.answerSingbox;
    script = [ans](int64_t, bool sb, int) {
      freshFetchResult r;
      r.asked = true;
      // Normal fetches are answered in all cases; only the singbox form depends on the scenario.
      // This flag, not the empty configuration, decides whether the fallback counts as tried.
      r.answered = !sb || ans;
      return r;
    };
    start(t);
    ASSERT_TRUE(Eventually([&] { return fetches() >= 6; }, std::chrono::seconds(20)));
    // The supervisor must be gone before the next round replaces `script` and clears the asks,
    // since it could still be reading them.
    nextConnEpoch();
    ASSERT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
    auto got = asks();
    // More than six fetches may have been made before the epoch ended, and the extra ones are cut
    // off.
    got.resize(6);
    EXPECT_EQ(got, c.want);
    reconnResetBudget();
  }
  EXPECT_NE(routeLog().find("core fallback: the xray session stayed dead through 3 same-config re-dials — asking the "
                            "control plane once for the singbox form (coreFallback)"),
            std::string::npos);
}

// With no switch armed, the first attempt to change cores fails and the failed configuration is
// remembered. The awaited line comes from a later cycle that meets the same configuration, so the
// count of 1 below proves that the request to the app is logged once and not repeated per cycle.
TEST_F(SupervisorTest, AnotherCoreThatCannotBeSwitchedToEscalates) {
  auto t = std::make_shared<fakeTransport>("xray");
  t->up = false;
  script = [](int64_t, bool, int) {
    freshFetchResult r = answer("");
    r.otherCore = true;
    r.otherKind = "singbox";
    r.otherNode = configyaml::ConfigNode::Map({{"$type", "singbox"}, {"outbounds", configyaml::ConfigNode::List()}});
    return r;
  };
  start(t);  // no switch is armed for this session
  ASSERT_TRUE(logShows("cross-core: this singbox config already failed to build in-core — not rebuilding it again"));
  std::string log = routeLog();
  EXPECT_EQ(CountOf(log, "the control plane serves this location on the singbox core and this process cannot switch to "
                       "it in-core — asking the app for a full reconnect (verdict escalate)"),
            1u)
      << log;
  EXPECT_NE(log.find("cross-core: no swappable data path for this session"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return verdict().find("\"escalate\":true") != std::string::npos; }));
  EXPECT_NE(verdict().find("\"alive\":false,\"reconnecting\":true,\"escalate\":true"), std::string::npos);
}

// The parser hook takes the place of a real core build: it records a new transport with the switch
// in progress, and that transport must then be the live one. The hook runs on the supervisor's
// task, so `built` is read only after the log says the switch is done.
TEST_F(SupervisorTest, AnotherCoreIsSwitchedToInCore) {
  auto t = std::make_shared<fakeTransport>("xray");
  t->up = false;
  std::shared_ptr<fakeTransport> built;
  coreSubParserHooks().vless = [&](const base::Context& ctx,
                                     const configyaml::ConfigNode&) -> base::Result<TransportPairPtr> {
    built = std::make_shared<fakeTransport>("singbox");
    crossCoreBuildFrom(ctx)->record(built, built->liveInstance());
    return testing::echoPair([](const base::Context& c, std::string_view a) { return base::DialTCP(c, a); });
  };
  script = [](int64_t, bool, int) {
    freshFetchResult r = answer("");
    r.otherCore = true;
    r.otherKind = "singbox";
    r.otherNode = configyaml::ConfigNode::Map({{"$type", "vless"}, {"server", "10.0.0.1"}});
    return r;
  };
  // start() is not used here, because the switch has to be armed for this epoch before the
  // supervisor runs; otherwise the first outage would find no swappable data path and escalate.
  int64_t e = nextConnEpoch();
  setLiveTransport(t);
  retainAndCloseStale(t->liveInstance());
  armCoreSwitch(e, t, t->liveInstance(), testing::echoPair(nullptr));
  startLivenessSupervisor(e, t);
  ASSERT_TRUE(logShows("RECONNECTED on the singbox core (was xray; in-core: the tunnel and its routes stay up)"));
  EXPECT_EQ(liveTransportNow(), built);
  ASSERT_TRUE(Eventually([&] { return verdict().find("\"alive\":true") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return !statsSent().empty(); }));
  EXPECT_EQ(statsSent()[0], "xray>singbox");
  EXPECT_TRUE(t->rebuildsSnapshot().empty()) << "the switch was this cycle's rung";
}

// The account code reaches the verdict without waiting for the outage to end, and it does not stop
// the ladder: the re-dial still follows.
TEST_F(SupervisorTest, AccountVerdictShowsAtOnceWhileRedialling) {
  auto t = std::make_shared<fakeTransport>();
  t->up = false;
  script = [](int64_t, bool, int) {
    freshFetchResult r = answer("");
    r.acct = 402;
    return r;
  };
  start(t);
  ASSERT_TRUE(Eventually([&] { return verdict().find("\"acct\":402") != std::string::npos; }));
  ASSERT_TRUE(Eventually([&] { return t->rebuildsSnapshot().size() >= 1; }));
}

// The back-off is the number of DEAD decisions times the interval, with one interval as the least
// and the cap as the most. Ten decisions give 10 x 30 = 300 s; the eleventh would give 330 s and
// stays at 300. It uses no fixture, so it sets the default timings, settings and policy itself.
TEST(Backoff, LadderGrowsByTheProbeIntervalUpToTheCap) {
  setLivenessTimingOverride(std::nullopt);
  setSupervisorSettings({});
  (void)SetReconnectPolicy("{}");
  reconnResetBudget();
  EXPECT_EQ(reconnBackoff(), std::chrono::seconds(30));
  std::vector<int> want = {30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 300, 300};
  for (size_t i = 0; i < want.size(); ++i) {
    reconnBumpBudget();
    EXPECT_EQ(reconnBackoff(), std::chrono::seconds(want[i])) << "after " << i + 1 << " DEAD decisions";
  }
  // A policy interval counts only above 9 s: 9 leaves the profile's 30 s in force, 10 replaces it.
  ASSERT_FALSE(SetReconnectPolicy(R"({"probeIntervalSec":9})"));
  reconnResetBudget();
  EXPECT_EQ(reconnectProbeInterval(), std::chrono::seconds(30));
  ASSERT_FALSE(SetReconnectPolicy(R"({"probeIntervalSec":10})"));
  EXPECT_EQ(reconnectProbeInterval(), std::chrono::seconds(10));
  (void)SetReconnectPolicy("{}");
}

// Seconds added to the real clock. These are globals because the clock hook is a plain function
// pointer and cannot capture, and atomics because the supervisor's task reads them while the probe
// hook or the test writes them.
std::atomic<int64_t> wallOffsetSec{0};
// When armed (>= 0), counts the supervisor's wall-clock reads: the first is
// the start of its next wait, the second the end, and the clock jumps an hour
// at the second, as if the machine slept through that wait.
std::atomic<int> wallReadsSinceArm{-1};
// The jump happens once, as the counter moves past 2 on later reads. The offset then stays, so the
// following waits measure their true length again and are not taken for another sleep.
std::chrono::system_clock::time_point offsetWall() {
  if (wallReadsSinceArm.load() >= 0 && ++wallReadsSinceArm == 2) wallOffsetSec = 3600;
  return std::chrono::system_clock::now() + std::chrono::seconds(wallOffsetSec.load());
}

// The hour's jump is far above the 60 s wake slack that the fixture leaves at its default. The
// expected time prints as 0s because the wait itself is only tens of milliseconds.
TEST_F(SupervisorTest, WakeFromSleepSkipsOneProbe) {
  wallOffsetSec = 0;
  wallReadsSinceArm = -1;
  setSupervisorWallClock(offsetWall);
  auto t = std::make_shared<fakeTransport>();
  auto n = std::make_shared<std::atomic<int>>(0);
  t->onProbe = [n] {
    if (n->fetch_add(1) == 0) wallReadsSinceArm = 0;  // the machine "sleeps" through the next wait
  };
  start(t);
  ASSERT_TRUE(logShows("supervisor wake/suspend detected (elapsed 3600s vs 0s expected) — skipping one probe cycle"));
  ASSERT_TRUE(Eventually([&] { return n->load() >= 2; })) << "the following cycle probes";
  setSupervisorWallClock(nullptr);
}

// While the core reports a live session, two failed probes are set aside without counting, and
// only the third opens the usual path of a first failure and a confirming probe.
TEST_F(SupervisorTest, CoreVetoesTwoFailuresThenTheThirdCounts) {
  auto t = std::make_shared<fakeTransport>();
  t->up = false;
  t->veto = true;
  start(t);
  ASSERT_TRUE(logShows("liveness probe vellup/204 → NO RESPONSE ("));
  std::string log = routeLog();
  // find() gives the first occurrence, so comparing positions compares the order of writing: a
  // counted failure logged before the second veto would fail the test.
  size_t v1 = log.find("but the core reports a live session (veto 1/2)");
  size_t v2 = log.find("but the core reports a live session (veto 2/2)");
  size_t first = log.find("liveness probe vellup/204 → NO RESPONSE (");
  ASSERT_NE(v1, std::string::npos) << log;
  ASSERT_NE(v2, std::string::npos) << log;
  EXPECT_LT(v1, v2);
  EXPECT_LT(v2, first) << "the third failure is a first failure";
}

TEST_F(SupervisorTest, SlowProbesAskForARouteSwitchFromTheThirdOn) {
  // Starts from the profile in force, so the fixture's short waits stay and only the floor
  // changes. At -1, even a round trip of 0 ms is slow.
  livenessTiming tm = curLivenessTiming();
  tm.badRTTFloorMs = -1;  // every probe is slow
  setLivenessTimingOverride(tm);
  auto t = std::make_shared<fakeTransport>();
  start(t);
  ASSERT_TRUE(Eventually([&] { return t->switchAsks.load() >= 3; }));
  nextConnEpoch();
  ASSERT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
  EXPECT_EQ(t->firstSwitchAtProbe.load(), 3) << "the first two slow probes do not ask";
  // Without a selector every slow probe from the third asks (the last probe
  // may have been cut short by the session end).
  EXPECT_GE(t->switchAsks.load(), t->probes.load() - 3);
}

// ---- A stale epoch never writes ----

TEST_F(SupervisorTest, SessionEndDuringAProbeLeavesNoVerdict) {
  auto t = std::make_shared<fakeTransport>();
  t->up = false;
  auto n = std::make_shared<std::atomic<int>>(0);
  t->onProbe = [n] {
    // Old value 1 is the second probe. The epoch moves on before that probe returns its failure,
    // so the supervisor must look at the epoch again after the probe and drop the result instead
    // of declaring the tunnel dead.
    if (n->fetch_add(1) == 1) nextConnEpoch();  // the confirming probe
  };
  start(t);
  ASSERT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
  EXPECT_EQ(n->load(), 2);
  EXPECT_EQ(verdict(), "") << "no DEAD verdict from a stale supervisor";
  EXPECT_EQ(routeLog().find("tunnel DEAD"), std::string::npos);
  EXPECT_EQ(fetches(), 0);
}

// The session ends inside the fetch, which still returns a new configuration and an account code.
// The supervisor must drop both. The cache is looked up under the old epoch and the current one,
// so an entry stored under either would be found.
TEST_F(SupervisorTest, SessionEndDuringAFetchLeavesNoRedialCacheOrAccountVerdict) {
  auto t = std::make_shared<fakeTransport>();
  t->up = false;
  int64_t epoch = 0;
  script = [&](int64_t e, bool, int) {
    epoch = e;
    nextConnEpoch();
    freshFetchResult r = answer("NEW");
    r.acct = 402;
    return r;
  };
  start(t);
  ASSERT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
  EXPECT_TRUE(t->rebuildsSnapshot().empty());
  EXPECT_EQ(verdict().find("acct"), std::string::npos) << verdict();
  EXPECT_EQ(takePrefetchedConfigKind(epoch, "xray"), "");
  EXPECT_EQ(takePrefetchedConfigKind(currentConnEpoch(), "xray"), "");
}

// The rebuild succeeds and is still logged, but its epoch is over by then. An alive verdict or a
// report written now would describe a connection that has ended.
TEST_F(SupervisorTest, SessionEndDuringARedialLeavesNoVerdictOrReport) {
  auto t = std::make_shared<fakeTransport>();
  t->up = false;
  t->onRebuild = [tp = t.get()](std::string_view, int64_t) {
    tp->up = true;
    nextConnEpoch();
    return true;
  };
  start(t);
  ASSERT_TRUE(logShows("RECONNECTED via SAME config"));
  ASSERT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the report delay
  EXPECT_TRUE(statsSent().empty());
  EXPECT_EQ(verdict().find("\"alive\":true"), std::string::npos) << verdict();
}

TEST_F(SupervisorTest, SessionEndDuringAPrefetchLeavesNoCacheEntry) {
  livenessTiming tm = curLivenessTiming();
  tm.prefetchEvery = std::chrono::milliseconds(1);
  setLivenessTimingOverride(tm);
  // The hash is process-wide and may be left from an earlier test; it has to start at 0 for the
  // check below to show that this prefetch stored nothing.
  resetPrefetchHash();
  std::atomic<int> calls{0};
  int64_t epoch = 0;
  viaTunnel = [&] {
    calls.fetch_add(1);
    nextConnEpoch();
    return std::string("PREFETCHED");
  };
  auto t = std::make_shared<fakeTransport>();
  epoch = start(t);
  ASSERT_TRUE(Eventually([&] { return calls.load() >= 1; }));
  // A dropped prefetch leaves no mark to wait for, so the test gives a wrong store 50 ms to show
  // itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(prefetchHashNow(), 0u);
  EXPECT_EQ(takePrefetchedConfigKind(epoch, "xray"), "");
  EXPECT_EQ(routeLog().find("background config prefetch → OK"), std::string::npos);
}

TEST_F(SupervisorTest, PrefetchIsCachedAndReportedOncePerConfig) {
  livenessTiming tm = curLivenessTiming();
  tm.prefetchEvery = std::chrono::milliseconds(1);
  setLivenessTimingOverride(tm);
  resetPrefetchHash();
  viaTunnel = [] { return std::string("PREFETCHED"); };
  auto t = std::make_shared<fakeTransport>();
  int64_t e = start(t);
  ASSERT_TRUE(Eventually([&] { return t->probes.load() >= 4; }));
  // "PREFETCHED" is 10 bytes long. With a period of 1 ms the same text can come back many times,
  // yet only its first arrival is reported, because the hash of the last configuration is kept.
  EXPECT_EQ(CountOf(routeLog(), "background config prefetch → OK (10 bytes cached)"), 1u);
  EXPECT_EQ(takePrefetchedConfigKind(e, "xray"), "PREFETCHED");
  EXPECT_EQ(takePrefetchedConfigKind(e, "awg"), "") << "kept for the core kind it was fetched for";
  EXPECT_EQ(takePrefetchedConfigKind(e + 1, "xray"), "") << "kept for its epoch";
}

// ---- With a leg selector ----

class scriptedSelector : public legSelector {
 public:
  // Locked because the supervisor's task reads the active leg while a probe hook or the test
  // changes it through setActive().
  std::string activeTCP() override {
    std::lock_guard lk(mu);
    return active;
  }
  bool blocked() override { return isBlocked.load(); }
  // Gives the scripted answer for any leg: whether to hold the re-dial, and the reason, which the
  // supervisor puts into its log line.
  std::pair<bool, std::string> redialHold(std::string_view) override {
    std::lock_guard lk(mu);
    return hold;
  }
  base::Error connectVerdict(base::Duration) override { return {}; }
  std::shared_ptr<base::Channel<base::Error>> udpVerdict() override { return nullptr; }
  base::Error gate(const base::Context&, bool, bool) override { return {}; }
  void close(std::string_view) override {}
  int64_t badRTT(std::string_view) override { return 0; }
  void onSample(std::string_view, int64_t, bool alive) override { (alive ? aliveSamples : deadSamples).fetch_add(1); }
  void onSupervisorDead() override { deads.fetch_add(1); }
  void onReferenceAnswered() override { answered.fetch_add(1); }
  void onSameConfigAnswered() override {}
  void setActive(std::string a) {
    std::lock_guard lk(mu);
    active = std::move(a);
  }
  std::mutex mu;
  std::string active = "leg-a";
  std::pair<bool, std::string> hold{false, ""};
  std::atomic<bool> isBlocked{false};
  std::atomic<int> aliveSamples{0}, deadSamples{0}, deads{0}, answered{0};
};

// Being a legSelHolder is what gives the supervisor a selector to work with; a plain fakeTransport
// is supervised without one.
class selTransport : public fakeTransport, public legSelHolder {
 public:
  legSelectorPtr legSel() override { return sel; }
  std::shared_ptr<scriptedSelector> sel = std::make_shared<scriptedSelector>();
};

TEST_F(SupervisorTest, KickEndsALongWaitAndClearsTheBackoff) {
  livenessTiming tm = curLivenessTiming();
  tm.probeInterval = std::chrono::seconds(30);
  setLivenessTimingOverride(tm);
  // Two counted decisions give the kick something to clear. Two intervals of 30 s would make a 60
  // s back-off, but the fixture's cap cuts it to 100 ms, which is why the check that no probe has
  // run comes after only 50 ms.
  reconnBumpBudget();
  reconnBumpBudget();
  auto t = std::make_shared<selTransport>();
  int64_t e = start(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t->probes.load(), 0) << "still in the back-off wait";
  kickSupervisor(e);
  ASSERT_TRUE(Eventually([&] { return t->probes.load() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(logShows("the leg selector reports traffic again — outage counters and back-off cleared, probing now"));
  EXPECT_TRUE(Eventually([&] { return t->sel->aliveSamples.load() == 1; }));
  EXPECT_EQ(currentReconnCount(), 0);
}

TEST_F(SupervisorTest, KickDuringTheFetchEndsTheOutageWithoutARedial) {
  auto t = std::make_shared<selTransport>();
  t->up = false;
  // The script needs an epoch that start() returns only once the supervisor is running, so it is
  // passed through a shared atomic. The first fetch comes after two failed probes, which leaves
  // time for the store.
  auto e = std::make_shared<std::atomic<int64_t>>(0);
  script = [e](int64_t, bool, int) {
    kickSupervisor(e->load());
    return answer("");
  };
  e->store(start(t));
  ASSERT_TRUE(logShows("the leg selector reported traffic again while the control plane was being asked — this "
                       "outage is over, nothing is re-dialled"));
  EXPECT_TRUE(t->rebuildsSnapshot().empty());
  EXPECT_GE(t->sel->deads.load(), 1) << "the DEAD probe result went to the selector";
  EXPECT_GE(t->sel->answered.load(), 1);
}

// The first probe sets out through leg-a and fails with leg-b active, so its failure says nothing
// certain about either leg. It must not count as the first of the two failures that make a DEAD
// verdict.
TEST_F(SupervisorTest, FailureWhileTheSelectorMovedIsNotCounted) {
  auto t = std::make_shared<selTransport>();
  t->up = false;
  auto n = std::make_shared<std::atomic<int>>(0);
  t->onProbe = [n, tp = t.get()] {
    if (n->fetch_add(1) == 0) tp->sel->setActive("leg-b");
  };
  start(t);
  ASSERT_TRUE(logShows("liveness probe through leg-a FAILED ("));
  EXPECT_TRUE(logShows("while the leg selector moved to leg-b — inconclusive, not counted; probing again through leg-b"));
  ASSERT_TRUE(logShows("tunnel DEAD (2 probes failed)")) << "later failures on one leg count again";
}

// The failed probes are still passed to the selector, which can act on them, but the supervisor
// itself neither writes a verdict nor asks the control plane while the hold lasts.
TEST_F(SupervisorTest, SelectorHoldDefersTheDeadVerdict) {
  auto t = std::make_shared<selTransport>();
  t->up = false;
  {
    std::lock_guard lk(t->sel->mu);
    t->sel->hold = {true, "the leg selector is still deciding about leg-a"};
  }
  start(t);
  ASSERT_TRUE(logShows("→ NO RESPONSE (", 2));
  ASSERT_TRUE(logShows("once more, but the leg selector is still deciding about leg-a — no DEAD verdict and no "
                       "re-dial this cycle, not counted"));
  EXPECT_EQ(verdict(), "") << "no DEAD verdict while the selector holds";
  EXPECT_EQ(fetches(), 0);
  EXPECT_GE(t->sel->deads.load(), 1);
}

// With no usable leg, the supervisor skips the probe but still fetches, since a different
// configuration could help. The fetched text equals the seed here, so there is nothing worth
// dialling.
TEST_F(SupervisorTest, BlockedSelectorOwnsTheVerdictAndNoSameConfigRedial) {
  auto t = std::make_shared<selTransport>();
  t->sel->isBlocked = true;
  t->seed = "CFG";
  script = [](int64_t, bool, int) { return answer("CFG"); };
  start(t);
  ASSERT_TRUE(logShows("no leg is usable — the selector re-checks them itself, so the same config is not re-dialled"));
  EXPECT_EQ(t->probes.load(), 0) << "a blocked selector means no probe";
  EXPECT_TRUE(t->rebuildsSnapshot().empty());
  EXPECT_EQ(verdict(), "") << "the selector owns the verdict";
}

// ---- Containment ----

TEST_F(SupervisorTest, FaultsAreContainedAndRestartedFourTimes) {
  auto t = std::make_shared<fakeTransport>();
  t->onProbe = [] { throw std::runtime_error("probe exploded"); };
  start(t);
  ASSERT_TRUE(logShows("liveness supervisor: 5 panics recovered — giving up on this vorrel"));
  ASSERT_TRUE(Eventually([] { return supervisorTasksRunning() == 0; }));
  EXPECT_EQ(CountOf(routeLog(), "liveness supervisor: recovered a panic — contained, the tunnel stays up: "), 5u);
  EXPECT_NE(routeLog().find("probe exploded"), std::string::npos);
  EXPECT_EQ(t->probes.load(), 5);
  EXPECT_EQ(liveTransportNow(), t) << "the tunnel stays up";
}

}  // namespace
}  // namespace config
