// The deferred UDP verdict.
//
// The connectivity check reports a start as connected once TCP works; when
// its UDP half has not answered by then, a background task waits for it
// (`deferredUDPAwait`), records it and hands it to the tunnels that attached
// meanwhile (`AttachDeferredUDPVerdict`).  Every check starts a generation;
// whatever belongs to an older one is dropped.  An "unsupported" verdict is
// applied to a tunnel only when its listener is on the UDP path that was
// measured; otherwise that listener is probed again and its own result is
// applied.
//
//   gen = deferredUDPReset();              // start of a check
//   deferredUDPArm(gen, listener);         // TCP passed, UDP pending
//   spawn(..., deferredUDPAwait(gen, ch)); // waits for the verdict
//   AttachDeferredUDPVerdict(tunnelListener, apply);  // the tunnel
//
// Thread-safety: one mutex guards the record; sinks are called, probes run
// and log lines are written with it released.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/connectivity/connectivity.h"

namespace connectivity {

using DeferredUDPApply = std::function<void(const base::Error& verdict)>;

struct deferredUDPSink {
  PacketListenerPtr udp;
  DeferredUDPApply apply;
};

// Starts a new generation (idle state) and returns its number.
uint64_t deferredUDPReset();
// The same, for a tunnel that measures UDP itself.
uint64_t CancelDeferredUDPVerdict();

// Marks the current generation `gen` as pending, measured on `measured`.
void deferredUDPArm(uint64_t gen, PacketListenerPtr measured);

// Waits for `ch` (value, close, or the await time) and settles `gen`.
void deferredUDPAwait(uint64_t gen, UDPVerdictChan ch);

// Settles `gen` with `verdict` (no effect on a superseded generation).
void deferredUDPSettle(uint64_t gen, const base::Error& verdict);

// Offers a tunnel's listener and apply function: true when the verdict will
// be (or was just) delivered, false when there is nothing to wait for.
bool AttachDeferredUDPVerdict(PacketListenerPtr udp, DeferredUDPApply apply);

// "gen:pending", "gen:supported", "gen:unsupported", or empty when idle.
// The handler of the method "DeferredUDPVerdict".
std::string DeferredUDPVerdictState();

// Whether two listeners send over the same UDP path.
bool samePacketListener(const PacketListenerPtr& a, const PacketListenerPtr& b);

}  // namespace connectivity
