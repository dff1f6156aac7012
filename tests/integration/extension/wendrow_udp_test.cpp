// UDP through a pool with a UDP balancer of its own, end to end: Wendrow
// runs the pool of pool_bed.h with TCP and UDP routed through two balancers
// over the same three legs, in namespaces through its TUN.  The Shadowsocks
// leg, which wins the TCP race, carries no UDP (its server's datagrams are
// dropped), so the UDP stage moves UDP to a leg that answers DNS; then that
// leg falls silent, and the silence of the UDP sessions through it becomes
// a UDP suspicion that moves UDP on again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iostream>
#include <string>

#include "tests/integration/extension/pool_bed.h"
#include "tests/support/text.h"

namespace {

using namespace std::chrono_literals;
using wendrowpool::LegState;
using wendrowpool::PoolBed;

// Three UDP sessions, two datagrams each, to one public destination (the
// server's address) 4.7 s apart, while pages are fetched every half second
// so the TCP side keeps hearing its leg.
constexpr const char* kWuSessionsPy = R"(import socket, sys, threading, time, urllib.request
srv, port, page = sys.argv[1], int(sys.argv[2]), sys.argv[3]
stop = False
def fetch():
    while not stop:
        try:
            urllib.request.urlopen(page, timeout=2).read()
        except Exception:
            pass
        time.sleep(0.5)
t = threading.Thread(target=fetch)
t.start()
for i in range(3):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b'hello', (srv, port))
    time.sleep(0.2)
    s.sendto(b'hello', (srv, port))
    time.sleep(4.5)
    s.close()
time.sleep(6)
stop = True
t.join()
print('sent', flush=True)
)";

class WendrowUDP : public wendrowpool::PoolBedTest {
 protected:
  WendrowUDP() : PoolBedTest("WPOOL_SHOW_LOG") {}
  bool dnsThrough() const {
    return bed.App("dig +short +time=3 +tries=2 @" + bed.server() + " example.test").output == bed.server() + "\n";
  }
  // The leg named by the first "[sel] udp → " line after `from`.
  std::string udpLegAfter(size_t from, const std::string& reason) const {
    const std::string log = bed.RouteLog();
    const auto at = log.find("[sel] udp → px-", from);
    if (at == std::string::npos) return "";
    const std::string line = log.substr(at, log.find('\n', at) - at);
    if (line.find(reason) == std::string::npos) return "";
    return line.substr(std::string("[sel] udp → ").size(), 4);
  }
};

TEST_F(WendrowUDP, UDPLeavesALegThatCarriesNoneAndASilentUDPLegBecomesASuspicion) {
  // The Shadowsocks leg first: it wins the TCP race, but its server drops
  // every datagram.
  ASSERT_TRUE(bed.DropDatagramsOfSs(true));
  wendrowpool::PoolPlan plan;
  plan.order = {"px-c", "px-a", "px-b"};
  plan.udpBalancer = true;
  const std::string node = bed.PoolNode(plan);
  ASSERT_TRUE(bed.StartWendrow(node)) << bed.WendrowLog();
  ASSERT_TRUE(bed.LogShows("[sel] race: winner px-c ", 25)) << "the TCP race";

  // The UDP stage asks px-c alone first, then the others beside it; UDP
  // goes to the first that answers DNS, and the connect stage says so once.
  ASSERT_TRUE(testsupport::Eventually([&] { return !udpLegAfter(0, "").empty(); }, 20s));
  const std::string udpLeg = udpLegAfter(0, "");
  EXPECT_TRUE(udpLeg == "px-a" || udpLeg == "px-b") << udpLeg;
  EXPECT_TRUE(dnsThrough()) << "the tunnel kept UDP on: the selector's UDP verdict passed";
  EXPECT_EQ(testsupport::CountOf(bed.RouteLog(), "[sel] udp → "), 1u) << "one verdict, one connect line";
  EXPECT_EQ(bed.RouteLog().find("[sel] udp → px-c"), std::string::npos);
  EXPECT_TRUE(bed.PageThrough()) << "TCP stays on px-c";

  // The UDP leg falls silent while the TCP leg still answers: three silent
  // sessions to one destination over 8 s or more are evidence against it,
  // its UDP confirm fails and UDP moves to the leg that answers.
  const size_t from = bed.RouteLog().size();
  ASSERT_TRUE(bed.SetLeg(udpLeg, LegState::silenced));
  bed.dir.Write("sessions.py", kWuSessionsPy);
  auto sent = bed.App(fmt::format("python3 {} {} 4444 http://{}:8080/page.txt", bed.dir.File("sessions.py"),
                                  bed.server(), bed.server()),
                      60);
  EXPECT_NE(sent.output.find("sent"), std::string::npos) << sent.output;
  const std::string suspect =
      "[sel] " + udpLeg + " SUSPECT for UDP (3 UDP sessions to one destination over ";
  ASSERT_TRUE(bed.LogShows(suspect, 20, from)) << "the sessions' silence as UDP evidence";
  ASSERT_TRUE(bed.LogShows("[sel] " + udpLeg + " carries no UDP now (", 20, from));
  ASSERT_TRUE(testsupport::Eventually([&] { return !udpLegAfter(from, "(UDP evidence").empty(); }, 20s));
  const std::string moved = udpLegAfter(from, "(UDP evidence");
  EXPECT_NE(moved, udpLeg);
  EXPECT_NE(moved, "px-c");
  EXPECT_TRUE(dnsThrough()) << "DNS over the leg UDP moved to";
  EXPECT_TRUE(bed.PageThrough()) << "TCP never moved";
  bed.StopWendrow();
}

}  // namespace
