/*
 * Checks parsing, member order, current picks, planning and log text on plain values, then runs
 * the seamless switch on a started engine instance with local servers behind its legs. In that
 * live test the servers hold their answers until a signal fires, which separates the state before
 * any verdict from the measured one. The pin length is a process-wide setting, so the tests that
 * may change it hold a guard that puts it back. The last test sets the switch state by hand to
 * check the generation rule without an engine.
 */
#include "core/config/xraycore/balancer_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/config/routelog/routelog.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/xraycore/xraycore_testing.h"
#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/engine/observatory.h"
#include "platform/engine/router.h"
#include "tests/support/support.h"

namespace config {
namespace {

using std::chrono::milliseconds;

// Referenced by default, because the planner skips a balancer no rule uses. Strategy and fallback
// stay empty, as the planner does not read them.
xrayBalancer balOf(std::string tag, std::vector<std::string> selector, bool referenced = true) {
  xrayBalancer b;
  b.tag = std::move(tag);
  b.selector = std::move(selector);
  b.referenced = referenced;
  return b;
}

TEST(XrayBalancers, ReadsTheRoutingSectionInAnyLetterCase) {
  // Four balancers go in and two come out: the third has no tag and the fourth an empty one.
  // Section names vary in case on purpose, while "balancertag" shows the one key that must match
  // exactly.
  auto bals = xrayBalancers(R"({"Routing":{"RULES":[{"balancerTag":"b1"},{"balancertag":"b2"},{"balancerTag":""}],
    "Balancers":[{"tag":"b1","selector":["px-","",7],"Strategy":{"TYPE":"LeastPing"},"FallbackTag":"px-z"},
                 {"tag":"b2","selector":"vl-","strategy":"random"},
                 {"selector":["x"]},{"tag":""}]}})");
  ASSERT_EQ(bals.size(), 2u);
  EXPECT_EQ(bals[0].tag, "b1");
  EXPECT_TRUE(bals[0].referenced);
  EXPECT_EQ(bals[0].strategy, "leastping");
  EXPECT_EQ(bals[0].fallbackTag, "px-z");
  // The number 7 is dropped, but the empty string is kept, and it would select any member.
  EXPECT_EQ(bals[0].selector, (std::vector<std::string>{"px-", ""}));
  EXPECT_EQ(bals[1].tag, "b2");
  EXPECT_FALSE(bals[1].referenced) << "\"balancertag\" is not the rule key";
  EXPECT_EQ(bals[1].strategy, "") << "a strategy that is not an object has no type";
  EXPECT_EQ(bals[1].selector, (std::vector<std::string>{"vl-"}));
  EXPECT_TRUE(xrayBalancers("not json").empty());
  EXPECT_EQ(xrayBalancerTags(R"({"routing":{"balancers":[{"tag":"a"},{"tag":"b"}]}})"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(XrayBalancers, MembersSortAliveFirstThenByDelayKeepingTies) {
  // a50 and a50b tie at 50 ms and must keep their input order although a50b has a failure:
  // failures play no part in sorting. The dead pair is given slower first, to show that dead
  // members are sorted by delay too.
  auto m = xraySortMembers({{"d1", false, 10, 0}, {"a300", true, 300, 0}, {"a50", true, 50, 0},
                            {"a50b", true, 50, 1}, {"d2", false, 5, 0}});
  std::vector<std::string> tags;
  for (const auto& x : m) tags.push_back(x.tag);
  EXPECT_EQ(tags, (std::vector<std::string>{"a50", "a50b", "a300", "d2", "d1"}));
}

TEST(XrayBalancers, CurrentPicks) {
  auto b = balOf("pool", {"px-"});
  std::vector<xrayMember> members = {{"px-a", true, 10, 0}, {"px-b", true, 20, 0}, {"other", true, 5, 0}};
  // The override wins although the principal target differs.
  EXPECT_EQ(xrayCurrentPicks(members, std::string("px-b"), {"px-a"}, b), (std::vector<std::string>{"px-b"}));
  // The empty override is ignored, and the blank and repeated targets shrink to one pick, which is
  // returned without the spreading check.
  EXPECT_EQ(xrayCurrentPicks(members, std::string(""), {"px-a", "", "px-a"}, b), (std::vector<std::string>{"px-a"}));
  // Principal targets covering every alive member it selects: spreading, no picks.
  EXPECT_TRUE(xrayCurrentPicks(members, std::nullopt, {"px-a", "px-b"}, b).empty());
  // px-c is alive, selected and not a target, so the same two targets now count as a choice. The
  // member named other never mattered, as "px-" does not select it.
  members.push_back({"px-c", true, 30, 0});
  EXPECT_EQ(xrayCurrentPicks(members, std::nullopt, {"px-a", "px-b"}, b), (std::vector<std::string>{"px-a", "px-b"}));
}

TEST(XrayBalancers, PlanningASeamlessSwitch) {
  struct tcase {
    const char* name;
    std::vector<xrayMember> members;
    std::vector<std::string> current;
    int64_t rtt;
    std::string pinned;  // member pinned on "pool", "" for none
    std::string note;
  };
  // The cases sit on both sides of each limit. At 500 ms the halving rule decides: 2 * 240 = 480
  // passes and 2 * 250 = 500 does not. At 100000 ms that rule is met by far, so 1199 against 1200
  // tests the upper limit alone.
  std::vector<tcase> cases = {
      {"twice 240 is below 500", {{"px-a", true, 240, 0}}, {}, 500, "px-a", ""},
      {"twice 250 is not below 500",
       {{"px-a", true, 250, 0}},
       {},
       500,
       "",
       "pool: best alternative px-a (250ms) is not clearly better"},
      {"1200 ms is never clearly better", {{"px-a", true, 1200, 0}}, {}, 100000, "",
       "pool: best alternative px-a (1200ms) is not clearly better"},
      {"1199 ms can be", {{"px-a", true, 1199, 0}}, {}, 100000, "px-a", ""},
      {"an unknown delay is never pinned but is named",
       {{"px-a", true, 0, 0}},
       {},
       500,
       "",
       "pool: best alternative px-a (0ms) is not clearly better"},
      {"a member with a failure only when no clean one qualifies",
       {{"px-a", true, 50, 1}, {"px-b", true, 100, 0}},
       {},
       500,
       "px-b",
       ""},
      {"with failures everywhere the second walk pins", {{"px-a", true, 50, 2}}, {}, 500, "px-a", ""},
      {"the current pick is never chosen", {{"px-a", true, 50, 0}, {"px-b", true, 400, 0}}, {"px-a"}, 500, "",
       "pool: best alternative px-b (400ms) is not clearly better"},
      {"dead and unselected members are no alternative",
       {{"px-a", false, 50, 0}, {"zz", true, 10, 0}},
       {},
       500,
       "",
       "pool: no ALIVE alternative it selects"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The planner does not sort, so the member lists in the table must already be in member order.
    auto [pins, notes] = xrayPlanRouteSwitch({balOf("pool", {"px-"})}, c.members, {{"pool", c.current}}, c.rtt);
    if (c.pinned.empty()) {
      EXPECT_TRUE(pins.empty());
    } else {
      ASSERT_EQ(pins.size(), 1u);
      EXPECT_EQ(pins[0].member, c.pinned);
      EXPECT_EQ(pins[0].balancer, "pool");
    }
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      EXPECT_EQ(notes, std::vector<std::string>{c.note});
    }
  }
  // px-a at 10 ms would qualify, so the missing rule alone prevents the pin. The empty picks map
  // also shows that a balancer without an entry is accepted.
  auto [pins, notes] = xrayPlanRouteSwitch({balOf("lonely", {"px-"}, false)}, {{"px-a", true, 10, 0}}, {}, 500);
  EXPECT_TRUE(pins.empty());
  EXPECT_EQ(notes, std::vector<std::string>{"lonely: no routing rule selects it"});
}

TEST(XrayBalancers, PoolHealthLine) {
  // Delays are written as durations, so 1200 ms becomes 1.2s. A dead member shows no delay.
  EXPECT_EQ(xrayPoolHealthLine({{"fast", true, 85, 0}, {"slow", true, 1200, 0}, {"gone", false, 0, 0}}),
            "[xray] pool health: fast alive 85ms, slow alive 1.2s, gone DEAD");
  // A delay of 0 is unknown and left out, not printed as 0ms.
  EXPECT_EQ(xrayPoolHealthLine({{"new", true, 0, 0}}), "[xray] pool health: new alive");
  EXPECT_EQ(xrayPoolHealthLine({}), "");
}

TEST(XrayBalancers, LegRouterWithoutAnInstance) {
  // A null instance must give an error from all three operations before the router is reached.
  xrayLegRouter r(nullptr);
  EXPECT_EQ(r.GetOverrideTarget("b").error().Text(), "xray: the instance has no router");
  EXPECT_EQ(r.PickTag("udp", 53).error().Text(), "xray: the instance has no router");
  EXPECT_EQ(r.SetOverrideTarget("b", "m").Text(), "xray: the instance has no router");
}

// Answers every HTTP request with 204 after a delay, once `open` has
// fired; the observatory's probes measure it.
std::function<void(base::StreamConn&)> answer204After(milliseconds delay, base::SignalPtr open) {
  return [delay, open](base::StreamConn& c) {
    std::vector<uint8_t> buf(4096);
    std::string got;
    // A request may arrive in pieces, so reading goes on to the blank line that ends the headers.
    // A read that yields nothing ends the handler without an answer.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto r = c.Read(buf);
      if (r.n == 0) return;
      got.append(reinterpret_cast<char*>(buf.data()), r.n);
    }
    // The wait is bounded, so a signal that never fires can't block a handler for good.
    open->WaitFor(std::chrono::seconds(10));
    // The sleep comes after the wait, so once the signal has fired a probe measures little more
    // than this delay.
    std::this_thread::sleep_for(delay);
    // Closing after one answer matches the handler, which serves a single request per connection.
    std::string_view resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    c.Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
    c.Close();
  };
}

// A pool of three freedom legs redirected to a fast server, a slow server
// and a closed port, with an observatory that probes them.
std::string observedPool(const std::string& fast, const std::string& slow, const std::string& closed,
                         const std::string& strategy) {
  // Doubled braces are literal ones in the format string. The redirect sends a leg's probe to that
  // leg's own address, whatever host the probe URL names, so one URL measures three different
  // targets. The interval of an hour keeps further periodic rounds out of the test.
  return fmt::format(
      R"({{"outbounds":[{{"tag":"px-fast","protocol":"freedom","settings":{{"redirect":"{0}"}}}},)"
      R"({{"tag":"px-slow","protocol":"freedom","settings":{{"redirect":"{1}"}}}},)"
      R"({{"tag":"px-dead","protocol":"freedom","settings":{{"redirect":"{2}"}}}}],)"
      R"("observatory":{{"subjectSelector":["px-"],"probeURL":"http://{0}/gen_204","probeInterval":"1h"}},)"
      R"("routing":{{"rules":[{{"network":"tcp,udp","balancerTag":"pool"}}],)"
      R"("balancers":[{{"tag":"pool","selector":["px-"],"strategy":{{"type":"{3}"}}}}]}}}})",
      fast, slow, closed, strategy);
}

struct switchSettingGuard {
  int64_t pin = xraySwitchPinMs.load();
  // Runs on an early return from a failed ASSERT too, so a short pin length does not leak into
  // later tests.
  ~switchSettingGuard() { xraySwitchPinMs.store(pin); }
};

// Waits until the route log has had `line`, keeping what it drains in `log`.
bool routeLogGets(std::string& log, std::string_view line) {
  return testsupport::Eventually(
      [&] {
        // Drained text is appended, because the line looked for may come in a later drain than the
        // lines checked afterwards.
        log += drainRouteLog();
        return log.find(line) != std::string::npos;
      },
      std::chrono::seconds(3));
}

TEST(XraySeamlessSwitch, PinsAClearlyFasterAliveMemberAndReleasesIt) {
  switchSettingGuard guard;
  auto open = base::Signal::Make();
  // The two delays lie far enough apart for the order of the measured members to be predictable.
  xrayTestServer fast(answer204After(milliseconds(30), open)), slow(answer204After(milliseconds(400), open));
  // Declared after the servers and so destroyed before them: on an early return the signal fires
  // first, and waiting handlers finish instead of sitting out their ten seconds.
  struct opensAtLast {
    base::SignalPtr s;
    ~opensAtLast() { s->Fire(); }
  } opener{open};
  // A port with no server behind it makes px-dead fail its probes.
  const std::string closed = fmt::format("127.0.0.1:{}", testsupport::FreePort());
  auto t = xrayTestTransport(observedPool(fast.addr(), slow.addr(), closed, "random"), true);
  ASSERT_TRUE(t);
  // The started instance's observatory runs a round of its own at once; the
  // servers hold its answers, so no member is alive yet.
  EXPECT_FALSE(t->maybeSwitchRoute(5000)) << "no member is alive yet";
  open->Fire();
  // That round ends before the test's own, which alone writes the verdicts
  // read below.
  engine::Observatory* obs = t->inst->engine()->observatory();
  obs->Stop();
  obs->Probe();
  auto m = t->xrayAliveMembers();
  // The dead leg is still listed; it only sorts last.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].tag, "px-fast");
  EXPECT_EQ(m[1].tag, "px-slow");
  EXPECT_EQ(m[2].tag, "px-dead");
  EXPECT_FALSE(m[2].alive);
  // A delay of 0 would never be pinned, and the next check derives its limit from this value.
  ASSERT_GT(m[0].delayMs, 0);

  drainRouteLog();
  // At exactly twice the fastest delay the comparison is between equal numbers and fails, and the
  // slower leg fails it by more.
  EXPECT_FALSE(t->maybeSwitchRoute(2 * m[0].delayMs)) << "not clearly better";
  EXPECT_EQ(t->avoided(), "");

  // A short pin ends by itself.  The release writes its line after it
  // cleared the pin and the override target, on the timer's thread.
  auto& router = t->inst->engine()->router();
  // Well inside the three seconds routeLogGets waits for the release line.
  xraySwitchPinMs.store(300);
  // At 5000 ms both alive legs are fast enough, so px-fast wins by coming first in member order.
  ASSERT_TRUE(t->maybeSwitchRoute(5000));
  std::string log;
  ASSERT_TRUE(routeLogGets(log, "route pin on px-fast released — the balancer's own strategy decides again")) << log;
  EXPECT_NE(log.find("route severely degraded (5000ms) → SEAMLESS switch: new connections pinned pool -> px-fast ("),
            std::string::npos)
      << log;
  // 300 ms divided into whole seconds gives 0.
  EXPECT_NE(log.find("for 0s, tunnel + open connections untouched"), std::string::npos) << log;
  EXPECT_EQ(t->avoided(), "");
  // The fallback "x" tells a cleared override, which is an empty string, from a balancer the
  // router does not know.
  EXPECT_EQ(router.GetOverrideTarget("pool").value_or("x"), "");

  // While a pin lasts, new connections follow it.
  xraySwitchPinMs.store(600000);
  ASSERT_TRUE(t->maybeSwitchRoute(5000));
  EXPECT_EQ(t->avoided(), "px-fast");
  EXPECT_EQ(router.GetOverrideTarget("pool").value_or(""), "px-fast");
  // Under the random strategy a single match could be chance; five in a row point to the override.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(router.PickRoute(base::Context::Background(), {engine::Network::kTCP, "192.0.2.1", 443}).value_or(""),
              "px-fast");
  }
  log = drainRouteLog();
  EXPECT_NE(log.find("new connections pinned pool -> px-fast ("), std::string::npos) << log;
  EXPECT_NE(log.find("for 600s, tunnel + open connections untouched"), std::string::npos) << log;

