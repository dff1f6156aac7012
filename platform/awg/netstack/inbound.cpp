/*
 * Inspects raw IP packets by header offsets, to pick out fragments to drop and to follow TCP
 * acknowledgements. AckWatches maps a connection to a reference-counted TCPAckWatch; Watch adds a
 * reference, NoteIncoming feeds the entry and Progress reads it. The map lock guards entries and
 * reference counts, while each watch has its own mutex for its counters.
 */
#include "platform/awg/netstack/inbound.h"

#include <algorithm>

namespace awg {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

base::AddrPort unmapped(base::AddrPort a) {
  a.ip = a.ip.Unmap();
  return a;
}

}  // namespace

bool forkDropIPv4Fragment(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  // The mask keeps the more-fragments bit and the 13-bit offset; don't-fragment alone gives 0, not
  // a fragment.
  uint16_t flagsOffset = be16(p.data() + 6) & 0x3FFF;
  if (flagsOffset == 0) return false;
  if ((p[0] & 0x0F) != 5) return true;
  size_t offset = size_t(flagsOffset & 0x1FFF) * 8;
  size_t total = std::min<size_t>(p.size(), be16(p.data() + 2));
  if (total < 20) return false;
  // Payload end is offset plus length without the 20-byte header: 64040 + 1500 - 20 = 65520 is
  // dropped.
  return offset + total - 20 > 65515;
}

TCPAckKey MakeTCPAckKey(base::AddrPort local, base::AddrPort remote) { return {unmapped(local), unmapped(remote)}; }

void TCPAckWatch::Note(uint32_t ack) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!seen_) {
    seen_ = true;
    ack_ = ack;
    acks_ = 1;
    return;
  }
  // The signed difference orders numbers across the 32-bit wrap: from 0xFFFFFFF0 to 0x10 is +0x20,
  // while an older or repeated ACK gives zero or less.
  int32_t diff = int32_t(ack - ack_);
  if (diff <= 0) return;
  acks_++;
  acked_ += uint64_t(diff);
  ack_ = ack;
}

std::pair<uint64_t, uint64_t> TCPAckWatch::Progress() {
  std::lock_guard<std::mutex> lk(mu_);
  return {acks_, acked_};
}

std::function<void()> AckWatches::Watch(base::AddrPort local, base::AddrPort remote) {
  TCPAckKey key = MakeTCPAckKey(local, remote);
  std::shared_ptr<TCPAckWatch> w;
  {
    std::unique_lock lk(mu_);
    auto& slot = watches_[key];
    if (!slot) slot = std::make_shared<TCPAckWatch>();
    slot->refs++;
    w = slot;
    live_.fetch_add(1);
  }
  auto once = std::make_shared<std::once_flag>();
  // The release holds a plain `this`, so it must run while the AckWatches exists. Copies share one
  // flag, so a repeated call can't drop a second reference.
  return [this, key, w, once] {
    std::call_once(*once, [&] {
      std::unique_lock lk(mu_);
      w->refs--;
      auto it = watches_.find(key);
      if (w->refs <= 0 && it != watches_.end() && it->second == w) watches_.erase(it);
      live_.fetch_sub(1);
    });
  };
}

std::pair<uint64_t, uint64_t> AckWatches::Progress(base::AddrPort local, base::AddrPort remote) {
  std::shared_ptr<TCPAckWatch> w;
  {
    std::shared_lock lk(mu_);
    auto it = watches_.find(MakeTCPAckKey(local, remote));
    if (it == watches_.end()) return {0, 0};
    w = it->second;
  }
  return w->Progress();
}

void AckWatches::NoteIncoming(std::span<const uint8_t> p) {
  // Lets packets through without taking the lock when nobody watches; the map lookup below has the
  // final say.
  if (live_.load(std::memory_order_relaxed) <= 0) return;
  base::AddrPort src, dst;
  const uint8_t* tcp = nullptr;
  if (p.size() >= 20 && (p[0] >> 4) == 4) {
    size_t ihl = size_t(p[0] & 0x0F) * 4;
    // Later fragments carry no TCP header, so a nonzero offset is skipped.
    if (ihl < 20 || p.size() < ihl + 20 || p[9] != 6 || (be16(p.data() + 6) & 0x1FFF) != 0) return;
    src.ip = base::IPAddr::V4(p[12], p[13], p[14], p[15]);
    dst.ip = base::IPAddr::V4(p[16], p[17], p[18], p[19]);
    tcp = p.data() + ihl;
  } else if (p.size() >= 60 && (p[0] >> 4) == 6) {
    if (p[6] != 6) return;
    src.ip = base::IPAddr::V6(p.data() + 8).Unmap();
    dst.ip = base::IPAddr::V6(p.data() + 24).Unmap();
    tcp = p.data() + 40;
  } else {
    return;
  }
  if (!(tcp[13] & 0x10)) return;
  src.port = be16(tcp);
  dst.port = be16(tcp + 2);
  std::shared_ptr<TCPAckWatch> w;
  {
    std::shared_lock lk(mu_);
    // The packet comes from the far end, so its destination is the key's local side.
    auto it = watches_.find(TCPAckKey{dst, src});
    if (it == watches_.end()) return;
    w = it->second;
  }
  // The shared pointer keeps the watch alive here even if a release erases its entry meanwhile.
  w->Note(be32(tcp + 8));
}

}  // namespace awg
