// What the XHTTP dialer client asks of its HTTP stack: one request at a
// time, over pooled carrier connections (HTTP/1.1 or HTTP/2).
//
// A request body is a `BodyPipe`: the proxied connection writes into it and
// the stack sends what it holds (a fixed body is a pipe filled and closed
// at once).  RoundTrip returns when the response headers arrived; the body
// then streams.  Cancelling the request's context aborts the request and
// its body at any point.
//
// Thread-safety: BodyPipe and every transport may be used from any threads.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"
#include "platform/http/message.h"

namespace engine::xhttp {

// A bounded byte pipe from one writer to the HTTP stack.
class BodyPipe {
 public:
  explicit BodyPipe(size_t capacity) : capacity_(capacity) {}
  // A pipe that holds `data` and is closed for writing.
  static std::shared_ptr<BodyPipe> Fixed(std::vector<uint8_t> data);

  // Waits while the pipe is full.  Fails after Abort (with its error) or
  // CloseWrite (ErrClosed).
  base::IoResult Write(std::span<const uint8_t> data);
  // No more bytes: the reader sees the end after what is held.
  void CloseWrite();
  // Both sides fail with `err` from now on; held bytes are dropped.
  void Abort(base::Error err);

  // Reader side, without waiting: the count taken (0 = nothing now),
  // `eof` once everything was taken after CloseWrite, `err` after Abort.
  size_t TryRead(std::span<uint8_t> out, bool& eof, base::Error& err);
  // Reader side, waiting for bytes, the end or an abort.
  base::IoResult Read(std::span<uint8_t> out);

  // Called (outside the pipe's lock) after each change a reader may wait
  // for.  Set once, before the pipe is handed to a transport.
  void SetNotify(std::function<void()> fn);
  // Fires when the reader took the end of the body (the request was handed
  // over whole).
  const base::SignalPtr& Drained() const { return drained_; }
  size_t Buffered() const;

 private:
  void notify();

  const size_t capacity_;
  mutable std::mutex mu_;
  base::CondVar cv_;
  // Guarded by mu_:
  std::deque<uint8_t> buf_;
  bool closed_ = false;
  base::Error err_;
  std::function<void()> notify_;
  const base::SignalPtr drained_ = base::Signal::Make();
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string scheme;  // "http" or "https"
  std::string authority;
  std::string path;  // with the query
  http::Header header;
  std::shared_ptr<BodyPipe> body;  // nullptr = none
  int64_t contentLength = -1;      // known body length, -1 = streamed
};

// A response body that streams from the carrier.
class StreamBody : public http::Body {
 public:
  // Bounds the waiting Read and later ones (nullopt = none).
  virtual base::Error SetReadDeadline(base::Deadline d) = 0;
};

struct Response {
  int status = 0;
  http::Header header;
  std::unique_ptr<StreamBody> body;  // never null
};

// Reports of one request.
struct Trace {
  // The request got its carrier connection (new or reused), before it is
  // written; runs on the stack's task and must return promptly.
  std::function<void(const base::NetAddr& remote, const base::NetAddr& local)> gotConn;
};

// Dials one carrier connection.
using CarrierDialFunc = std::function<base::Result<base::StreamConnPtr>(const base::Context&)>;

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, Request req, const Trace& trace) = 0;
  // Closes the connections that carry no request now.
  virtual void CloseIdleConnections() = 0;
  // Closes every connection, failing the requests they carry.
  virtual void CloseAllConnections() { CloseIdleConnections(); }
};

}  // namespace engine::xhttp
