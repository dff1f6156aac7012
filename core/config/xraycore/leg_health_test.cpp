/*
 * Checks the failure record of the engine's legs and the failover that acts on it, in two layers.
 * The first tests drive xrayLegHealth and the failover planner with made-up times and members, so
 * nothing has to wait. The later ones run a real transport on freedom outbounds, mostly with a
 * member list fed through membersFn, and read the outcome from the router's override target, the
 * streaks, the switch state or the route log. The pin and recheck times are process-wide, so tests
 * that shorten or stretch them do it through a guard. The route log is drained before an action
 * whose lines are searched, so that older lines cannot match.
 */
#include "core/config/xraycore/leg_health.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/config/awg/awg_registry.h"
#include "core/config/routelog/routelog.h"
#include "core/config/xraycore/xray_stream_conn.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/engine/hysteria/client.h"
#include "platform/engine/router.h"
#include "tests/support/support.h"

namespace config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Every time is an offset from one t0, which lets the 5 s and 30 s limits be tested at their exact
// edges without sleeping.
TEST(XrayLegHealth, StreaksFireOnThreeFailuresToTwoDestinations) {
  xrayLegHealth h;
  const auto t0 = base::Now();
  auto rec = [&](std::string_view dest, base::Duration at) {
    // The connection's first write is set 100 ms before its failure, so the streak's start can be
    // told apart from the time of the failure.
    return h.recordAt("a", dest, "boom", false, false, t0 + at, t0 + at - milliseconds(100));
  };
  EXPECT_FALSE(rec("x:443", seconds(0)).fire);
  EXPECT_FALSE(rec("y:443", seconds(1)).fire) << "two failures do not fire";
  // The third failure goes to y again: the count reaches 3 while the distinct destinations stay at
  // x and y, which is just enough to fire.
  auto third = rec("y:443", seconds(20));
  EXPECT_TRUE(third.fire);
  EXPECT_EQ(third.count, 3);
  EXPECT_EQ(third.since, t0 - milliseconds(100)) << "the streak starts at its first connection's write";
  // 24 s is 4 s after the firing at 20 s and stays quiet; 25 s is exactly 5 s after it and fires,
  // so the limit is inclusive.
  EXPECT_FALSE(rec("z:443", seconds(24)).fire) << "at most once per 5 s";
  EXPECT_TRUE(rec("z:443", seconds(25)).fire);
  // The last failure was at 25 s, so at 55 s it is exactly 30 s old and still counts. The 5
  // includes the failure that was held back at 24 s and shows that firing does not restart the
  // count.
  EXPECT_EQ(h.suspects(t0 + seconds(55)), (std::map<std::string, int>{{"a", 5}}));
  EXPECT_TRUE(h.suspects(t0 + seconds(56)).empty()) << "older than 30 s is no suspect";
  // 31 s after the last failure a new streak starts.
  auto fresh = rec("x:443", seconds(56));
  EXPECT_FALSE(fresh.fire);
  EXPECT_EQ(fresh.count, 1);
  EXPECT_EQ(fresh.since, t0 + seconds(56) - milliseconds(100));
  // The stale streak was replaced and not kept beside the new one, so a single leg still counts
  // once.
  EXPECT_EQ(h.open.load(), 1);
  h.clear("a");
  EXPECT_EQ(h.open.load(), 0);
  EXPECT_EQ(h.streakOf("a").count, 0);

  // Three failures to one destination reach the count but lack the second destination, which could
  // be the one at fault instead of the leg.
  xrayLegHealth one;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(one.recordAt("b", "x:443", "e", false, false, t0, t0).fire);
  EXPECT_TRUE(one.recordAt("b", "y:443", "e", false, false, t0, t0).fire) << "the fourth, to a new destination";
  // Leg c has no earlier failure and no destination here, so the refused flag alone makes it fire.
  // The background flag is what stores it as the last background miss; the foreground failures of
  // b are not stored there.
  EXPECT_TRUE(one.recordAt("c", "", "e", true, true, t0, t0).fire) << "a refusal fires at once";
  EXPECT_EQ(one.lastBackgroundMiss(), std::make_pair(std::string("c"), t0));
  one.reset(true);
  EXPECT_TRUE(one.pooled.load());
  EXPECT_TRUE(one.suspects(t0).empty());
  EXPECT_EQ(one.lastBackgroundMiss().first, "");
}

