// The HTTP/1.1 client transport of XHTTP carriers: one request at a time
// per connection, connections kept for reuse when both the request and the
// response ended cleanly ("keep-alive"); a kept connection that no request
// takes within `idleTimeout` is closed.
//
// A request body of known length goes with "Content-Length" before the
// response is read; a streamed body goes chunked from a task of its own
// while the response is read, so one request can carry both directions.
// Response bodies are framed by Content-Length, chunked coding or the end
// of the connection.  Cancelling the request's context closes its
// connection.
//
// Thread-safety: RoundTrip and CloseIdleConnections from any threads.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/time.h"
#include "platform/base/timer.h"
#include "platform/engine/task_set.h"
#include "platform/engine/xhttp/roundtrip.h"

namespace engine::xhttp {

struct H1Options {
  CarrierDialFunc dial;
  size_t maxHeaderBytes = 64 * 1024;
  base::Duration idleTimeout = base::seconds(90);  // 0 or less: kept until closed
  size_t maxIdle = 16;
  TaskSetPtr tasks = nullptr;  // the body writers run there (when given)
};

class H1Transport : public HTTPTransport, public std::enable_shared_from_this<H1Transport> {
 public:
  explicit H1Transport(H1Options o) : opts_(std::move(o)) {}
  ~H1Transport() override { CloseIdleConnections(); }
  base::Result<Response> RoundTrip(const base::Context& ctx, Request req, const Trace& trace) override;
  void CloseIdleConnections() override;
  size_t IdleCount() const;

  // Gives a connection back for reuse (response and request both ended).
  void putIdle(base::StreamConnPtr c);

 private:
  struct IdleConn {
    base::StreamConnPtr conn;
    uint64_t id = 0;
    base::Timer expiry;
  };
  // Takes the most recently kept connection, or none.
  base::StreamConnPtr takeIdle();
  void expire(uint64_t id);

  const H1Options opts_;
  mutable std::mutex mu_;
  std::vector<IdleConn> idle_;  // guarded by mu_
  uint64_t nextIdleID_ = 0;     // guarded by mu_
};

// The request line and header block of `req` (CR LF endings), or an error
// when a method, header name or value or the target cannot be written
// safely.
base::Result<std::string> H1RequestHead(const Request& req);

}  // namespace engine::xhttp
