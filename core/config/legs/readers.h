// Readers of the structures the leg code looks at again and again: the
// chain of outbounds one outbound dials through, the balancers of the
// routing section with the networks their rules carry, catch-all rules, and
// selector entries (matched by the engine as tag prefixes) that reach more
// outbounds than the one they name.
//
// Rule networks are read as the engine reads them: a text split at commas,
// every entry trimmed and lower-cased.
//
// Thread-safety: pure; nothing here changes the configuration.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

using xrayTagIndex = std::unordered_map<std::string, ConfigNode*>;

// Tag -> the first outbound (a mapping) bearing it, and the distinct tags in
// order of first appearance.
xrayTagIndex xrayLegsTagMap(ConfigNode& outbounds, std::vector<std::string>* order = nullptr);

// The next hop an outbound names (sockopt.dialerProxy, else
// proxySettings.tag), or empty.
const std::string& xrayLegsNextHop(const ConfigNode& outbound);

struct xrayLegsChain {
  std::vector<std::string> hops;
  std::string missing;  // a hop no outbound bears
};
xrayLegsChain xrayLegsChainOf(const xrayTagIndex& idx, const ConfigNode& outbound);

bool xrayLegsIsCatchAll(const ConfigNode& rule, std::string_view tag);
bool xrayRuleNetworkHasUDP(const ConfigNode* network);
std::pair<bool, bool> xrayLegsRuleNetworks(const ConfigNode& rule);

struct xrayLegsBal {
  ConfigNode* m = nullptr;
  std::string tag;
  std::vector<std::string> selector;
  std::string fallback;
  bool referenced = false;
  bool tcp = false, udp = false;
};
std::vector<xrayLegsBal> xrayLegsBalancers(ConfigNode& cfg);
std::string xrayLegsStrategyType(const ConfigNode& balancer);

// Selector entries: the text elements of a list, or the text itself.
std::vector<std::string> xrayLegsSelectorEntries(const ConfigNode* v);
// Whether `tag` begins with one of `entries`.
bool xrayLegsMatchesAny(std::string_view tag, const std::vector<std::string>& entries);

std::vector<std::string> xrayLegsPrefixNotes(ConfigNode& cfg);

}  // namespace config
