#include "platform/tun/offload.h"

#include <algorithm>
#include <cstring>

#include "platform/tun/byteorder.h"

namespace tun {

// ---- Packet batch ----

uint8_t* PacketBatch::Reserve(size_t n) {
  if (used_ + n > cap_) {
    size_t cap = std::max({cap_ * 2, used_ + n, size_t{4096}});
    std::unique_ptr<uint8_t[]> b(new uint8_t[cap]);
    if (used_ != 0) std::memcpy(b.get(), buf_.get(), used_);
    buf_ = std::move(b);
    cap_ = cap;
  }
  return buf_.get() + used_;
}

void PacketBatch::Commit(size_t len) {
  spans_.push_back({used_, len});
  used_ += len;
  bytes_ += len;
}

void PacketBatch::Append(std::span<const uint8_t> packet) {
  uint8_t* d = Reserve(packet.size());
  if (!packet.empty()) std::memcpy(d, packet.data(), packet.size());
  Commit(packet.size());
}

void PacketBatch::Swap(PacketBatch& o) noexcept {
  std::swap(buf_, o.buf_);
  std::swap(cap_, o.cap_);
  std::swap(used_, o.used_);
  std::swap(bytes_, o.bytes_);
  spans_.swap(o.spans_);
}

namespace {

// ---- Checksums ----
//
// The one's complement sum is independent of byte order as long as it is
// taken and stored in the same order, so words are summed as the machine
// loads them and the result is stored back the same way.

uint64_t addBytes(uint64_t acc, const uint8_t* p, size_t n) {
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffffu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n != 0) {
    const uint8_t last[2] = {*p, 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

uint16_t fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }


constexpr uint8_t kFIN = 0x01, kPSH = 0x08, kACK = 0x10, kCWR = 0x80;
constexpr uint8_t kProtoTCP = 6;

// Where the parts of an IPv4 or IPv6 TCP packet lie.
struct Tcp {
  bool v6 = false;
  size_t ipLen = 0;   // IP header bytes (= where TCP starts)
  size_t hdrLen = 0;  // IP + TCP header bytes
  size_t payload = 0;
};

// Parses `p` as an unfragmented TCP packet without IPv6 extension headers.
// With `exact`, the IP length field must match the packet's size.
bool parseTcp(std::span<const uint8_t> p, bool exact, Tcp& t) {
  if (p.empty()) return false;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return false;
      t.v6 = false;
      t.ipLen = size_t{p[0] & 0x0fu} * 4;
      if (t.ipLen < 20 || p[9] != kProtoTCP) return false;
      if ((be16(&p[6]) & 0x3fff) != 0) return false;  // a fragment
      if (exact && be16(&p[2]) != p.size()) return false;
      break;
    }
    case 6:
      if (p.size() < 40 || p[6] != kProtoTCP) return false;
      t.v6 = true;
      t.ipLen = 40;
      if (exact && size_t{be16(&p[4])} + 40 != p.size()) return false;
      break;
    default:
      return false;
  }
  if (p.size() < t.ipLen + 20) return false;
  const size_t tcpLen = static_cast<size_t>(p[t.ipLen + 12] >> 4) * 4;
  if (tcpLen < 20 || p.size() < t.ipLen + tcpLen) return false;
  t.hdrLen = t.ipLen + tcpLen;
  t.payload = p.size() - t.hdrLen;
  return true;
}

// The (unfolded) sum of the pseudo-header for `tcpBytes` of TCP.
uint64_t pseudoSum(std::span<const uint8_t> p, bool v6, size_t tcpBytes) {
  uint8_t tail[8] = {0, 0, 0, 0, 0, 0, 0, kProtoTCP};
  if (v6) {
    putBe32(tail, static_cast<uint32_t>(tcpBytes));
    return addBytes(addBytes(0, &p[8], 32), tail, 8);
  }
  putBe16(tail + 4, tcpBytes);
  return addBytes(addBytes(0, &p[12], 8), tail + 4, 4);
}

void setIPLength(std::span<uint8_t> p, const Tcp& t) {
  if (t.v6) {
    putBe16(&p[4], p.size() - 40);
  } else {
    putBe16(&p[2], p.size());
    SetIPv4HeaderChecksum(p);
  }
}

}  // namespace

void SetIPv4HeaderChecksum(std::span<uint8_t> p) {
  const size_t ihl = size_t{p[0] & 0x0fu} * 4;
  p[10] = p[11] = 0;
  store16(&p[10], static_cast<uint16_t>(~fold(addBytes(0, p.data(), ihl))));
}

