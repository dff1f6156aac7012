// The DNS fallback: the UDP flow handler used while UDP does not work
// through the tunnel.  It answers every DNS query with an empty, truncated
// reply (same ID, question and flags, QR and TC set, no error), so that the
// application's resolver retries the query over TCP, which the tunnel
// carries.  Nothing else is answered: a datagram to any port other than 53
// is dropped (counted, logged once).
//
// Flows connected to the fallback ("own") are closed 5 s after their last
// packet; flows that were only handed packets because the toggle switched
// ("borrowed") are closed then only while the fallback is still active.
//
// Thread-safety: one mutex guards the idle map; no flow is called while it
// is held.  Replies are written from tasks of their own, never from inside
// ReceiveTo (which may run with the stack lock held).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "packetstack/udp_conn.h"
#include "platform/base/timer.h"

namespace tun2socks::dnsfallback {

// The idle time of a fallback flow in milliseconds (5000).
extern std::atomic<int64_t> idleTimeMs;

// Datagrams dropped because they were not DNS queries to port 53.
uint64_t nonDNSDrops();

struct udpFallbackIdleEntry {
  base::Timer timer;
  base::TimePoint deadline;
  bool own = false;
  core::UDPConnPtr flow;
};

class udpHandler : public core::UDPConnHandler, public std::enable_shared_from_this<udpHandler> {
 public:
  explicit udpHandler(std::function<bool()> active) : active_(std::move(active)) {}
  ~udpHandler() override;

  base::Error Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) override;
  base::Error ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                        const base::AddrPort& dst) override;

  // Whether the flow has an idle entry (tests).
  bool tracks(const core::UDPConnPtr& conn) const;

 private:
  void touch(const core::UDPConnPtr& conn, bool own);
  void expire(core::UDPConn* key, std::shared_ptr<udpFallbackIdleEntry> entry);
  void arm(core::UDPConn* key, const std::shared_ptr<udpFallbackIdleEntry>& entry, base::Duration after);

  mutable std::mutex mu_;
  std::unordered_map<core::UDPConn*, std::shared_ptr<udpFallbackIdleEntry>> idle_;
  std::function<bool()> active_;
};

std::shared_ptr<udpHandler> NewUDPHandlerWithActive(std::function<bool()> active);

// Rewrites a DNS query's header into an empty truncated answer in place.
// False when the message is shorter than 12 bytes.
bool rewriteAsTruncated(std::span<uint8_t> msg);

}  // namespace tun2socks::dnsfallback
