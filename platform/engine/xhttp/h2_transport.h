// The HTTP/2 client transport of XHTTP carriers (nghttp2): requests are
// streams multiplexed over pooled connections that the dial function makes.
//
// A request goes to a pooled connection that can take one more stream (not
// failing, no GOAWAY, below the server's stream limit), else to a newly
// dialled one.  Flow control is real: received data is acknowledged to the
// server only as the response body is read, so each stream buffers at most
// its receive window.  A connection that carries no request closes after
// `idleTimeout`, or at once on CloseIdleConnections.  With `pingPeriod`
// above zero a connection that heard nothing for that long sends a PING and
// is closed when nothing arrives within `pingTimeout`.
//
// Each connection runs a reader task (what the server sends) and a writer
// task (what the session queued); neither writes while the other waits.
//
// Thread-safety: RoundTrip, response bodies and CloseIdleConnections may be
// used from any threads.
#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "platform/base/time.h"
#include "platform/engine/task_set.h"
#include "platform/engine/xhttp/roundtrip.h"

namespace engine::xhttp {

// The stack's own per-stream receive window when none is set.
inline constexpr int32_t kDefaultH2StreamWindow = 4 << 20;

struct H2Options {
  CarrierDialFunc dial;
  int32_t streamWindow = kDefaultH2StreamWindow;
  base::Duration idleTimeout = base::seconds(300);
  base::Duration pingPeriod{0};  // 0 or less: no health-check pings
  base::Duration pingTimeout = base::seconds(15);
  TaskSetPtr tasks = nullptr;  // the connections' tasks run there (when given)
};

class H2ClientConn;

class H2Transport : public HTTPTransport, public std::enable_shared_from_this<H2Transport> {
 public:
  explicit H2Transport(H2Options o) : opts_(std::move(o)) {}
  ~H2Transport() override;
  base::Result<Response> RoundTrip(const base::Context& ctx, Request req, const Trace& trace) override;
  void CloseIdleConnections() override;
  void CloseAllConnections() override;
  // Connections in the pool (for tests).
  size_t ConnCount() const;

 private:
  friend class H2ClientConn;
  // A connection's last request ended: closes it after the idle timeout.
  void connIdle(const std::shared_ptr<H2ClientConn>& c);
  void forget(const H2ClientConn* c);
  base::Result<std::shared_ptr<H2ClientConn>> pick(const base::Context& ctx);

  const H2Options opts_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<H2ClientConn>> conns_;  // guarded by mu_
};

}  // namespace engine::xhttp
