// WebSocket endpoints of the transport toolkit: a fixed "ws://" or
// "wss://" URL reached through a given stream connection.
//
// The TCP-level connection comes from `connect`, whatever address the URL
// names; the URL's host is the Host header and, for "wss", the TLS server
// name (system certificate checks).  The stream form hands out the
// WebSocket connection (messages as one byte stream); the packet form
// carries one datagram per message.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace websocket {

using StreamConnect = std::function<base::Result<base::StreamConnPtr>(const base::Context&)>;
using PacketConnect = std::function<base::Result<base::PacketConnPtr>(const base::Context&)>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct EndpointOptions {
  Headers headers;      // replace the client's default headers when given
  std::string rootsPEM;  // trust these instead of the system store (tests)
};

// Fails at once only when the URL cannot be used; a scheme other than ws
// and wss fails at connect time with "malformed ws or wss URL".
base::Result<StreamConnect> NewStreamEndpoint(std::string url, StreamConnect connect, EndpointOptions opts = {});
base::Result<PacketConnect> NewPacketEndpoint(std::string url, StreamConnect connect, EndpointOptions opts = {});

}  // namespace websocket
