// Test helpers: IPv4/IPv6 TCP and UDP packets built and parsed by hand, and
// a harness that captures what the stack emits.  Used by the tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packetstack/glue.h"
#include "packetstack/internal.h"
#include "packetstack/lwip_stack.h"
#include "platform/base/netaddr.h"

namespace core::testpkt {

using Bytes = std::vector<uint8_t>;

// The values are the bits of the TCP header's flags byte, so they can be ORed together and stored
// or tested as they are: SYN | ACK is 0x12.
enum : uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10 };

// `text` must parse, since the result is dereferenced without a check.
inline base::AddrPort AP(const char* text) { return *base::AddrPort::Parse(text); }

// Writes in network byte order over bytes that are already there; the buffer is not grown, so the
// caller sizes it first.
inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
inline uint16_t get16(const Bytes& b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }
inline uint32_t get32(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Sums big-endian 16-bit words; an odd last byte counts as the high half of a word, so 01 02 03
// gives 0x0102 + 0x0300 = 0x0402. Passing an earlier sum as `acc` chains two blocks, which works
// only if the earlier block had an even length, as both pseudo headers below do.
inline uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t((p[i] << 8) | p[i + 1]);
  if (n & 1) acc += uint32_t(p[n - 1] << 8);
  return acc;
}
// Adds the carries back in until 16 bits remain, then complements: 0x1fffe becomes 0xffff, which
// returns 0. Data that already holds its correct checksum folds to 0, and parse relies on that.
inline uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(~acc);
}

// Checksum of a transport segment with its pseudo header.
inline uint16_t l4sum(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto, const uint8_t* seg,
                      size_t len) {
  uint32_t acc = 0;
  // The family is chosen from `src` alone, so both addresses must be of the same one.
  if (src.Is4()) {
    uint8_t ph[12];
    uint32_t s = src.V4Value(), d = dst.V4Value();
    for (int i = 0; i < 4; ++i) {
      ph[i] = uint8_t(s >> (24 - 8 * i));
      ph[4 + i] = uint8_t(d >> (24 - 8 * i));
    }
    ph[8] = 0;
    ph[9] = proto;
    ph[10] = uint8_t(len >> 8);
    ph[11] = uint8_t(len);
    acc = sumBytes(ph, 12);
  } else {
    // Zeroed because the upper half of the 32-bit length and the three bytes before the protocol
    // are never written but are summed.
    uint8_t ph[40] = {};
    std::memcpy(ph, src.Bytes16().data(), 16);
    std::memcpy(ph + 16, dst.Bytes16().data(), 16);
    ph[34] = uint8_t(len >> 8);
    ph[35] = uint8_t(len);
    ph[39] = proto;
    acc = sumBytes(ph, 40);
  }
  return fold(sumBytes(seg, len, acc));
}

// An IP packet around `seg` (IPv4 or IPv6 by the addresses' family).
inline Bytes ipWrap(const base::IPAddr& src, const base::IPAddr& dst, uint8_t proto, const Bytes& seg,
                    uint16_t fragField = 0) {
  Bytes b;
  if (src.Is4()) {
    b.assign(20 + seg.size(), 0);
    // Version 4 and a header of 5 words of 4 bytes, which is 20 bytes without options.
    b[0] = 0x45;
    put16(b, 2, uint16_t(b.size()));
    put16(b, 4, 0x1234);
    // Flags and fragment offset share this field, with the offset in units of 8 bytes. The
    // argument takes effect for IPv4 only.
    put16(b, 6, fragField);
    b[8] = 64;
    b[9] = proto;
    put32(b, 12, src.V4Value());
    put32(b, 16, dst.V4Value());
    // Has to come after the other header fields are set, while the checksum field itself is still
    // 0. It covers the 20 header bytes and not the segment.
    put16(b, 10, fold(sumBytes(b.data(), 20)));
    std::memcpy(b.data() + 20, seg.data(), seg.size());
  } else {
    b.assign(40 + seg.size(), 0);
    b[0] = 0x60;
    // Unlike the IPv4 total length, this length leaves out the 40-byte header.
    put16(b, 4, uint16_t(seg.size()));
    b[6] = proto;
    b[7] = 64;
    std::memcpy(b.data() + 8, src.Bytes16().data(), 16);
    std::memcpy(b.data() + 24, dst.Bytes16().data(), 16);
    std::memcpy(b.data() + 40, seg.data(), seg.size());
  }
  return b;
}