// A leg that never answered gives false however far back the question goes. The comparison
// includes the mark itself: asked with t it holds, asked with t plus 1 ms it does not.
TEST(XrayLegHealth, AnswerMarks) {
  xrayLegHealth h;
  const auto t = base::Now();
  EXPECT_FALSE(h.answeredSince("a", t - seconds(100)));
  h.noteAnswered("a", t);
  EXPECT_TRUE(h.answeredSince("a", t));
  EXPECT_FALSE(h.answeredSince("a", t + milliseconds(1)));
  h.reset(false);
  EXPECT_FALSE(h.answeredSince("a", t - seconds(1)));
}

TEST(XrayLegHealth, DialRefusedTexts) {
  EXPECT_TRUE(xrayDialRefused("dial tcp 127.0.0.1:9: connect: connection refused"));
  // The Windows text carries error number 10061 in place of the words, so both forms have to be
  // recognised.
  EXPECT_TRUE(xrayDialRefused("dial tcp 10.0.0.1:443: connectex: winapi error #10061"));
  // The bare phrase is not enough; without the dial part the text does not show that the connect
  // itself was refused.
  EXPECT_FALSE(xrayDialRefused("connection refused"));
  EXPECT_FALSE(xrayDialRefused("dial tcp 127.0.0.1:9: i/o timeout"));
}

// The balancer is always marked referenced, so the cases differ only in selector, strategy,
// fallback, members, picks and suspects.
xrayBalancer legBal(std::string tag, std::vector<std::string> sel, std::string strategy = "",
                    std::string fallback = "") {
  xrayBalancer b;
  b.tag = std::move(tag);
  b.selector = std::move(sel);
  b.referenced = true;
  b.strategy = std::move(strategy);
  b.fallbackTag = std::move(fallback);
  return b;
}

