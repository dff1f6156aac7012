// What the packet path needs from components built beside it, as hooks with
// harmless defaults, and the optional operations it looks for on the
// connections and errors it is handed.
//
// Hooks are installed at start by the component that owns them (the
// in-core split bypass, the traffic policy, the memory valve, the
// supervisor); until then the packet path behaves as if that component
// were switched off:
//  - no split session: every flow goes through the tunnel and no packet is
//    counted as bypassed;
//  - no UDP route sink registration;
//  - relay copy sizes (32768, 32768) through the router knobs;
//  - no tunnel activity source.
//
// Thread-safety: the setters may be called from any thread; the per-packet
// hook is an atomic function pointer (no lock, no allocation on the packet
// path), the others are read under a mutex and called with it released.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/config/transport/transport.h"
#include "platform/base/errors.h"

namespace tun2socks {

// ---- Optional operations of connections and errors ----

// A proxy connection that can close after letting the data already handed
// to it reach the server.  Proxy cores' stream connections, the traffic
// policy's wrappers and the split bypass's direct connections offer it.
class CloseFlusher {
 public:
  virtual ~CloseFlusher() = default;
  virtual base::Error CloseFlush() = 0;
};

// An error body that says whether the flow it ended must be reset rather
// than closed (the engine's flow-broken error answers true).
class FlowResetMarker {
 public:
  virtual ~FlowResetMarker() = default;
  virtual bool ResetsFlow() const = 0;
};

// True when `err`, or an error it wraps, carries FlowResetMarker and that
// answers true.
bool RelayResetsFlow(const base::Error& err);

// ---- In-core split bypass ----

// The split session of one tunnel.
class SplitSession {
 public:
  virtual ~SplitSession() = default;
  virtual void Close() = 0;
  // The stream dialer the TCP handler uses: bypassed destinations directly,
  // everything else through `tunnel`.
  virtual config::StreamDialerPtr StreamDialer(config::StreamDialerPtr tunnel) = 0;
  // The packet listener of the split UDP handler's direct side.
  virtual config::PacketSocketListenerPtr DirectFirstListener(config::PacketSocketListenerPtr tunnel,
                                                              std::function<bool()> tunnelUsable) = 0;
};
using SplitSessionPtr = std::shared_ptr<SplitSession>;

// The direct paths a split session is built with; an empty one takes the
// session's default (TCP: system sockets, 30 s connect, keep-alive 300 s idle,
// 75 s interval, 4 probes; UDP: an unconnected IPv4 socket).
struct SplitDirectPaths {
  config::StreamDialerPtr tcp;
  config::PacketSocketListenerPtr udp;
};

struct SplitHooks {
  // Makes the session of a new tunnel; empty or nullptr = no split session.
  std::function<SplitSessionPtr(const SplitDirectPaths&)> newSession;
  // Whether a UDP destination bypasses the tunnel.
  std::function<bool(const base::AddrPort&)> bypassUDP;
};
void SetSplitHooks(SplitHooks hooks);
SplitHooks splitHooks();

// Whether a packet belongs to a bypassed destination (counting it there if
// so).  Runs twice per forwarded packet: must not block or allocate.
using SplitDirectPacketFn = bool (*)(std::span<const uint8_t> packet, bool uplink);
void SetSplitDirectPacket(SplitDirectPacketFn fn);  // nullptr = none
bool appleSplitDirectPacket(std::span<const uint8_t> packet, bool uplink);

// ---- Traffic policy, memory valve, supervisor ----

// The UDP route sink: called with a reason text when the route carries no
// UDP, with an empty text when it may carry it again.
using UDPRouteSink = std::function<void(std::string_view reason)>;

struct PolicyHooks {
  // Registers (or with an empty function removes) the tunnel's UDP route sink.
  std::function<void(UDPRouteSink)> setUDPRouteSink;
  // (uplink, downlink) relay copy sizes in bytes.
  std::function<config::RelayCopySizes()> relayCopyBuffers;
  // Installs (or with an empty function removes) the tunnel's byte counter
  // as the supervisor's activity source.
  std::function<void(std::function<uint64_t()>)> setTunnelActivitySource;
};
void SetPolicyHooks(PolicyHooks hooks);

void setUDPRouteSink(UDPRouteSink sink);
config::RelayCopySizes RelayCopyBuffers();
void setTunnelActivitySource(std::function<uint64_t()> source);

}  // namespace tun2socks
