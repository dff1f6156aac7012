// Wendrow with an "xray" pool of three legs (VLESS over TLS and VMess over
// WebSocket to v2ray, Shadowsocks to ss-server), through its TUN in
// namespaces (pool_bed.h): the leg selector's connect race and its pin, leg
// memory on the next connect, blocking and revive, the rebuild and UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

#include "tests/integration/extension/pool_bed.h"

namespace {

using wendrowpool::LegAim;
using wendrowpool::LegState;
using wendrowpool::PoolBed;
using wendrowpool::PoolPlan;

class WendrowPool : public wendrowpool::PoolBedTest {
 protected:
  WendrowPool() : PoolBedTest("WPOOL_SHOW_LOG") {}
};

// The race wins on the third leg while the first one's server accepts and
// never answers and the second one's refuses, within the race deadline; the
// winner is named in the log, pinned in the route decision and carries the
// traffic.  The next connect on the same network asks the last winner first,
// and it wins alone within its head start.
TEST_F(WendrowPool, TheRaceWinsOnTheThirdLegAndTheNextConnectAsksItFirst) {
  PoolPlan plan;
  plan.aim = {{"px-a", LegAim::silent}, {"px-b", LegAim::closed}};
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode(plan))) << bed.WendrowLog();
  ASSERT_TRUE(bed.LogShows("winner px-c ", 20)) << "within the race deadline";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_TRUE(bed.LogShows("(3 touched)", 1));
  EXPECT_TRUE(bed.LogShows("[sel] pool: 3 legs (vless other ss), engine glue/rank, order px-a > px-b > px-c", 1));
  // The engine's router follows the pin: new connections go to the
  // winner's server only.
  std::map<std::string, int64_t> seen;
  for (const auto& leg : wendrowpool::kLegs) seen[leg] = bed.LegConnections(leg);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(bed.PageThrough()) << "the winner carries the traffic";
  EXPECT_GE(bed.LegConnections("px-c") - seen["px-c"], 3);
  EXPECT_EQ(bed.LegConnections("px-a"), seen["px-a"]);
  EXPECT_EQ(bed.LegConnections("px-b"), seen["px-b"]);
  // The route decision names the pin, and the two losers as dead.
  nlohmann::json decision;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        decision = bed.RouteDecision();
        return decision.is_object() && decision["chosen"].value("name", "") == "px-c";
      },
      std::chrono::seconds(10)))
      << decision.dump();
  std::map<std::string, std::string> states;
  for (const auto& l : decision["sel"]["legs"]) states[l.value("tag", "")] = l.value("st", "");
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"px-a", "dead"}, {"px-b", "dead"}, {"px-c", "good"}}))
      << decision.dump();
  ASSERT_TRUE(bed.StopWendrow()) << bed.WendrowLog();

  // Leg memory keys this network by its /16, the same all run long: the
  // tunnel's own routes (in place after the race) do not make it another
  // network.
  EXPECT_EQ(bed.RouteLog().find("network changed"), std::string::npos);
  const nlohmann::json mem = bed.LegMemory();
  ASSERT_TRUE(mem.is_object() && mem["nets"].is_array() && !mem["nets"].empty()) << mem.dump();
  for (const auto& net : mem["nets"]) {
    EXPECT_EQ(net.value("k", ""), bed.expectedNetKey()) << "the key of " << bed.appAddress() << ": " << mem.dump();
  }

  // Every leg's server answers now; the last winner still goes first and
  // answers before the head start runs out.
  const size_t before = bed.RouteLog().size();
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode())) << bed.WendrowLog();
  EXPECT_TRUE(bed.LogShows("net " + bed.expectedNetKey().substr(0, 4), 10, before));
  EXPECT_TRUE(bed.LogShows("winner px-c ", 20, before));
  EXPECT_TRUE(bed.LogShows("(1 touched, 2 spare not tried)", 1, before));
  EXPECT_TRUE(bed.PageThrough());
}

