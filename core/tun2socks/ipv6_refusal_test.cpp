#include "core/tun2socks/ipv6_refusal.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packetstack/testpkt.h"
#include "platform/base/log.h"

namespace tun2socks {
namespace {

using core::testpkt::AP;
using core::testpkt::Bytes;
using core::testpkt::get16;
using core::testpkt::get32;

class RecordingWriter : public TunWriter {
 public:
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> p) override {
    packets.emplace_back(p.begin(), p.end());
    if (fail) return {0, base::NewError("device gone")};
    return {p.size(), {}};
  }
  std::vector<Bytes> packets;
  bool fail = false;
};

// An IPv6 packet with a raw upper layer.
Bytes v6(const char* src, const char* dst, uint8_t next, const Bytes& payload) {
  return core::testpkt::ipWrap(base::IPAddr::Parse(src).value(), base::IPAddr::Parse(dst).value(), next, payload);
}

bool checksumValid(const Bytes& reply) {
  return fkV6Checksum(std::span<const uint8_t, 16>(reply.data() + 8, 16),
                      std::span<const uint8_t, 16>(reply.data() + 24, 16), reply[6],
                      std::span<const uint8_t>(reply.data() + 40, reply.size() - 40)) == 0;
}

Bytes refuse(const Bytes& pkt, std::string_view* answer = nullptr) {
  RefusalReply buf;
  IPv6RefusalResult r = fkIPv6Refusal(pkt, buf);
  if (answer) *answer = r.answer;
  return Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.replyLen));
}

TEST(IPv6Refusal, SynGetsAResetWithAckOfSeqPlusOne) {
  Bytes syn = core::testpkt::tcpPacket(AP("[fd00::1]:50000"), AP("[2001:db8::1]:443"), core::testpkt::SYN, 1000, 0);
  std::string_view answer;
  Bytes r = refuse(syn, &answer);
  EXPECT_EQ(answer, "tcp rst");
  ASSERT_EQ(r.size(), 60u);
  auto p = core::testpkt::parse(r);
  EXPECT_EQ(p.version, 6);
  EXPECT_EQ(p.ttl, 64);
  EXPECT_EQ(p.src, AP("[2001:db8::1]:443"));
  EXPECT_EQ(p.dst, AP("[fd00::1]:50000"));
  EXPECT_EQ(p.flags, 0x14);
  EXPECT_EQ(p.seq, 0u);
  EXPECT_EQ(p.ack, 1001u);
  EXPECT_EQ(p.window, 0);
  EXPECT_EQ(get16(r, 4), 20);
  EXPECT_EQ(r[52], 0x50);
  EXPECT_TRUE(p.checksumOK);
  EXPECT_TRUE(checksumValid(r));
}

TEST(IPv6Refusal, ResetSequenceFollowsTheSegment) {
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t seq, ack;
    size_t payload;
    uint8_t wantFlags;
    uint32_t wantSeq, wantAck;
  } cases[] = {
      {"ack set", core::testpkt::ACK, 77, 5000, 0, 0x04, 5000, 0},
      {"ack with data", core::testpkt::ACK | core::testpkt::PSH, 77, 9, 10, 0x04, 9, 0},
      {"data and fin without ack", core::testpkt::FIN, 100, 0, 10, 0x14, 0, 111},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes seg = core::testpkt::tcpPacket(AP("[fd00::1]:1"), AP("[fd00::2]:2"), c.flags, c.seq, c.ack,
                                         Bytes(c.payload, 'x'));
    Bytes r = refuse(seg);
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(r[53], c.wantFlags);
    EXPECT_EQ(get32(r, 44), c.wantSeq);
    EXPECT_EQ(get32(r, 48), c.wantAck);
    EXPECT_TRUE(checksumValid(r));
  }
}

TEST(IPv6Refusal, LargeUDPDatagramGetsA1280BytePortUnreachable) {
  Bytes dg = core::testpkt::udpPacket(AP("[fd00::1]:5353"), AP("[2001:db8::9]:53"), Bytes(2000 - 48, 'q'));
  ASSERT_EQ(dg.size(), 2000u);
  std::string_view answer;
  Bytes r = refuse(dg, &answer);
  EXPECT_EQ(answer, "icmpv6 port unreachable");
  ASSERT_EQ(r.size(), 1280u);
  EXPECT_EQ(get16(r, 4), 1240);
  EXPECT_EQ(r[6], 58);
  EXPECT_EQ(r[40], 1);
  EXPECT_EQ(r[41], 4);
  EXPECT_EQ(get32(r, 44), 0u);
  EXPECT_TRUE(std::equal(r.begin() + 48, r.end(), dg.begin()));
  EXPECT_TRUE(checksumValid(r));
}

