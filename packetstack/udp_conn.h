// A UDP flow of the tunnel: every datagram from one app socket (source
// address and port), whatever its destination.
//
// The stack's one catch-all UDP endpoint delivers each datagram with its
// source and destination; the first datagram of an app socket makes a flow
// and the registered `UDPConnHandler` connects it once (`Connect`, with the
// first destination).  Datagrams that arrive meanwhile wait in a queue of 64;
// later ones are dropped.  From then on every datagram reaches the handler's
// `ReceiveTo` with its own destination.  Replies go back to the app through
// `WriteFrom`, naming the address the reply is to come from.
//
// Thread-safety: all operations may be called from any thread.  WriteFrom
// takes the stack lock, so it must not be called from inside the handler's
// ReceiveTo (which can run with that lock held).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "platform/base/netaddr.h"

namespace core {

class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Marks the flow closed and forgets it; a later datagram from the same app
  // socket makes a new flow.  Always answers no error.
  virtual base::Error Close() = 0;
  // The app socket's address.
  virtual base::AddrPort LocalAddr() const = 0;
  // Hands one datagram of the app, sent to `dst`, to the handler (queued
  // while connecting).  Called by the stack.
  virtual base::Error ReceiveTo(std::span<const uint8_t> data, const base::AddrPort& dst) = 0;
  // Sends `data` to the app as a datagram from `src`.  The bytes are used
  // only during the call.  Errors: "not connected", "connection closed",
  // "failed to convert IP address", "lwip stack closed", "pbuf allocation
  // failed".
  virtual base::IoResult WriteFrom(std::span<const uint8_t> data, const base::AddrPort& src) = 0;
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

// Gets every UDP flow the stack terminates.
class UDPConnHandler {
 public:
  virtual ~UDPConnHandler() = default;
  // Called once per new flow, on a task of its own, outside every lock;
  // `target` is the destination of the flow's first datagram.  An error
  // closes the flow.
  virtual base::Error Connect(const UDPConnPtr& conn, const base::AddrPort& target) = 0;
  // Called for each datagram of the flow with its own destination.  `data`
  // is valid only during the call: copy what you keep.  May run with the
  // stack lock held: must not call back into the stack (no WriteFrom) and
  // should not block.
  virtual base::Error ReceiveTo(const UDPConnPtr& conn, std::span<const uint8_t> data,
                                const base::AddrPort& dst) = 0;
};

}  // namespace core
