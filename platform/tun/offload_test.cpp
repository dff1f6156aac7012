/*
 * Checks both directions of the offload code against packets built byte by byte here. For reads,
 * `superPacket` and `decode` play the kernel's part: a packet with a partial checksum goes through
 * DecodeTransfer and must come out valid. For writes, `coalesce` records each call Coalesce makes,
 * and `delivered` turns those calls back into the packets a kernel would send on, which must equal
 * the input byte for byte. The checksum helpers share no code with the functions under test, but
 * `resegment` uses SplitTcp, so the write tests lean on the test that checks SplitTcp by itself.
 */
#include "platform/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/tun/byteorder.h"

// Test packets are described by designated initializers naming only what
// differs from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tun {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, CWR = 0x80;


// A plain big-endian one's complement sum, written independently of the
// code under test.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  // A sum may be carried from one piece to the next through `acc` only while the pieces before the
  // last have even length, or the bytes after would change halves. 32 bits are enough without
  // folding: a 65,575-byte packet has 32,788 words, which add up to at most about 2.15e9.
  for (size_t i = 0; i + 1 < n; i += 2) acc += (p[i] << 8) | p[i + 1];
  // A last odd byte is the high half of a word padded with zero, so the 'o' (0x6f) of a 5-byte
  // "hello" adds 0x6f00.
  if (n % 2) acc += p[n - 1] << 8;
  return acc;
}
// Adds the carries back in until none is left. One pass can leave a new one: 0x1ffff gives 0xffff
// + 1 = 0x10000, and the second pass gives 1.
uint16_t foldSum(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(acc);
}

bool isV6(const Bytes& p) { return (p[0] >> 4) == 6; }
// An IPv4 header gives its length in 4-byte words, so 0x46 means 24 bytes. For IPv6 the fixed 40
// is used, which holds only while no extension header follows.
size_t ipLen(const Bytes& p) { return isV6(p) ? 40 : (p[0] & 15) * 4; }
// The high half of TCP byte 12 is the header length in words: 0x80 with 12 bytes of options is 32.
size_t hdrLen(const Bytes& p) { return ipLen(p) + (p[ipLen(p) + 12] >> 4) * 4; }
uint8_t proto(const Bytes& p) { return isV6(p) ? p[6] : p[9]; }

// The sum of the pseudo-header of the transport part of `p`.
uint32_t pseudo(const Bytes& p) {
  // The length comes from the bytes present, not from the header's length field, which `lengthOK`
  // checks separately.
  const size_t l4 = p.size() - ipLen(p);
  uint32_t acc = isV6(p) ? sum16(&p[8], 32) : sum16(&p[12], 8);
  // The length is added as two 16-bit halves, since IPv6 gives it 32 bits in its pseudo-header;
  // for IPv4 sizes the high half is zero.
  return acc + proto(p) + (l4 >> 16) + (l4 & 0xffff);
}
// Whether the transport checksum of `p` verifies.
bool l4ChecksumOK(const Bytes& p) {
  // The field is summed with everything else. As it holds the complement of the rest, an intact
  // packet folds to 0xffff.
  return foldSum(sum16(&p[ipLen(p)], p.size() - ipLen(p), pseudo(p))) == 0xffff;
}
// IPv6 has no header checksum, so there is nothing to fail.
bool ipChecksumOK(const Bytes& p) { return isV6(p) || foldSum(sum16(p.data(), ipLen(p))) == 0xffff; }
bool lengthOK(const Bytes& p) {
  // The IPv6 field leaves out the 40-byte header, the IPv4 field counts the whole packet.
  return isV6(p) ? be16(&p[4]) + 40u == p.size() : be16(&p[2]) == p.size();
}

// Describes one TCP packet for `tcp`. The defaults give a plain IPv4 data segment, so a test names
// only what matters to it. `options` must be a multiple of four bytes long, because the TCP header
// length is stored in words.
struct Seg {
  bool v6 = false;
  uint16_t sport = 40000, dport = 443;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = ACK;
  size_t payload = 1460;
  Bytes options;
  uint16_t id = 100;
  uint16_t window = 8192;
  uint16_t urgent = 0;
  uint8_t fill = 0;  // payload byte k is fill + seq + k
};

