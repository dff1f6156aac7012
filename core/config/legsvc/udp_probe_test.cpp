/*
 * Drives the UDP probe of legProberImpl against peers on loopback, then checks the STUN, QUIC and
 * target helpers on their own. A probe test starts its peers, points the process-wide targets at
 * them and probes through a plain host socket. The verdict is read from the result, while the
 * peers' `seen` counters show what was really sent. Targets and try time are shared state, so the
 * fixture shortens the time before a test and resets both afterwards.
 */
#include "core/config/legsvc/udp_probe.h"

#include <gtest/gtest.h>

#include "core/config/legsvc/udp_probe_testing.h"

namespace config {
namespace {

using testing::dnsAnswer;
using testing::stunAnswer;
using testing::UDPPeer;

// The "leg" is the host's own UDP stack; the peers live on loopback.
legProbeDeps directDeps(bool fullSize = true) {
  legProbeDeps d;
  // Port 0 lets the system pick a free port, so sockets opened side by side do not clash. The leg
  // name is ignored.
  d.listen = [](const base::Context&, std::string_view) { return base::ListenUDP("127.0.0.1:0"); };
  d.fullSize = fullSize;
  // With QUIC refused, the expected texts below name STUN alone and the QUIC target needs no peer.
  d.quicOK = [](std::string_view) { return false; };
  return d;
}

// Two tries of 300 ms give a 600 ms window by default; tests whose verdict needs more time raise
// the try time themselves.
class LegUDPProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { legUDPTryMs.store(300); }
  void TearDown() override {
    legUDPTryMs.store(2000);
    setLegProbeResolver("8.8.8.8:53");
    setLegProbeSTUN("stun.l.google.com:19302");
  }
};

TEST_F(LegUDPProbeTest, DNSAnswerNeedsTheQueryIdAndTheResponseBit) {
  // The second case flips the lowest bit of both id bytes, so 0x1234 comes back as 0x1335. The
  // third keeps the id but sends flag byte 0x01 instead of 0x81.
  struct {
    uint16_t flip;
    bool noQR;
    bool ok;
  } cases[] = {{0, false, true}, {0x0101, false, false}, {0, true, false}};
  for (const auto& c : cases) {
    UDPPeer resolver([&](std::span<const uint8_t> q) { return dnsAnswer(q, c.flip, c.noQR); });
    setLegProbeResolver(resolver.addr());
    legProberImpl p(directDeps(false));
    legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeUDP, 1);
    EXPECT_EQ(r.ok, c.ok) << c.flip << " " << c.noQR;
    if (!c.ok) {
      EXPECT_EQ(resolver.seen.load(), 2);  // both tries were asked
      EXPECT_FALSE(r.hard);
    }
  }
}

TEST_F(LegUDPProbeTest, ASilentResolverIsAskedOncePerTry) {
  // An empty reply makes the peer send nothing, yet the datagram still counts in `seen`.
  UDPPeer resolver([](std::span<const uint8_t>) { return std::vector<uint8_t>{}; });
  // Both tries go to the resolver, which never answers: no reply.
  setLegProbeResolver(resolver.addr());
  legProberImpl p(directDeps(false));
  auto start = base::Now();
  legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeUDP, 1);
  EXPECT_FALSE(r.ok);
  // Two tries of 300 ms take 600 ms; the bound leaves 50 ms of slack and still fails if the second
  // try is not waited out.
  EXPECT_GE(base::Now() - start, std::chrono::milliseconds(550));
  EXPECT_EQ(resolver.seen.load(), 2);
}

// The product's window: the verdict comes once two tries settle (about
// 250 ms each after their control's answer), long before the window ends, and
// a loaded machine still settles both within it.
TEST_F(LegUDPProbeTest, FullSizeLossFailsALegWhoseControlComesBack) {
  legUDPTryMs.store(2000);
  UDPPeer resolver([](std::span<const uint8_t> q) { return dnsAnswer(q); });
  UDPPeer stun([](std::span<const uint8_t> q) {
    // The 1100 limit lies between the 1000-byte control and the 1200-byte datagrams, so this peer
    // acts like a path that drops only large ones.
    return q.size() > 1100 ? std::vector<uint8_t>{} : stunAnswer(q);
  });
  setLegProbeResolver(resolver.addr());
  setLegProbeSTUN(stun.addr());
  legProberImpl p(directDeps());
  legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeUDP, 1);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(base::errors::Is(r.err, legErrFullSizeLost()));
  EXPECT_EQ(r.err.Text(),
            "full-size datagrams lost on the leg: no reply to 1200 B (STUN) in 2 tries whose 1000 B STUN control came "
            "back");
}

TEST_F(LegUDPProbeTest, FullSizeAnswerPasses) {
  UDPPeer resolver([](std::span<const uint8_t> q) { return dnsAnswer(q); });
  UDPPeer stun([](std::span<const uint8_t> q) { return stunAnswer(q); });
  setLegProbeResolver(resolver.addr());
  setLegProbeSTUN(stun.addr());
  legProberImpl p(directDeps());
  legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeUDP, 1);
  EXPECT_TRUE(r.ok) << r.err.Text();
  EXPECT_EQ(r.full, "");
}

