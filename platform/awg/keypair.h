// One session's keys: the send key with its message counter and the
// receive key with its replay window.
//
// Thread-safety: the send counter is atomic; the receive side (replay
// window) is guarded by `recvMu`.  Keys are wiped when the keypair goes.
#pragma once

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/awg/blake2s.h"
#include "platform/awg/replay.h"

namespace awg {

inline constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t(1) << 13);

struct Keypair {
  Key32 send{}, recv{};
  std::atomic<uint64_t> sendNonce{0};
  std::mutex recvMu;
  ReplayFilter replay;  // guarded by recvMu
  bool initiator = false;
  std::chrono::steady_clock::time_point created;
  uint32_t localIndex = 0, remoteIndex = 0;

  Keypair() = default;
  Keypair(const Keypair&) = delete;
  Keypair& operator=(const Keypair&) = delete;
  ~Keypair() {
    sodium_memzero(send.data(), send.size());
    sodium_memzero(recv.data(), recv.size());
  }
};

}  // namespace awg
