// The connection multiplexer in front of an outbound ("multiplex" with the
// HTTP/2 kind): the outbound's TCP connections become streams of a few
// shared connections to its server.
//
//   auto mux = singbox::NewMuxOutbound(engineOutbound, *vless.multiplex);
//   auto c = mux->DialContext(ctx, "example.com:443");   // a stream
//
// A session is one connection through the outbound to the multiplexer's
// reserved destination, opened by a two-byte header (version 0, kind
// h2mux) and then one HTTP/2 client connection (H2MuxSession).  Each stream
// starts with its request: flags (16 bits, big-endian; 0 for TCP), the
// destination as a SOCKS address (1 = IPv4, 3 = name with its length
// byte, 4 = IPv6) and the port (16 bits, big-endian).  The server answers
// one status byte before the stream's data: 0 = connected, 1 = refused,
// followed by the reason (its length as an unsigned varint, then the text).
// The dial returns once the stream is open; the status is read by the
// stream's first read, which fails with the server's reason.
//
// Which session a stream joins: the least busy open one.  A session with
// no stream takes it; with max_streams set, a session takes streams up to
// that many and a new one is opened beyond; otherwise a busy session takes
// it while fewer than min_streams run there or max_connections sessions
// are open, and a new one is opened else.  Without any of the three,
// max_connections and min_streams are 4.
//
// UDP is not multiplexed: ListenPacket goes through the outbound itself.
//
// Thread-safety: the outbound and its streams may be used from any threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/singbox/instance.h"
#include "platform/singbox/options.h"

namespace singbox {

// The multiplexer's reserved destination: servers of the platform take a
// connection to it as a multiplexer session instead of relaying it.
inline constexpr const char* kMuxDestination = "sp.mux.sing-box.arpa:444";
inline constexpr uint8_t kMuxVersion = 0;
inline constexpr uint8_t kMuxKindH2 = 2;

OutboundPtr NewMuxOutbound(OutboundPtr inner, const MultiplexOptions& options);

// A stream's request for a TCP destination "host:port".
base::Result<std::vector<uint8_t>> MuxStreamRequest(const std::string& hostport);

}  // namespace singbox
