/*
 * Finds a profile's "id" one level at a time, answering nullopt when the protocol, the
 * configuration object or a text entry is absent.
 */
#include "platform/vpnprofiles/profiles.h"

namespace vpnprofiles {

std::optional<std::string> tunnelIdOf(const Profile& p) {
  if (!p.protocol) return std::nullopt;
  const auto& pc = p.protocol->providerConfiguration;
  if (!pc.is_object()) return std::nullopt;
  auto it = pc.find("id");
  if (it == pc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace vpnprofiles
