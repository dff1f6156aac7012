// Per-source limits on the handshake work a device does for others.
//
// A flood of handshake initiations carrying a valid mac1 (anyone who knows
// our public key can make them) must not cost the device more than a small,
// fixed amount of work per source address.  `RateLimiter` is a token bucket
// per source: `Allow` spends one token, a source earns `perSecond` tokens a
// second and holds at most `burst`.  IPv4 sources are told apart by address,
// IPv6 sources by their /64 (one host owns a whole prefix).  Entries that
// have been full for a second are swept, and the table holds at most
// `maxSources` entries: a new source beyond that is refused until the sweep
// frees room, so spoofed addresses cannot grow the table without bound.
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "platform/base/netaddr.h"

namespace awg {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    int perSecond = 20;
    int burst = 5;
    size_t maxSources = 16384;
    // Where time comes from (tests drive it).
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  RateLimiter();
  explicit RateLimiter(Options o);

  // Spends one token of `source`'s bucket; false when it has none left.
  bool Allow(const base::IPAddr& source);
  size_t Sources() const;

 private:
  struct Bucket {
    int64_t tokens;  // in nanoseconds' worth of tokens (1 token = 1 s / perSecond)
    Clock::time_point last;
  };
  struct KeyHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  void sweepLocked(Clock::time_point now);

  Options o_;
  int64_t tokenCost_;  // nanoseconds a token takes to earn
  int64_t maxTokens_;  // burst × tokenCost_
  mutable std::mutex mu_;
  std::unordered_map<std::pair<uint64_t, uint64_t>, Bucket, KeyHash> table_;
  Clock::time_point lastSweep_{};
};

}  // namespace awg
