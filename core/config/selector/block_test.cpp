// Blocking a pool whose legs all failed: the phase it blocks in, the verdict
// and refusal it hands out, when a "requiredDown" block is stamped, and the
// confirm a passing re-check needs before it revives a required leg.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/config/selector/health_test_support.h"
#include "core/config/selector/race_settings.h"
#include "core/config/selector/selector_testing.h"
#include "core/platerrors/platform_error.h"

namespace config {
namespace {

using namespace seltest;

// A script that answers the first `passes` probes and refuses every later
// one.
scriptProber::script passThenRefuse(int passes) {
  auto n = std::make_shared<std::atomic<int>>(0);
  return [n, passes](const base::Context& ctx, int attempt) {
    if (n->fetch_add(1) < passes) return scriptProber::answer(base::milliseconds(30))(ctx, attempt);
    return scriptProber::refuse()(ctx, attempt);
  };
}

// Whether the pool has required legs decides the phase, the verdict, the
// gate's refusal and the line; a required leg that the build could not use
// is down before anything is tried, and that block is stamped at once.
TEST(SelBlock, TheBlockFollowsWhetherThePoolHasRequiredLegs) {
  struct tc {
    const char* name;
    std::vector<legSpec> legs;
    std::string phase, code, message, refusal, line;
    bool stampedAtOnce;
  } cases[] = {
      {"no required leg",
       {{"a"}, {"b", "vless", "", "b.other:443"}},
       "noLeg",
       "ERR_PROXY_SERVER_UNREACHABLE",
       "no leg of the pool answered (2 tried)",
       "xray: no leg of the pool is available",
       "[sel] NO LEG — refusing new connections, re-check in 15s",
       false},
      // The leg that refuses first is not the required one.
      {"a required leg among others",
       {{"a"}, {"b", "vless", "", "b.other:443", true}},
       "requiredDown",
       "ERR_REQUIRED_ROUTE_UNAVAILABLE",
       "required leg b unavailable (rst)",
       "xray: the required leg is unavailable",
       "[sel] REQUIRED leg b unavailable (rst) — tunnel kept up and blocking, re-check in 15s",
       false},
      {"the required leg broken at build",
       {{"a", "vless", "", "", true, true}},
       "requiredDown",
       "ERR_REQUIRED_ROUTE_UNAVAILABLE",
       "required leg a unavailable (build: test build failure)",
       "xray: the required leg is unavailable",
       "[sel] REQUIRED leg a cannot be used (build: test build failure) — tunnel blocks",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pubRecorder pubs;
    harness h;
    for (const auto& l : c.legs) h.prober->set(l.tag, scriptProber::refuse());
    h.make(makePlan(c.legs));
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == c.phase; }, legRaceDeadline)) << h.allLines();
    ASSERT_TRUE(h.settle());
    // A refusal that arrives after a stagger step counts as silence there:
    // the loss's cause word is then "hello" instead of "rst".
    const std::string word = h.locked([](xrayLegSel& s) { return s.downCause; });
    auto withWord = [&](std::string t) {
      if (word == "hello" && t.find("(rst)") != std::string::npos) t.replace(t.find("(rst)"), 5, "(hello)");
      return t;
    };
    auto pe = platerrors::ToPlatformError(h.sel->connectVerdict(base::seconds(1)));
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->Code, c.code);
    EXPECT_EQ(pe->Message, withWord(c.message));
    EXPECT_EQ(h.sel->gate(base::Context::Background(), false, false).Text(), c.refusal);
    EXPECT_TRUE(h.logged(withWord(c.line))) << h.allLines();
    EXPECT_EQ(h.sel->requiredDown(), c.phase == "requiredDown");
    EXPECT_TRUE(h.sel->blocked());
    auto p = pubs.all();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_FALSE(p[0].alive);
    EXPECT_EQ(p[0].required, c.stampedAtOnce);
    // A block that is stamped at once arms no stamp timer, and a pool
    // without required legs is never stamped.
    EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.reqTm != nullptr; }),
              c.phase == "requiredDown" && !c.stampedAtOnce);
    if (c.phase == "noLeg") {
      h.runUntil([] { return false; }, base::seconds(60), {}, base::milliseconds(250));
      for (const auto& x : pubs.all()) EXPECT_FALSE(x.required) << "a pool without required legs was stamped";
    }
  }
}

