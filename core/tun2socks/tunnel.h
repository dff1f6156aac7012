// The tunnel object: joins the system tunnel to the core.
//
//   auto r = tun2socks::ConnectVestrelTunnel(writer, client, udpEnabled);
//   if (r.Error) ...                       // a PlatformError record
//   for (each packet read from the TUN) r.Tunnel->Write(packet);
//   ...
//   r.Tunnel->Disconnect();
//
// Building a tunnel starts the client's session, creates the user-space
// stack, installs the TCP and UDP flow handlers (with the UDP toggle and the
// DNS fallback) and puts the IPv6 refusal in front of the stack.  Every
// packet the stack emits goes out through the TUN writer under one output
// lock.  One process holds at most one live stack: a build waits (up to
// 15 s) for the stack of a disconnecting tunnel to finish closing.
//
// Thread-safety: `Write` is called from one packet loop; `UpdateUDPSupport`,
// `IsConnected` and `Disconnect` may be called from other threads.  Builds
// are serialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "core/platerrors/platform_error.h"
#include "core/vestrel/client.h"
#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "platform/base/time.h"

namespace tun2socks {

// The platform's packet writer.  `Write` hands one IP packet to the system
// tunnel; the count it returns is never relied on.
class TunWriter {
 public:
  virtual ~TunWriter() = default;
  virtual base::Error Close() = 0;
  virtual base::IoResult Write(std::span<const uint8_t> packet) = 0;
  // True when what Write takes goes to a device that finishes TCP
  // checksums itself: the stack then leaves them out (see
  // core::SetTCPChecksumOffload).
  virtual bool CompletesTCPChecksums() const { return false; }
};
using TunWriterPtr = std::shared_ptr<TunWriter>;

// Told whether UDP works again after a route-driven re-probe.
class UDPReprobeListener {
 public:
  virtual ~UDPReprobeListener() = default;
  virtual void OnUDPReprobed(bool working) = 0;
};
using UDPReprobeListenerPtr = std::shared_ptr<UDPReprobeListener>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Ends the tunnel once: session traffic written, session ended, the TUN
  // writer closed, the stack closed (waiting at most 3 s).
  virtual void Disconnect() = 0;
  virtual bool IsConnected() = 0;
  // Re-measures UDP through the tunnel's client; true when it works.
  virtual bool UpdateUDPSupport() = 0;
  // One IP packet from the system tunnel.  IPv6 packets are answered or
  // dropped here and report their full length.  After Disconnect: (0,
  // "failed to write, network stack closed").
  virtual base::IoResult Write(std::span<const uint8_t> packet) = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// Exactly one of the two is set.
struct ConnectVestrelTunnelResult {
  TunnelPtr Tunnel;
  platerrors::PlatformErrorPtr Error;
};

// Builds a tunnel.  `udpEnabled`: the connectivity check's verdict whether
// UDP works through the client.  Errors: ERR_INTERNAL_ERROR "must provide a
// TunWriter" / "must provide a client instance"; ERR_TRAFFIC_HANDLER_SETUP_FAILURE
// "failed to connect Vestrel to the TUN device" with the build's error as
// the cause.
ConnectVestrelTunnelResult ConnectVestrelTunnel(TunWriterPtr tunWriter, vestrel::ClientPtr client, bool udpEnabled);

// Stores (or, with nullptr, clears) the listener told after a route-driven
// UDP re-probe.  Tunnels not built here are ignored.
void SetUDPReprobeListener(const TunnelPtr& tunnel, UDPReprobeListenerPtr listener);

// Retires a tunnel a newer one superseded: marks it not connected, closes
// its writer (unless it is the current output writer and `keepWriter` is
// set) and ends its client's session.  The stack is left alone.
void DiscardLeakedTunnel(const TunnelPtr& tunnel, bool keepWriter);

// Counts one tunnel start.
void NoteTunnelStart();

// ---- Process-wide state ----

// Byte counters of the current session.
extern std::atomic<uint64_t> SessionTrafficUp;
extern std::atomic<uint64_t> SessionTrafficDown;
void addTrafficUp(uint64_t n);
void addTrafficDown(uint64_t n);
// Uplink + downlink of the current session.
uint64_t tunnelByteCount();

// Set while a disconnecting tunnel's stack close runs.
extern std::atomic<bool> stackClosing;
// How many 100 ms waits a build makes for a closing stack (150 = 15 s).
extern std::atomic<int> stackCloseWaitTries;
// Disconnect returns after its bound while the stack of many flows may
// still be closing, in tasks of the pool: a program's end waits for them
// (base::EndTasks), as the close uses what the exit destroys.
// The number of tunnel starts (builds and NoteTunnelStart).
uint64_t tunnelStartCount();

}  // namespace tun2socks
