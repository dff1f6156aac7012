// The leg selector's health end to end: Wendrow runs an "xray" pool of three
// legs through its TUN in namespaces (pool_bed.h), and the servers behind
// the legs are silenced or slowed with nftables and tc in the server's
// namespace while traffic runs.  The route log, the route decision and the
// reconnect state are read as the app reads them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "tests/integration/extension/pool_bed.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;
using wendrowpool::LegState;
using wendrowpool::PoolBed;
using whClock = std::chrono::steady_clock;

// One bed (namespaces and servers) for every test here; each test starts
// its own Wendrow with a fresh state folder.
class WendrowHealth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PoolBed::Missing().empty()) return;
    shared_ = new PoolBed();
    startErr_ = shared_->Start();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    if (std::string why = PoolBed::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(startErr_.empty()) << startErr_;
    for (const auto& leg : wendrowpool::kLegs) ASSERT_TRUE(bed().SetLeg(leg, LegState::up));
    testsupport::Run("rm -rf " + bed().dir.File("state"));
  }
  void TearDown() override {
    if (!shared_) return;
    if (HasFailure() || std::getenv("WPOOL_SHOW_LOG")) {
      std::cout << "---- route log\n" << bed().RouteLog() << "---- Wendrow\n" << bed().WendrowLog();
    }
    bed().StopWendrow();
    for (const auto& leg : wendrowpool::kLegs) bed().SetLeg(leg, LegState::up);
  }
  static PoolBed& bed() { return *shared_; }

  // Starts Wendrow on the whole pool and returns the leg the race pinned
  // ("" when none within the race deadline).
  std::string startPool(const std::string& node) {
    if (!bed().StartWendrow(node)) return "";
    std::string winner;
    testsupport::Eventually(
        [&] {
          const std::string log = bed().RouteLog();
          const auto at = log.find("[sel] race: ");
          const auto w = log.find("winner px-", at == std::string::npos ? 0 : at);
          if (at == std::string::npos || w == std::string::npos) return false;
          winner = log.substr(w + 7, 4);
          return true;
        },
        25s);
    return winner;
  }

  // One page through the tunnel, bounded by `sec` seconds.
  bool page(int sec = 3) const { return bed().PageThrough(sec); }

  static std::string reconnectState() { return testsupport::ReadFile(bed().coreDir() + "/roska-reconnect-state"); }

  static inline PoolBed* shared_ = nullptr;
  static inline std::string startErr_;
};

