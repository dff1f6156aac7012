/*
 * Tests the fragment rule and the ACK counters on hand-built packets. The helpers fill in just the
 * header fields that the inspected code reads and leave the rest, checksums included, at zero. The
 * watch test is one sequence on a single AckWatches, so its steps depend on their order.
 */
#include "platform/awg/netstack/inbound.h"

#include <gtest/gtest.h>

namespace awg {
namespace {

// `total` goes into the header while `len` is the real buffer size, so the two can disagree; `len`
// must be at least 8 for the writes here.
std::vector<uint8_t> ipv4(uint8_t ihl, uint16_t flagsOffset, uint16_t total, size_t len) {
  std::vector<uint8_t> p(len);
  p[0] = uint8_t(0x40 | ihl);
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[6] = uint8_t(flagsOffset >> 8);
  p[7] = uint8_t(flagsOffset);
  return p;
}

TEST(Inbound, FragmentDrop) {
  struct Case {
    const char* what;
    std::vector<uint8_t> pkt;
    bool drop;
  };
  const uint16_t DF = 0x4000, MF = 0x2000;
  // The offsets round down to units of 8: (65515 - 1480) / 8 is 8004, so that fragment ends at
  // 64032 + 1480 = 65512 and passes, while 8005 ends at 65520 and is dropped. With total length
  // 120 the end is 65408 + 100 = 65508; counting all 1500 bytes would have exceeded the limit. The
  // IPv6 packet has fragment-like bits set, so the version check alone spares it.
  const std::vector<Case> cases = {
      {"don't-fragment only", ipv4(5, DF, 1500, 1500), false},
      {"first fragment, plain header", ipv4(5, MF, 1500, 1500), false},
      {"first fragment with options", ipv4(6, MF, 1500, 1500), true},
      {"last fragment ending at 65515", ipv4(5, uint16_t((65515 - 1480) / 8), 1500, 1500), false},
      {"last fragment beyond 65515", ipv4(5, uint16_t((65520 - 1480) / 8), 1500, 1500), true},
      {"short total length field counts", ipv4(5, uint16_t((65515 - 100) / 8), 120, 1500), false},
      {"short packet", ipv4(5, MF, 1500, 19), false},
      {"IPv6", {0x60, 0, 0, 0, 0, 0, 0x3f, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(forkDropIPv4Fragment(c.pkt), c.drop) << c.what;
}

// An IPv4 TCP segment from remote to local with the given ACK.
std::vector<uint8_t> segment(base::AddrPort from, base::AddrPort to, uint32_t ack, bool ackFlag = true) {
  std::vector<uint8_t> p(40);
  p[0] = 0x45;
  p[3] = 40;
  p[9] = 6;
  uint32_t s = from.ip.V4Value(), d = to.ip.V4Value();
  for (int i = 0; i < 4; i++) {
    p[12 + i] = uint8_t(s >> (24 - 8 * i));
    p[16 + i] = uint8_t(d >> (24 - 8 * i));
  }
  p[20] = uint8_t(from.port >> 8);
  p[21] = uint8_t(from.port);
  p[22] = uint8_t(to.port >> 8);
  p[23] = uint8_t(to.port);
  for (int i = 0; i < 4; i++) p[28 + i] = uint8_t(ack >> (24 - 8 * i));
  // 0x10 is the ACK flag; 0x02 is SYN without it.
  p[33] = ackFlag ? 0x10 : 0x02;
  return p;
}

TEST(Inbound, AckWatch) {
  AckWatches w;
  auto local = *base::AddrPort::Parse("10.0.0.2:40000");
  auto remote = *base::AddrPort::Parse("93.184.216.34:443");
  // Nothing is read while no watch lives.
  w.NoteIncoming(segment(remote, local, 100));
  EXPECT_EQ(w.Progress(local, remote).first, 0u);
  auto release = w.Watch(local, remote);
  auto release2 = w.Watch(local, remote);
  EXPECT_EQ(w.Live(), 2);
  w.NoteIncoming(segment(remote, local, 1000));
  w.NoteIncoming(segment(remote, local, 1500));
  w.NoteIncoming(segment(remote, local, 1500));          // no advance
  w.NoteIncoming(segment(remote, local, 900));           // older
  w.NoteIncoming(segment(remote, local, 5000, false));   // no ACK flag
  w.NoteIncoming(segment(local, remote, 9000));          // the other direction
  // The first ACK, 1000, counts as an advance but only sets the baseline; 1500 adds the second
  // advance and 500 bytes.
  EXPECT_EQ(w.Progress(local, remote), (std::pair<uint64_t, uint64_t>{2, 500}));
  release();
  release();  // once only
  EXPECT_EQ(w.Live(), 1);
  // The second handle still holds the entry, so its counts survive the first release.
  EXPECT_EQ(w.Progress(local, remote).first, 2u);
  release2();
  EXPECT_EQ(w.Live(), 0);
  // The last release erased the entry, and an unknown connection reads as zero.
  EXPECT_EQ(w.Progress(local, remote).first, 0u);
  // The sequence space wraps.
  auto again = w.Watch(local, remote);
  w.NoteIncoming(segment(remote, local, 0xFFFFFFF0u));
  w.NoteIncoming(segment(remote, local, 0x10));
  // The new watch starts from nothing: a baseline, then 0x10 - 0xFFFFFFF0 = 0x20 modulo 2^32.
  EXPECT_EQ(w.Progress(local, remote), (std::pair<uint64_t, uint64_t>{2, 0x20}));
  again();
}

}  // namespace
}  // namespace awg