// A TCP packet with a valid checksum (and IPv4 header checksum).
Bytes tcp(const Seg& s) {
  const size_t ip = s.v6 ? 40 : 20;
  const size_t th = 20 + s.options.size();
  // Starts all zero, so both checksum fields count as zero when the sums over them are taken
  // below.
  Bytes p(ip + th + s.payload, 0);
  if (s.v6) {
    p[0] = 0x60;
    putBe16(&p[4], uint32_t(th + s.payload));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1;
    p[24] = 0xfd;
    p[39] = 2;
  } else {
    p[0] = 0x45;
    putBe16(&p[2], uint32_t(p.size()));
    putBe16(&p[4], s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    const uint8_t a[8] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(&p[12], a, 8);
    // Comes after the other header fields, as the sum covers them all.
    putBe16(&p[10], uint16_t(~foldSum(sum16(p.data(), 20))));
  }
  uint8_t* t = &p[ip];
  putBe16(t, s.sport);
  putBe16(t + 2, s.dport);
  putBe32(t + 4, s.seq);
  putBe32(t + 8, s.ack);
  t[12] = uint8_t((th / 4) << 4);
  t[13] = s.flags;
  putBe16(t + 14, s.window);
  putBe16(t + 18, s.urgent);
  if (!s.options.empty()) std::memcpy(t + 20, s.options.data(), s.options.size());
  // The pattern follows the sequence number, so adjoining segments continue each other. Byte 1460
  // of a packet at seq 1000 is uint8_t(2460), the same as byte 0 of a segment at seq 2460; merged
  // and split payloads can thus be compared directly.
  for (size_t k = 0; k < s.payload; ++k) t[th + k] = uint8_t(s.fill + s.seq + k);
  // Must stay the last write, since the sum covers the ports, flags, options and payload set
  // above.
  putBe16(t + 16, uint16_t(~foldSum(sum16(t, p.size() - ip, pseudo(p)))));
  return p;
}

Bytes bytesOf(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes payloadOf(const Bytes& p) { return Bytes(p.begin() + long(hdrLen(p)), p.end()); }
uint32_t seqOf(const Bytes& p) { return be32(&p[ipLen(p) + 4]); }
uint8_t flagsOf(const Bytes& p) { return p[ipLen(p) + 13]; }

Bytes transfer(const VnetHeader& h, const Bytes& p) {
  Bytes t(kVnetHeaderLen);
  // The header's bytes are copied as they lie in memory, which is the host byte order the device
  // uses.
  std::memcpy(t.data(), &h, kVnetHeaderLen);
  t.insert(t.end(), p.begin(), p.end());
  return t;
}

// Runs one transfer through DecodeTransfer. It works on a copy, because checksums are completed in
// place and callers go on using `p`.
std::vector<Bytes> decode(const VnetHeader& h, const Bytes& p) {
  Bytes t = transfer(h, p);
  PacketBatch out;
  const size_t n = DecodeTransfer(t, out);
  std::vector<Bytes> r;
  for (size_t i = 0; i < out.Size(); ++i) r.push_back(bytesOf(out[i]));
  // The batch started empty, so the returned count must equal its size; a drop gives 0 and an
  // empty result.
  EXPECT_EQ(n, r.size());
  return r;
}

// ---- Checksum completion ----

TEST(Offload, CompletesAPartialChecksumTheKernelLeft) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Bytes p = tcp({.v6 = v6, .flags = ACK | PSH, .payload = 333});
    const size_t ip = ipLen(p);
    // What the kernel sends: the pseudo-header's sum in the field.
    putBe16(&p[ip + 16], foldSum(pseudo(p)));
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    h.csumStart = uint16_t(ip);
    h.csumOffset = 16;
    auto got = decode(h, p);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(l4ChecksumOK(got[0]));
    // Equality with the fully summed packet shows that only the checksum field was changed.
    EXPECT_EQ(got[0], tcp({.v6 = v6, .flags = ACK | PSH, .payload = 333}));
  }
}

