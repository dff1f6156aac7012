// The WebSocket client of the transport toolkit (RFC 6455), over any
// stream connection (TLS, when wanted, is the caller's lower layer).
//
//   auto ws = websocket::Client(ctx, tcpOrTLS, {.host = "server.test", .path = "/ws"});
//   (*ws)->Write(bytes);          // one binary message per Write
//   (*ws)->Read(buf);             // message payloads as one byte stream
//   (*ws)->ReadMessage(&msg);     // or one whole message at a time
//
// The connection offers base::ScatterReader (one call takes every data byte
// already at hand, across frames, and never waits once it has some) and
// base::ReadWaiter (an idle connection waits holding no input buffer).
//
// Frames from the server are checked: unmasked, a known opcode, control
// frames short and unfragmented, every length bounded (kMaxFramePayload,
// kMaxMessage) before anything is allocated.  Pings are answered; a close
// frame ends the stream (ErrEOF) and is answered.  CloseWrite sends a close
// frame with status 1000 (allowing 1 s for it) and refuses later writes;
// Close shuts reading and writing and closes the underlying connection.
// Mask keys come from the system CSPRNG.
//
// Thread-safety: one Read and one Write may run at once; Close from any
// thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace websocket {

inline constexpr size_t kMaxFramePayload = 1 << 20;
inline constexpr size_t kMaxMessage = 4 << 20;
inline constexpr size_t kMaxHandshakeResponse = 16 * 1024;

struct ClientOptions {
  std::string host;  // the Host header
  std::string path = "/";
  // Request headers; when given they replace the client's defaults
  // (User-Agent).  "Host" here overrides `host`.
  std::vector<std::pair<std::string, std::string>> headers;
  base::Duration handshakeTimeout = base::seconds(10);
};

class Conn : public base::StreamConn {
 public:
  // Reads one whole message (binary or text) into `out`.
  virtual base::Error ReadMessage(std::string* out) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Upgrades `raw` to a WebSocket connection.  On failure `raw` is closed.
base::Result<ConnPtr> Client(const base::Context& ctx, base::StreamConnPtr raw, const ClientOptions& opts);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(const std::string& key);

// The bytes of input buffer `c` (a connection Client made) holds: 0 while
// it is idle.  For tests and state dumps.
size_t ReadBufferBytes(const base::StreamConn& c);

// Parses a "ws://" or "wss://" URL into (secure, host, port, path).
struct WSURL {
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  std::string path;  // with the query
};
base::Result<WSURL> ParseWSURL(std::string_view url);

// One frame header, as the reader sees it.
struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {};
  uint64_t length = 0;
};
// Parses a frame header from the front of `in`.  Returns the header's size,
// 0 when more bytes are needed, or an error for a header no server may
// send (masked, unknown opcode, oversized or fragmented control frame,
// payload above kMaxFramePayload, a non-minimal or top-bit length).
base::Result<size_t> ParseFrameHeader(std::span<const uint8_t> in, FrameHeader* h);

}  // namespace websocket