TEST(IPv6Refusal, AnswersAndDropsByKind) {
  Bytes echoReq = {128, 0, 0, 0, 0, 1, 0, 1};
  Bytes echoRep = {129, 0, 0, 0, 0, 1, 0, 1};
  Bytes ns(24, 0);
  ns[0] = 135;
  // Fragment header then UDP: offset 0 (first) and offset 8 (second).
  Bytes firstFrag = {17, 0, 0x00, 0x01, 0, 0, 0, 42, 0x13, 0x88, 0x00, 0x35, 0, 8, 0, 0};
  Bytes laterFrag = {17, 0, 0x00, 0x08, 0, 0, 0, 42, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes rst = core::testpkt::tcpPacket(AP("[fd00::1]:1"), AP("[fd00::2]:2"), core::testpkt::RST, 1, 0);
  Bytes zeroLen = v6("fd00::1", "fd00::2", 17, Bytes(8, 0));
  zeroLen[4] = zeroLen[5] = 0;
  Bytes shortBody = v6("fd00::1", "fd00::2", 17, Bytes(8, 0));
  shortBody.resize(44);
  Bytes badTCP = v6("fd00::1", "fd00::2", 6, Bytes(12, 0));
  Bytes hopByHopCut = v6("fd00::1", "fd00::2", 0, Bytes(4, 0));

  struct Case {
    const char* name;
    Bytes pkt;
    std::string_view answer;
    bool reply;
  } cases[] = {
      {"echo request", v6("fd00::1", "fd00::2", 58, echoReq), "icmpv6 administratively prohibited", true},
      {"echo reply", v6("fd00::1", "fd00::2", 58, echoRep), "dropped (icmpv6)", false},
      {"neighbour solicitation", v6("fd00::1", "fd00::2", 58, ns), "dropped (icmpv6)", false},
      {"first fragment of udp", v6("fd00::1", "fd00::2", 44, firstFrag), "icmpv6 port unreachable", true},
      {"second fragment", v6("fd00::1", "fd00::2", 44, laterFrag), "dropped (non-first fragment)", false},
      {"tcp reset", rst, "dropped (tcp rst)", false},
      {"no next header", v6("fd00::1", "fd00::2", 59, Bytes(8, 0)), "dropped (no next header)", false},
      {"sctp", v6("fd00::1", "fd00::2", 132, Bytes(12, 0)), "icmpv6 administratively prohibited", true},
      {"payload length 0", zeroLen, "dropped (malformed)", false},
      {"shorter than stated", shortBody, "dropped (malformed)", false},
      {"tcp header cut", badTCP, "dropped (malformed)", false},
      {"extension header cut", hopByHopCut, "dropped (malformed)", false},
      {"multicast destination", v6("fd00::1", "ff02::1", 17, Bytes(8, 0)),
       "dropped (multicast or unspecified address)", false},
      {"unspecified source", v6("::", "fd00::2", 17, Bytes(8, 0)), "dropped (multicast or unspecified address)",
       false},
      {"too short for a header", Bytes{0x60, 0, 0}, "dropped (malformed)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view answer;
    Bytes r = refuse(c.pkt, &answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(!r.empty(), c.reply);
    if (!r.empty()) {
      EXPECT_TRUE(checksumValid(r));
      EXPECT_LE(r.size(), 1280u);
    }
  }
}

// Whatever the bytes, the refusal stays inside the packet and answers with
// at most 1280 bytes (run under AddressSanitizer to see overreads).
TEST(IPv6Refusal, ArbitraryBytesNeverOverrunOrOverAnswer) {
  std::mt19937 rng(7);
  const Bytes seeds[] = {
      core::testpkt::tcpPacket(AP("[fd00::1]:1"), AP("[fd00::2]:2"), core::testpkt::SYN, 1, 0),
      core::testpkt::udpPacket(AP("[fd00::1]:1"), AP("[fd00::2]:2"), Bytes(100, 1)),
      v6("fd00::1", "fd00::2", 44, Bytes{17, 0, 0, 1, 0, 0, 0, 1, 0, 1, 0, 2, 0, 8, 0, 0}),
      v6("fd00::1", "fd00::2", 0, Bytes{60, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 58, 0, 0, 0, 0, 0, 0, 0}),
  };
  for (int i = 0; i < 20000; ++i) {
    Bytes p = seeds[i % 4];
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) p[rng() % p.size()] = uint8_t(rng());
    p[0] = uint8_t(0x60 | (p[0] & 0x0F));
    p.resize(rng() % (p.size() + 1));
    // A copy of exactly the packet's size, so any overread leaves the block.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[p.size() + 1]);
    std::copy(p.begin(), p.end(), exact.get());
    RefusalReply buf;
    IPv6RefusalResult r = fkIPv6Refusal(std::span<const uint8_t>(exact.get(), p.size()), buf);
    ASSERT_LE(r.replyLen, kMaxRefusalReply);
    ASSERT_FALSE(r.answer.empty());
    if (r.replyLen > 0) {
      ASSERT_TRUE(checksumValid(Bytes(buf.begin(), buf.begin() + ptrdiff_t(r.replyLen))));
    }
  }
}

class RefusalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    resetIPv6RefusalStats();
    slog::SetSink([this](std::string_view line) {
      std::lock_guard lk(mu);
      if (line.find("[ipv6]") != std::string_view::npos) lines.emplace_back(line);
    });
  }
  void TearDown() override { slog::SetSink(nullptr); }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RefusalLog, FirstRefusalThenAtMostOnePerMinute) {
  const int64_t t0 = int64_t(1000) * 1000 * 1000 * 1000;
  const int64_t s = int64_t(1000) * 1000 * 1000;
  fkNoteIPv6RefusalAt("tcp rst", t0);
  fkNoteIPv6RefusalAt("tcp rst", t0 + 30 * s);
  ASSERT_EQ(taken().size(), 1u);
  EXPECT_NE(taken()[0].find("total=1"), std::string::npos) << taken()[0];
  fkNoteIPv6RefusalAt("icmpv6 port unreachable", t0 + 61 * s);
  ASSERT_EQ(taken().size(), 2u);
  EXPECT_NE(taken()[1].find("total=3"), std::string::npos) << taken()[1];
  EXPECT_NE(taken()[1].find("answer=\"icmpv6 port unreachable\""), std::string::npos) << taken()[1];
  EXPECT_EQ(ipv6RefusalCount(), 3);
}