TEST(Offload, CompletesAUDPChecksum) {
  // IPv4/UDP, 5 payload bytes, checksum field holding the pseudo-header sum.
  Bytes p = {0x45, 0, 0, 33, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
             0x30, 0x39, 0, 53, 0, 13, 0, 0, 'h', 'e', 'l', 'l', 'o'};
  putBe16(&p[26], foldSum(pseudo(p)));
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  h.csumStart = 20;
  // The UDP checksum sits 6 bytes into its header: 20 + 6 = 26, the offset filled above.
  h.csumOffset = 6;
  auto got = decode(h, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(l4ChecksumOK(got[0]));
  // Over IPv4 a zero UDP field means that no checksum was computed, so a receiver would not check
  // it.
  EXPECT_NE(be16(&got[0][26]), 0);
}

TEST(Offload, DropsATransferWhoseChecksumFieldLiesOutside) {
  Bytes p = tcp({.payload = 10});
  VnetHeader h;
  h.flags = kVnetNeedsCsum;
  // The packet is 50 bytes long, so the field would start at 49 + 16 = 65, past the end.
  h.csumStart = uint16_t(p.size() - 1);
  h.csumOffset = 16;
  EXPECT_TRUE(decode(h, p).empty());
  // A header with no packet behind it is dropped too.
  EXPECT_TRUE(decode(VnetHeader{}, Bytes{}).empty());
}

TEST(Offload, PassesAPlainPacketAsItIs) {
  Bytes p = tcp({.flags = SYN, .payload = 0});
  auto got = decode(VnetHeader{}, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], p);
}

// ---- Super-packets read from the kernel ----

// A super-packet as the kernel hands it over: one header, the whole payload,
// the pseudo-header sum of the whole in the checksum field.
Bytes superPacket(const Seg& s) {
  Bytes p = tcp(s);
  // Replaces the finished checksum from `tcp`, so the result differs from `tcp(s)` in this field
  // alone.
  putBe16(&p[ipLen(p) + 16], foldSum(pseudo(p)));
  return p;
}

TEST(Offload, AnIPv4SuperPacketComesOutWholeAndValid) {
  Seg s{.flags = ACK | PSH, .payload = 30000};
  Bytes p = superPacket(s);
  // In field order: 40 header bytes (20 IP, 20 TCP), 1448 payload bytes per segment, and a sum
  // from byte 20 stored 16 bytes further on.
  VnetHeader h{kVnetNeedsCsum, kVnetGsoTCPv4, 40, 1448, 20, 16};
  auto got = decode(h, p);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), 40u + 30000u);
  EXPECT_TRUE(lengthOK(got[0]));
  EXPECT_TRUE(ipChecksumOK(got[0]));
  EXPECT_TRUE(l4ChecksumOK(got[0]));
  EXPECT_EQ(got[0], tcp(s));
}

