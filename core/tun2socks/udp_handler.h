// UDP flow handlers of the tunnel.
//
// The stack hands each UDP flow (one application socket) to the chain the
// tunnel registers:
//   appleSplitUDPHandler  bypassed destinations to a direct udpHandler,
//                         everything else to
//   toggleUDPConnHandler  per flow and per packet, either
//     udpHandler          one packet socket of the tunnel per flow, or
//     dnsfallback         truncated DNS answers (retry over TCP)
//
// The toggle is on the fallback while UDP does not work through the tunnel,
// and holds new DNS flows on the fallback for the first 30 s of a tunnel
// whose UDP was reported working, until the late verdict confirms it.
//
// Thread-safety: Connect and ReceiveTo are called by the stack's tasks (and
// ReceiveTo possibly with the stack lock held); relay tasks run on their
// own.  The proxy handler's map has one mutex; the toggle is all atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "core/config/transport/transport.h"
#include "core/tun2socks/dnsfallback.h"
#include "core/tun2socks/hooks.h"
#include "core/tun2socks/tunnel.h"
#include "packetstack/udp_conn.h"

namespace tun2socks {

// ---- Panic-log gate ----

struct panicLogGate {
  std::atomic<int64_t> count{0};
  std::atomic<int64_t> lastLoggedNs{0};
};
struct panicLogDecision {
  int64_t count;
  bool log;
};
// Counts one recovered panic; the first three are logged, later ones at
// most one per 5 s.
panicLogDecision forkPanicLogWanted(panicLogGate& gate);
panicLogDecision forkPanicLogWantedAt(panicLogGate& gate, int64_t nowNs);
// At most 4096 bytes of the calling task's stack text.
std::string forkCappedStack();

// ---- Proxy UDP handler ----

class udpHandler : public core::UDPConnHandler, public std::enable_shared_from_this<udpHandler> {
 public:
  udpHandler(config::PacketSocketListenerPtr listener, base::Duration timeout)
      : listener_(std::move(listener)), timeout_(timeout) {}

  base::Error Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) override;
  base::Error ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                        const base::AddrPort& dst) override;
  bool owns(const core::UDPConnPtr& conn) const;
  // Closes the flow and its packet socket.
  void close(const core::UDPConnPtr& conn);
  size_t flowCount() const;

 private:
  void relayPacketsFromProxy(core::UDPConnPtr conn, base::PacketSocketPtr pc);

  mutable std::mutex mu_;
  config::PacketSocketListenerPtr listener_;
  base::Duration timeout_;
  std::unordered_map<core::UDPConn*, std::pair<core::UDPConnPtr, base::PacketSocketPtr>> conns_;
};

std::shared_ptr<udpHandler> NewUDPHandler(config::PacketSocketListenerPtr listener, base::Duration timeout);

// ---- UDP toggle ----

class toggleUDPConnHandler : public core::UDPConnHandler,
                             public std::enable_shared_from_this<toggleUDPConnHandler> {
 public:
  toggleUDPConnHandler(std::shared_ptr<core::UDPConnHandler> handler,
                       std::shared_ptr<core::UDPConnHandler> fallback)
      : Handler(std::move(handler)), FallbackHandler(std::move(fallback)) {}

  base::Error Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) override;
  base::Error ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                        const base::AddrPort& dst) override;

  void holdDNS(base::Duration d);
  void releaseDNSHold();
  bool dnsHeld() const;
  bool fallbackActive() const;
  bool dnsViaFallback(const core::UDPConnPtr& conn, const base::AddrPort& dst) const;
  // The UDP route sink (traffic policy) for this toggle.
  void routeUDPVerdict(std::string_view reason, std::function<bool()> reprobe);
  void reprobed(bool working);

  std::atomic<bool> UseFallback{false};
  std::shared_ptr<core::UDPConnHandler> Handler;
  std::shared_ptr<core::UDPConnHandler> FallbackHandler;
  std::atomic<int64_t> dnsHoldUntil{0};
  std::atomic<bool> routeForcedOff{false};
  std::atomic<std::shared_ptr<UDPReprobeListener>> reprobeListener;
  panicLogGate reprobePanics;
};

// ---- Split UDP handler ----

class appleSplitUDPHandler : public core::UDPConnHandler {
 public:
  appleSplitUDPHandler(std::shared_ptr<core::UDPConnHandler> inner, std::shared_ptr<udpHandler> direct,
                       std::function<bool(const base::AddrPort&)> bypass)
      : inner_(std::move(inner)), direct_(std::move(direct)), bypass_(std::move(bypass)) {}
  base::Error Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) override;
  base::Error ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                        const base::AddrPort& dst) override;

 private:
  std::shared_ptr<core::UDPConnHandler> inner_;
  std::shared_ptr<udpHandler> direct_;
  std::function<bool(const base::AddrPort&)> bypass_;
};

// `inner` unchanged when there is no split session.
std::shared_ptr<core::UDPConnHandler> newAppleSplitUDPHandler(std::shared_ptr<core::UDPConnHandler> inner,
                                                              const SplitSessionPtr& split,
                                                              config::PacketSocketListenerPtr tunnelListener);

// The handler the stack is given: the chain above, with any failure inside
// it turned into a dropped datagram (counted, logged once) instead of
// escaping into the stack.
class containedUDPHandler : public core::UDPConnHandler {
 public:
  explicit containedUDPHandler(std::shared_ptr<core::UDPConnHandler> inner) : inner_(std::move(inner)) {}
  base::Error Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) override;
  base::Error ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                        const base::AddrPort& dst) override;

 private:
  std::shared_ptr<core::UDPConnHandler> inner_;
};
// Datagrams and flows dropped because a handler failed.
uint64_t udpHandlerFaults();

// Wall-clock Unix nanoseconds.
int64_t unixNowNs();

}  // namespace tun2socks