bool SetTcpChecksum(std::span<uint8_t> p) {
  Tcp t;
  if (!parseTcp(p, false, t)) return false;
  uint8_t* field = &p[t.ipLen + 16];
  field[0] = field[1] = 0;
  const size_t tcpBytes = p.size() - t.ipLen;
  const uint64_t acc = addBytes(pseudoSum(p, t.v6, tcpBytes), &p[t.ipLen], tcpBytes);
  store16(field, static_cast<uint16_t>(~fold(acc)));
  return true;
}

bool CompleteChecksum(std::span<uint8_t> p, size_t start, size_t offset) {
  if (start > p.size() || offset + 2 > p.size() - start) return false;
  uint16_t sum = static_cast<uint16_t>(~fold(addBytes(0, &p[start], p.size() - start)));
  // UDP reserves zero for "no checksum"; its one's complement twin stands in.
  if (sum == 0 && offset == 6) sum = 0xffff;
  store16(&p[start + offset], sum);
  return true;
}

bool SplitTcp(std::span<const uint8_t> p, size_t mss, PacketBatch& out) {
  Tcp t;
  if (mss == 0 || !parseTcp(p, false, t)) return false;
  const size_t segments = t.payload == 0 ? 1 : (t.payload + mss - 1) / mss;
  const uint32_t seq0 = be32(&p[t.ipLen + 4]);
  const uint16_t id0 = t.v6 ? 0 : be16(&p[4]);
  const uint8_t flags = p[t.ipLen + 13];
  for (size_t k = 0; k < segments; ++k) {
    const size_t from = k * mss;
    const size_t len = std::min(mss, t.payload - from);
    uint8_t* d = out.Reserve(t.hdrLen + len);
    std::memcpy(d, p.data(), t.hdrLen);
    std::memcpy(d + t.hdrLen, p.data() + t.hdrLen + from, len);
    std::span<uint8_t> s(d, t.hdrLen + len);
    putBe32(&s[t.ipLen + 4], seq0 + static_cast<uint32_t>(from));
    uint8_t f = flags;
    if (k + 1 < segments) f &= static_cast<uint8_t>(~(kFIN | kPSH));
    if (k > 0) f &= static_cast<uint8_t>(~kCWR);
    s[t.ipLen + 13] = f;
    if (!t.v6) putBe16(&s[4], static_cast<uint16_t>(id0 + k));
    setIPLength(s, t);
    SetTcpChecksum(s);
    out.Commit(s.size());
  }
  return true;
}

size_t DecodeTransfer(std::span<uint8_t> transfer, PacketBatch& out) {
  if (transfer.size() <= kVnetHeaderLen) return 0;
  VnetHeader h;
  std::memcpy(&h, transfer.data(), kVnetHeaderLen);
  std::span<uint8_t> p = transfer.subspan(kVnetHeaderLen);
  switch (h.gsoType & ~kVnetGsoECN) {
    case kVnetGsoNone:
      if ((h.flags & kVnetNeedsCsum) && !CompleteChecksum(p, h.csumStart, h.csumOffset)) return 0;
      out.Append(p);
      return 1;
    case kVnetGsoTCPv4:
    case kVnetGsoTCPv6: {
      Tcp t;
      if (!parseTcp(p, false, t)) return 0;
      if (!t.v6) {
        // Our stack takes an IPv4 segment of any size: pass it whole.
        setIPLength(p, t);
        SetTcpChecksum(p);
        out.Append(p);
        return 1;
      }
      const size_t before = out.Size();
      if (!SplitTcp(p, h.gsoSize, out)) return 0;
      return out.Size() - before;
    }
    default:
      return 0;
  }
}

// ---- Coalescing ----

