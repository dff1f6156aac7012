/*
 * Drives the start of a tunnel against a manual clock and fake profiles, so that waits of seconds
 * are checked to the millisecond without taking real time. The tests go from the inside out: the
 * wait for the previous session, the wait for the outcome of one start, then the whole start with
 * its second try, errors and stops. Status changes and stops are put on the clock before the call
 * under test, because that call moves the clock while it waits. A stop reaches a running start
 * through the counter read with _sasGen: a value taken earlier no longer matches.
 */
#include <gtest/gtest.h>

#include "app/tunnel/controller_fixture.h"
#include "extension/errors/last_error.h"

namespace apptunnel::testing {
namespace {

using Idle = VestrelVpn::Idle;
using Outcome = VestrelVpn::Outcome;

// --- previous-session wait ---

struct IdleCase {
  const char* name;
  int64_t sinceBackMs;     // `since` lies this far before the first probe
  int64_t dropBackMs;      // a quick drop this long before the first probe; -1: never
  int64_t stopRunsMs;      // a stop operation runs this long from the first probe; 0: none
  Idle want;
  int64_t wantElapsedMs;   // clock time spent in the wait
  bool wantWaitLine, wantDownLine, wantAnywayLine;
};

class AwaitIdleTest : public ControllerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(AwaitIdleTest, FollowsTimeline) {
  const auto& c = GetParam();
  const int64_t t0 = clock.nowMs();
  // The answer depends on the clock alone, so it changes as awaitIdle moves the time on. A stop of
  // 1000 ms is still running at 999 and over at 1000. The age of a drop grows along: one that lies
  // 300 ms before t0 reads 300 at the first probe and 700 at 400 ms.
  auto probe = [&] {
    VestrelVpn::Probe p;
    int64_t now = clock.nowMs();
    p.stops = (c.stopRunsMs > 0 && now - t0 < c.stopRunsMs) ? 1 : 0;
    p.sinceDrop = c.dropBackMs < 0 ? -1 : now - (t0 - c.dropBackMs);
    return p;
  };
  EXPECT_EQ(vpn().awaitIdle(t0 - c.sinceBackMs, 0, "the profile is saved", probe), c.want);
  EXPECT_EQ(since(t0), c.wantElapsedMs);
  EXPECT_EQ(logged("is still going down"), c.wantWaitLine);
  EXPECT_EQ(logged("the previous session is down: start 1 after"), c.wantDownLine);
  EXPECT_EQ(logged("goes anyway"), c.wantAnywayLine);
}

// The limit of 5000 ms counts from `since`, not from the first probe: with `since` 6000 ms back it
// has already run out, so the start goes at once and no waiting line is logged. A drop 300 ms old
// holds the start for 400 ms, until it is 700 ms old; one 2000 ms old holds nothing. A stop of
// 6000 ms outlasts the limit, a stop of 1000 ms does not.
INSTANTIATE_TEST_SUITE_P(
    Timelines, AwaitIdleTest,
    ::testing::Values(IdleCase{"nothing_busy", 0, -1, 0, Idle::down, 0, false, false, false},
                      IdleCase{"old_drop", 0, 2000, 0, Idle::down, 0, false, false, false},
                      IdleCase{"quick_drop_300ms_ago", 0, 300, 0, Idle::down, 400, true, true, false},
                      IdleCase{"stop_runs_6s", 0, -1, 6000, Idle::goesAnyway, 5000, true, false, true},
                      IdleCase{"stop_runs_1s", 0, -1, 1000, Idle::down, 1000, true, true, false},
                      IdleCase{"since_long_ago", 6000, -1, 6000, Idle::goesAnyway, 0, false, false, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControllerTest, AwaitIdleDownLineNamesElapsedAndStep) {
  const int64_t t0 = clock.nowMs();
  auto probe = [&] {
    VestrelVpn::Probe p;
    p.sinceDrop = clock.nowMs() - (t0 - 300);
    return p;
  };
  // The second argument numbers the start from zero, so 0 is logged as "start 1". The third is the
  // step named in brackets at the end of the line.
  vpn().awaitIdle(t0, 0, "the profile is saved", probe);
  EXPECT_TRUE(logged("[connect] the previous session is down: start 1 after 400 ms (before the profile is saved)"));
}

// Another id recorded as disconnecting keeps the wait busy. The stop raises the counter of t1 at
// 220 ms, and the look at 250 ms finds it different from gen0. That is why gen0 is read before the
// stop: read later, it would already include it.
TEST_F(ControllerTest, StopDuringWaitEndsItAtTheNextProbe) {
  vpn()._sasNoteStatus("other", kDisconnecting);
  const int64_t gen0 = vpn()._sasGen("t1");
  const int64_t t0 = clock.nowMs();
  clock.after(220, [&] { vpn()._sasStopBegin(std::string("t1")); });
  auto r = vpn().awaitIdle(t0, 0, "x", [&] { return vpn().sasIdleProbe("t1", gen0, nullptr); });
  EXPECT_EQ(r, Idle::stopCame);
  EXPECT_EQ(since(t0), 250);
  EXPECT_TRUE(logged("[connect] a stop came while start 1 waited for the previous session: not started"));
}

// With no connection of its own to read, the probe still reports another id that the registry
// holds as going down. Nothing moves "other" on from disconnecting here, so the wait runs to its
// limit and the start goes anyway.
TEST_F(ControllerTest, ProbeWithoutConnectionSeesAnotherIdGoingDown) {
  vpn()._sasNoteStatus("other", kDisconnecting);
  const int64_t t0 = clock.nowMs();
  auto r = vpn().awaitIdle(t0, 0, "x", [&] { return vpn().sasIdleProbe("t1", 0, nullptr); });
  EXPECT_EQ(r, Idle::goesAnyway);
  EXPECT_EQ(since(t0), 5000);
}

// The registry holds disconnecting from 1000 ms ago while the connection already reads
// disconnected. The probe brings the registry up to date, and as the earlier record is recent this
// counts as a quick drop at the time of the probe: its age is 0, not 1000.
TEST_F(ControllerTest, ProbeTurnsRecentDisconnectingIntoADrop) {
  auto p = store.add("t1");
  vpn()._sasNoteStatus("t1", kDisconnecting);
  clock.sleepMs(1000);
  auto probe = vpn().sasIdleProbe("t1", 0, p->connection());
  EXPECT_EQ(probe.status, kDisconnected);
  EXPECT_EQ(probe.sinceDrop, 0);
  EXPECT_EQ(vpn().sasLastStatus("t1"), kDisconnected);
  EXPECT_EQ(vpn().sasLastDropMs(), clock.nowMs());
}

// --- start watch and its outcome ---

struct OutcomeCase {
  const char* name;
  std::vector<std::pair<int64_t, int>> statuses;  // (ms after start, status)
  int64_t stopAtMs;                               // -1: no stop
  Outcome want;
  int64_t wantAtMs;
};

class AwaitOutcomeTest : public ControllerTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(AwaitOutcomeTest, FollowsTimeline) {
  const auto& c = GetParam();
  auto p = store.add("t1");
  auto conn = p->fake();
  const int64_t t0 = clock.nowMs();
  const int64_t gen0 = vpn()._sasGen("t1");
  auto watch = StartWatch::Make(conn, &clock);
  // A status at 0 ms is set before the wait begins; later ones fire while awaitOutcome moves the
  // clock. The connection and the status are captured by value because the callback runs after
  // this loop step is over.
  for (auto [at, s] : c.statuses) {
    if (at == 0) conn->setStatus(s);
    else clock.at(t0 + at, [conn, s = s] { conn->setStatus(s); });
  }
  if (c.stopAtMs >= 0) clock.at(t0 + c.stopAtMs, [this] { vpn()._sasStopBegin(std::string("t1")); });
  EXPECT_EQ(vpn().awaitOutcome(*watch, "t1", gen0), c.want);
  EXPECT_EQ(since(t0), c.wantAtMs);
  watch->finish();
  // The registration of the watch must be gone after finish, whichever way the wait ended.
  EXPECT_EQ(conn->observerCount(), 0u);
}

// A session that is not seen up within 3000 ms counts as not taken. Once it is seen, that limit no
// longer applies, so a connect at 4000 still succeeds. Before it is seen the looks are closer
// together: a stop at 220 is noticed at 250. In stop_then_connect the stop is noticed at 1100, but
// the session connects at 1200, inside its extra time, and connected wins.
INSTANTIATE_TEST_SUITE_P(
    Timelines, AwaitOutcomeTest,
    ::testing::Values(OutcomeCase{"connected_at_once", {{0, 3}}, -1, Outcome::connected, 0},
                      OutcomeCase{"never_up", {}, -1, Outcome::notTaken, 3000},
                      OutcomeCase{"up_then_down", {{100, 2}, {800, 1}}, -1, Outcome::ended, 800},
                      OutcomeCase{"slow_connect_after_seen", {{100, 2}, {4000, 3}}, -1, Outcome::connected, 4000},
                      // Seen up, the watch waits for changes up to 1 s: the stop is noticed at
                      // the look at 1100 and the session gets 3000 ms more.
                      OutcomeCase{"stop_while_connecting", {{100, 2}}, 500, Outcome::stopCame, 4100},
                      OutcomeCase{"stop_then_connect", {{100, 2}, {1200, 3}}, 500, Outcome::connected, 1200},
                      OutcomeCase{"stop_never_seen", {}, 220, Outcome::stopCame, 250}),
    [](const auto& info) { return info.param.name; });

// The change comes before nextChange is called, so the wait must go by the stored flag and not by
// the wake-up alone. After clearChanged the flag is down again, and the second call returns
// because the watch is finished.
TEST_F(ControllerTest, NextChangeReturnsAtOnceAfterAChangeOrFinish) {
  auto p = store.add("t1");
  auto watch = StartWatch::Make(p->fake(), &clock);
  p->fake()->setStatus(kConnecting);
  const int64_t t0 = clock.nowMs();
  watch->nextChange(1000);
  EXPECT_EQ(since(t0), 0);
  watch->clearChanged();
  watch->finish();
  watch->nextChange(1000);
  EXPECT_EQ(since(t0), 0);
}

// --- the start sequence ---

// Scripts the session: each start call schedules `statuses` (ms after the
// call, status).
void scriptStarts(ManualClock& clock, const std::shared_ptr<FakeConnection>& conn,
                  std::vector<std::pair<int64_t, int>> statuses) {
  // The hook is the connection's own: it holds the connection weakly.
  conn->onStart = [&clock, weak = std::weak_ptr<FakeConnection>(conn), statuses](const nlohmann::json&) -> netext::NSErrorPtr {
    // The weak pointer is locked when the start is called, so a scheduled change holds the
    // connection until it fires. Every start call schedules the whole list again, counted from
    // that call, and changes left over from an earlier start stay on the clock.
    for (auto [at, s] : statuses) clock.after(at, [conn = weak.lock(), s = s] { conn->setStatus(s); });
    return nullptr;
  };
}

std::vector<uint8_t> storedError(const std::string& code, const std::string& json) {
  return *vestrelerrors::LastErrorIPCData{code, json}.Encode();
}

// The store is empty, so start has to make and save a profile, which is what brings up the consent
// reports "pending" and "granted". The save takes no clock time here: the 600 ms are those of the
// script alone.
TEST_F(ControllerTest, FirstStartAsksConsentAndConnects) {
  std::vector<std::string> consent;
  std::vector<int> statuses;
  vpn().onVpnConsent([&](const std::string& c, const std::string&) { consent.push_back(c); });
  vpn().onVpnStatusChange([&](int s, const std::string& id) {
    EXPECT_EQ(id, "t1");
    statuses.push_back(s);
  });
  defaults->Set("roskaSplitTunnelConfig", nlohmann::json{{"mode", "off"}, {"serverIps", {"192.0.2.1"}}});
  std::shared_ptr<FakeProfile> made;
  // The profile does not exist until start makes it, so its connection can be scripted only from
  // this hook.
  store.onMake = [&](const std::shared_ptr<FakeProfile>& p) {
    made = p;
    scriptStarts(clock, p->fake(), {{100, kConnecting}, {600, kConnected}});
  };
  const int64_t t0 = clock.nowMs();
  auto err = vpn().start("t1", std::nullopt, "transport: x");
  EXPECT_FALSE(err.has_value()) << err->message();
  EXPECT_EQ(since(t0), 600);
  EXPECT_EQ(consent, (std::vector<std::string>{"pending", "granted"}));
  EXPECT_EQ(statuses, (std::vector<int>{kConnecting, kConnected}));
  ASSERT_TRUE(made);
  // No name was passed to start, so the profile carries the default one.
  EXPECT_EQ(made->localizedDescription, "Vestrel Server");
  EXPECT_EQ(made->protocol->providerBundleIdentifier, "com.example.app.Wendrow");
  EXPECT_EQ(made->protocol->serverAddress, "Vestrel");
  EXPECT_EQ(made->protocol->providerConfiguration, (nlohmann::json{{"id", "t1"}, {"transport", "transport: x"}}));
  EXPECT_TRUE(made->protocol->includeAllNetworks);
  EXPECT_TRUE(made->protocol->excludeLocalNetworks);
  // The split tunnel settings travel in the start options as JSON text inside a string, hence the
  // second parse.
  auto opt = nlohmann::json::parse(made->fake()->lastOptions.at("roskaSplitTunnel").get<std::string>());
  EXPECT_EQ(opt.at("serverIps")[0], "192.0.2.1");
  // The count of running starts must be back at zero on the way out, on success as well as on
  // failure.
  EXPECT_EQ(vpn().startsInFlight(), 0);
}

struct StartCase {
  const char* name;
  std::vector<std::pair<int64_t, int>> script;  // per start call
  std::optional<std::string> storedCode;          // the extension's kept error
  bool cannotAsk;                                 // provider messages fail
  int wantStarts;
  std::string wantCode;                           // empty: connected
  std::string wantMessage;
  std::vector<std::string> wantLines;
};

class StartTimelineTest : public ControllerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTimelineTest, EndsAsTheTimelineSays) {
  const auto& c = GetParam();
  auto p = store.add("t1");
  scriptStarts(clock, p->fake(), c.script);
  // The JSON carries another code than the record, so the check of err->code() below shows that
  // the code is taken from the record's own field.
  if (c.storedCode) p->fake()->reply = storedError(*c.storedCode, R"({"code":"X"})");
  if (c.cannotAsk) p->fake()->sendError = netext::NSError::Make("ipc", 1);
  auto err = vpn().start("t1", "Mine", "cfg");
  EXPECT_EQ(p->fake()->starts, c.wantStarts);
  if (c.wantCode.empty()) {
    EXPECT_FALSE(err.has_value());
  } else {
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->code(), c.wantCode);
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(err->message(), c.wantMessage);
    }
  }
  for (auto& l : c.wantLines) {
    EXPECT_TRUE(logged(l)) << l;
  }
  EXPECT_EQ(vpn().startsInFlight(), 0);
}

// A start that is not taken is repeated once, unless the extension kept an error: that error is
// then the result after a single start. An extension that cannot be asked does not prevent the
// second try. A session that was seen up and then ended is not repeated either. In
// second_start_connects the change at 5000 comes too late for start 1, whose 3000 ms are over, and
// arrives while start 2 is being watched.
INSTANTIATE_TEST_SUITE_P(
    Timelines, StartTimelineTest,
    ::testing::Values(
        StartCase{"connects", {{50, 2}, {400, 3}}, std::nullopt, false, 1, "", "", {}},
        StartCase{"never_taken_twice", {}, std::nullopt, false, 2, "ERR_INTERNAL_ERROR", "unexpected nil disconnect error",
                  {"no error from the extension): starting once more", "(status 1, extension error: none): giving up"}},
        StartCase{"never_taken_error_kept", {}, std::string("ERR_PROXY"), false, 1, "ERR_PROXY", "",
                  {"extension error: kept): giving up"}},
        StartCase{"cannot_ask", {}, std::nullopt, true, 2, "ERR_INTERNAL_ERROR", "unexpected nil disconnect error",
                  {"the extension could not be asked): starting once more", "extension error: could not be asked"}},
        StartCase{"connected_then_dropped", {{50, 2}, {300, 1}}, std::string("ERR_PROXY"), false, 1, "ERR_PROXY", "", {}},
        StartCase{"ended_no_error", {{50, 2}, {300, 1}}, std::nullopt, false, 1, "ERR_INTERNAL_ERROR",
                  "unexpected nil disconnect error", {}},
        StartCase{"second_start_connects", {{5000, 2}, {5200, 3}}, std::nullopt, false, 2, "", "",
                  {"starting once more"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(ControllerTest, SessionThatComesUpWhileTheExtensionIsAskedIsFollowed) {
  auto p = store.add("t1");
  auto conn = p->fake();
  // The hook runs while start asks the extension for its error, after start 1 was judged not
  // taken. The session comes up at just that moment, so start has to look at the status again
  // after the answer; a second start call would hit a session already connecting.
  conn->onSend = [&] {
    if (conn->status() == kDisconnected && conn->starts == 1) {
      conn->setStatus(kConnecting);
      clock.after(400, [conn] { conn->setStatus(kConnected); });
    }
  };
  auto err = vpn().start("t1", std::nullopt, "cfg");
  EXPECT_FALSE(err);
  EXPECT_EQ(conn->starts, 1);
  EXPECT_TRUE(logged("[connect] the system took start 1 late (status 2): following it to its end"));
}

// On-demand left on would let the system bring the tunnel up by itself after the user was told
// that the start failed. The observer count shows that the watch is finished on this path too.
TEST_F(ControllerTest, RefusedStartSwitchesOnDemandOff) {
  auto p = store.add("t1");
  p->onDemandEnabled = true;
  p->fake()->onStart = [](const nlohmann::json&) { return netext::NSError::Make("x", 9); };
  auto err = vpn().start("t1", std::nullopt, "cfg");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code(), "ERR_SYSTEM_VPN_SETUP_FAILURE");
  EXPECT_FALSE(p->onDemandEnabled);
  EXPECT_EQ(p->fake()->observerCount(), 0u);
}

TEST_F(ControllerTest, SetupErrorsMapToTheirCases) {
  struct Case {
    std::vector<netext::NSErrorPtr> saveErrors;
    int wantSaves;
    std::string wantCode, wantPrefix, wantConsent;
  };
  std::vector<Case> cases = {
      {{nevpnError(5)}, 1, "ERR_INTERNAL_ERROR", "VPN configuration conflict \u2014 please disable", "denied"},
      {{nevpnError(2)}, 1, "ERR_INTERNAL_ERROR", "VPN configuration conflict", "failed"},
      {{nevpnError(4), nevpnError(4)}, 2, "ERR_VPN_PERMISSION_NOT_GRANTED", "", "failed"},
      {{netext::NSError::Make("other", 1)}, 1, "ERR_VPN_PERMISSION_NOT_GRANTED", "", "failed"},
  };
  // Each case gets its own clock, store and controller, so that profiles and consent reports of
  // one case do not leak into the next.
  for (auto& c : cases) {
    ManualClock clk;
    FakeStore st;
    std::vector<std::string> consent;
    int saves = 0;
    // Counts the profiles made, which equals the save attempts here, because a repeated save
    // begins with a new profile. The case with two errors of code 4 therefore expects 2.
    st.onMake = [&](const std::shared_ptr<FakeProfile>&) { ++saves; };
    st.newSaveErrors = c.saveErrors;
    ControllerDeps d;
    d.store = &st;
    d.clock = &clk;
    d.defaults = defaults;
    d.syncAtLaunch = false;
    d.log = [](slog::Level, const std::string&) {};
    VestrelVpn v(d);
    v.onVpnConsent([&](const std::string& s, const std::string&) { consent.push_back(s); });
    auto err = v.start("t1", std::nullopt, "cfg");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code(), c.wantCode);
    // rfind with position 0 tests for a prefix: it yields 0 when the message begins with the
    // wanted text.
    EXPECT_EQ(err->message().rfind(c.wantPrefix, 0), 0u) << err->message();
    EXPECT_EQ(saves, c.wantSaves);
    ASSERT_GE(consent.size(), 2u);
    // The first report is made before the save, so the result of the prompt is the second one.
    EXPECT_EQ(consent[1], c.wantConsent);
  }
}

// The stop begins and ends inside the wait, and as t1 is not up it stops nothing. It is still
// noticed, because _sasStopEnd lowers the number of running stops but not the counter that _sasGen
// reads.
TEST_F(ControllerTest, StopOfTheIdDuringTheWaitPreventsTheStart) {
  auto p = store.add("t1");
  vpn()._sasNoteStatus("old", kDisconnecting);
  clock.after(300, [&] { vpn().stop("t1"); });
  auto err = vpn().start("t1", std::nullopt, "cfg");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unexpected nil disconnect error");
  EXPECT_EQ(p->fake()->starts, 0);
}

TEST_F(ControllerTest, StopWhileConnectingStopsTheSession) {
  auto p = store.add("t1");
  scriptStarts(clock, p->fake(), {{100, kConnecting}});
  // Only the counter is raised, the session itself is left alone, so the one stop call expected
  // below must come from start.
  clock.after(500, [&] { vpn()._sasStopBegin(std::string("t1")); });
  auto err = vpn().start("t1", std::nullopt, "cfg");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "unexpected nil disconnect error");
  EXPECT_EQ(p->fake()->stops, 1);
  EXPECT_TRUE(logged("[connect] a stop came while start 1 was on its way: stopping it"));
}

// The profile of "old" is taken over for t1: the script sits on its connection, and the start
// succeeds through it.
TEST_F(ControllerTest, ActiveProfileIsStoppedFirst) {
  auto p = store.add("old", kConnected);
  // The controller has to exist before the status is set again, or connected would not be recorded
  // for "old".
  vpn();  // the dispatcher records the statuses from here on
  p->fake()->setStatus(kConnected);
  p->fake()->onStop = [&] {
    p->fake()->setStatus(kDisconnecting);
    clock.after(200, [conn = p->fake()] { conn->setStatus(kDisconnected); });
  };
  scriptStarts(clock, p->fake(), {{100, kConnected}});
  auto err = vpn().start("t1", std::nullopt, "cfg");
  EXPECT_FALSE(err);
  EXPECT_EQ(p->fake()->stops, 1);
  EXPECT_TRUE(logged("Stoppping active session before starting new one"));
  // The quick drop of the stopped session held the start back.
  EXPECT_TRUE(logged("the previous session is down"));
}

TEST_F(ControllerTest, DisabledProfileIsReEnabled) {
  auto p = store.add("t1");
  scriptStarts(clock, p->fake(), {{10, kConnected}});
  // The system hands the profile back disabled after the save; the start
  // enables it again, and a failed re-enable does not stop the start.
  p->onLoad = [](FakeProfile& self) {
    // Disabling on the first load only lets the later re-enable last.
    if (self.loads == 1) self.enabled = false;
  };
  p->saveError = nullptr;
  auto err = vpn().start("t1", std::nullopt, "cfg");
  EXPECT_FALSE(err);
  EXPECT_TRUE(p->enabled);
  EXPECT_TRUE(logged("VestrelVpn.start: manager was disabled before startTunnel \u2014 re-enabling"));
  // One save sets the profile up, the second one enables it again.
  EXPECT_EQ(p->saves, 2);
  EXPECT_EQ(p->fake()->starts, 1);
}

}  // namespace
}  // namespace apptunnel::testing