TEST(XrayLegHealth, PlanningTheFailover) {
  // One planning case with px-a as the dead leg. Either `pin` names the expected member, or it is
  // empty and `note` holds the one expected explanation. Member rows read tag, alive, delay in ms,
  // probe failures.
  struct tcase {
    const char* name;
    xrayBalancer b;
    std::vector<xrayMember> members;
    std::vector<std::string> picks;
    std::map<std::string, int> suspects;
    std::string pin;
    std::string note;
  };
  // In the first case px-b is faster (10 ms against 20 ms) but has a probe failure, so px-c wins:
  // a clean record goes before speed. In the third, px-b has 3 suspect failures and is passed
  // over, while px-c with 2 is still allowed. The fallback case has no picks and its fallback tag
  // is the dead leg itself, so even a member that is not alive is better than staying.
  std::vector<tcase> cases = {
      {"a clean alive member first",
       legBal("p", {"px-"}),
       {{"px-b", true, 10, 1}, {"px-c", true, 20, 0}},
       {"px-a"},
       {},
       "px-c",
       ""},
      {"then one with probe failures", legBal("p", {"px-"}), {{"px-b", true, 10, 1}}, {"px-a"}, {}, "px-b", ""},
      {"then one with fewer than three suspect failures",
       legBal("p", {"px-"}),
       {{"px-b", true, 10, 0}, {"px-c", true, 20, 0}},
       {"px-a"},
       {{"px-b", 3}, {"px-c", 2}},
       "px-c",
       ""},
      {"no alive alternative", legBal("p", {"px-"}), {{"px-b", false, 0, 0}}, {"px-a"}, {}, "",
       "p: no ALIVE alternative it selects"},
      {"the fallback case takes a dead member",
       legBal("p", {"px-"}, "leastping", "px-a"),
       {{"px-b", false, 0, 0}},
       {},
       {},
       "px-b",
       ""},
      {"already elsewhere", legBal("p", {"px-"}), {{"px-b", true, 10, 0}}, {"px-b"}, {}, "",
       "p: already routes elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pins, notes] = xrayPlanDeadLegFailover({c.b}, c.members, {{c.b.tag, c.picks}}, "px-a", c.suspects);
    if (c.pin.empty()) {
      EXPECT_TRUE(pins.empty());
      EXPECT_EQ(notes, std::vector<std::string>{c.note});
    } else {
      ASSERT_EQ(pins.size(), 1u);
      EXPECT_EQ(pins[0].member, c.pin);
      EXPECT_TRUE(notes.empty());
    }
  }
  // Unlike a balancer that already routes elsewhere, which leaves a note, one whose selector does
  // not match the dead leg adds neither pin nor note.
  auto [pins, notes] = xrayPlanDeadLegFailover({legBal("other", {"vl-"})}, {{"vl-b", true, 1, 0}}, {}, "px-a", {});
  EXPECT_TRUE(pins.empty() && notes.empty()) << "a balancer that does not select the leg is left silently";
}

// Freedom legs on a real instance; the test supplies the observatory's
// verdict through membersFn.
xrayTransportPtr legsTransport(const std::string& balancers) {
  // The rule for the second balancer is added only when the text defines it, so no rule names a
  // balancer that does not exist. The search is literal: callers must write the tag without spaces
  // around the colon.
  const bool two = balancers.find(R"("tag":"two")") != std::string::npos;
  std::string json = fmt::format(
      R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom"}},{{"tag":"px-b","protocol":"freedom"}},)"
      R"({{"tag":"px-c","protocol":"freedom"}},{{"tag":"px-d","protocol":"freedom"}}],)"
      R"("routing":{{"rules":[{{"port":"1-100","balancerTag":"one"}}{}],"balancers":{}}}}})",
      two ? R"(,{"port":"101-200","balancerTag":"two"})" : "", balancers);
  return xrayTestTransport(json, true);
}

// Saves both settings in the member initialisers, before the constructor body overwrites them, and
// puts them back at the end of the test. They are read at each failover, so the guard has to exist
// before failoverDeadLeg is called.
struct legTimingGuard {
  int64_t pin = xrayDeadLegPinMs.load(), recheck = xrayDeadLegRecheckMs.load();
  legTimingGuard(int64_t pinMs, int64_t recheckMs) {
    xrayDeadLegPinMs.store(pinMs);
    xrayDeadLegRecheckMs.store(recheckMs);
  }
  ~legTimingGuard() {
    xrayDeadLegPinMs.store(pin);
    xrayDeadLegRecheckMs.store(recheck);
  }
};

std::string overrideOf(const xrayTransportPtr& t, const std::string& bal) {
  // An empty text means no override, while "?" means the lookup itself gave nothing. A wait for
  // the empty text therefore cannot pass on a balancer the router does not know.
  return t->inst->engine()->router().GetOverrideTarget(bal).value_or("?");
}

TEST(XrayDeadLegFailover, ABlindBalancerKeepsItsPinForThePinTime) {
  // The pin lasts 400 ms and the watch looks every 20 ms, so the watch has many chances to let go
  // too early.
  legTimingGuard timing(400, 20);
  auto t = legsTransport(R"([{"tag":"one","selector":["px-"],"strategy":{"type":"random"}}])");
  ASSERT_TRUE(t);
  t->membersFn = [] {
    // px-a stays alive for the whole test, so only the end of the pin time can release the pin.
    return std::vector<xrayMember>{{"px-b", true, 20, 0}, {"px-c", true, 30, 0}, {"px-a", true, 40, 0}};
  };
  drainRouteLog();
  ASSERT_TRUE(t->failoverDeadLeg("px-a", "3 connections in a row died before their first byte, last: x"));
  EXPECT_EQ(overrideOf(t, "one"), "px-b");
  EXPECT_EQ(t->avoided(), "px-b");
  std::string log = drainRouteLog();
  // The log prints whole seconds, so the 400 ms pin time appears as 0s.
  EXPECT_NE(log.find("xray leg px-a DEAD (3 connections in a row died before their first byte, last: x) → NEW "
                     "connections pinned one -> px-b (20ms) for 0s (one pick without the observatory"),
            std::string::npos)
      << log;
  // 150 ms covers several rechecks but is well under the 400 ms pin time, so the pin must still be
  // there.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(overrideOf(t, "one"), "px-b") << "the observatory is not asked for a blind balancer";
  ASSERT_TRUE(testsupport::Eventually([&] { return overrideOf(t, "one").empty(); }, seconds(3)));
  log = drainRouteLog();
  EXPECT_NE(log.find("xray dead-leg pin held 0s while the observatory still calls px-a alive — handing the choice "
                     "back to the balancer"),
            std::string::npos)
      << log;
  EXPECT_EQ(t->avoided(), "");
}

TEST(XrayDeadLegFailover, TheWatchReleasesOnceTheObservatoryDropsTheLeg) {
  // With a pin time of 60 s, a release within the 3 s wait below can only come from the
  // observatory's verdict.
  legTimingGuard timing(60000, 20);
  auto t = legsTransport(R"([{"tag":"one","selector":["px-"],"strategy":{"type":"leastPing"}}])");
  ASSERT_TRUE(t);
  // The transport keeps the lambda and its watch may call it from another thread, so the flag is
  // atomic and shared ownership keeps it alive as long as the lambda.
  auto aAlive = std::make_shared<std::atomic<bool>>(true);
  t->membersFn = [aAlive] {
    return xraySortMembers({{"px-a", aAlive->load(), 10, 0}, {"px-b", true, 20, 0}});
  };
  drainRouteLog();
  ASSERT_TRUE(t->failoverDeadLeg("px-a", "gone"));
  EXPECT_EQ(overrideOf(t, "one"), "px-b");
  EXPECT_NE(drainRouteLog().find("until the observatory drops it (at most 60s)"), std::string::npos);
  // About five rechecks pass while px-a is still reported alive; none of them may release the pin.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(overrideOf(t, "one"), "px-b");
  aAlive->store(false);
  ASSERT_TRUE(testsupport::Eventually([&] { return overrideOf(t, "one").empty(); }, seconds(3)));
  EXPECT_NE(drainRouteLog().find("xray observatory now reports px-a dead — releasing the dead-leg pin"),
            std::string::npos);
}

TEST(XrayDeadLegFailover, ASecondFailoverKeepsTheFirstPinsAndItsReleaseClearsBoth) {
  legTimingGuard timing(300, 20);
  // The selectors do not overlap, so each failover concerns one balancer and has one possible
  // target: px-a gives way to px-b, and px-c to px-d.
  auto t = legsTransport(
      R"([{"tag":"one","selector":["px-a","px-b"],"strategy":{"type":"random"}},)"
      R"({"tag":"two","selector":["px-c","px-d"],"strategy":{"type":"random"}}])");
  ASSERT_TRUE(t);
  t->membersFn = [] {
    return std::vector<xrayMember>{{"px-a", true, 10, 0}, {"px-b", true, 20, 0}, {"px-c", true, 30, 0},
                                   {"px-d", true, 40, 0}};
  };
  ASSERT_TRUE(t->failoverDeadLeg("px-a", "x"));
  ASSERT_TRUE(t->failoverDeadLeg("px-c", "y"));
  {
    // A watch may already be running, so the switch state is read under its own lock.
    std::lock_guard lk(t->sw.mu);
    // The second failover adds to the first one's pins instead of replacing them, and the two
    // joined texts list members and balancers in the same order.
    EXPECT_EQ(t->sw.pins, (std::map<std::string, std::string>{{"one", "px-b"}, {"two", "px-d"}}));
    EXPECT_EQ(t->sw.pinned, "px-b,px-d");
    EXPECT_EQ(t->sw.balancer, "one,two");
  }
  drainRouteLog();
  ASSERT_TRUE(testsupport::Eventually([&] { return overrideOf(t, "one").empty() && overrideOf(t, "two").empty(); },
                                      seconds(3)));
  // Five more recheck periods give the other watch time to write a second release line, if it were
  // going to.
  std::this_thread::sleep_for(milliseconds(100));
  std::string log = drainRouteLog();
  size_t first = log.find("dead-leg pin held");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("dead-leg pin held", first + 1), std::string::npos) << "the first watch ends silently\n" << log;
}

