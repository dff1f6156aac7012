// The TCP flow handler: every TCP connection of an application is dialled
// again through the tunnel's stream dialer and relayed both ways until both
// directions are done.
//
// Each direction half-closes its destination when its source ends, so a
// connection whose application finished sending still gets the server's
// answer.  A downlink error that demands it (RelayResetsFlow) resets the
// application's connection instead of sending a FIN.  When the application
// resets its connection, the proxy connection is torn down with a flushing
// close once the uplink copy is done, or after `appResetWriteWait` when the
// uplink copy is stuck.
//
// Buffers: a copy waits for its source with a small buffer on its own stack
// and borrows a relay buffer only while data keeps coming, so an idle flow
// holds no relay buffer.
//
// Thread-safety: Handle is called by the stack on a task per connection;
// each relay runs on two tasks of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/config/transport/transport.h"
#include "packetstack/tcp_conn.h"
#include "platform/base/conn.h"

namespace tun2socks {

// The linger time after an application reset, in milliseconds; 0 (the
// initial value) means 300 s.
extern std::atomic<int64_t> appResetWriteWaitMs;
base::Duration appResetWriteWait();

// How many dials of app connections may wait for the server at once; 0 (the
// initial value) means 1024.  A connection beyond it is reset at once, so a
// server outage cannot pile up dials, threads and sockets.  A dial ends as
// soon as its app connection ends, or the app closed its side and the dial
// has not completed within core::appGaveUpGraceMs (an app that gave up).
extern std::atomic<int64_t> maxPendingDials;
int64_t pendingDialLimit();
// The dials waiting for the server now.
int64_t pendingDialCount();

class tcpHandler : public core::TCPConnHandler {
 public:
  explicit tcpHandler(config::StreamDialerPtr dialer) : dialer_(std::move(dialer)) {}
  base::Error Handle(const core::TCPConnPtr& conn, const base::AddrPort& target) override;

 private:
  config::StreamDialerPtr dialer_;
};

std::shared_ptr<core::TCPConnHandler> NewTCPHandler(config::StreamDialerPtr dialer);

struct RelayResult {
  int64_t down = 0;
  int64_t up = 0;
  base::Error err;
};

// Relays between the application's connection and the proxy connection
// until both directions end.
RelayResult relay(const core::TCPConnPtr& app, const base::StreamConnPtr& proxy);

// Copies one direction and closes its halves.  `dst`/`src` are the proxy and
// the application's connection (uplink) or the other way round (downlink).
base::IoResult copyOneWay(base::StreamConn& dst, base::StreamConn& src, bool uplink);

// Flush-closes the proxy connection when it can, else closes it.
void closeAppReset(base::StreamConn& proxy);

// Copies with a dedicated buffer of `bufSize` bytes, borrowed only while
// data flows (from `pool` when given, else allocated).  A source that can
// wait for input without a buffer (base::ReadWaiter: the app's flow, a
// Shadowsocks stream) is waited on first, so each burst it hands over in
// one read leaves in one write; any other is read into a small probe first.
// Returns the bytes written and the error (none at a clean end of `src`).
class BufferPool;
base::IoResult relayCopy(base::StreamConn& dst, base::StreamConn& src, size_t bufSize, BufferPool* pool);

}  // namespace tun2socks