TEST(Offload, SplitsSuperPacketsIntoSegments) {
  struct Case {
    const char* name;
    bool v6;
    size_t payload, mss;
    Bytes options;
  } cases[] = {
      {"IPv4, short last", false, 4000, 1448, {}},
      {"IPv4, exact", false, 2 * 1460, 1460, {}},
      {"IPv6, short last", true, 5000, 1428, {}},
      {"IPv6 with options", true, 3000, 1000, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}},
      {"one segment", false, 500, 1460, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start values are near their limits so the counters wrap. The sequence number is 4096 short
    // of 2^32: in the 5000-byte case the fourth segment begins 4284 bytes in, at seq 188. The ID
    // 0xfffe becomes 0 at the third segment of the 4000-byte case.
    Seg s{.v6 = c.v6, .seq = 0xfffff000u, .flags = ACK | PSH | FIN | CWR, .payload = c.payload, .options = c.options,
          .id = 0xfffe};
    Bytes p = superPacket(s);
    PacketBatch out;
    ASSERT_TRUE(SplitTcp(p, c.mss, out));
    // Rounds up: 4000 bytes at 1448 make 3 segments, the last with 1104 bytes.
    const size_t want = (c.payload + c.mss - 1) / c.mss;
    ASSERT_EQ(out.Size(), want);
    Bytes joined;
    for (size_t k = 0; k < out.Size(); ++k) {
      SCOPED_TRACE(k);
      Bytes g = bytesOf(out[k]);
      const bool last = k + 1 == want;
      EXPECT_EQ(payloadOf(g).size(), last ? c.payload - k * c.mss : c.mss);
      EXPECT_EQ(seqOf(g), uint32_t(s.seq + k * c.mss));  // wraps past 2^32
      uint8_t f = ACK;
      if (k == 0) f |= CWR;
      if (last) f |= PSH | FIN;
      EXPECT_EQ(flagsOf(g), f);
      EXPECT_TRUE(lengthOK(g));
      EXPECT_TRUE(ipChecksumOK(g));
      EXPECT_TRUE(l4ChecksumOK(g));
      if (!c.v6) {
        EXPECT_EQ(be16(&g[4]), uint16_t(0xfffe + k));
      }
      // The comparison starts at the addresses because the IPv4 bytes before them (length, ID,
      // header checksum) differ from segment to segment.
      const long ip = long(ipLen(g)), addrs = c.v6 ? 8 : 12;
      EXPECT_TRUE(std::equal(g.begin() + addrs, g.begin() + ip, p.begin() + addrs));  // addresses
      EXPECT_TRUE(std::equal(g.begin() + ip, g.begin() + ip + 4, p.begin() + ip));   // ports
      // Stops before byte 13, the flags, which were compared above because they depend on the
      // segment's place.
      EXPECT_TRUE(std::equal(g.begin() + ip + 8, g.begin() + ip + 13, p.begin() + ip + 8));  // ack, offset
      EXPECT_TRUE(std::equal(g.begin() + long(ipLen(g)) + 20, g.begin() + long(hdrLen(g)),  // options
                             p.begin() + long(ipLen(p)) + 20));
      Bytes pl = payloadOf(g);
      joined.insert(joined.end(), pl.begin(), pl.end());
    }
    EXPECT_EQ(joined, payloadOf(p));
  }
}

TEST(Offload, AnIPv6SuperPacketIsSplit) {
  Bytes p = superPacket({.v6 = true, .flags = ACK | PSH, .payload = 4000});
  // The ECN bit is set on top of the type, and the packet must still be recognized as TCP over
  // IPv6. 4000 bytes at 1440 then make 3 segments.
  VnetHeader h{kVnetNeedsCsum, kVnetGsoTCPv6 | kVnetGsoECN, 60, 1440, 40, 16};
  auto got = decode(h, p);
  ASSERT_EQ(got.size(), 3u);
  for (const Bytes& g : got) {
    EXPECT_TRUE(l4ChecksumOK(g));
    EXPECT_TRUE(lengthOK(g));
  }
  EXPECT_EQ(payloadOf(got[2]).size(), 4000u - 2 * 1440u);
}

TEST(Offload, DropsWhatItCannotSegment) {
  Bytes udp = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 1, 0, 2, 0, 8, 0, 0};
  // The header claims TCP, but the packet's protocol is 17, so it must be dropped in spite of the
  // type.
  EXPECT_TRUE(decode(VnetHeader{kVnetNeedsCsum, kVnetGsoTCPv4, 28, 1000, 20, 16}, udp).empty());
  Bytes p = superPacket({.v6 = true, .payload = 3000});
  p[6] = 0;  // a hop-by-hop extension header before TCP
  EXPECT_TRUE(decode(VnetHeader{kVnetNeedsCsum, kVnetGsoTCPv6, 60, 1000, 40, 16}, p).empty());
  EXPECT_TRUE(decode(VnetHeader{0, 5 /* UDP segmentation */, 28, 1000, 20, 6}, udp).empty());
}

// ---- Coalescing writes ----

struct Write {
  VnetHeader h;
  Bytes p;
};

