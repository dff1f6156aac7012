// What the user-space network looks at in the tunnel's incoming packets
// before the stack sees them: the fragment drop, and the ACK numbers of TCP
// segments while a send watch wants them.
//
// Thread-safety: the functions are pure; AckWatches is internally locked
// (its count is read without a lock on every packet).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "platform/base/netaddr.h"

namespace awg {

// True for the IPv4 fragments the network drops: fragments whose header
// carries options, and fragments that would reassemble beyond 65515 bytes.
bool forkDropIPv4Fragment(std::span<const uint8_t> packet);

// One TCP connection of the network: its own address and the far end,
// IPv4-mapped addresses taken as IPv4.
struct TCPAckKey {
  base::AddrPort local, remote;
  friend bool operator<(const TCPAckKey& a, const TCPAckKey& b) {
    return a.local < b.local || (a.local == b.local && a.remote < b.remote);
  }
};
TCPAckKey MakeTCPAckKey(base::AddrPort local, base::AddrPort remote);

// How far the far end has acknowledged one connection.
class TCPAckWatch {
 public:
  void Note(uint32_t ack);
  // (advances, bytes acknowledged after the first ACK)
  std::pair<uint64_t, uint64_t> Progress();
  int refs = 0;  // guarded by the owning AckWatches' lock

 private:
  std::mutex mu_;
  bool seen_ = false;
  uint32_t ack_ = 0;
  uint64_t acks_ = 0, acked_ = 0;
};

class AckWatches {
 public:
  // Registers a handle; the returned function releases it (once).
  std::function<void()> Watch(base::AddrPort local, base::AddrPort remote);
  std::pair<uint64_t, uint64_t> Progress(base::AddrPort local, base::AddrPort remote);
  // Reads the ACK of an incoming packet when any watch is live.
  void NoteIncoming(std::span<const uint8_t> packet);
  int32_t Live() const { return live_.load(std::memory_order_relaxed); }

 private:
  std::shared_mutex mu_;
  std::map<TCPAckKey, std::shared_ptr<TCPAckWatch>> watches_;
  std::atomic<int32_t> live_{0};
};

}  // namespace awg
