// Allowed IPs: which peer a destination belongs to (longest prefix wins),
// and whether a peer may send from a source address.
//
// Thread-safety: internally locked (readers share).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "platform/base/netaddr.h"

namespace awg {

class Peer;

class AllowedIPs {
 public:
  void Insert(const base::Prefix& p, const std::shared_ptr<Peer>& peer);
  void RemoveByPeer(const Peer* peer);
  // The peer for an address given as 4 or 16 bytes, or null.
  std::shared_ptr<Peer> Lookup(std::span<const uint8_t> addr) const;
  std::vector<base::Prefix> EntriesForPeer(const Peer* peer) const;

 private:
  struct Entry {
    int family;  // 4 or 6
    uint8_t bytes[16];
    int bits;
    std::shared_ptr<Peer> peer;
  };
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;  // longest prefix first
};

}  // namespace awg