std::vector<Write> coalesce(const std::vector<Bytes>& pkts, size_t maxPayload = kSuperPacketPayloadMax) {
  PacketBatch in;
  for (const Bytes& p : pkts) in.Append(p);
  std::vector<uint8_t> scratch;
  std::vector<Write> out;
  // The callback copies every packet, since the span may point into `scratch`, where Coalesce
  // builds what it writes.
  Coalesce(
      in, scratch, [&](const VnetHeader& h, std::span<const uint8_t> p) { out.push_back({h, bytesOf(p)}); },
      maxPayload);
  return out;
}

// What the kernel does with a super-packet we write: completes each
// segment's checksum from the pseudo-header sum in the field, and gives the
// segments consecutive IPv4 IDs.
std::vector<Bytes> resegment(const Write& w) {
  EXPECT_EQ(w.h.flags, kVnetNeedsCsum);
  PacketBatch out;
  // Splitting by the header's own `gsoSize` also tests that value: a wrong size would give
  // segments unlike the originals.
  EXPECT_TRUE(SplitTcp(w.p, w.h.gsoSize, out));
  std::vector<Bytes> r;
  for (size_t i = 0; i < out.Size(); ++i) r.push_back(bytesOf(out[i]));
  return r;
}

// What the kernel makes of one write that is not a super-packet: with
// kVnetNeedsCsum it sums from csumStart to the end, the field holding the
// pseudo-header's sum (checked here), and stores the result there.
Bytes finishSingle(const Write& w) {
  EXPECT_EQ(w.h.gsoType, kVnetGsoNone);
  if (!(w.h.flags & kVnetNeedsCsum)) return w.p;
  Bytes p = w.p;
  EXPECT_EQ(w.h.csumStart, ipLen(p));
  EXPECT_EQ(w.h.csumOffset, 16);
  uint8_t* field = &p[w.h.csumStart + w.h.csumOffset];
  EXPECT_EQ(be16(field), foldSum(pseudo(p)));
  // No pseudo-header is passed in here, unlike in `tcp`, because its sum is already in the field
  // and is counted with the rest.
  putBe16(field, uint16_t(~foldSum(sum16(&p[w.h.csumStart], p.size() - w.h.csumStart))));
  return p;
}

// The packets the kernel delivers from a sequence of writes.
std::vector<Bytes> delivered(const std::vector<Write>& ws) {
  // The results stay in write order, so comparing with the input also catches reordered, lost or
  // repeated packets.
  std::vector<Bytes> r;
  for (const Write& w : ws) {
    if (w.h.gsoType == kVnetGsoNone) {
      r.push_back(finishSingle(w));
      continue;
    }
    auto segs = resegment(w);
    r.insert(r.end(), segs.begin(), segs.end());
  }
  return r;
}

// A run of `n` segments of `size` bytes (the last `lastSize`) of one flow.
std::vector<Bytes> run(Seg s, size_t n, size_t lastSize, uint8_t lastFlags = ACK | PSH) {
  std::vector<Bytes> r;
  const size_t size = s.payload;
  for (size_t k = 0; k < n; ++k) {
    // Sequence numbers and IDs advance just as a split would number them. With 1000-byte segments
    // they are 1000, 2000, 3000 and 100, 101, 102, which is what lets a test expect the exact
    // packets back.
    Seg x = s;
    x.seq = s.seq + uint32_t(k * size);
    x.id = uint16_t(s.id + k);
    // Only the last packet takes `lastSize` and `lastFlags`; the others keep the size and flags of
    // `s`.
    if (k + 1 == n) {
      x.payload = lastSize;
      x.flags = lastFlags;
    }
    r.push_back(tcp(x));
  }
  return r;
}

