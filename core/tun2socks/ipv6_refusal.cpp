#include "core/tun2socks/ipv6_refusal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "core/config/routelog/corelog.h"
#include "platform/base/log.h"

namespace tun2socks {

std::mutex outputLock;

base::IoResult fkTunOutWrite(TunWriter& w, std::span<const uint8_t> packet) {
  std::lock_guard lk(outputLock);
  return w.Write(packet);
}

namespace {

constexpr size_t kV6Header = 40;
constexpr uint8_t kNextTCP = 6;
constexpr uint8_t kNextUDP = 17;
constexpr uint8_t kNextICMPv6 = 58;
constexpr uint8_t kNextNone = 59;
constexpr size_t kMaxQuote = kMaxRefusalReply - kV6Header - 8;  // 1232

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The 40-byte header of a reply to `pkt`, addresses swapped.
void fkV6ReplyHeader(uint8_t* out, const uint8_t* pkt, uint16_t payloadLen, uint8_t next) {
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  put16(out + 4, payloadLen);
  out[6] = next;
  out[7] = 64;
  std::memcpy(out + 8, pkt + 24, 16);
  std::memcpy(out + 24, pkt + 8, 16);
}

void setChecksum(uint8_t* reply, size_t len, uint8_t next, size_t checksumOffset) {
  reply[checksumOffset] = reply[checksumOffset + 1] = 0;
  const uint16_t c =
      fkV6Checksum(std::span<const uint8_t, 16>(reply + 8, 16), std::span<const uint8_t, 16>(reply + 24, 16), next,
                   std::span<const uint8_t>(reply + kV6Header, len - kV6Header));
  put16(reply + checksumOffset, c);
}

IPv6RefusalResult icmpUnreachable(std::span<const uint8_t> pkt, uint8_t code, std::string_view answer,
                                  RefusalReply& reply) {
  const size_t q = std::min(pkt.size(), kMaxQuote);
  const size_t len = kV6Header + 8 + q;
  fkV6ReplyHeader(reply.data(), pkt.data(), static_cast<uint16_t>(q + 8), kNextICMPv6);
  uint8_t* icmp = reply.data() + kV6Header;
  icmp[0] = 1;  // destination unreachable
  icmp[1] = code;
  icmp[2] = icmp[3] = 0;
  icmp[4] = icmp[5] = icmp[6] = icmp[7] = 0;
  std::memcpy(icmp + 8, pkt.data(), q);
  setChecksum(reply.data(), len, kNextICMPv6, kV6Header + 2);
  return {len, answer};
}

IPv6RefusalResult fkIPv6TCPReset(std::span<const uint8_t> pkt, size_t off, RefusalReply& reply) {
  const size_t segLen = pkt.size() - off;
  const uint8_t* seg = pkt.data() + off;
  if (segLen < 20 || seg[12] < 0x50) return {0, kDroppedMalformed};
  const size_t hdrLen = size_t(seg[12] >> 4) * 4;
  if (segLen < hdrLen) return {0, kDroppedMalformed};
  const uint8_t flags = seg[13];
  const bool fin = flags & 0x01, syn = flags & 0x02, rst = flags & 0x04, ack = flags & 0x10;
  if (rst) return {0, kDroppedTCPRst};

  constexpr size_t len = kV6Header + 20;
  fkV6ReplyHeader(reply.data(), pkt.data(), 20, kNextTCP);
  uint8_t* t = reply.data() + kV6Header;
  std::memcpy(t, seg + 2, 2);  // source port = the refused destination port
  std::memcpy(t + 2, seg, 2);  // destination port = the refused source port
  if (ack) {
    put32(t + 4, be32(seg + 8));
    put32(t + 8, 0);
  } else {
    const uint32_t payload = static_cast<uint32_t>(segLen - hdrLen);
    put32(t + 4, 0);
    put32(t + 8, be32(seg + 4) + payload + (syn ? 1 : 0) + (fin ? 1 : 0));
  }
  t[12] = 0x50;
  t[13] = ack ? 0x04 : 0x14;
  t[14] = t[15] = 0;  // window
  t[18] = t[19] = 0;  // urgent pointer
  setChecksum(reply.data(), len, kNextTCP, kV6Header + 16);
  return {len, kAnswerTCPRst};
}

bool isExtensionHeader(uint8_t next) { return next == 0 || next == 43 || next == 44 || next == 60; }

}  // namespace

uint16_t fkV6Checksum(std::span<const uint8_t, 16> src, std::span<const uint8_t, 16> dst, uint8_t nextHeader,
                      std::span<const uint8_t> data) {
  uint64_t sum = 0;
  for (size_t i = 0; i < 16; i += 2) sum += be16(src.data() + i) + be16(dst.data() + i);
  const uint32_t len = static_cast<uint32_t>(data.size());
  sum += (len >> 16) + (len & 0xFFFF);
  sum += nextHeader;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(data.data() + i);
  if (i < data.size()) sum += uint32_t(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

IPv6RefusalResult fkIPv6Refusal(std::span<const uint8_t> packet, RefusalReply& reply) {
  if (packet.size() < kV6Header || (packet[0] >> 4) != 6) return {0, kDroppedMalformed};
  const size_t payloadLen = be16(packet.data() + 4);
  if (payloadLen == 0 || packet.size() < kV6Header + payloadLen) return {0, kDroppedMalformed};
  const std::span<const uint8_t> pkt = packet.first(kV6Header + payloadLen);
  const uint8_t* src = pkt.data() + 8;
  const uint8_t* dst = pkt.data() + 24;
  bool srcZero = true;
  for (int i = 0; i < 16; ++i) srcZero = srcZero && src[i] == 0;
  if (srcZero || src[0] == 0xFF || dst[0] == 0xFF) return {0, kDroppedMulticast};

  uint8_t next = pkt[6];
  size_t off = kV6Header;
  const size_t end = pkt.size();
  while (isExtensionHeader(next)) {
    if (end - off < 8) return {0, kDroppedMalformed};
    if (next == 44) {
      if ((be16(pkt.data() + off + 2) & 0xFFF8) != 0) return {0, kDroppedFragment};
      next = pkt[off];
      off += 8;
    } else {
      const size_t step = (size_t(pkt[off + 1]) + 1) * 8;
      next = pkt[off];
      off += step;
    }
    if (off > end) return {0, kDroppedMalformed};
  }
  if (off > end) return {0, kDroppedMalformed};

  switch (next) {
    case kNextTCP:
      return fkIPv6TCPReset(pkt, off, reply);
    case kNextUDP:
      return icmpUnreachable(pkt, 4, kAnswerPortUnreachable, reply);
    case kNextICMPv6:
      if (off < end && pkt[off] == 128) return icmpUnreachable(pkt, 1, kAnswerProhibited, reply);
      return {0, kDroppedICMPv6};
    case kNextNone:
      return {0, kDroppedNoNextHeader};
    default:
      return icmpUnreachable(pkt, 1, kAnswerProhibited, reply);
  }
}

bool fkRefuseIPv6Packet(TunWriter& w, std::span<const uint8_t> packet) {
  if (packet.empty() || (packet[0] >> 4) != 6) return false;
  RefusalReply reply;
  const IPv6RefusalResult r = fkIPv6Refusal(packet, reply);
  if (r.replyLen > 0) {
    base::IoResult wr = fkTunOutWrite(w, std::span<const uint8_t>(reply.data(), r.replyLen));
    if (wr.err) {
      fkNoteIPv6Refusal(std::string(r.answer) + " (not written: " + wr.err.Text() + ")");
      return true;
    }
  }
  if (r.answer != kDroppedMulticast) fkNoteIPv6Refusal(r.answer);
  return true;
}

namespace {
std::atomic<int64_t> refusalCount{0};
std::atomic<int64_t> refusalLastLogNs{0};
constexpr int64_t kRefusalLogEveryNs = int64_t(60) * 1000 * 1000 * 1000;
}  // namespace

void fkNoteIPv6Refusal(std::string_view answer) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  fkNoteIPv6RefusalAt(answer, now);
}

void fkNoteIPv6RefusalAt(std::string_view answer, int64_t nowNs) {
  const int64_t total = refusalCount.fetch_add(1) + 1;
  int64_t last = refusalLastLogNs.load();
  if (total != 1 && nowNs - last < kRefusalLogEveryNs) return;
  if (!refusalLastLogNs.compare_exchange_strong(last, nowNs)) return;
  config::LogIPv6Refused(answer, total);
  slog::Info("[ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel)", "answer",
             answer, "total", total);
}

int64_t ipv6RefusalCount() { return refusalCount.load(); }

void resetIPv6RefusalStats() {
  refusalCount.store(0);
  refusalLastLogNs.store(0);
}

}  // namespace tun2socks
