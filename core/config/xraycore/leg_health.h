// Leg health of an engine pool: the transport's short-term record of the
// legs (outbounds) its connections ran on.
//
// - Connections of a leg that died before their first byte form a failure
//   streak; a streak with three failures to at least two destinations is
//   evidence against the leg (at most once per 5 s).
// - Each leg's last first byte is remembered, so a silent connection on a
//   leg that answers others is not taken as evidence.
// - The leg of the supervisor's last failed liveness probe is kept for its
//   follow-up (evadeDeadRoute).
// - Without the client's own leg selector, evidence starts the dead-leg
//   failover: every balancer whose current pick is the dead leg is pinned
//   to an alive member through the engine router's override target, and a
//   watch hands the choice back once the observatory has caught up or the
//   pin time is over.  The failover shares the switch state of the
//   seamless switch (balancer_routes.h).
//
// Thread-safety: `mu_` guards the streaks, the background miss and the
// rate limit of the "cannot leave" line; `pooled` and `open` are atomics;
// answer marks are atomics in a table under their own lock.  `mu_` is never
// held while the switch lock is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/xraycore/balancer_routes.h"
#include "platform/base/time.h"

namespace config {

// Life of a dead-leg pin (300 s) and the period of its watch (15 s); read
// at each failover.
extern std::atomic<int64_t> xrayDeadLegPinMs;
extern std::atomic<int64_t> xrayDeadLegRecheckMs;

struct xrayDeadLegTiming {
  base::Duration silence;
  base::Duration pinMax;
  base::Duration recheck;
};
// The timing in force: the reply-silence period and the two settings above.
xrayDeadLegTiming xrayDeadLegTimingNow();

struct xrayLegStreak {
  base::TimePoint since{};  // first write (else dial) of the connection that opened it
  int count = 0;
  std::vector<std::string> dests;  // distinct, at most 4, in order of first failure
  base::TimePoint last{};
  std::string why;
  base::TimePoint evalAt{};  // when the streak last fired; zero before
};

class xrayLegHealth {
 public:
  // The transport runs an engine pool; nothing is recorded while false.
  std::atomic<bool> pooled{false};
  // Number of streaks (a success skips the lock without any).
  std::atomic<int32_t> open{0};

  void noteAnswered(const std::string& tag, base::TimePoint at);
  // The leg's last first byte came at or after `t`; false when it never did.
  bool answeredSince(const std::string& tag, base::TimePoint t);
  // Forgets streaks, the background miss and answer marks; sets `pooled`.
  void reset(bool pooled);
  // Leg -> failure count of streaks whose last failure is at most 30 s old.
  std::map<std::string, int> suspects(base::TimePoint now);
  void clear(const std::string& tag);

  struct record {
    bool fire = false;
    int count = 0;
    base::TimePoint since{};
  };
  record recordAt(const std::string& tag, std::string_view dest, std::string_view why, bool background, bool refused,
                  base::TimePoint now, base::TimePoint since);
  std::pair<std::string, base::TimePoint> lastBackgroundMiss();
  // A copy of the leg's streak; count 0 when it has none.
  xrayLegStreak streakOf(const std::string& tag);
  // True (and stamps it) when the "cannot leave" line may be written now.
  bool noAltLogDue(base::TimePoint now);

 private:
  std::mutex mu_;
  std::map<std::string, xrayLegStreak> streaks_;  // guarded by mu_
  std::string bgMiss_;                            // guarded by mu_
  base::TimePoint bgMissAt_{};                    // guarded by mu_
  base::TimePoint noAltLog_{};                    // guarded by mu_

  std::shared_mutex answeredMu_;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>> answered_;  // guarded by answeredMu_
};

// Plans the failover away from `dead`: per balancer that selects it, an
// alive member it selects (clean first, then with probe failures, then with
// fewer than 3 suspect failures; in the fallback case any member).
std::pair<std::vector<xrayRoutePin>, std::vector<std::string>> xrayPlanDeadLegFailover(
    const std::vector<xrayBalancer>& balancers, const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks, const std::string& dead,
    const std::map<std::string, int>& suspects);

// Whether a dial error text is a refused connect.
bool xrayDialRefused(std::string_view err);

}  // namespace config
