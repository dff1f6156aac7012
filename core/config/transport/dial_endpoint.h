// Dial endpoints and the TCP/UDP pair.
//
// A dial endpoint is one fixed server reached through a dialer:
//   "server.test:443"                                   (dialled directly)
//   {"address": "server.test:443", "dialer": <dialer node>}
// It is what Shadowsocks and WebSocket nodes use to reach their server, and
// the fallback of both endpoint parsers ("$type" "dial" names it too).
//
// The TCP/UDP pair ("$type" "tcpudp") assembles a TransportPair from a
// stream-dialer node ("tcp") and a packet-listener node ("udp"); an absent
// key means direct.
//
// Errors (texts as shown; ": <cause>" keeps the cause in the chain):
//   endpoint config of type <type> is not supported   (neither text nor mapping)
//   endpoint config cannot be nil                      (empty node)
//   invalid address format: <cause>                    (not host:port)
//   host must not be empty / port must not be empty / port must not be zero
//   invalid port number: <cause>                       (not 0..65535 in decimal)
//   failed to create sub-dialer: <cause>
//   invalid config format: <cause>                     (tcpudp mapping)
//   failed to parse StreamDialer: <cause> / failed to parse PacketListener: <cause>
//
// Parsing dials nothing; an endpoint's Connect dials its address through its
// dialer each time it is called.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/config/model/type_parser.h"
#include "core/config/transport/transport.h"
#include "core/configyaml/decode.h"
#include "core/configyaml/node.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace config {

struct DialEndpointConfig {
  std::string Address;
  ConfigNode Dialer;
  static auto ConfigFields() {
    return configyaml::Fields("DialEndpointConfig", configyaml::Field("Address", &DialEndpointConfig::Address),
                              configyaml::Field("Dialer", &DialEndpointConfig::Dialer));
  }
};

struct TCPUDPConfig {
  ConfigNode TCP;
  ConfigNode UDP;
  static auto ConfigFields() {
    return configyaml::Fields("TCPUDPConfig", configyaml::Field("TCP", &TCPUDPConfig::TCP),
                              configyaml::Field("UDP", &TCPUDPConfig::UDP));
  }
};

base::Result<DialEndpointConfig> toDialEndpointConfig(const ConfigNode& node);
base::Result<DialEndpointConfig> parseEndpointConfig(const ConfigNode& node);

template <typename T>
base::Result<std::shared_ptr<const Endpoint<T>>> parseDirectDialerEndpoint(
    const base::Context& ctx, const ConfigNode& node, const ParseFunc<std::shared_ptr<const Dialer<T>>>& parseDialer) {
  if (node.IsNull()) return base::NewError("endpoint config cannot be nil");
  auto cfg = parseEndpointConfig(node);
  if (!cfg) return cfg.error();
  auto dialer = parseDialer(ctx, cfg->Dialer);
  if (!dialer) return base::Wrap("failed to create sub-dialer", dialer.error());
  auto ep = std::make_shared<Endpoint<T>>();
  ep->ConnType = (*dialer)->ConnType;
  ep->FirstHop = (*dialer)->ConnType == ConnType::kDirect ? cfg->Address : (*dialer)->FirstHop;
  ep->Connect = [d = *dialer, address = cfg->Address](const base::Context& c) { return d->Dial(c, address); };
  return std::shared_ptr<const Endpoint<T>>(std::move(ep));
}

// The "dial" sub-parser of one connection kind.
template <typename T>
ParseFunc<std::shared_ptr<const Endpoint<T>>> NewDialEndpointSubParser(
    ParseFunc<std::shared_ptr<const Dialer<T>>> parseDialer) {
  return [parseDialer = std::move(parseDialer)](const base::Context& ctx, const ConfigNode& mapping) {
    return parseDirectDialerEndpoint<T>(ctx, mapping, parseDialer);
  };
}

base::Result<TransportPairPtr> parseTCPUDPTransportPair(const base::Context& ctx, const ConfigNode& mapping,
                                                        const ParseFunc<StreamDialerPtr>& parseStreamDialer,
                                                        const ParseFunc<PacketListenerPtr>& parsePacketListener);

}  // namespace config
