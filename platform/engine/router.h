// The router: picks the outbound of a connection that has no forced tag.
//
// Rules are tried in order; the first that matches names an outbound tag
// or a balancer.  A rule matches on every condition it gives: network,
// port (list and ranges), destination IP (CIDR), domain (full:, domain:,
// keyword:, regexp:, or a plain substring), protocol and inbound tag (from
// the dispatch's RouteHints).  A balancer picks among the outbounds whose
// tags start with one of its selector prefixes, by its strategy (random,
// roundRobin, leastPing, leastLoad); with no usable member it falls back
// to its fallbackTag.  The runtime can pin a balancer to one target (the
// override), which moves new connections at once.
//
// Thread-safety: PickRoute and the override calls may run on any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"

namespace engine {

class OutboundManager;
class Observatory;

// What the caller knows of a connection beyond its destination.
struct RouteHints {
  std::string protocol;    // sniffed or known application protocol ("http", "tls", "dns", ...)
  std::string inboundTag;  // where it came from
};
extern const base::ContextKey kRouteHintsKey;  // a RouteHints

class Balancer;
struct Rule;

class Router {
 public:
  // Reads "routing" (may be null).  Errors name the rule or balancer.
  static base::Result<std::shared_ptr<Router>> Build(const nlohmann::json* routing,
                                                     std::shared_ptr<OutboundManager> om);
  ~Router();

  // The outbound tag for the connection; empty = the default outbound.
  base::Result<std::string> PickRoute(const base::Context& ctx, const Destination& dest) const;

  // The override target of a balancer ("" = none); false when no such balancer.
  bool SetOverrideTarget(const std::string& balancerTag, const std::string& target);
  std::optional<std::string> GetOverrideTarget(const std::string& balancerTag) const;
  // The targets the balancer's strategy prefers now (its principal targets).
  std::vector<std::string> PrincipalTargets(const std::string& balancerTag) const;
  void SetObservatory(std::shared_ptr<Observatory> obs);

 private:
  Router() = default;
  Balancer* findBalancer(const std::string& tag) const;

  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<std::unique_ptr<Balancer>> balancers_;
};

}  // namespace engine
