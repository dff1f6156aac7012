// Balancer routes: the transport's view of the engine's balancers and
// observatory, and the one place where the program steers them from
// outside.  A balancer picks, per new connection, one of the outbounds whose
// tags begin with one of its selector strings (its members); the
// observatory marks each member alive or dead with a delay.
//
// The seamless route switch: when the liveness supervisor reports a slow
// route, every balancer a routing rule uses is pinned (through the engine
// router's override target) to a clearly faster alive member for a while.
// Only new connections follow a pin; the tunnel and open connections stay.
// The dead-leg failover (leg_health.h) writes the same switch state.
//
// Member order: alive members first, then by ascending delay; equal ones
// keep the observatory's order.  A balancer selects a member when the
// member's tag begins with one of its selector strings (case-sensitive).
//
// Thread-safety: the functions are pure.  `xraySwitchState::mu` guards the
// switch state; override targets are set outside it by the seamless switch
// and under it by the dead-leg failover.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/base/timer.h"

namespace engine {
class Instance;
}

namespace config {

// How long a seamless-switch pin lasts (300 s).  Read at each switch.
extern std::atomic<int64_t> xraySwitchPinMs;

// One observatory verdict.
struct xrayMember {
  std::string tag;
  bool alive = false;
  int64_t delayMs = 0;
  int64_t fails = 0;  // failed probes in the observatory's window
};

// One balancer of the running configuration.
struct xrayBalancer {
  std::string tag;
  std::vector<std::string> selector;
  bool referenced = false;  // some routing rule names it in "balancerTag"
  std::string strategy;     // lower-cased strategy type, "" when absent
  std::string fallbackTag;
  bool selects(std::string_view member) const;
};

struct xrayRoutePin {
  std::string balancer;
  std::string member;
  int64_t delayMs = 0;
};

// Pins this core set on balancers, shared by the seamless switch and the
// dead-leg failover.
struct xraySwitchState {
  std::mutex mu;
  std::map<std::string, std::string> pins;  // balancer -> member; guarded by mu
  std::string pinned;                       // distinct members, sorted, ","-joined; guarded by mu
  std::string balancer;                     // pinned balancers, ","-joined; guarded by mu
  base::TimePoint until{};                  // end of the current pin; guarded by mu
  uint64_t gen = 0;                         // advanced by every pin set and release; guarded by mu
  base::Timer releaseTimer;                 // the seamless switch's release; guarded by mu
};

// The members in member order.
std::vector<xrayMember> xraySortMembers(std::vector<xrayMember> members);

// The balancers of an engine configuration, in order; none when it does not
// decode.
std::vector<xrayBalancer> xrayBalancers(std::string_view json);
std::vector<std::string> xrayBalancerTags(std::string_view json);

// The members a balancer picks now: its override target, else its
// principal targets unless it spreads over every alive member it selects.
std::vector<std::string> xrayCurrentPicks(const std::vector<xrayMember>& members,
                                          const std::optional<std::string>& overrideTarget,
                                          const std::vector<std::string>& principal, const xrayBalancer& b);

// Plans a seamless switch for a route measured at `rttMs`.
std::pair<std::vector<xrayRoutePin>, std::vector<std::string>> xrayPlanRouteSwitch(
    const std::vector<xrayBalancer>& balancers, const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks, int64_t rttMs);

// "[xray] pool health: a alive 85ms, b DEAD", or "" without members.
std::string xrayPoolHealthLine(const std::vector<xrayMember>& members);

// The leg selector's handle on one instance's router.  Every operation of a
// handle without a router fails with "xray: the instance has no router".
class xrayLegRouter {
 public:
  explicit xrayLegRouter(std::shared_ptr<engine::Instance> inst) : inst_(std::move(inst)) {}
  base::Result<std::string> GetOverrideTarget(const std::string& balancer) const;
  // Which outbound the router gives a new connection of `network` ("udp",
  // anything else TCP) to a fixed public IPv4 destination at `port`.
  base::Result<std::string> PickTag(std::string_view network, uint16_t port) const;
  // An empty member clears the override target.
  base::Error SetOverrideTarget(const std::string& balancer, const std::string& member) const;

 private:
  std::shared_ptr<engine::Instance> inst_;  // its router lives as long as it
};

}  // namespace config
