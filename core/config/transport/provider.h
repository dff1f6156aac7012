// The transport registry: turns the transport node of a tunnel configuration
// into a TransportPair.
//
//   auto parser = NewDefaultTransportProvider(directStreamDial, directPacketDial);
//   auto pair = parser->Parse(ctx, node);
//
// Six parsers, each with "first-supported", refer to each other:
//
//   result          node without "$type"                      "$type" names
//   StreamDialer    empty: direct; text: ss:// link           shadowsocks
//   PacketDialer    empty: direct; text: ss:// link           shadowsocks
//   PacketListener  empty: direct (system UDP socket)         shadowsocks
//   StreamEndpoint  dial endpoint over StreamDialer           dial
//   PacketEndpoint  dial endpoint over PacketDialer           dial
//   TransportPair   Shadowsocks server (link or mapping)      tcpudp, vless,
//                                                             hysteria2, singbox,
//                                                             xray, awg
//
// Any other node of the dialer and listener parsers fails with "parser not
// specified"; any other "$type" fails with the registry's not-available
// error, which carries base::ErrUnsupported().
//
// The proxy cores ("xray", "awg", "singbox", "vless", "hysteria2") are
// reached through hooks that the cores install at start (never from a static
// initialiser), e.g.
//   config::coreSubParserHooks().xray = NewXrayTransportSubParser;
// A hook left empty answers that the core is not available, with
// base::ErrUnsupported() in the chain.  The hooks are read at each parse.
//
// Thread-safety: the returned parser is read-only and may be used from any
// number of threads at once; it keeps the other parsers alive.
#pragma once

#include <memory>
#include <string_view>

#include "core/config/model/type_parser.h"
#include "core/config/transport/transport.h"

namespace config {

using TransportParser = TypeParser<TransportPairPtr>;
using TransportParserPtr = std::shared_ptr<const TransportParser>;

// Core sub-parsers: (context, the node's mapping without "$type") ->
// TransportPair after starting the core.
struct CoreSubParserHooks {
  ParseFunc<TransportPairPtr> xray;
  ParseFunc<TransportPairPtr> awg;
  ParseFunc<TransportPairPtr> singbox;
  ParseFunc<TransportPairPtr> vless;
  ParseFunc<TransportPairPtr> hysteria2;
};
CoreSubParserHooks& coreSubParserHooks();

TransportParserPtr NewDefaultTransportProvider(DialFunc<base::StreamConnPtr> directStreamDial,
                                               DialFunc<base::PacketConnPtr> directPacketDial);

// The system dialers the client passes: TCP without keep-alive probes, and
// connected UDP.
DialFunc<base::StreamConnPtr> SystemStreamDial();
DialFunc<base::PacketConnPtr> SystemPacketDial();

}  // namespace config
