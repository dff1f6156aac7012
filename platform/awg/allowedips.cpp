/*
 * Keeps a flat table of address prefixes with the peer that owns each, and finds the peer an
 * address falls to. Insert keeps the table sorted from longest prefix to shortest, so Lookup can
 * stop at its first match. Changes take the lock alone, while lookups and listings share it.
 */
#include "platform/awg/allowedips.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace awg {
namespace {

// For 20 bits, two whole bytes are compared and the mask 0xf0 covers the third. With no bits left
// over it returns early, since after 32 bits a[4] would lie outside an IPv4 address.
bool matches(const uint8_t* a, const uint8_t* b, int bits) {
  int full = bits / 8;
  if (std::memcmp(a, b, full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = uint8_t(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

void AllowedIPs::Insert(const base::Prefix& p, const std::shared_ptr<Peer>& peer) {
  base::Prefix m = p.Masked();
  Entry e{};
  e.bits = m.bits;
  e.peer = peer;
  if (m.addr.Is4()) {
    e.family = 4;
    uint32_t v = m.addr.V4Value();
    e.bytes[0] = uint8_t(v >> 24);
    e.bytes[1] = uint8_t(v >> 16);
    e.bytes[2] = uint8_t(v >> 8);
    e.bytes[3] = uint8_t(v);
  } else {
    e.family = 6;
    std::memcpy(e.bytes, m.addr.Bytes16().data(), 16);
  }
  std::unique_lock lk(mu_);
  // A prefix belongs to one peer: a later owner takes it over.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& x) {
                                  return x.family == e.family && x.bits == e.bits &&
                                         std::memcmp(x.bytes, e.bytes, e.family == 4 ? 4 : 16) == 0;
                                }),
                 entries_.end());
  // The new entry goes before the first shorter one: a /16 added to /24, /16, /0 lands just ahead
  // of /0.
  auto pos = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.bits < e.bits; });
  entries_.insert(pos, std::move(e));
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  std::unique_lock lk(mu_);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& x) { return x.peer.get() == peer; }),
                 entries_.end());
}

std::shared_ptr<Peer> AllowedIPs::Lookup(std::span<const uint8_t> addr) const {
  // Any length other than 4 or 16 bytes belongs to no peer.
  int family = addr.size() == 4 ? 4 : addr.size() == 16 ? 6 : 0;
  if (!family) return nullptr;
  std::shared_lock lk(mu_);
  for (const auto& e : entries_) {
    if (e.family == family && matches(e.bytes, addr.data(), e.bits)) return e.peer;
  }
  return nullptr;
}

std::vector<base::Prefix> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::vector<base::Prefix> out;
  std::shared_lock lk(mu_);
  for (const auto& e : entries_) {
    if (e.peer.get() != peer) continue;
    base::Prefix p;
    p.addr = e.family == 4 ? base::IPAddr::V4(e.bytes[0], e.bytes[1], e.bytes[2], e.bytes[3]) : base::IPAddr::V6(e.bytes);
    p.bits = e.bits;
    out.push_back(p);
  }
  return out;
}

}  // namespace awg