inline Bytes tcpPacket(const base::AddrPort& src, const base::AddrPort& dst, uint8_t flags, uint32_t seq,
                       uint32_t ack, const Bytes& payload = {}, uint16_t window = 65535) {
  // Only a SYN carries the 4-byte MSS option, which makes its header 24 bytes long.
  const bool mss = (flags & SYN) != 0;
  const size_t hl = mss ? 24 : 20;
  Bytes seg(hl + payload.size(), 0);
  put16(seg, 0, src.port);
  put16(seg, 2, dst.port);
  put32(seg, 4, seq);
  put32(seg, 8, ack);
  // The header length goes in the upper four bits, in 4-byte words: 24 / 4 = 6 is stored as 0x60.
  seg[12] = uint8_t((hl / 4) << 4);
  seg[13] = flags;
  put16(seg, 14, window);
  if (mss) {
    seg[20] = 2;
    seg[21] = 4;
    put16(seg, 22, 1460);
  }
  if (!payload.empty()) std::memcpy(seg.data() + hl, payload.data(), payload.size());
  // Computed last, over the finished segment with its checksum field still 0.
  put16(seg, 16, l4sum(src.ip, dst.ip, 6, seg.data(), seg.size()));
  return ipWrap(src.ip, dst.ip, 6, seg);
}

inline Bytes udpPacket(const base::AddrPort& src, const base::AddrPort& dst, const Bytes& payload,
                       uint16_t fragField = 0) {
  Bytes seg(8 + payload.size(), 0);
  put16(seg, 0, src.port);
  put16(seg, 2, dst.port);
  // The UDP length includes the 8 header bytes.
  put16(seg, 4, uint16_t(seg.size()));
  if (!payload.empty()) std::memcpy(seg.data() + 8, payload.data(), payload.size());
  put16(seg, 6, l4sum(src.ip, dst.ip, 17, seg.data(), seg.size()));
  return ipWrap(src.ip, dst.ip, 17, seg, fragField);
}

// Builds an ICMPv4 message, so the addresses should be IPv4; their ports are not used. The
// checksum covers the message alone, with no pseudo header.
inline Bytes icmpEcho(const base::AddrPort& src, const base::AddrPort& dst, uint16_t id, uint16_t seqno) {
  Bytes seg(8 + 4, 0);
  seg[0] = 8;  // echo request
  put16(seg, 4, id);
  put16(seg, 6, seqno);
  seg[8] = 'p';
  put16(seg, 2, fold(sumBytes(seg.data(), seg.size())));
  return ipWrap(src.ip, dst.ip, 1, seg);
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One parsed IP packet.
struct Pkt {
  int version = 0;
  uint8_t proto = 0;
  uint8_t ttl = 0;
  uint16_t fragField = 0;
  base::AddrPort src, dst;
  uint8_t flags = 0;
  uint32_t seq = 0, ack = 0;
  uint16_t window = 0;
  uint8_t icmpType = 0;
  bool checksumOK = true;
  uint16_t checksumField = 0;  // TCP and UDP: the field as sent
  Bytes payload;

  bool has(uint8_t f) const { return (flags & f) == f; }
};

// Expects a complete, well-formed packet, as no length is checked. Only TCP and UDP checksums are
// verified; for other protocols `checksumOK` keeps its initial true.
inline Pkt parse(const Bytes& b) {
  Pkt p;
  p.version = b[0] >> 4;
  size_t off;
  size_t total;
  if (p.version == 4) {
    off = size_t(b[0] & 0x0f) * 4;
    // The end of the data comes from the header and not from the buffer size, so bytes after the
    // packet are left out.
    total = get16(b, 2);
    p.fragField = get16(b, 6);
    p.ttl = b[8];
    p.proto = b[9];
    p.src.ip = base::IPAddr::V4(get32(b, 12));
    p.dst.ip = base::IPAddr::V4(get32(b, 16));
  } else {
    off = 40;
    total = 40 + get16(b, 4);
    p.proto = b[6];
    p.ttl = b[7];
    p.src.ip = base::IPAddr::V6(b.data() + 8);
    p.dst.ip = base::IPAddr::V6(b.data() + 24);
  }
  const uint8_t* seg = b.data() + off;
  const size_t segLen = total - off;
  if (p.proto == 6) {
    p.src.port = get16(b, off);
    p.dst.port = get16(b, off + 2);
    p.seq = get32(b, off + 4);
    p.ack = get32(b, off + 8);
    p.flags = b[off + 13];
    p.window = get16(b, off + 14);
    size_t hl = size_t(b[off + 12] >> 4) * 4;
    p.payload.assign(seg + hl, seg + segLen);
    // The sum includes the checksum field as sent, so a correct segment yields 0.
    p.checksumOK = l4sum(p.src.ip, p.dst.ip, 6, seg, segLen) == 0;
    p.checksumField = get16(b, off + 16);
  } else if (p.proto == 17) {
    p.src.port = get16(b, off);
    p.dst.port = get16(b, off + 2);
    p.payload.assign(seg + 8, seg + segLen);
    p.checksumOK = l4sum(p.src.ip, p.dst.ip, 17, seg, segLen) == 0;
    p.checksumField = get16(b, off + 6);
  } else if (p.proto == 1 || p.proto == 58) {
    p.icmpType = seg[0];
    // For ICMP the payload is the whole message, header included, unlike TCP and UDP.
    p.payload.assign(seg, seg + segLen);
  }
  return p;
}

// Captures every packet the stack emits (through the registered output
// function) and feeds packets in, with or without a running stack.
class Capture {
 public:
  // The callback holds `this`, so it must be unregistered before the object goes away, which the
  // destructor does. Each packet is copied and reported as fully written.
  Capture() {
    RegisterOutputFn([this](std::span<const uint8_t> pkt) {
      std::lock_guard lk(mu);
      out.emplace_back(pkt.begin(), pkt.end());
      return base::IoResult{pkt.size(), {}};
    });
  }
  ~Capture() { RegisterOutputFn(nullptr); }

  // Takes the packets emitted so far.
  std::vector<Pkt> take() {
    std::lock_guard lk(mu);
    std::vector<Pkt> r;
    for (auto& b : out) r.push_back(parse(b));
    out.clear();
    return r;
  }
  // Takes the packets emitted so far that go to `app`; the others stay.
  std::vector<Pkt> takeTo(const base::AddrPort& app) {
    std::lock_guard lk(mu);
    std::vector<Pkt> r;
    std::vector<Bytes> rest;
    for (auto& b : out) {
      Pkt p = parse(b);
      if (p.dst == app) {
        r.push_back(std::move(p));
      } else {
        rest.push_back(std::move(b));
      }
    }
    // Packets for other destinations keep their order for a later take.
    out = std::move(rest);
    return r;
  }

 private:
  std::mutex mu;
  std::vector<Bytes> out;
};

// Feeds one packet to the stack's interface directly (no stack object).
inline void inject(const Bytes& pkt) {
  // The lock is held across both the buffer allocation and the input call.
  std::lock_guard lk(stackMutex);
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(pkt.size()), PBUF_POOL);
  ASSERT_NE(p, nullptr);
  pbuf_take(p, pkt.data(), uint16_t(pkt.size()));
  ASSERT_EQ(input(p), ERR_OK);
}