// Both attempts report false, but the second falls within the rate limit of the "cannot leave"
// line and stays silent.
TEST(XrayDeadLegFailover, ALegNoBalancerCanLeaveIsLoggedOncePerMinute) {
  auto t = legsTransport(R"([{"tag":"one","selector":["px-a"]}])");
  ASSERT_TRUE(t);
  t->membersFn = [] { return std::vector<xrayMember>{{"px-a", true, 10, 0}}; };
  drainRouteLog();
  EXPECT_FALSE(t->failoverDeadLeg("px-a", "why"));
  EXPECT_FALSE(t->failoverDeadLeg("px-a", "why"));
  std::string log = drainRouteLog();
  const std::string line =
      "xray leg px-a looks dead (why) but no balancer can leave it: one: no ALIVE alternative it selects — staying (the "
      "supervisor re-dials if the tunnel dies)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
  EXPECT_EQ(overrideOf(t, "one"), "");
}

TEST(XrayDeadLegFailover, TheSupervisorsMissCountsFor15Seconds) {
  // Both times are a minute, so neither expiry nor a recheck can disturb the override during the
  // test.
  legTimingGuard timing(60000, 60000);
  auto t = legsTransport(R"([{"tag":"one","selector":["px-"]}])");
  ASSERT_TRUE(t);
  t->membersFn = [] { return std::vector<xrayMember>{{"px-a", true, 10, 0}, {"px-b", true, 20, 0}}; };
  const auto now = base::Now();
  // The background flag makes this the miss that evadeDeadRoute looks up. At 16 s it is one second
  // too old to act on; the one recorded below, 1 s old, is acted on.
  t->legs.recordAt("px-a", "probe:80", "no reply", true, false, now - seconds(16), now - seconds(16));
  EXPECT_FALSE(t->evadeDeadRoute());
  EXPECT_EQ(overrideOf(t, "one"), "");
  t->legs.recordAt("px-a", "probe:80", "no reply", true, false, now - seconds(1), now - seconds(1));
  EXPECT_TRUE(t->evadeDeadRoute());
  EXPECT_EQ(overrideOf(t, "one"), "px-b");
  t->legs.reset(false);
  EXPECT_FALSE(t->evadeDeadRoute()) << "a transport that is not pooled never fails over";
}