TEST(Offload, MergesARunOfOneFlowThatTheKernelSplitsBackExactly) {
  struct Case {
    const char* name;
    Seg s;
    size_t n, last;
  } cases[] = {
      {"IPv4", {.payload = 1460}, 5, 700},
      {"IPv4, equal last", {.payload = 1460}, 3, 1460},
      {"IPv6", {.v6 = true, .payload = 1440}, 4, 1},
      {"IPv4 with options", {.payload = 1448, .options = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 7}}, 6, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkts = run(c.s, c.n, c.last);
    auto ws = coalesce(pkts);
    ASSERT_EQ(ws.size(), 1u);
    const Write& w = ws[0];
    const size_t ip = c.s.v6 ? 40 : 20;
    EXPECT_EQ(w.h.gsoType, c.s.v6 ? kVnetGsoTCPv6 : kVnetGsoTCPv4);
    EXPECT_EQ(w.h.gsoSize, c.s.payload);
    EXPECT_EQ(w.h.hdrLen, ip + 20 + c.s.options.size());
    EXPECT_EQ(w.h.csumStart, ip);
    EXPECT_EQ(w.h.csumOffset, 16);
    // For the first case this is 40 + 4 * 1460 + 700 = 6580 bytes.
    EXPECT_EQ(w.p.size(), w.h.hdrLen + (c.n - 1) * c.s.payload + c.last);
    EXPECT_TRUE(lengthOK(w.p));
    EXPECT_TRUE(ipChecksumOK(w.p));
    EXPECT_EQ(be16(&w.p[ip + 16]), foldSum(pseudo(w.p)));  // partial checksum
    // The PSH of the last segment must move to the super-packet, as a split puts it back on the
    // last one only.
    EXPECT_EQ(flagsOf(w.p), ACK | PSH);
    EXPECT_EQ(resegment(w), pkts);
  }
}

TEST(Offload, KeepsApartWhatMustNotMerge) {
  const Seg base{.payload = 1000};
  // Builds a pair in which the second packet follows the first exactly (seq 2000, ID 101) before
  // `change` alters it, so the alteration is what has to prevent the merge.
  auto second = [&](auto change) {
    Seg s = base;
    s.seq += 1000;
    s.id += 1;
    change(s);
    return std::vector<Bytes>{tcp(base), tcp(s)};
  };
  struct Case {
    const char* name;
    std::vector<Bytes> pkts;
  } cases[] = {
      {"other port", second([](Seg& s) { s.sport++; })},
      {"other address family", {tcp(base), tcp({.v6 = true, .seq = base.seq + 1000, .payload = 1000})}},
      {"gap in sequence", second([](Seg& s) { s.seq += 1; })},
      {"overlap", second([](Seg& s) { s.seq -= 1; })},
      {"other ack", second([](Seg& s) { s.ack++; })},
      {"other window", second([](Seg& s) { s.window++; })},
      {"SYN", second([](Seg& s) { s.flags |= SYN; })},
      {"FIN", second([](Seg& s) { s.flags |= FIN; })},
      {"RST", second([](Seg& s) { s.flags |= RST; })},
      {"URG", second([](Seg& s) {
         s.flags |= URG;
         s.urgent = 5;
       })},
      {"CWR", second([](Seg& s) { s.flags |= CWR; })},
      {"no ACK", second([](Seg& s) { s.flags = PSH; })},
      {"other options", {tcp({.payload = 1000, .options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}}),
                         tcp({.seq = 2000, .payload = 1000, .options = {1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 2}})}},
      {"bigger second", second([](Seg& s) { s.payload = 1001; })},
      {"pure ACK", second([](Seg& s) { s.payload = 0; })},
      {"PSH first", {tcp({.flags = ACK | PSH, .payload = 1000}), tcp({.seq = 2000, .payload = 1000})}},
      {"SYN first", {tcp({.flags = SYN | ACK, .payload = 1000}), tcp({.seq = 2000, .payload = 1000})}},
      {"fragment", second([](Seg&) {})},
  };
  // The last case: the second packet is a fragment (MF set).
  Bytes& frag = cases[std::size(cases) - 1].pkts[1];
  // The fragment case is found by its place in the table, so it has to stay the last entry.
  frag[6] |= 0x20;
  // The old checksum is cleared first, or it would be counted in the new sum.
  putBe16(&frag[10], 0);
  putBe16(&frag[10], uint16_t(~foldSum(sum16(frag.data(), 20))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = coalesce(c.pkts);
    ASSERT_EQ(ws.size(), c.pkts.size());
    for (size_t i = 0; i < ws.size(); ++i) EXPECT_EQ(ws[i].h.gsoType, kVnetGsoNone);
    // Staying apart is not enough: each packet must also come back unchanged, checksums included.
    EXPECT_EQ(delivered(ws), c.pkts);
  }
}

