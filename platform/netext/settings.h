// Tunnel network settings as the provider hands them to the platform: the
// tunnel's addresses, the routes into the tunnel and those kept out of it,
// and the DNS servers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace netext {

struct IPv4Route {
  std::string destinationAddress;
  std::string destinationSubnetMask;
  static IPv4Route DefaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv6Route {
  std::string destinationAddress;
  int destinationNetworkPrefixLength = 0;
  static IPv6Route DefaultRoute() { return {"::", 0}; }
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::vector<IPv4Route> includedRoutes;
  std::vector<IPv4Route> excludedRoutes;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;
  std::vector<IPv6Route> includedRoutes;
  std::vector<IPv6Route> excludedRoutes;
};

struct DNSSettings {
  std::vector<std::string> servers;
};

struct PacketTunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  std::optional<DNSSettings> dnsSettings;
  std::optional<int> mtu;
};
using PacketTunnelNetworkSettingsPtr = std::shared_ptr<const PacketTunnelNetworkSettings>;

}  // namespace netext