TEST(XrayLegHealth, ConnectionsOfAnOlderInstanceBookNothing) {
  auto t = legsTransport(R"([{"tag":"one","selector":["px-"]}])");
  ASSERT_TRUE(t);
  // This instance has no engine; all that matters is that it is a different object from the
  // transport's current one.
  auto other = std::make_shared<xrayInstance>(nullptr);
  t->noteLegFailure(other, "px-a", "x:1", "e", false, "rst", base::Now());
  EXPECT_EQ(t->legs.streakOf("px-a").count, 0);
  t->noteLegFailure(t->inst, "px-a", "x:1", "e", false, "rst", base::Now());
  EXPECT_EQ(t->legs.streakOf("px-a").count, 1);
  // A success does two things: it ends the leg's streak and leaves an answer mark, checked by the
  // two lines that follow.
  t->noteLegSuccess(t->inst, "px-a");
  EXPECT_EQ(t->legs.streakOf("px-a").count, 0);
  EXPECT_TRUE(t->legs.answeredSince("px-a", base::Now() - seconds(1)));
}

TEST(XrayLegHealth, TheHysteriaClientsNoPathFailuresBookNothing) {
  auto t = legsTransport(R"([{"tag":"one","selector":["px-"]}])");
  ASSERT_TRUE(t);
  struct Case {
    base::Error err;
    int count;
  };
  // In the first case the client's error lies beneath a wrap and a text that mentions a refusal;
  // it must still be found as the cause and book nothing. The third has no such cause and counts
  // as usual.
  for (const auto& c : std::vector<Case>{
           {base::Wrap("connection ends", base::WithCause("connection refused", engine::hysteria::ErrServerCouldNotReach())), 0},
           {base::WithCause("hysteria: stream limit reached", engine::hysteria::ErrTooManyOpenStreams()), 0},
           {base::NewError("auth failed"), 1}}) {
    // The transport is shared by the cases, so the streak is cleared to let each count start at
    // zero.
    t->legs.clear("px-a");
    auto tracker = std::make_shared<xrayErrTracker>(t, base::Now());
    tracker->setLeg("px-a", "x:1", false, t->inst);
    tracker->SubmitError(c.err);
    EXPECT_EQ(t->legs.streakOf("px-a").count, c.count) << c.err.Text();
  }
}

