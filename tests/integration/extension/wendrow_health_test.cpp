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

#include "extension/redaction.h"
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
  std::string startPool(const std::string& node, const nlohmann::json& extraProfile = nlohmann::json::object()) {
    if (!bed().StartWendrow(node, extraProfile)) return "";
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

  // Waits (bounded) until the route decision's chosen route is `leg`.
  static bool chosen(const std::string& leg) {
    return testsupport::Eventually(
        [&] {
          const nlohmann::json d = bed().RouteDecision();
          return d.is_object() && d["chosen"].is_object() && d["chosen"].value("name", "") == leg;
        },
        10s);
  }

  static std::string reconnectState() { return testsupport::ReadFile(bed().coreDir() + "/roska-reconnect-state"); }

  static inline PoolBed* shared_ = nullptr;
  static inline std::string startErr_;
};

// Joins a test's helper thread however the test leaves.
struct whJoinOnExit {
  std::thread& t;
  ~whJoinOnExit() {
    if (t.joinable()) t.join();
  }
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
  whJoinOnExit joinDownload{dl};
  std::this_thread::sleep_for(1500ms);
  ASSERT_FALSE(downloadDone.load()) << download.output;

  // `Wendrow status` names the server of the leg that carries traffic: the
  // winner's, then, within 2 s of the switch, the new leg's.
  auto serverOf = [&](const std::string& leg) { return bed().server() + ":" + std::to_string(bed().legPort(leg)); };
  EXPECT_TRUE(testsupport::Eventually([&] { return bed().Status().value("server", "") == serverOf(first); }, 5s))
      << bed().Status().dump();
  const size_t logFrom = bed().RouteLog().size();
  std::atomic<bool> watching{true}, named{false};
  whClock::time_point switchAt{}, statusAt{};  // the watch's until `named`
  std::string statusServer;
  std::thread watch([&] {
    while (watching && statusAt == whClock::time_point{}) {
      if (switchAt == whClock::time_point{} && bed().RouteLog().find("→ pinned pool → px-", logFrom) != std::string::npos) {
        switchAt = whClock::now();
      }
      const std::string server = bed().Status().value("server", "");
      if (switchAt != whClock::time_point{} && server != serverOf(first)) {
        statusAt = whClock::now();
        statusServer = server;
        named = true;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  whJoinOnExit joinWatch{watch};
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
  EXPECT_TRUE(chosen(next)) << bed().RouteDecision().dump();
  EXPECT_TRUE(testsupport::Eventually([&] { return named.load(); }, 5s));
  watching = false;
  watch.join();
  ASSERT_TRUE(named.load()) << bed().Status().dump();
  EXPECT_EQ(statusServer, serverOf(next));
  EXPECT_LE(whMs(statusAt - switchAt), 2000) << "the status named the new leg's server late";
  // The log files say that another leg took over (with the addresses
  // masked, as every line of the log has them).
  const std::string took = extlog::RedactLogText("traffic now goes through " + serverOf(next) + " instead of " +
                                                 serverOf(first));
  const std::string logFiles = testsupport::Run("cat " + bed().dir.File("logs") + "/*.log").output;
  const size_t tookAt = logFiles.find(took);
  ASSERT_NE(tookAt, std::string::npos) << took;
  const size_t lineAt = logFiles.rfind('\n', tookAt);
  EXPECT_NE(logFiles.substr(lineAt == std::string::npos ? 0 : lineAt, tookAt - lineAt).find("[info]"),
            std::string::npos)
      << "at info level";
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

// The pool fails over from the first leg of the plan; its server answers
// again, and the device moves to another network (a new source address,
// the tunnel untouched): the dead leg is asked at once with the fail-back
// probe pair, passes both, and once the replacement has been pinned for
// legMinDwell (60 s, run here at its own length) the pool returns to the
// leg the plan prefers.  The pool ranks its legs, and the rank's own wait
// for the same 60 s on the pin ends at the same moment as the fail-back's:
// whichever of the two runs first moves the pool back (the other then finds
// it there), so the return is either's line.
TEST_F(WendrowHealth, AFailedOverLegAnsweringAgainTakesThePoolBack) {
  // The other legs are slow during the race, so the plan's first leg wins.
  ASSERT_TRUE(bed().SetLeg("px-b", LegState::slow));
  ASSERT_TRUE(bed().SetLeg("px-c", LegState::slow));
  const std::string first = startPool(bed().PoolNode());
  ASSERT_EQ(first, "px-a") << bed().RouteLog();
  ASSERT_TRUE(bed().SetLeg("px-b", LegState::up));
  ASSERT_TRUE(bed().SetLeg("px-c", LegState::up));
  ASSERT_TRUE(page(5));
  auto traffic = bed().StartTraffic();

  const size_t from = bed().RouteLog().size();
  ASSERT_TRUE(bed().SetLeg("px-a", LegState::silenced));
  ASSERT_TRUE(bed().LogShows("[sel] px-a DEAD (", 40, from)) << bed().RouteLog().substr(from);
  ASSERT_TRUE(bed().LogShows("→ pinned pool → px-", 20, from)) << bed().RouteLog().substr(from);
  const auto pinnedAt = whClock::now();
  {
    const std::string log = bed().RouteLog().substr(from);
    const std::string pin = "→ pinned pool → ";
    ASSERT_NE(log.substr(log.find(pin) + pin.size(), 4), "px-a") << log;
  }

  // Quiet from here on: the leg the pool runs on answers nothing else while
  // the silent connection below waits.
  traffic.reset();
  ASSERT_TRUE(bed().SetLeg("px-a", LegState::up));
  const size_t movedFrom = bed().RouteLog().size();
  struct whBackHome {
    ~whBackHome() { bed().MoveAppNetwork(false); }
  } backHome;
  ASSERT_TRUE(bed().MoveAppNetwork(true));
  // The selector reads the network when something happens on the pool: here
  // a connection to a server that never answers (its early silence).
  auto hold = bed().HoldConnection();
  ASSERT_TRUE(bed().LogShows("[sel] network changed (", 20, movedFrom)) << bed().RouteLog().substr(movedFrom);
  const std::string waits = "[sel] fail-back: px-a passed 2 probes — the return waits ";
  // The switch back, after the pair passed.
  const auto returned = [&](const std::string& log) {
    const size_t passed = log.find(waits);
    if (passed == std::string::npos) return false;
    if (log.find("[sel] fail-back: px-a passed 2 probes → pinned pool → px-a", passed) != std::string::npos) return true;
    const size_t rank = log.find("[sel] rank: px-a (", passed);
    if (rank == std::string::npos) return false;
    const std::string line = log.substr(rank, log.find('\n', rank) - rank);
    return line.ends_with(" → pinned pool → px-a");
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return returned(bed().RouteLog().substr(movedFrom)); }, 90s))
      << bed().RouteLog().substr(movedFrom);
  const std::string log = bed().RouteLog().substr(movedFrom);
  // The pair passed well inside the dwell, so the return waited for it.
  EXPECT_NE(log.find(waits), std::string::npos) << log;
  EXPECT_NE(log.find("(legMinDwell)"), std::string::npos) << log;
  EXPECT_GE(whClock::now() - pinnedAt, 55s) << "the return came before legMinDwell";
  EXPECT_TRUE(chosen("px-a")) << bed().RouteDecision().dump();
  // New connections leave through the preferred leg again.
  const int64_t before = bed().LegConnections("px-a");
  for (int i = 0; i < 3; i++) EXPECT_TRUE(page(5));
  EXPECT_GT(bed().LegConnections("px-a"), before);
  EXPECT_EQ(bed().WendrowLog().find("tunnel stopped"), std::string::npos) << "no restart";
}

// The backend stalls every bulk download after 8 KiB: the post-connect
// bulk check finds the active leg frozen, and the failover finds no other
// leg that passes the same bulk probe, so the frozen leg is kept and traffic
// goes on through it.  The stay looks for a way out one step of the re-check
// ladder later (15 s, run at its own length); by then the backend answers
// whole again, and the kept leg passes the bulk probe itself: the freeze is
// over, with no switch.
TEST_F(WendrowHealth, AFrozenLegThatNothingBeatsIsKeptAndCheckedAgain) {
  ASSERT_EQ(bed().StartBackend(bed().PoolNode()), "");
  nlohmann::json policy = bed().BackendPolicy();
  policy["bulkProbe"] = true;
  struct whThawOnExit {
    ~whThawOnExit() {
      bed().FreezeBulk(false);
      bed().wendrowEnv.clear();
    }
  } thaw;
  ASSERT_TRUE(bed().FreezeBulk(true));
  const std::string first = startPool(bed().PoolNode(), {{"reconnectPolicy", policy}});
  ASSERT_FALSE(first.empty()) << bed().WendrowLog();
  auto traffic = bed().StartTraffic();

  ASSERT_TRUE(bed().LogShows("[sel] " + first + " frozen after ", 30)) << bed().RouteLog();
  const std::string kept = "[sel] " + first + " kept frozen: the next look for a way out in 15s";
  ASSERT_TRUE(bed().LogShows(kept, 40)) << bed().RouteLog();
  const auto keptAt = whClock::now();
  {
    const std::string log = bed().RouteLog();
    const auto stay = log.find("[sel] " + first + " frozen (bulk probe) but no other leg passes the same probe — "
                               "staying on it, next check in 600s");
    ASSERT_NE(stay, std::string::npos) << log;
    // Both other legs took the bulk probe in the failover.
    const std::string line = log.substr(stay, log.find('\n', stay) - stay);
    for (const auto& leg : wendrowpool::kLegs) {
      if (leg == first) continue;
      EXPECT_NE(line.find(leg), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(page(5)) << "the kept leg carries the traffic";

  const size_t keptFrom = bed().RouteLog().size();
  ASSERT_TRUE(bed().FreezeBulk(false));
  ASSERT_TRUE(bed().LogShows("[sel] " + first + " passes the same bulk probe again (", 40, keptFrom))
      << bed().RouteLog().substr(keptFrom);
  EXPECT_GE(whClock::now() - keptAt, 14s) << "the look came before its step";
  const std::string log = bed().RouteLog();
  EXPECT_NE(log.find("the freeze is over: no switch", keptFrom), std::string::npos) << log.substr(keptFrom);
  EXPECT_EQ(log.find("→ pinned pool →"), std::string::npos) << "the frozen leg was never left\n" << log;
  EXPECT_TRUE(chosen(first)) << bed().RouteDecision().dump();
  EXPECT_TRUE(page(5));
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

// wireguard-go in the server namespace, as the peer of an AmneziaWG leg
// (plain WireGuard: no obfuscation values): tunnel 10.9.0.1/24, the client
// 10.9.0.2.  The server's own addresses (the page server) are reached
// through it.
struct whWireguardGo {
  std::string ifname, serverPub, clientPriv;
  uint16_t port = 0;
  std::unique_ptr<testsupport::Process> proc;
  std::string error;

  whWireguardGo(PoolBed& bed, const std::string& ifn) : ifname(ifn) {
    auto key = [](const std::string& cmd) {
      auto r = testsupport::Run(cmd);
      return r.ok() && r.output.size() > 1 ? r.output.substr(0, r.output.size() - 1) : std::string();
    };
    const std::string serverPriv = key("wg genkey");
    clientPriv = key("wg genkey");
    serverPub = key("echo " + serverPriv + " | wg pubkey");
    const std::string clientPub = key("echo " + clientPriv + " | wg pubkey");
    if (serverPub.empty() || clientPub.empty()) {
      error = "wg could not make keys";
      return;
    }
    bed.dir.Write("wg-server.key", serverPriv + "\n");
    port = testsupport::FreePort(false);
    const std::string ns = bed.serverNetns();
    proc = std::make_unique<testsupport::Process>(
        std::vector<std::string>{"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go", "-f", ifname},
        ns);
    const bool set = testsupport::Eventually(
        [&] {
          return testsupport::Run("ip netns exec " + ns + " wg set " + ifname + " private-key " +
                                  bed.dir.File("wg-server.key") + " listen-port " + std::to_string(port) + " peer " +
                                  clientPub + " allowed-ips 10.9.0.2/32 >/dev/null 2>&1")
              .ok();
        },
        10s);
    if (!set || !testsupport::Run("ip -n " + ns + " addr replace 10.9.0.1/24 dev " + ifname + " && ip -n " + ns +
                                  " link set " + ifname + " up")
                     .ok()) {
      error = "wireguard-go did not come up: " + proc->Log();
    }
  }
  // The pool's AmneziaWG outbound to this peer.
  std::string outbound(const std::string& tag, const std::string& server) const {
    return fmt::format(
        R"({{"tag":"{}","protocol":"awg","settings":{{"privateKey":"{}","address":["10.9.0.2/32"],"mtu":1420,)"
        R"("peers":[{{"publicKey":"{}","endpoint":"{}:{}","allowedIps":["0.0.0.0/0"]}}]}}}})",
        tag, clientPriv, serverPub, server, port);
  }
};

// An AmneziaWG leg (to wireguard-go) carries the pool; its server is
// killed while pages keep being fetched: the leg reports its stall, the
// stall becomes a suspicion, and the pool fails over to the next leg.
// Everything runs on the product's own timings.
TEST_F(WendrowHealth, AKilledAmneziaWGLegStallsAndFailsOver) {
  if (testsupport::FindBinary("wireguard-go").empty() || testsupport::FindBinary("wg").empty()) {
    GTEST_SKIP() << "wireguard-go or wg is not installed; run scripts/install-deps.sh";
  }
  whWireguardGo wg(bed(), "wph" + std::to_string(::getpid() % 100000));
  ASSERT_TRUE(wg.error.empty()) << wg.error;
  std::string node = bed().PoolNode();
  const std::string head = R"("outbounds":[)";
  node.insert(node.find(head) + head.size(), wg.outbound("px-w", bed().server()) + ",");
  // The supervisor probes every 30 s, so its own silence verdict does not
  // come first.
  const std::string first =
      startPool(node, {{"reconnectPolicy", {{"reconnectEnabled", true}, {"probeIntervalSec", 30}}}});
  ASSERT_EQ(first, "px-w") << bed().RouteLog();
  ASSERT_TRUE(page(5)) << bed().RouteLog();

  // An upload that keeps sending through the leg (to a sink in the server
  // namespace); no new connection is opened after the kill, so the leg's
  // own stall report, not a new connection's silence, is the evidence.
  const uint16_t sinkPort = testsupport::FreePort();
  testsupport::Process sink({"python3", "-c",
                             "import socket,sys\n"
                             "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                             "s.bind((sys.argv[1],int(sys.argv[2])));s.listen();print('listening',flush=True)\n"
                             "c,_=s.accept()\n"
                             "while c.recv(65536): pass\n",
                             bed().server(), std::to_string(sinkPort)},
                            bed().serverNetns());
  ASSERT_TRUE(testsupport::Eventually([&] { return sink.Log().find("listening") != std::string::npos; }, 10s));
  std::thread upload([&] {
    bed().App("curl -sS -m 20 --limit-rate 2k -T /dev/zero telnet://" + bed().server() + ":" +
                  std::to_string(sinkPort),
              25);
  });
  whJoinOnExit joinUpload{upload};
  std::this_thread::sleep_for(2s);

  const size_t from = bed().RouteLog().size();
  wg.proc.reset();
  const bool moved = bed().LogShows("→ pinned pool → px-", 40, from);
  const std::string log = bed().RouteLog().substr(from);
  ASSERT_TRUE(moved) << log;
  const auto sus = log.find("[sel] px-w SUSPECT (");
  const auto dead = log.find("[sel] px-w DEAD (");
  ASSERT_NE(sus, std::string::npos) << log;
  ASSERT_NE(dead, std::string::npos) << log;
  EXPECT_LT(sus, dead) << log;
  EXPECT_NE(log.find("[sel] px-w SUSPECT (awg: "), std::string::npos) << "the leg's own stall report\n" << log;
  EXPECT_TRUE(page(5));
  EXPECT_EQ(bed().RouteLog().find(wg.clientPriv), std::string::npos) << "no key in the route log";
}

}  // namespace
