// The protocol side of an outbound.
//
// A Proxy relays one flow's link (uplink reader, downlink writer) to its
// server; it reaches the server through the OutboundDialer its handler
// gives it.  Optional controls (single dial) are separate interfaces the
// handler asks for with dynamic_cast; proxies without them are skipped.
//
// Thread-safety: Process runs once per flow, many flows at once.
#pragma once

#include <memory>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/link.h"

namespace engine {

class OutboundDialer {
 public:
  virtual ~OutboundDialer() = default;
  // A byte stream to `server` through the outbound's stream settings.
  virtual base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, const Destination& server) = 0;
  // A connected datagram socket to `server` (no transport or security).
  virtual base::Result<base::PacketConnPtr> DialPacket(const base::Context& ctx, const Destination& server) = 0;
};

class Proxy {
 public:
  virtual ~Proxy() = default;
  // Relays the flow whose target is in the context's FlowInfo.  Returns when
  // the flow ended; the caller ends the link.
  virtual base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) = 0;
  // Closes what the proxy holds for all its flows (nothing by default).
  virtual void Close() {}
};

// A proxy that can be told to dial its server exactly once per flow.
class SingleDialControl {
 public:
  virtual ~SingleDialControl() = default;
  virtual void SetSingleDialAttempt(bool on) = 0;
  virtual bool SingleDialAttempt() const = 0;
};

}  // namespace engine
