/*
 * Turns configuration nodes into a checked endpoint address or a stream and packet transport pair.
 * An endpoint node is first brought to one struct, whether written as text or mapping, and then
 * its address is checked; the dialer node is passed on undecoded. The pair hands its two nodes to
 * the parsers given by the caller.
 */
#include "core/config/transport/dial_endpoint.h"

#include "platform/base/netaddr.h"

namespace config {

// The text form fills only the address and leaves Dialer an empty node.
base::Result<DialEndpointConfig> toDialEndpointConfig(const ConfigNode& node) {
  DialEndpointConfig cfg;
  if (node.IsMap()) {
    if (auto err = configyaml::MapToAny(node, cfg)) return err;
    return cfg;
  }
  if (node.IsString()) {
    cfg.Address = node.AsString();
    return cfg;
  }
  return base::NewError(fmt::format("endpoint config of type {} is not supported", node.TypeName()));
}

namespace {

// A decimal unsigned 16-bit number: digits only (leading zeros allowed).
base::Error parsePort(const std::string& text, uint16_t& out) {
  if (text.empty()) return base::NewError(fmt::format("parsing \"{}\": invalid syntax", text));
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::NewError(fmt::format("parsing \"{}\": invalid syntax", text));
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next step and cannot overflow,
    // however long the text. Leading zeros do no harm: "00443" gives 443.
    if (v > 65535) return base::NewError(fmt::format("parsing \"{}\": value out of range", text));
  }
  out = static_cast<uint16_t>(v);
  return {};
}

}  // namespace

base::Result<DialEndpointConfig> parseEndpointConfig(const ConfigNode& node) {
  auto cfg = toDialEndpointConfig(node);
  if (!cfg) return cfg.error();
  auto hp = base::SplitHostPort(cfg->Address);
  if (!hp) return base::Wrap("invalid address format", hp.error());
  const auto& [host, port] = *hp;
  if (host.empty()) return base::NewError("host must not be empty");
  if (port.empty()) return base::NewError("port must not be empty");
  uint16_t p = 0;
  if (auto err = parsePort(port, p)) return base::Wrap("invalid port number", err);
  // Compares the number, not the text, so "000" is refused too.
  if (p == 0) return base::NewError("port must not be zero");
  // The port was parsed only as a check; the address is returned as written.
  return cfg;
}

base::Result<TransportPairPtr> parseTCPUDPTransportPair(const base::Context& ctx, const ConfigNode& mapping,
                                                        const ParseFunc<StreamDialerPtr>& parseStreamDialer,
                                                        const ParseFunc<PacketListenerPtr>& parsePacketListener) {
  TCPUDPConfig cfg;
  if (auto err = configyaml::MapToAny(mapping, cfg)) return base::Wrap("invalid config format", err);
  // An absent key leaves an empty node, which still goes to the parser. "tcp" is parsed first, so
  // its error wins when both are bad.
  auto sd = parseStreamDialer(ctx, cfg.TCP);
  if (!sd) return base::Wrap("failed to parse StreamDialer", sd.error());
  auto pl = parsePacketListener(ctx, cfg.UDP);
  if (!pl) return base::Wrap("failed to parse PacketListener", pl.error());
  auto pair = std::make_shared<TransportPair>();
  pair->StreamDialer = std::move(*sd);
  pair->PacketListener = std::move(*pl);
  return TransportPairPtr(std::move(pair));
}

}  // namespace config