// Every leg's server unreachable under a running tunnel: the pool blocks,
// refuses new connections and sets its first re-check on the ladder (15 s;
// the re-check rounds themselves run on a short ladder in SelectorPool of
// zxraytun_integration_test); the last pinned leg's server back, and a
// user's dial finds it and resumes the traffic on the same run of Wendrow.
TEST_F(WendrowPool, EveryLegGoneBlocksAndARestoredOneIsRevivedWithoutARestart) {
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode())) << bed.WendrowLog();
  const std::string winner = bed.RaceWinner();
  ASSERT_FALSE(winner.empty());
  const pid_t pid = bed.wendrow()->pid();
  const size_t from = bed.RouteLog().size();
  for (const auto& leg : wendrowpool::kLegs) ASSERT_TRUE(bed.SetLeg(leg, LegState::unreachable));
  auto traffic = bed.StartTraffic();
  ASSERT_TRUE(bed.LogShows("[sel] NO LEG — refusing new connections, re-check in 15s", 60, from));
  EXPECT_FALSE(bed.PageThrough(3));
  // The app reads the verdict: no live exit, reconnecting.
  const std::string blocked = bed.Invoke("GetReconnectState");
  EXPECT_NE(blocked.find("\"alive\":false,\"reconnecting\":true"), std::string::npos) << blocked;

  // The last pinned leg's server back: the next user dial asks it and the
  // traffic resumes at once, before the next scheduled re-check.
  ASSERT_TRUE(bed.SetLeg(winner, LegState::up));
  ASSERT_TRUE(bed.LogShows("[sel] demand probe of " + winner + ": answered", 15, from));
  EXPECT_TRUE(testsupport::Eventually([&] { return bed.PageThrough(3); }, std::chrono::seconds(10)));
  // The route block tells the revival; the route decision pins the leg.
  EXPECT_TRUE(bed.LogShows("reason: sel: answered again after the outage (demand)", 5, from));
  nlohmann::json decision;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        decision = bed.RouteDecision();
        return decision.is_object() && decision["chosen"].value("name", "") == winner;
      },
      std::chrono::seconds(10)))
      << decision.dump();
  EXPECT_TRUE(bed.wendrow()->Running());
  EXPECT_EQ(bed.wendrow()->pid(), pid);
  EXPECT_EQ(bed.WendrowLog().find("tunnel stopped"), std::string::npos);
}

// UDP through the pool, which has a UDP balancer of its own: the TCP
// winner's server drops every datagram over 1,100 bytes it sends, so its leg
// answers the UDP probe's DNS query and the 1,000-byte control but loses the
// full-size datagrams, and UDP is pinned to another leg; the UDP verdict
// passes and names resolve over UDP through that leg (dnsmasq behind it).
TEST_F(WendrowPool, TheFullSizeCheckMovesUDPOffALegThatDropsLargeDatagrams) {
  ASSERT_TRUE(bed.DropLargeDatagramsOfSs(true));
  PoolPlan plan;
  plan.order = {"px-c", "px-a", "px-b"};
  plan.udpBalancer = true;
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode(plan))) << bed.WendrowLog();
  ASSERT_EQ(bed.RaceWinner(), "px-c");
  ASSERT_TRUE(bed.LogShows("[sel] px-c UDP: full-size datagrams lost on the leg", 20));
  nlohmann::json decision;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        decision = bed.RouteDecision();
        return decision.is_object() && decision["sel"].is_object() && decision["chosen"].value("name", "") == "px-c" &&
               (decision["sel"].value("udp", "") == "px-a" || decision["sel"].value("udp", "") == "px-b");
      },
      std::chrono::seconds(20)))
      << decision.dump();
  EXPECT_EQ(bed.WendrowLog().find("deferred UDP verdict: UNSUPPORTED"), std::string::npos) << bed.WendrowLog();
  EXPECT_EQ(bed.App("dig +short +notcp +time=3 +tries=2 example.test").output, bed.server() + "\n");
}

// The supervisor's in-place rebuild of the same configuration, while every
// leg answers but its own probes do not: the pool races again on the same
// engine instance and the winner stays pinned.
TEST_F(WendrowPool, ASameConfigRebuildReRacesOnTheSameEngine) {
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode())) << bed.WendrowLog();
  const std::string winner = bed.RaceWinner();
  ASSERT_FALSE(winner.empty());
  const pid_t pid = bed.wendrow()->pid();
  const size_t from = bed.RouteLog().size();
  auto traffic = bed.StartTraffic();
  ASSERT_TRUE(bed.SetLivenessServer(false));
  ASSERT_TRUE(bed.LogShows("[reconnect] tunnel DEAD (2 probes failed) → reconnect attempt #1", 60, from));
  ASSERT_TRUE(bed.LogShows("[sel] same-config re-dial: carriers released, re-race → " + winner, 10, from));
  EXPECT_TRUE(bed.LogShows("reason: sel: race winner (re-dial)", 5, from));
  ASSERT_TRUE(bed.SetLivenessServer(true));
  const std::string log = bed.RouteLog();
  EXPECT_EQ(log.find("Connected via xray:", log.find("Connected via xray:") + 1), std::string::npos)
      << "a re-race builds no engine instance";
  nlohmann::json decision = bed.RouteDecision();
  EXPECT_EQ(decision["chosen"].value("name", ""), winner) << decision.dump();
  EXPECT_TRUE(bed.PageThrough());
  EXPECT_EQ(bed.wendrow()->pid(), pid);
}

