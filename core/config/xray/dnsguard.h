// The DNS-leak guard: a routing rule that could send DNS (port 53, or the
// sniffed protocol "dns") to an outbound that leaves the tunnel directly, to
// the engine's DNS outbound, or to a balancer that can pick one, has DNS
// carved out of it.  A rule matching only DNS is dropped; a rule matching
// more is narrowed so it no longer matches DNS; everything else it matched
// still goes where it was sent.
//
// List values are read as the engine reads them: a text is split at commas
// and every entry trimmed, protocols compared without regard to case, so
// "tcp, udp" or "http, dns" cannot slip past the guard.
//
// Thread-safety: pure over the configuration given.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

inline constexpr std::string_view kXrayDNSFreePorts = "0-52,54-65535";

enum class xrayCarveVerdict { keep, narrowed, drop };

bool xrayIsDNSLeakOutbound(const ConfigNode& outbound);
std::vector<std::string> xrayGuardDNSDirect(ConfigNode& cfg);
std::vector<std::string> xrayGuardDNSBalancers(ConfigNode& cfg);
// Balancer tag -> what it can pick ("direct-1", or "direct as its
// fallbackTag").
std::map<std::string, std::string> xrayDNSLeakBalancers(const ConfigNode& routing, const ConfigNode& outbounds);
using xrayDNSTargetFn = std::function<std::string(const std::string& outboundTag, const std::string& balancerTag)>;
std::vector<std::string> xrayCarveDNSRoutes(ConfigNode& cfg, const xrayDNSTargetFn& target, std::string_view suffix);
xrayCarveVerdict xrayCarveDNSRule(ConfigNode& rule);
// A list of texts, a list of values that are all texts, or a text split at
// commas; entries trimmed.  nullopt when unreadable.
std::optional<std::vector<std::string>> xrayStringListOf(const ConfigNode& v);

struct xrayPortCarve {
  std::string carved;
  bool touches53 = false;
  bool variable = false;
  bool readable = false;
};
xrayPortCarve xrayPortSpecCarve53(const ConfigNode& port);

}  // namespace config
