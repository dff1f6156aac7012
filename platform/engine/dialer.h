// The engine's system dialer: every connection an outbound makes to its
// server starts here.
//
// TCP dials take 16 s at most, keep-alive 45 s idle and interval unless the
// socket settings say otherwise (a negative value switches keep-alive
// off), and carry the core's socket mark (base::SetSocketMark) so engine
// traffic never re-enters the tunnel.  Cancelling the context aborts a dial
// in progress.  After each successful stream dial the dialed-connection
// hook sees the raw socket connection (before TLS or any transport wraps
// it); a failed dial calls no hook, and neither does a UDP socket.
//
// Thread-safety: dials may run at once on any threads.  The hook and the
// resolver are set at program start and read without a lock.
#pragma once

#include <functional>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"

namespace engine {

// Socket settings of an outbound ("streamSettings"."sockopt").
struct SockOpt {
  int keepAliveIdle = 45;      // seconds; negative switches keep-alive off
  int keepAliveInterval = 45;  // seconds
};

// Called after every successful stream dial, on the dialing task; must
// return promptly.
using ConnHook = std::function<void(const base::Context&, const base::StreamConnPtr&)>;
extern ConnHook systemDialerConnHook;

// Socket controls: run on each new stream socket of the system dialer
// before it connects, in the order registered (registered at start).  An
// error ends that dial.
using DialerControl = std::function<base::Error(int fd)>;
void RegisterDialerControl(DialerControl fn);

// Resolves a host name for a dial.
using ResolveFunc = std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&, std::string_view)>;

inline constexpr base::Duration kSystemDialTimeout = base::seconds(16);

// The dials of a chained outbound, which reaches its server through
// another outbound instead of sockets of its own.
using ChainTCPFunc = std::function<base::Result<base::StreamConnPtr>(const base::Context&, const Destination&)>;
using ChainUDPFunc = std::function<base::Result<base::PacketConnPtr>(const base::Context&, const Destination&)>;
struct ChainDial {
  ChainTCPFunc tcp;
  ChainUDPFunc udp;
};

struct SystemDialer {
  // Names go through this resolver; empty = the system resolver.
  ResolveFunc resolve;
  // Set for a chained outbound: every dial goes through it (no socket, no
  // hook, no resolving here: the other outbound does all that).
  ChainDial chain;
  bool Chained() const { return chain.tcp || chain.udp; }

  base::Result<base::StreamConnPtr> DialTCP(const base::Context& ctx, const Destination& dest,
                                            const SockOpt& opt = {}) const;
  base::Result<base::PacketConnPtr> DialUDP(const base::Context& ctx, const Destination& dest) const;
  // The addresses to try for `host` (a literal gives itself).
  base::Result<std::vector<base::IPAddr>> Resolve(const base::Context& ctx, std::string_view host) const;
};

}  // namespace engine