// The supervisor's re-dial with a fresh configuration of the same pool,
// which the backend serves when asked (the legs in another order, so the
// text differs while every leg keeps its id): the selector adopts it
// without a race, each leg keeping its state by leg id (the pin, and the
// leg that refused still dead), and the engine instance it replaced closes,
// ending the connection that rode it, while new traffic goes on through the
// new one.
TEST_F(WendrowPool, AFreshConfigFromTheBackendIsAdoptedByLegIdAndTheOldEngineCloses) {
  // The race asks px-b first, which refuses.
  PoolPlan plan;
  plan.order = {"px-b", "px-a", "px-c"};
  plan.aim = {{"px-b", LegAim::closed}};
  PoolPlan fresh = plan;
  fresh.order = {"px-c", "px-a", "px-b"};
  ASSERT_EQ(bed.StartBackend(bed.PoolNode(fresh)), "");
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode(plan), {{"reconnectPolicy", bed.BackendPolicy()}})) << bed.WendrowLog();
  const std::string winner = bed.RaceWinner();
  ASSERT_TRUE(winner == "px-a" || winner == "px-c") << winner;
  auto legStates = [&] {
    std::map<std::string, std::string> states;
    const nlohmann::json decision = bed.RouteDecision();
    if (decision.is_object() && decision["sel"].is_object() && decision["sel"]["legs"].is_array()) {
      for (const auto& l : decision["sel"]["legs"]) states[l.value("tag", "")] = l.value("st", "");
    }
    return states;
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return legStates()["px-b"] == "dead"; }, std::chrono::seconds(10)))
      << bed.RouteDecision().dump();
  const pid_t pid = bed.wendrow()->pid();
  auto held = bed.HoldConnection();
  ASSERT_TRUE(testsupport::Eventually([&] { return held->Log().find("connected") != std::string::npos; },
                                      std::chrono::seconds(10)))
      << held->Log();

  const size_t from = bed.RouteLog().size();
  ASSERT_TRUE(bed.SetLivenessServer(false));
  ASSERT_TRUE(bed.LogShows("fresh xray config fetched OK", 90, from));
  ASSERT_TRUE(bed.SetLivenessServer(true));
  ASSERT_TRUE(bed.LogShows("[sel] fresh config adopted: 3 legs, pins carried (" + winner + ")", 20, from));
  EXPECT_GE(bed.BackendAnswers(), 1);
  EXPECT_EQ(bed.RouteLog().find(bed.BackendPolicy()["uuid"].get<std::string>()), std::string::npos)
      << "the access token stays out of the route log";
  EXPECT_EQ(bed.RouteLog().find("[sel] race: ", from), std::string::npos) << "the pin was carried, nothing raced";
  // The replaced instance closed under the connection that rode it.
  EXPECT_TRUE(testsupport::Eventually([&] { return held->Log().find("ended") != std::string::npos; },
                                      std::chrono::seconds(20)))
      << held->Log();
  // The new instance carries the traffic through the carried pin, and the
  // route decision keeps the pin and the dead leg.
  const int64_t before = bed.LegConnections(winner);
  EXPECT_TRUE(bed.PageThrough(10));
  EXPECT_GT(bed.LegConnections(winner), before);
  EXPECT_EQ(bed.RouteDecision()["chosen"].value("name", ""), winner) << bed.RouteDecision().dump();
  EXPECT_EQ(legStates()["px-b"], "dead") << bed.RouteDecision().dump();
  EXPECT_EQ(bed.wendrow()->pid(), pid);
  EXPECT_TRUE(bed.wendrow()->Running());
}

}  // namespace

