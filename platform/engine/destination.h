// Where a flow goes: network, host (an IP literal or a name) and port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace engine {

enum class Network : uint8_t { kTCP, kUDP };

std::string_view NetworkName(Network n);

struct Destination {
  Network network = Network::kTCP;
  std::string host;  // IP literal (no brackets) or domain name
  uint16_t port = 0;

  bool Valid() const { return !host.empty(); }
  // The host as an IP address when it is a literal.
  std::optional<base::IPAddr> IP() const { return base::IPAddr::Parse(host); }
  // "host:port" (IPv6 in brackets).
  std::string HostPort() const;
  // "tcp:host:port".
  std::string String() const;

  friend bool operator==(const Destination&, const Destination&) = default;
};

// Parses "host:port" into a destination of `network`.
base::Result<Destination> ParseDestination(Network network, std::string_view hostport);

}  // namespace engine
