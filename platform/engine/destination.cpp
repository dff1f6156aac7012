/*
 * Formats a destination as text and parses host and port text back into one, reporting bad input
 * as an error.
 */
#include "platform/engine/destination.h"

#include <charconv>

namespace engine {

std::string_view NetworkName(Network n) { return n == Network::kUDP ? "udp" : "tcp"; }

std::string Destination::HostPort() const { return base::JoinHostPort(host, std::to_string(port)); }

std::string Destination::String() const { return std::string(NetworkName(network)) + ":" + HostPort(); }

base::Result<Destination> ParseDestination(Network network, std::string_view hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return hp.error();
  const std::string& p = hp->second;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; the range check
  // refuses 70000, which the cast would wrap to 4464. Port 0 passes.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) {
    return base::Errorf("invalid port in \"{}\"", std::string(hostport));
  }
  if (hp->first.empty()) return base::Errorf("empty host in \"{}\"", std::string(hostport));
  return Destination{network, hp->first, static_cast<uint16_t>(port)};
}

}  // namespace engine
