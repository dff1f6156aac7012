// The HTTP/1.1 transport: one request over one fresh connection.
//
//   http::Transport t({.dial = myDial});
//   auto resp = t.RoundTrip(req);   // the status line and headers are read
//   (*resp)->ReadBody(limit);       // the body streams from the connection
//
// User information in the URL ("http://user:pass@host/") is sent as Basic
// credentials unless the request sets "Authorization" itself.
//
// Every request opens its own connection through the dial function (with
// TLS on top for https), sends "Connection: close" and gives the connection
// up when the body is closed; no connection is ever reused.  The request's
// context bounds the whole exchange, the body's reading included: when it
// ends, the connection is closed at once and the waiting call fails with the
// context's error (ErrCanceled or ErrDeadlineExceeded in the chain).
//
// Response bodies are framed by Content-Length, by chunked transfer coding
// or by the end of the connection.  1xx interim responses are skipped.
// Limits: the status line and headers together at most
// `maxResponseHeaderBytes`; a chunk-size line at most 4 KiB.
//
// Thread-safety: RoundTrip may be called from any number of threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/time.h"
#include "platform/http/message.h"

namespace http {

struct TransportOptions {
  // Opens the TCP connection ("host:port"); nullptr = the system dialer.
  DialFunc dial;
  // PEM certificates to trust for https instead of the system trust store
  // (empty = the system store).
  std::string tlsRootsPEM;
  base::Duration tlsHandshakeTimeout = base::seconds(10);
  // Extra check of the verified certificate chain (see TLSClientConfig).
  std::function<base::Error(const std::vector<std::string>&, const std::vector<std::string>&)> tlsCheckChain = {};
  // Makes the TLS connection over the dialled one instead of the standard
  // client (which the three settings above configure); it owns `raw`.
  std::function<base::Result<base::StreamConnPtr>(const base::Context&, base::StreamConnPtr raw,
                                                  const std::string& serverName)>
      tlsClient = {};
  size_t maxResponseHeaderBytes = 1 << 20;
};

class Transport : public RoundTripper {
 public:
  explicit Transport(TransportOptions opts = {});
  base::Result<ResponsePtr> RoundTrip(const Request& req) override;

 private:
  TransportOptions opts_;
};

// The request head as written on the wire (request line, headers, blank
// line), or an error when a method, header name or value, host or target
// cannot be written safely.
base::Result<std::string> WriteRequestHead(const Request& req);

}  // namespace http