TEST_F(RefusalLog, RefusePacketWritesAnswersAndCountsAllButMulticast) {
  RecordingWriter w;
  Bytes v4 = core::testpkt::udpPacket(AP("10.0.0.1:1"), AP("10.0.0.2:53"), Bytes(4, 0));
  EXPECT_FALSE(fkRefuseIPv6Packet(w, v4));
  EXPECT_FALSE(fkRefuseIPv6Packet(w, {}));
  EXPECT_TRUE(w.packets.empty());
  EXPECT_EQ(ipv6RefusalCount(), 0);

  EXPECT_TRUE(fkRefuseIPv6Packet(w, v6("fd00::1", "ff02::1", 17, Bytes(8, 0))));
  EXPECT_EQ(ipv6RefusalCount(), 0);
  EXPECT_TRUE(taken().empty());

  Bytes syn = core::testpkt::tcpPacket(AP("[fd00::1]:50000"), AP("[2001:db8::1]:443"), core::testpkt::SYN, 1, 0);
  w.fail = true;
  EXPECT_TRUE(fkRefuseIPv6Packet(w, syn));
  ASSERT_EQ(w.packets.size(), 1u);
  EXPECT_EQ(w.packets[0].size(), 60u);
  EXPECT_EQ(ipv6RefusalCount(), 1);
  ASSERT_EQ(taken().size(), 1u);
  EXPECT_NE(taken()[0].find("tcp rst (not written: device gone)"), std::string::npos) << taken()[0];
}

}  // namespace
}  // namespace tun2socks