TEST_F(LegUDPProbeTest, TooFewSettledTriesLetTheDNSAnswerDecide) {
  UDPPeer resolver([](std::span<const uint8_t> q) { return dnsAnswer(q); });
  std::atomic<int> controls{0};
  // Only the first control is answered; no full-size datagram ever is.
  UDPPeer stun([&](std::span<const uint8_t> q) {
    // The size test comes first, so full-size datagrams do not advance the counter and cannot use
    // up the one answered control.
    if (q.size() > 1100 || controls++ > 0) return std::vector<uint8_t>{};
    return stunAnswer(q);
  });
  setLegProbeResolver(resolver.addr());
  setLegProbeSTUN(stun.addr());
  legProberImpl p(directDeps());
  legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeUDP, 1);
  EXPECT_TRUE(r.ok);
  // `rfind` at position 0 is a prefix test. The number of tries started depends on timing, so the
  // text around it is matched in two pieces.
  EXPECT_EQ(r.full.rfind("inconclusive: no reply to 1200 B (STUN), the 1000 B STUN control answered, 1 of ", 0), 0u)
      << r.full;
  EXPECT_NE(r.full.find("tries settled — too few to call it lost"), std::string::npos);
}

TEST_F(LegUDPProbeTest, NoControlStopsEarlyAfterTheDNSAnswer) {
  legUDPTryMs.store(2000);
  UDPPeer resolver([](std::span<const uint8_t> q) { return dnsAnswer(q); });
  UDPPeer stun([](std::span<const uint8_t>) { return std::vector<uint8_t>{}; });
  setLegProbeResolver(resolver.addr());
  setLegProbeSTUN(stun.addr());
  legProberImpl p(directDeps());
  auto start = base::Now();
  legProbeResult r = p.probe(base::Context::Background(), "leg", legProbeUDP, 1);
  EXPECT_TRUE(r.ok);
  EXPECT_LT(base::Now() - start, std::chrono::milliseconds(1500));  // well before the 4 s window
  EXPECT_EQ(r.full, "inconclusive: no reply to 1200 B (STUN), none to the 1000 B STUN control either");
}

TEST_F(LegUDPProbeTest, PolicySwitchLeavesTheDNSProbeAlone) {
  UDPPeer resolver([](std::span<const uint8_t> q) { return dnsAnswer(q); });
  UDPPeer stun([](std::span<const uint8_t> q) { return stunAnswer(q); });
  setLegProbeResolver(resolver.addr());
  setLegProbeSTUN(stun.addr());
  legProbeDeps d = directDeps();
  // `fullSize` stays true, so the switch alone must stop the check. The peer would answer, hence
  // only its zero count proves that nothing was sent.
  d.fullOff = [] { return true; };
  legProberImpl p(d);
  EXPECT_TRUE(p.probe(base::Context::Background(), "leg", legProbeUDP, 1).ok);
  EXPECT_EQ(stun.seen.load(), 0);
}

TEST(LegUDPMessages, STUNAndQUICShapes) {
  auto [m, tid] = legProbeSTUNRequest(1000);
  ASSERT_EQ(m.size(), 1000u);
  // The STUN length leaves out the 20-byte header: 1000 - 20 = 980. The single attribute has a
  // 4-byte header of its own, which leaves 976.
  EXPECT_EQ(m[2] << 8 | m[3], 980);
  EXPECT_EQ(m[22] << 8 | m[23], 976);
  EXPECT_TRUE(std::equal(tid.begin(), tid.end(), m.begin() + 8));
  // Header and empty attribute make 24 bytes the minimum; other sizes round down to a multiple of
  // 4, so 1203 gives 1200.
  EXPECT_EQ(legProbeSTUNRequest(10).first.size(), 24u);
  EXPECT_EQ(legProbeSTUNRequest(1203).first.size(), 1200u);

  legQUICProbe q = legProbeQUICPacket(1200);
  ASSERT_EQ(q.packet.size(), 1200u);
  EXPECT_EQ(q.packet[0] & 0xC0, 0xC0);
  // A Version Negotiation echoes our ids swapped.
  std::vector<uint8_t> vn = {0x80, 0, 0, 0, 0, 8};
  vn.insert(vn.end(), q.scid.begin(), q.scid.end());
  vn.push_back(8);
  vn.insert(vn.end(), q.dcid.begin(), q.dcid.end());
  vn.insert(vn.end(), {0, 0, 0, 1});
  EXPECT_TRUE(legProbeQUICVNOK(vn, q.dcid, q.scid));
  EXPECT_FALSE(legProbeQUICVNOK(vn, q.scid, q.dcid));
  // Ten bytes end inside the first id, which runs from byte 6 to 13, so the parser must check
  // lengths before it compares.
  EXPECT_FALSE(legProbeQUICVNOK(std::span<const uint8_t>(vn.data(), 10), q.dcid, q.scid));

  EXPECT_FALSE(legProbeTargetAddr("host:0"));
  EXPECT_FALSE(legProbeTargetAddr(":53"));
  EXPECT_FALSE(legProbeTargetAddr("host"));
  EXPECT_TRUE(legProbeTargetAddr("1.2.3.4:53")->ip);
  EXPECT_EQ(legProbeTargetAddr("stun.example:19302")->text(), "stun.example:19302");
}

}  // namespace
}  // namespace config