// What an outbound error says about its leg: an AmneziaWG leg's failed
// name resolution and its own abort are no evidence; a leg that is down and
// a local network without a route are suspicions for the selector (booked
// as failures without one); the rest is booked.
TEST(XrayLegHealth, OnlyLegEvidenceCountsAgainstALeg) {
  auto awg = [](const char* kind) {
    return base::Error(std::make_shared<xrayAWGLegError>("px-a", kind, std::string(kind) + " failed", base::Error{}));
  };
  struct Case {
    const char* name;
    base::Error err;
    int booked;             // without a selector
    const char* suspected;  // with one: the suspicion's kind, or "" for none
    int bookedWithSel;
  };
  // Read each row as: failures booked without a selector, kind of suspicion with one, failures
  // booked with one. A failed handshake, for example, counts once without a selector, but with one
  // becomes a "probe" suspicion and books nothing.
  const Case cases[] = {
      {"awg resolve", awg("resolve"), 0, "", 0},
      {"awg aborted", awg("aborted"), 0, "", 0},
      {"awg closed", awg("closed"), 0, "", 0},
      {"awg handshake", awg("handshake"), 1, "probe", 0},
      {"awg dial", awg("dial"), 1, "", 1},
      {"no route", base::NewError("dial tcp 192.0.2.1:443: connect: network is unreachable"), 1, "local", 0},
      {"reset", base::NewError("read: connection reset by peer"), 1, "", 1},
  };
  for (const auto& c : cases) {
    for (bool withSel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withSel ? ", with a selector" : ""));
      // A new transport for every combination keeps streaks and suspicions from carrying over.
      auto t = legsTransport(R"([{"tag":"one","selector":["px-"]}])");
      ASSERT_TRUE(t);
      auto sel = std::make_shared<xrayRecordingSelector>();
      if (withSel) {
        // The selector is set under the transport's exclusive lock, since other threads may read
        // it.
        std::unique_lock lk(t->mu);
        t->sel = sel;
      }
      auto tracker = std::make_shared<xrayErrTracker>(t, base::Now());
      tracker->setLeg("px-a", "x:1", false, t->inst);
      tracker->SubmitError(c.err);
      // The tracker is done even after an error that books nothing.
      EXPECT_TRUE(tracker->errDone());
      if (!withSel) {
        EXPECT_EQ(t->legs.streakOf("px-a").count, c.booked);
        continue;
      }
      EXPECT_EQ(t->legs.streakOf("px-a").count, c.bookedWithSel);
      auto got = sel->got();
      if (*c.suspected == '\0') {
        // The message is evaluated only when the expectation fails, which means `got` has an
        // element, so front() is never called on an empty list.
        EXPECT_TRUE(got.empty()) << got.front().kind;
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].tag, "px-a");
        EXPECT_EQ(got[0].kind, c.suspected);
      }
    }
  }
}

// On the leg selector the supervisor's follow-ups are the selector's: a
// liveness probe without reply is evidence against its active leg, a slow
// route asks it for a faster leg; the engine's own balancers are left alone.
TEST(XrayLegHealth, TheSupervisorsFollowUpsGoToTheLegSelector) {
  auto t = legsTransport(R"([{"tag":"one","selector":["px-"]}])");
  ASSERT_TRUE(t);
  auto sel = std::make_shared<xrayRecordingSelector>();
  {
    std::unique_lock lk(t->mu);
    t->sel = sel;
  }
  // No background miss was recorded before this call, yet it returns true: with a selector the
  // follow-up goes there and does not depend on that record.
  EXPECT_TRUE(t->evadeDeadRoute());
  // The slow route is handed to the selector as a request, and the call reports that no switch was
  // made here.
  EXPECT_FALSE(t->maybeSwitchRoute(1500));
  auto got = sel->got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].tag, "px-a");
  EXPECT_EQ(got[0].kind, "probe miss");
  EXPECT_EQ(got[1].tag, "px-a");
  EXPECT_EQ(got[1].kind, "degraded");
  EXPECT_EQ(got[1].why, "1500");
  std::lock_guard lk(t->sw.mu);
  EXPECT_EQ(t->sw.pinned, "") << "no balancer was pinned";
}

// A dial forced to one outbound takes that outbound's own shape: a
// BitTorrent "direct" dial keeps its carrier while another outbound of the
// configuration is multiplexed.
TEST(XrayLegHealth, AForcedDialTakesItsOutboundsShape) {
  // The server reads and discards until the client closes, which keeps the connection open while
  // its shape is checked.
  xrayTestServer srv([](base::StreamConn& c) {
    std::vector<uint8_t> b(64);
    while (c.Read(b).n > 0) {
    }
  });
  // Both outbounds redirect to the test server, so the port dialled below is never contacted. They
  // differ in multiplexing, which only px-a has.
  auto t = xrayTestTransport(
      fmt::format(R"({{"outbounds":[{{"tag":"px-a","protocol":"freedom","mux":{{"enabled":true}},)"
                  R"("settings":{{"redirect":"{0}"}}}},{{"tag":"direct","protocol":"freedom","settings":{{"redirect":"{0}"}}}}]}})",
                  srv.addr()),
      false);
  ASSERT_TRUE(t);
  for (auto [tag, own] : {std::pair<const char*, bool>{"direct", true}, {"px-a", false}}) {
    auto c = t->dialAs(base::Context::Background(), "127.0.0.1:9", tag, false);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    // The cast gives null if the dial returns another type or a wrapper around the stream
    // connection.
    auto* sc = dynamic_cast<xrayStreamConn*>(c->get());
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->ownCarrier(), own) << tag;
    (*c)->Close();
  }
}

}  // namespace
}  // namespace config