TEST(Offload, ASingleTCPPacketLeavesItsChecksumToTheKernel) {
  // As the stack emits them when the device finishes TCP checksums: the
  // field is zero.
  auto unsummed = [](Bytes p) {
    putBe16(&p[ipLen(p) + 16], 0);
    return p;
  };
  Bytes withIPOptions = tcp({.payload = 10});
  // The TCP part and its length stay the same, so only the IP header needs repair: 6 words (0x46),
  // a total of 54 bytes and a new checksum over 24 bytes.
  withIPOptions.insert(withIPOptions.begin() + 20, {1, 1, 1, 0});  // NOP NOP NOP EOL
  withIPOptions[0] = 0x46;
  putBe16(&withIPOptions[2], uint16_t(withIPOptions.size()));
  putBe16(&withIPOptions[10], 0);
  putBe16(&withIPOptions[10], uint16_t(~foldSum(sum16(withIPOptions.data(), 24))));
  Bytes udp = tcp({.payload = 12});
  // Only the protocol number changes; the bytes behind it still look like TCP, which shows that
  // the protocol decides.
  udp[9] = 17;
  putBe16(&udp[10], 0);
  putBe16(&udp[10], uint16_t(~foldSum(sum16(udp.data(), 20))));
  // A fragment does not hold the whole TCP segment, so no valid TCP checksum can be worked out
  // from it, and it must pass through untouched.
  Bytes fragment = tcp({.payload = 100});
  fragment[6] |= 0x20;
  putBe16(&fragment[10], 0);
  putBe16(&fragment[10], uint16_t(~foldSum(sum16(fragment.data(), 20))));
  struct Case {
    const char* name;
    Bytes p;
    bool kernelSums;
  } cases[] = {
      {"IPv4 SYN", unsummed(tcp({.flags = SYN, .payload = 0})), true},
      {"IPv4 pure ACK", unsummed(tcp({.payload = 0})), true},
      {"IPv6 data with PSH", unsummed(tcp({.v6 = true, .flags = ACK | PSH, .payload = 900})), true},
      {"IPv4 options", unsummed(withIPOptions), true},
      {"checksum already there", tcp({.flags = ACK | FIN, .payload = 0}), true},
      {"UDP", udp, false},
      {"fragment", fragment, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = coalesce({c.p});
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].h.flags, c.kernelSums ? kVnetNeedsCsum : 0);
    const Bytes out = finishSingle(ws[0]);
    if (c.kernelSums) {
      EXPECT_TRUE(l4ChecksumOK(out));
      EXPECT_TRUE(ipChecksumOK(out));
      Bytes rest = out, want = c.p;  // everything else as it was
      // The field is zeroed on both sides, since the input had none or an old value there while
      // the output has the finished sum.
      putBe16(&rest[ipLen(rest) + 16], 0);
      putBe16(&want[ipLen(want) + 16], 0);
      EXPECT_EQ(rest, want);
    } else {
      EXPECT_EQ(out, c.p);
    }
  }
}

TEST(Offload, AShortSegmentOrAPushEndsARun) {
  // 1000, 1000, 500 | 1000 (after a short one) ; a PSH in the middle ends its run.
  auto a = run({.payload = 1000}, 3, 500, ACK);
  // This packet continues the run exactly (seq 3500, ID 103), so only the short one before it can
  // end the run. A split cuts every segment but the last to full size, so a short one can only
  // come last.
  a.push_back(tcp({.seq = 1000 + 2500, .payload = 1000, .id = 103}));
  auto ws = coalesce(a);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].p.size(), 40u + 2500u);
  EXPECT_EQ(delivered(ws), a);

  auto b = run({.payload = 1000}, 2, 1000, ACK | PSH);
  // Continues `b` in sequence number and ID, leaving the PSH on the second packet as the one thing
  // that separates the two runs.
  auto c = run({.seq = 3000, .payload = 1000, .id = 102}, 2, 1000, ACK | PSH);
  b.insert(b.end(), c.begin(), c.end());
  ws = coalesce(b);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(resegment(ws[0]), std::vector<Bytes>(b.begin(), b.begin() + 2));
  EXPECT_EQ(resegment(ws[1]), std::vector<Bytes>(b.begin() + 2, b.end()));
}