// Re-checks that were cancelled, or that the device's own network refused,
// are no failures: after 20 s such a block is still unstamped, and the first
// round that fails for real stamps it at once, not at a later timer.
TEST(SelBlock, OnlyARealFailureStampsARequiredBlock) {
  const scriptProber::script cancelled = [](const base::Context&, int) {
    legProbeResult r;
    r.cancelled = true;
    r.err = base::NewError("context canceled");
    return r;
  };
  struct tc {
    const char* name;
    scriptProber::script first;
  } cases[] = {
      {"cancelled", cancelled},
      {"refused by the device's own network", scriptProber::local()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pubRecorder pubs;
    harness h;
    ASSERT_TRUE(startRequiredDown(h, legRaceDeadline)) << h.allLines();
    const base::TimePoint downAt = h.clock->Now();
    h.prober->set("a", c.first);
    const int before = h.prober->callsOf("a");
    // The first re-check (15 s) fails to judge; the stamp timer fires at 20 s.
    h.runUntil([] { return false; }, base::seconds(25), {}, base::milliseconds(250));
    ASSERT_GT(h.prober->callsOf("a"), before) << h.allLines();
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(pubs.all().size(), 1u) << "stamped without a failed round\n" << h.allLines();
    EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.reqFails; }), 0);

    // The leg now refuses for real: the round that hears it stamps the block.
    h.prober->set("a", scriptProber::refuse());
    const int asked = h.prober->callsOf("a");
    ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > asked; }, base::seconds(120), {},
                           base::milliseconds(250)))
        << h.allLines();
    const base::TimePoint failedAt = h.clock->Now();
    ASSERT_TRUE(h.settle());
    auto p = pubs.all();
    ASSERT_EQ(p.size(), 2u) << h.allLines();
    EXPECT_FALSE(p[1].alive);
    EXPECT_TRUE(p[1].required);
    EXPECT_EQ(p[1].tag, "a");
    EXPECT_GT(failedAt - downAt, base::seconds(25));
    EXPECT_EQ(h.phase(), "requiredDown");
  }
}

// A re-check that passes is confirmed 2 s later; a confirm that fails keeps
// the block, counts one failure (which stamps it once it lasted 20 s) and
// moves the ladder on to its next step.
TEST(SelBlock, AFailedConfirmKeepsTheBlockAndMovesTheLadder) {
  pubRecorder pubs;
  harness h;
  ASSERT_TRUE(startRequiredDown(h, legRaceDeadline)) << h.allLines();
  const base::TimePoint downAt = h.clock->Now();
  const int before = h.prober->callsOf("a");
  h.prober->set("a", passThenRefuse(1));

  // 15 s: the re-check passes; 2 s later its confirm fails.
  ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") == before + 1; }, base::seconds(16), {},
                         base::milliseconds(100)));
  const base::TimePoint passedAt = h.clock->Now();
  EXPECT_GE(passedAt - downAt, base::seconds(15));
  ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") == before + 2; }, base::seconds(3), {},
                         base::milliseconds(100)));
  EXPECT_GE(h.clock->Now() - passedAt, base::seconds(2));
  ASSERT_TRUE(h.quiet());
  EXPECT_EQ(h.phase(), "requiredDown");
  EXPECT_FALSE(h.logged("answers again")) << h.allLines();
  EXPECT_EQ(h.locked([](xrayLegSel& s) { return s.reqFails; }), 1);
  EXPECT_EQ(h.sel->gate(base::Context::Background(), false, false).Text(), "xray: the required leg is unavailable");

  // The failure stamps the block at 20 s.
  ASSERT_TRUE(h.runUntil([&] { return pubs.all().size() == 2; }, base::seconds(5), {}, base::milliseconds(100)));
  EXPECT_TRUE(pubs.all()[1].required);

  // The ladder moved on: the next re-check comes 30 s after the confirm,
  // not 15 s.
  const base::TimePoint confirmAt = passedAt + base::seconds(2);
  ASSERT_TRUE(h.runUntil([&] { return h.prober->callsOf("a") > before + 2; }, base::seconds(60), {},
                         base::milliseconds(250)))
      << h.allLines();
  EXPECT_GE(h.clock->Now() - confirmAt, base::seconds(30));
  EXPECT_LT(h.clock->Now() - confirmAt, base::seconds(31));
}

// Pins publications with a route decision, as the route log receives them.
struct decisionRecorder {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<legSelSnapshot>> got = std::make_shared<std::vector<legSelSnapshot>>();
  decisionRecorder() {
    setLegPinsPublish([mu = mu, got = got](int64_t, const liveTransportPtr&, bool, const legSelSnapshot& s) {
      std::lock_guard lk(*mu);
      if (s.Report) got->push_back(s);
    });
  }
  ~decisionRecorder() { setLegPinsPublish(legPinsPublishImpl); }
  std::vector<legSelSnapshot> all() {
    std::lock_guard lk(*mu);
    return *got;
  }
};