// The app's end of one TCP connection through the stack.
class AppFlow {
 public:
  using Sender = std::function<void(const Bytes&)>;
  // `cap` is kept by reference and must outlive the flow.
  AppFlow(Capture& cap, Sender send, base::AddrPort app, base::AddrPort dst)
      : cap_(cap), send_(std::move(send)), app_(app), dst_(dst) {}

  // SYN, SYN-ACK, ACK; false when no SYN-ACK came back.
  bool connect(uint32_t isn = 1000) {
    seq = isn;
    send_(tcpPacket(app_, dst_, SYN, seq, 0));
    // A SYN uses up one sequence number: with isn 1000, the first data byte is 1001.
    seq += 1;
    // Looks once without waiting, so the SYN-ACK must have been emitted by the time the sender
    // returns.
    recv();
    if (!synAcked) return false;
    sendAck();
    return true;
  }
  void sendData(const Bytes& d) {
    send_(tcpPacket(app_, dst_, ACK | PSH, seq, rcvNxt, d));
    // Advances whether or not the stack took the data; nothing is kept for sending again.
    seq += uint32_t(d.size());
  }
  void sendFin() {
    send_(tcpPacket(app_, dst_, ACK | FIN, seq, rcvNxt));
    seq += 1;
  }
  void sendRst() { send_(tcpPacket(app_, dst_, RST | ACK, seq, rcvNxt)); }
  void sendAck() { send_(tcpPacket(app_, dst_, ACK, seq, rcvNxt)); }

  // Takes the packets sent to the app so far and follows them.
  std::vector<Pkt> recv() {
    auto pkts = cap_.takeTo(app_);
    for (auto& p : pkts) {
      // Such packets are still returned to the caller but do not change the flow's state.
      if (p.proto != 6 || p.src != dst_) continue;
      lastWindow = p.window;
      if (p.has(RST)) gotRst = true;
      if (p.has(SYN | ACK)) {
        synAcked = true;
        rcvNxt = p.seq + 1;
        continue;
      }
      // Only the next expected segment is taken. With rcvNxt 5001, 100 bytes at 5001 move it to
      // 5101, and a repeat of that segment is then skipped. No ACK is sent from here; the caller
      // does that with sendAck.
      if (!p.payload.empty() && p.seq == rcvNxt) {
        received.insert(received.end(), p.payload.begin(), p.payload.end());
        rcvNxt += uint32_t(p.payload.size());
      }
      // A FIN comes after its segment's payload, so this check must follow the data step: 10 bytes
      // at 5101 bring rcvNxt to 5111, and the FIN makes it 5112. If earlier data is missing, the
      // FIN is not counted yet.
      if (p.has(FIN) && !gotFin && p.seq + uint32_t(p.payload.size()) == rcvNxt) {
        rcvNxt += 1;
        gotFin = true;
      }
    }
    return pkts;
  }

  const base::AddrPort& app() const { return app_; }
  const base::AddrPort& dst() const { return dst_; }

  uint32_t seq = 0;
  uint32_t rcvNxt = 0;
  uint16_t lastWindow = 0;
  bool synAcked = false;
  bool gotFin = false;
  bool gotRst = false;
  Bytes received;

 private:
  Capture& cap_;
  Sender send_;
  base::AddrPort app_, dst_;
};

}  // namespace core::testpkt