TEST(Offload, KeepsTheOrderOfInterleavedFlows) {
  auto a = run({.payload = 1000}, 3, 1000, ACK);
  Bytes other = tcp({.sport = 1, .payload = 1000});
  // a[2] would fit on the end of a[0] and a[1], but merging it would move it ahead of `other`;
  // hence three writes.
  std::vector<Bytes> pkts = {a[0], a[1], other, a[2]};
  auto ws = coalesce(pkts);
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[0].h.gsoType, kVnetGsoTCPv4);
  EXPECT_EQ(delivered(ws), pkts);
}

TEST(Offload, ASuperPacketStaysWithin64KiB) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // 60 * 1460 = 87,600 payload bytes, more than one IP packet can hold.
    auto pkts = run({.v6 = v6, .payload = 1460}, 60, 1460, ACK);
    auto ws = coalesce(pkts);
    ASSERT_GE(ws.size(), 2u);
    // The 16-bit length covers the whole packet in IPv4 but only what follows the 40-byte header
    // in IPv6.
    for (const Write& w : ws) EXPECT_LE(w.p.size() - (v6 ? 40 : 0), 65535u);
    EXPECT_EQ(delivered(ws), pkts);
  }
}

TEST(Offload, ARunLongerThanTheCapLeavesInPartsOfWholeSegments) {
  // 22 segments of 1460 bytes and one of 500: 32,620 bytes, a full window.
  const auto pkts = run({.payload = 1460}, 23, 500);
  struct Case {
    size_t cap;
    std::vector<size_t> segments;  // per write, in order
  } cases[] = {
      {65535, {23}},
      {16384, {11, 11, 1}},          // 11 * 1460 = 16,060 fit, 12 do not
      {16060, {11, 11, 1}},          // exactly 11 segments
      {2920, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
      {1000, std::vector<size_t>(23, 1)},  // less than one segment: one each, plain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    auto ws = coalesce(pkts, c.cap);
    ASSERT_EQ(ws.size(), c.segments.size());
    for (size_t i = 0; i < ws.size(); ++i) {
      const Write& w = ws[i];
      // A part of one segment has nothing to split, so it must go out as a plain packet.
      EXPECT_EQ(w.h.gsoType, c.segments[i] == 1 ? kVnetGsoNone : kVnetGsoTCPv4);
      // A segment larger than the cap still leaves alone: with a cap of 1000, each 1460-byte
      // packet is its own write.
      EXPECT_LE(w.p.size() - 40, std::max(c.cap, size_t{1460}));
      if (c.segments[i] > 1) {
        EXPECT_EQ(resegment(w).size(), c.segments[i]);
      }
    }
    EXPECT_EQ(delivered(ws), pkts);  // the same segments, flags and checksums, in order
  }
}

TEST(Offload, ABatchKeepsItsRoomAcrossClear) {
  PacketBatch b;
  for (int round = 0; round < 3; ++round) {
    b.Clear();
    // Each packet is filled with its own index, so reading it back shows whether its offset still
    // holds after later appends.
    for (int i = 0; i < 100; ++i) b.Append(Bytes(1500, uint8_t(i)));
    ASSERT_EQ(b.Size(), 100u);
    // The same totals in every round show that Clear resets both the count and the bytes.
    EXPECT_EQ(b.Bytes(), 150000u);
    EXPECT_EQ(b[99][0], 99);
    EXPECT_EQ(b[42].size(), 1500u);
  }
  PacketBatch o;
  o.Append(Bytes{1, 2, 3});
  b.Swap(o);
  ASSERT_EQ(b.Size(), 1u);
  EXPECT_EQ(o.Size(), 100u);
  EXPECT_EQ(b[0][2], 3);
}

}  // namespace
}  // namespace tun
