// A balancer of the router: the outbounds whose tags start with one of its
// selector prefixes, a strategy that picks among them, a fallback tag and
// the runtime's override target.
//
// Strategies: "random" and "roundRobin" (among the members the observatory
// does not report dead), "leastPing" (the live member with the least
// delay), "leastLoad" (the `expected` best live members under `maxRTT`,
// one of them at random).  Without a usable member the fallbackTag is
// used; without one of those the pick fails.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/time.h"

namespace engine {

class OutboundManager;
class Observatory;

class Balancer {
 public:
  static base::Result<std::unique_ptr<Balancer>> Build(const nlohmann::json& j, size_t index,
                                                       std::shared_ptr<OutboundManager> om);

  const std::string& Tag() const { return tag_; }
  base::Result<std::string> PickOutbound();
  void SetOverride(const std::string& target);
  std::string Override() const;
  std::vector<std::string> PrincipalTargets() const;
  // Member tags, in the outbound manager's order.
  std::vector<std::string> Members() const;
  void SetObservatory(std::shared_ptr<Observatory> obs);

 private:
  enum class Strategy { kRandom, kRoundRobin, kLeastPing, kLeastLoad };
  struct Candidate {
    std::string tag;
    base::Duration delay;
  };
  // Live members with their delays (members without a result count as
  // live with no delay known when there is no observatory).
  std::vector<Candidate> liveMembers() const;
  std::vector<std::string> ranked() const;

  std::string tag_;
  std::vector<std::string> selectors_;
  std::string fallback_;
  Strategy strategy_ = Strategy::kRandom;
  int expected_ = 1;                 // leastLoad: how many of the best to choose among
  base::Duration maxRTT_{};          // leastLoad: 0 = no limit
  std::shared_ptr<OutboundManager> om_;

  mutable std::mutex mu_;
  std::string override_;              // guarded by mu_
  std::shared_ptr<Observatory> obs_;  // guarded by mu_
  size_t rr_ = 0;                     // guarded by mu_: round-robin position
};

}  // namespace engine