namespace {

// An HTTP server (its port written to a file) that sends the head of its body, then holds the rest until
// the gate file exists and sends it at `rate` bytes a second: a download
// that surely spans whatever the test does in between, and goes on for a
// while after it.
constexpr const char* kGatedPy = R"(import os, socket, sys, time
ip, portfile, path, gate, head, rate = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
body = open(path, 'rb').read()
s = socket.socket()
s.bind((ip, 0))
s.listen(8)
open(portfile + '.tmp', 'w').write(str(s.getsockname()[1]))
os.rename(portfile + '.tmp', portfile)
while True:
    c, _ = s.accept()
    try:
        req = b''
        while b'\r\n\r\n' not in req:
            d = c.recv(4096)
            if not d:
                break
            req += d
        if b'\r\n\r\n' in req:
            c.sendall(b'HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n' % len(body))
            c.sendall(body[:head])
            while not os.path.exists(gate):
                time.sleep(0.05)
            start, sent = time.monotonic(), head
            while sent < len(body):
                c.sendall(body[sent:sent + 16384])
                sent += 16384
                time.sleep(max(0, start + (sent - head) / rate - time.monotonic()))
            c.shutdown(socket.SHUT_WR)
            while c.recv(4096):
                pass
    except OSError as e:
        print('gated:', e, flush=True)
    c.close()
)";

// The supervisor's re-dial with a fresh configuration while a download
// rides the pool's Mux.Cool leg: the engine instance it replaces is retired,
// and that instance's worker carries the rest of the download's session
// (which the server sends only after the swap, over 40 s) before it closes.
// It arrives byte for byte, through the same Wendrow.
TEST_F(WendrowPool, AFreshConfigLetsAMuxCoolDownloadOnTheOldEngineFinish) {
  PoolPlan plan;
  plan.order = {"px-b", "px-a", "px-c"};
  plan.muxB = true;
  PoolPlan fresh = plan;
  fresh.order = {"px-b", "px-c", "px-a"};
  ASSERT_EQ(bed.StartBackend(bed.PoolNode(fresh)), "");
  ASSERT_TRUE(bed.StartWendrow(bed.PoolNode(plan), {{"reconnectPolicy", bed.BackendPolicy()}})) << bed.WendrowLog();
  ASSERT_EQ(bed.RaceWinner(), "px-b");

  // 6 MiB that no framing slip leaves intact: 1 MiB before the swap, the
  // rest at 128 KiB/s over 40 s after it.
  std::string body(6 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const size_t head = 1 << 20;
  bed.dir.Write("big.bin", body);
  bed.dir.Write("gated.py", kGatedPy);
  const std::string gate = bed.dir.File("gate"), got = bed.dir.File("got.bin");
  testsupport::Process web({"python3", bed.dir.File("gated.py"), bed.server(), bed.dir.File("port"),
                            bed.dir.File("big.bin"), gate, std::to_string(head), std::to_string(128 << 10)},
                           bed.serverNetns());
  ASSERT_TRUE(testsupport::Eventually([&] { return std::filesystem::exists(bed.dir.File("port")); })) << web.Log();
  const std::string url = "http://" + bed.server() + ":" + testsupport::ReadFile(bed.dir.File("port")) + "/big.bin";
  testsupport::Process dl({"sh", "-c", "curl -sS -N -o " + got + " " + url + "; echo curl=$?"}, bed.appNetns());
  auto size = [&] { return std::filesystem::exists(got) ? std::filesystem::file_size(got) : 0; };
  ASSERT_TRUE(testsupport::Eventually([&] { return size() >= head; }, std::chrono::seconds(20)))
      << size() << " bytes; " << dl.Log() << web.Log();
  const pid_t pid = bed.wendrow()->pid();

  const size_t from = bed.RouteLog().size();
  ASSERT_TRUE(bed.SetLivenessServer(false));
  ASSERT_TRUE(bed.LogShows("fresh xray config fetched OK", 90, from));
  ASSERT_TRUE(bed.SetLivenessServer(true));
  ASSERT_TRUE(bed.LogShows("[sel] fresh config adopted: 3 legs, pins carried (px-b)", 20, from));
  ASSERT_EQ(dl.Log().find("curl="), std::string::npos) << "the download ended before the rest was sent: " << dl.Log();
  EXPECT_EQ(size(), head);
  EXPECT_TRUE(bed.PageThrough(10)) << "the new instance carries new connections";
  bed.dir.Write("gate", "");
  ASSERT_TRUE(testsupport::Eventually([&] { return dl.Log().find("curl=") != std::string::npos; },
                                      std::chrono::seconds(90)))
      << dl.Log();
  EXPECT_NE(dl.Log().find("curl=0"), std::string::npos) << dl.Log();
  EXPECT_TRUE(testsupport::ReadFile(got) == body)
      << "the download arrives byte for byte (" << size() << " of " << body.size() << ")";
  EXPECT_EQ(web.Log(), "");
  EXPECT_EQ(bed.wendrow()->pid(), pid);
}

}  // namespace
