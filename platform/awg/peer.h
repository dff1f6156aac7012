// One peer of a device: its handshake, sessions, endpoint, staged packets,
// counters and timers.  Internal to the device.
//
// Locks, each guarding only what is listed with it; never two at once
// except hsMu then kpMu (a completed handshake installs its session).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/awg/cookie.h"
#include "platform/awg/keypair.h"
#include "platform/awg/noise.h"
#include "platform/base/netaddr.h"

namespace awg {

class Device;
using SteadyTime = std::chrono::steady_clock::time_point;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const Key32& pub);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const Key32 pub;
  const std::string name;  // "peer(AbCd…WxYz)"

  // The handshake.
  std::mutex hsMu;
  HandshakeState hs;
  CookieGenerator cookieGen;
  std::optional<SteadyTime> lastSentHandshake;

  // Where its datagrams go.
  std::mutex epMu;
  std::optional<base::AddrPort> endpoint;

  // Sessions: `next` is a responder's session until the initiator uses it.
  std::mutex kpMu;
  std::shared_ptr<Keypair> previous, current, next;

  // Packets waiting for a session (at most kMaxStaged, oldest dropped).
  static constexpr size_t kMaxStaged = 128;
  std::mutex stagedMu;
  std::deque<std::vector<uint8_t>> staged;

  std::atomic<uint64_t> txBytes{0}, rxBytes{0};
  std::atomic<int64_t> lastHandshakeNs{0};  // Unix nanoseconds; 0: never
  std::atomic<uint32_t> persistentKeepalive{0};  // seconds; 0: off

  // Timers, guarded by the device's timerMu_.
  struct Timers {
    std::optional<SteadyTime> retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial, persistentKeepalive;
    int handshakeAttempts = 0;
    bool needAnotherKeepalive = false;
  } timers;

  // Drops every session and the handshake, wiping their keys.
  void zeroKeys(Device& dev);
};

}  // namespace awg
