// The uplink-endpoint query ("UplinkEndpoints"): which remote endpoints the
// tunnel itself dials for a configuration, so that a host filtering the
// device's own traffic can let them through.  Any configuration the service
// may serve is walked (an engine configuration, a universal-platform options
// document, an AmneziaWG configuration, Shadowsocks links, or a provider
// document wrapping them); the answer lists the IPv4 server addresses, those
// whose port could be 53, and the server names that would need a lookup on
// port 53.
//
//   UplinkEndpoints(text) -> {"names53":[…],"port53":[…],"uplinks":[…]}
//
// Thread-safety: pure; every call builds its own sets.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

struct uplinkSet {
  std::set<std::string> ips;      // canonical IPv4 addresses
  std::set<std::string> port53;   // "addr:53" for addresses whose port may be 53
  std::set<std::string> names53;  // "name:53" (lower case) for names whose port may be 53

  // `port` -1 = unknown.
  void add(std::string_view host, int port, bool reaches53);
  void addHostPort(std::string_view text, bool reaches53);
  // The "uplinks" list: port-53 addresses first, each group in address
  // order, at most 64.
  std::vector<std::string> sorted() const;
};

std::string UplinkEndpoints(std::string_view configText);
uplinkSet uplinkCollectBytes(std::string_view bytes);
void uplinkWalk(const ConfigNode& v, int depth, bool reaches53, uplinkSet& set);
bool uplinkSkipObject(const ConfigNode& obj);
void uplinkObject(const ConfigNode& obj, bool reaches53, uplinkSet& set);
std::pair<int, bool> uplinkPort(const ConfigNode& v);
bool uplinkHop53(const ConfigNode& v, int depth);
bool uplinkIsRangeSpec(const ConfigNode& v);
bool uplinkSpecReaches53(const ConfigNode& v);
// (host, port or -1, ok)
struct uplinkLink {
  std::string host;
  int port = -1;
  bool ok = false;
};
uplinkLink uplinkSSLink(std::string_view text);
bool uplinkLooksLikeName(std::string_view text);
bool uplinkLess(const std::string& a, const std::string& b);
// Hands a configuration about to be dialled to the host's hook; no host
// installs one here, so this returns without effect.
void uplinkAnnounceConfig(std::string_view bytes);

// Installs the method channel's "UplinkEndpoints" handler.
void installUplinkEndpoints();

}  // namespace config
