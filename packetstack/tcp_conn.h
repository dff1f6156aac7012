// A TCP flow of the tunnel: one TCP connection of an app on the device,
// terminated by the user-space stack and handed to the registered
// `TCPConnHandler`.
//
// The handler uses it as a byte stream (base::StreamConn): `Read` returns
// what the app sent, `Write` sends to the app, `CloseWrite` sends a FIN to
// the app, `CloseRead` discards and acknowledges what the app sends from
// then on, `Close` does both, `Abort` resets the app's connection.
// `LocalAddr` is the app's own address, `RemoteAddr` the destination it
// dialled.  Deadlines have no effect.
//
// Back-pressure comes from TCP itself: what the app sent stays in the
// stack's buffers, held by the flow, and is acknowledged to the stack (its
// receive window reopens) only as `Read` consumes it.  No call made under the
// stack lock ever waits for the handler.
//
// `Write` returns once the stack has taken every byte (copied into its send
// buffer), or with the count it took so far and the error when the flow
// ended or was closed for writing meanwhile.  What the send buffer cannot
// take at once stays in the caller's buffer while the call waits, and the
// app's acknowledgements hand it to the stack as room frees up.  `CloseWrite`
// and `Close` send the FIN after every byte taken; `Abort` drops them.
//
// Thread-safety: one Read and one Write may run at the same time on
// different threads; Close, CloseRead, CloseWrite, Abort and OnReset may be
// called from any thread at any time.
#pragma once

#include <functional>
#include <memory>

#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "platform/base/netaddr.h"

namespace core {

// Wrapped by every flow error caused by a reset of the app's connection:
// "the app's tcp flow was reset: connection reset by peer".
const base::Error& ErrAppReset();

class TCPConn : public base::StreamConn {
 public:
  // Resets the app's connection at once.  Idempotent.
  virtual void Abort() = 0;
  // Registers `f` to run once, in a task of its own, with the flow's reset
  // error (an error wrapping ErrAppReset) when the app's connection is reset
  // or the flow is reset for it.  When the reset is already known, `f` runs
  // at once (in a new task) and the returned cancel answers false.  The
  // cancel answers true when it removed the hook before it ran; then `f`
  // never runs.  A later registration replaces an earlier one.
  virtual std::function<bool()> OnReset(std::function<void(const base::Error&)> f) = 0;
  // Registers `f` to run once, in a task of its own, when the flow ends: it
  // is closed, aborted, reset, or its connection is freed by the stack; or,
  // while Handle has not returned, the app closes its side (it gave up on
  // the connection; the flow is aborted once Handle returns its error).
  // Work done on the flow's behalf (its dial) stops with it.  When the flow
  // has ended already, `f` runs at once (in a new task) and the returned
  // cancel answers false.  The cancel answers true when it removed the hook
  // before it ran; then `f` never runs.  A later registration replaces an
  // earlier one.
  virtual std::function<bool()> OnEnd(std::function<void()> f) = 0;
};
using TCPConnPtr = std::shared_ptr<TCPConn>;

// Gets every TCP connection the stack accepts.
class TCPConnHandler {
 public:
  virtual ~TCPConnHandler() = default;
  // Called once per accepted connection, on a task of its own, outside every
  // lock; `target` is the address the app connected to.  Bytes the app sends
  // before Handle returns are held by the stack and delivered after it
  // returns.  An error aborts the flow.
  virtual base::Error Handle(const TCPConnPtr& conn, const base::AddrPort& target) = 0;
};

}  // namespace core