  // A second switch while pinned never picks the pinned member again.
  auto [pins, notes] =
      xrayPlanRouteSwitch(xrayBalancers(t->rebuildJSON), m, {{"pool", {"px-fast"}}}, 5000);
  // With px-fast excluded, px-slow at roughly 400 ms still qualifies: 800 is below 5000 and 400 is
  // below 1200.
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].member, "px-slow");
  std::lock_guard lk(t->sw.mu);
  // Ends the ten-minute timer with the test; the lock is taken because the timer is part of the
  // guarded state.
  t->sw.releaseTimer.Stop();
}

TEST(XraySeamlessSwitch, AnOlderReleaseLeavesANewerPinSet) {
  switchSettingGuard guard;
  auto t = std::make_shared<xrayTransport>();
  {
    // Sets the state a switch would leave behind, with generation 7 standing for the newest pin.
    std::lock_guard lk(t->sw.mu);
    t->sw.pins = {{"pool", "px-b"}};
    t->sw.pinned = "px-b";
    t->sw.until = base::Now() + std::chrono::seconds(60);
    t->sw.gen = 7;
  }
  // Generation 6 is not the current 7, so this release returns before it clears anything.
  t->releaseRouteSwitch({{"pool", "px-a"}}, 6);
  EXPECT_EQ(t->avoided(), "px-b");
  // While a selector runs the pool has no pin of the transport's own.
  t->sel = std::make_shared<xrayRecordingSelector>();
  EXPECT_EQ(t->avoided(), "");
  // Removing the selector brings the pin back into view, which shows it was hidden and not
  // cleared.
  t->sel = nullptr;
  EXPECT_EQ(t->avoided(), "px-b");
  // The generation matches, so the state is cleared. Without an instance the release then stops
  // before any router call.
  t->releaseRouteSwitch({{"pool", "px-b"}}, 7);
  EXPECT_EQ(t->avoided(), "");
  std::lock_guard lk(t->sw.mu);
  // A release advances the generation as well, from 7 to 8, so repeating the same release would
  // have no effect.
  EXPECT_EQ(t->sw.gen, 8u);
  EXPECT_TRUE(t->sw.pins.empty());
}

}  // namespace
}  // namespace config