namespace {

// A segment that may be part of a super-packet: TCP with a payload and no
// flag but ACK (PSH only ends a run).
bool mergeable(std::span<const uint8_t> p, Tcp& t) {
  if (!parseTcp(p, true, t) || t.payload == 0) return false;
  if (!t.v6 && t.ipLen != 20) return false;  // IP options: leave alone
  const uint8_t f = p[t.ipLen + 13];
  if ((f & ~kPSH) != kACK) return false;
  return be16(&p[t.ipLen + 18]) == 0;  // urgent pointer
}

// Whether `q` continues the run whose first segment is `h` and whose last
// so far is `prev`: same flow, header and options, contiguous, and every
// segment but the last carrying exactly the first one's payload size.
bool continues(std::span<const uint8_t> h, const Tcp& ht, std::span<const uint8_t> prev, const Tcp& pt,
               std::span<const uint8_t> q, const Tcp& qt, size_t total) {
  if (qt.v6 != ht.v6 || qt.hdrLen != ht.hdrLen) return false;
  if (pt.payload != ht.payload || (prev[pt.ipLen + 13] & kPSH)) return false;  // prev had to be full-sized
  if (qt.payload > ht.payload) return false;
  if (total + qt.payload > 65535 - (ht.v6 ? 0 : 20) - (ht.hdrLen - ht.ipLen)) return false;
  const size_t ip = ht.ipLen;
  if (ht.v6) {
    if (std::memcmp(&h[0], &q[0], 4) != 0 || std::memcmp(&h[6], &q[6], 34) != 0) return false;
  } else {
    if (h[1] != q[1] || std::memcmp(&h[6], &q[6], 4) != 0 || std::memcmp(&h[12], &q[12], 8) != 0) return false;
  }
  // Ports, acknowledgment, header length, window, options.
  if (std::memcmp(&h[ip], &q[ip], 4) != 0 || std::memcmp(&h[ip + 8], &q[ip + 8], 5) != 0) return false;
  if (std::memcmp(&h[ip + 14], &q[ip + 14], 2) != 0) return false;
  if (std::memcmp(&h[ip + 20], &q[ip + 20], ht.hdrLen - ip - 20) != 0) return false;
  return be32(&q[ip + 4]) == be32(&prev[ip + 4]) + static_cast<uint32_t>(pt.payload);
}

// The kernel finishes a TCP packet's checksum from the sum of the
// pseudo-header, which the checksum field carries until then: stores that
// sum and gives the header that asks for it.
VnetHeader leaveTcpChecksum(std::span<uint8_t> p, const Tcp& t) {
  store16(&p[t.ipLen + 16], fold(pseudoSum(p, t.v6, p.size() - t.ipLen)));
  VnetHeader vh;
  vh.flags = kVnetNeedsCsum;
  vh.csumStart = static_cast<uint16_t>(t.ipLen);
  vh.csumOffset = 16;
  return vh;
}

// One packet that merges with nothing.  A TCP packet's checksum is left to
// the kernel too (the stack may not have computed it); anything else leaves
// as it is.
void writeSingle(std::span<const uint8_t> p, std::vector<uint8_t>& scratch, const TransferWriter& write) {
  static const VnetHeader kPlain{};
  Tcp t;
  if (!parseTcp(p, true, t)) {
    write(kPlain, p);
    return;
  }
  if (scratch.size() < p.size()) scratch.resize(std::max(p.size(), size_t{kMaxPacket}));
  std::memcpy(scratch.data(), p.data(), p.size());
  std::span<uint8_t> m(scratch.data(), p.size());
  write(leaveTcpChecksum(m, t), m);
}

}  // namespace

void Coalesce(const PacketBatch& packets, std::vector<uint8_t>& scratch, const TransferWriter& write,
              size_t maxPayload) {
  const size_t n = packets.Size();
  size_t i = 0;
  while (i < n) {
    std::span<const uint8_t> h = packets[i];
    Tcp ht;
    size_t end = i + 1;
    size_t payload = 0;
    if (mergeable(h, ht) && !(h[ht.ipLen + 13] & kPSH)) {
      payload = ht.payload;
      Tcp pt = ht;
      while (end < n) {
        Tcp qt;
        std::span<const uint8_t> q = packets[end];
        if (!mergeable(q, qt) || !continues(h, ht, packets[end - 1], pt, q, qt, payload)) break;
        if (payload + qt.payload > maxPayload) break;
        payload += qt.payload;
        pt = qt;
        ++end;
      }
    }
    if (end == i + 1) {
      writeSingle(h, scratch, write);
      i = end;
      continue;
    }
    const size_t size = ht.hdrLen + payload;
    if (scratch.size() < size) scratch.resize(std::max(size, size_t{kMaxPacket}));
    uint8_t* d = scratch.data();
    std::memcpy(d, h.data(), ht.hdrLen);
    size_t at = ht.hdrLen;
    for (size_t k = i; k < end; ++k) {
      std::span<const uint8_t> s = packets[k];
      std::memcpy(d + at, s.data() + ht.hdrLen, s.size() - ht.hdrLen);
      at += s.size() - ht.hdrLen;
    }
    std::span<uint8_t> m(d, size);
    std::span<const uint8_t> last = packets[end - 1];
    m[ht.ipLen + 13] = last[ht.ipLen + 13];  // PSH, if the last segment has it
    setIPLength(m, ht);
    // The kernel finishes the checksum of each segment from the sum of the
    // pseudo-header, which the checksum field carries until then.
    VnetHeader vh = leaveTcpChecksum(m, ht);
    vh.gsoType = ht.v6 ? kVnetGsoTCPv6 : kVnetGsoTCPv4;
    vh.hdrLen = static_cast<uint16_t>(ht.hdrLen);
    vh.gsoSize = static_cast<uint16_t>(ht.payload);
    write(vh, m);
    i = end;
  }
}

}  // namespace tun