// A pool blocked after its active leg died comes back through a re-check:
// the leg that was active owes the route decision "answered again after the
// outage"; another leg is a switch, and the decision gives no reason.
TEST(SelBlock, AReviveSaysWhetherTheOldLegCameBackOrAnotherTookOver) {
  struct tc {
    const char* name;
    std::string answers, decision;
    bool switched;
  } cases[] = {
      {"the active leg answers again", "A", "answered again after the outage (re-check)", false},
      {"another leg answers", "B", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hPool p({{"A", "tls", "h1"}, {"B", "tls", "h2"}});
    p.startSteady();
    ASSERT_EQ(p.active(), "A") << p.dump();
    p.prober->script("A", kProbeLight, hSilent());
    p.prober->script("B", kProbeLight, hFail());
    p.sel->onProbeMiss("");
    p.run(std::chrono::seconds(15));
    p.sel->onSupervisorDead();
    p.run(std::chrono::seconds(1));
    ASSERT_EQ(p.phase(), "noLeg") << p.dump();
    const size_t switchesBefore = p.sel->snapshot().Switches.size();

    decisionRecorder decisions;
    const std::string other = c.answers == "A" ? "B" : "A";
    p.prober->script(c.answers, kProbeLight, hOK(40));
    p.prober->script(other, kProbeLight, hFail());
    for (int i = 0; i < 400 && p.phase() != "steady"; i++) p.run(std::chrono::milliseconds(500));
    ASSERT_EQ(p.phase(), "steady") << p.dump();
    EXPECT_EQ(p.active(), c.answers);
    EXPECT_EQ(p.pin("proxy"), c.answers);
    auto got = decisions.all();
    ASSERT_FALSE(got.empty()) << p.dump();
    EXPECT_EQ(got.front().Decision, c.decision);
    EXPECT_EQ(got.front().DecisionMs, 40);
    auto sw = p.sel->snapshot().Switches;
    EXPECT_EQ(sw.size() > switchesBefore, c.switched);
    if (c.switched && !sw.empty()) {
      EXPECT_EQ(sw.back().From, "A");
      EXPECT_EQ(sw.back().To, "B");
    }
  }
}

// A re-check of a blocked pool sweeps its legs in rounds of up to three,
// one leg per server in a round; a failed round is followed by the next
// 0.5 s after it ends, and the sweep ends with one line and waits for the
// ladder's next step.
TEST(SelBlock, ARecheckSweepsThePoolInRoundsOfThreeServers) {
  struct tc {
    const char* name;
    std::vector<legSpec> legs;
    std::vector<std::set<std::string>> rounds;
  } cases[] = {
      {"seven legs on seven servers",
       {{"l0"}, {"l1"}, {"l2"}, {"l3"}, {"l4"}, {"l5"}, {"l6"}},
       {{"l0", "l1", "l2"}, {"l3", "l4", "l5"}, {"l6"}}},
      {"two legs of one server",
       {{"a", "vless", "", "one.example:443"}, {"b", "vless", "", "one.example:8443"}, {"c"}, {"d"}},
       {{"a", "c", "d"}, {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    auto mu = std::make_shared<std::mutex>();
    auto asked = std::make_shared<std::vector<std::pair<std::string, base::TimePoint>>>();
    for (const auto& l : c.legs) {
      h.prober->set(l.tag, [mu, asked, clock = h.clock, tag = l.tag](const base::Context& ctx, int attempt) {
        {
          std::lock_guard lk(*mu);
          asked->push_back({tag, clock->Now()});
        }
        return scriptProber::refuse()(ctx, attempt);
      });
    }
    h.make(makePlan(c.legs));
    h.sel->start();
    ASSERT_TRUE(h.runUntil([&] { return h.phase() == "noLeg"; }, legRaceDeadline)) << h.allLines();
    ASSERT_TRUE(h.settle());
    const base::TimePoint downAt = h.clock->Now();
    {
      std::lock_guard lk(*mu);
      asked->clear();
    }
    // The first ladder step (15 s), its sweep, and the next step (30 s).
    h.runUntil([] { return false; }, base::seconds(15) + base::milliseconds(500) * int(c.rounds.size() - 1) +
                                          base::seconds(31));
    std::lock_guard lk(*mu);
    std::map<base::TimePoint, std::set<std::string>> byTime;
    for (const auto& [tag, at] : *asked) byTime[at].insert(tag);
    std::string seen;
    for (const auto& [at, tags] : byTime) {
      seen += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(at - downAt).count()) + ":";
      for (const auto& t : tags) seen += " " + t;
      seen += "\n";
    }
    // The sweep at 15 s and the one a step later, round for round.
    ASSERT_EQ(byTime.size(), 2 * c.rounds.size()) << seen;
    auto it = byTime.begin();
    for (size_t i = 0; i < c.rounds.size(); ++i, ++it) {
      EXPECT_EQ(it->first - downAt, base::seconds(15) + base::milliseconds(500) * int(i)) << "round " << i;
      EXPECT_EQ(it->second, c.rounds[i]) << "round " << i;
    }
    const base::TimePoint sweepEnd = std::prev(it)->first;
    EXPECT_EQ(it->first - sweepEnd, base::seconds(30)) << "the next step of the ladder";
    EXPECT_EQ(it->second, c.rounds[0]);
    EXPECT_TRUE(h.logged(fmt::format("[sel] re-check: none of {} legs answered ({} asked by the sweep) — next in 30s",
                                     c.legs.size(), c.legs.size())))
        << h.allLines();
  }
}

}  // namespace
}  // namespace config