long whMs(whClock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// The active leg's server is silenced (nftables drop, both directions)
// while a long download runs and new pages keep being fetched.  The route
// log shows the evidence, the suspicion, its confirm, the death and the
// switch; new connections go to the next leg without a restart; the route
// decision names it.  Then the other legs fall silent too: no leg answers,
// and the supervisor's verdict blocks the pool.
TEST_F(WendrowHealth, ASilencedLegFailsOverMidSessionAndAllDeadEndsInTheSupervisorsVerdict) {
  const std::string first = startPool(bed().PoolNode());
  ASSERT_FALSE(first.empty()) << bed().WendrowLog();
  ASSERT_TRUE(page(5)) << "the winner carries the traffic";
  // The network key does not take the tunnel's own routes for a new
  // network.
  EXPECT_EQ(bed().RouteLog().find("[sel] network changed ("), std::string::npos);

  // A long download: 64 MiB at 2 MiB/s, so it is still running when the
  // leg falls silent.
  testsupport::Run("truncate -s 64M " + bed().dir.path() + "/www/big.bin");
  std::atomic<bool> downloadDone{false};
  testsupport::CmdResult download;
  std::thread dl([&] {
    download = bed().App("curl -sS --limit-rate 2M -m 30 -o /dev/null -w '%{size_download}' http://" +
                             bed().server() + ":8080/big.bin",
                         70);
    downloadDone = true;
  });
  struct whJoin {
    std::thread& t;
    ~whJoin() {
      if (t.joinable()) t.join();
    }
  } joinDownload{dl};
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(downloadDone.load()) << download.output;

  const size_t logFrom = bed().RouteLog().size();
  ASSERT_TRUE(bed().SetLeg(first, LegState::silenced));
  const auto silencedAt = whClock::now();
  whClock::time_point firstAt{}, fiveAt{};
  int inARow = 0;
  while (whClock::now() - silencedAt < 45s && fiveAt == whClock::time_point{}) {
    const bool ok = page(3);
    const bool moved = bed().RouteLog().find("→ pinned pool → px-", logFrom) != std::string::npos;
    if (ok && moved) {
      if (firstAt == whClock::time_point{}) firstAt = whClock::now();
      if (++inARow == 5) fiveAt = whClock::now();
    } else {
      inARow = 0;
    }
  }
  const std::string log = bed().RouteLog().substr(logFrom);
  ASSERT_NE(fiveAt, whClock::time_point{}) << log;
  const auto sus = log.find("[sel] " + first + " SUSPECT (");
  const auto confirm = log.find(") — confirm", sus == std::string::npos ? 0 : sus);
  const auto dead = log.find("[sel] " + first + " DEAD (");
  const auto pinned = log.find("→ pinned pool → px-", dead == std::string::npos ? 0 : dead);
  ASSERT_NE(sus, std::string::npos) << log;
  EXPECT_NE(confirm, std::string::npos) << log;
  ASSERT_NE(dead, std::string::npos) << log;
  EXPECT_LT(confirm, dead) << log;
  ASSERT_NE(pinned, std::string::npos) << log;
  const std::string next = log.substr(pinned + std::string("→ pinned pool → ").size(), 4);
  EXPECT_NE(next, first);
  EXPECT_NE(bed().WendrowLog().find("tunnel up"), std::string::npos);
  EXPECT_EQ(bed().WendrowLog().find("tunnel stopped"), std::string::npos) << "no restart";
  EXPECT_TRUE(testsupport::Eventually([&] { return bed().RouteDecision().dump().find(next) != std::string::npos; }, 10s))
      << bed().RouteDecision().dump();
  EXPECT_TRUE(testsupport::Eventually([&] { return reconnectState().find("\"alive\":true") != std::string::npos; }, 15s))
      << reconnectState();

  std::cout << "failover: silence to the first page over the new leg " << whMs(firstAt - silencedAt)
            << " ms, to five pages in a row " << whMs(fiveAt - silencedAt) << " ms\n";

  // Every leg silent: the failover from the new leg finds no other leg; the
  // supervisor's probes get no reply and its verdict blocks the pool.
  const size_t allFrom = bed().RouteLog().size();
  for (const auto& leg : wendrowpool::kLegs) ASSERT_TRUE(bed().SetLeg(leg, LegState::silenced));
  const bool blocked = testsupport::Eventually(
      [&] {
        page(2);
        return bed().RouteLog().find("[sel] NO LEG — refusing new connections", allFrom) != std::string::npos;
      },
      90s);
  const std::string all = bed().RouteLog().substr(allFrom);
  ASSERT_TRUE(blocked) << all;
  const bool stranded = all.find("[sel] " + next + " DEAD but no other leg answers — staying on it (the supervisor "
                                 "decides)") != std::string::npos;
  const bool verdictFirst = all.find("[sel] " + next + " DEAD (") != std::string::npos &&
                            all.find(") and no other leg answers") != std::string::npos;
  EXPECT_TRUE(stranded || verdictFirst) << all;
  EXPECT_TRUE(testsupport::Eventually([&] { return reconnectState().find("\"alive\":false") != std::string::npos; }, 10s))
      << reconnectState();
  EXPECT_EQ(bed().WendrowLog().find("tunnel stopped"), std::string::npos) << "the tunnel stays up";
}

// The active leg's server falls silent only until the suspicion opens:
// the confirm gets its answer, the suspicion is dismissed with a hold-off
// and the leg keeps its pin.
TEST_F(WendrowHealth, ALegBackWithinItsConfirmKeepsItsPin) {
  const std::string first = startPool(bed().PoolNode());
  ASSERT_FALSE(first.empty()) << bed().WendrowLog();
  ASSERT_TRUE(page(5));
  const size_t from = bed().RouteLog().size();
  ASSERT_TRUE(bed().SetLeg(first, LegState::silenced));
  bool suspected = false;
  for (int i = 0; i < 10 && !suspected; i++) {
    std::thread fetch([&] { page(3); });
    suspected = bed().LogShows("[sel] " + first + " SUSPECT (", 4, from);
    if (suspected) bed().SetLeg(first, LegState::up);
    fetch.join();
  }
  ASSERT_TRUE(suspected) << bed().RouteLog().substr(from);
  ASSERT_TRUE(bed().LogShows("[sel] " + first + " answered its confirm probe (", 15, from))
      << bed().RouteLog().substr(from);
  const std::string log = bed().RouteLog().substr(from);
  EXPECT_NE(log.find("hold-off 10s"), std::string::npos) << log;
  EXPECT_EQ(log.find("[sel] " + first + " DEAD"), std::string::npos) << log;
  EXPECT_EQ(log.find("→ pinned pool →"), std::string::npos) << log;
  for (int i = 0; i < 3; i++) EXPECT_TRUE(page(5)) << "the leg carries on";
  EXPECT_EQ(bed().RouteLog().find("→ pinned pool →", from), std::string::npos) << bed().RouteLog().substr(from);
}

// The active leg turns slow (every chunk held 400 ms each way) but keeps
// answering: the supervisor's samples through it go over its slow mark,
// and the selector asks the other legs and moves to one that answers in
// less than half that time.
TEST_F(WendrowHealth, ASlowLegIsReplacedByAFasterOne) {
  const std::string first = startPool(bed().PoolNode());
  ASSERT_FALSE(first.empty()) << bed().WendrowLog();
  ASSERT_TRUE(page(5));
  const size_t from = bed().RouteLog().size();
  ASSERT_TRUE(bed().SetLeg(first, LegState::slow));
  const bool moved = testsupport::Eventually(
      [&] {
        page(5);
        return bed().RouteLog().find("[sel] " + first + " degraded (", from) != std::string::npos;
      },
      100s);
  const std::string log = bed().RouteLog().substr(from);
  ASSERT_TRUE(moved) << log;
  EXPECT_NE(log.find("— slow (over 900ms)"), std::string::npos) << log;
  const auto line = log.find("[sel] " + first + " degraded (");
  const auto to = log.find(") → pinned pool → px-", line);
  ASSERT_NE(to, std::string::npos) << log;
  const std::string next = log.substr(to + std::string(") → pinned pool → ").size(), 4);
  EXPECT_NE(next, first);
  EXPECT_EQ(log.find("[sel] " + first + " DEAD"), std::string::npos) << "slow is not dead\n" << log;
  // New connections leave through the faster leg.
  const auto t0 = whClock::now();
  EXPECT_TRUE(page(5));
  EXPECT_LT(whClock::now() - t0, 800ms) << "the page still came over the slow leg";
}

}  // namespace
