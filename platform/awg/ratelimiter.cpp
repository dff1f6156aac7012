/*
 * Charges each source for handshake work from a bucket counted in nanoseconds, so refilling means
 * adding the time elapsed. Allow keeps one lock over the sweep, the lookup and the spending. The
 * sweep comes first, so the room it frees can serve a new source in the same call.
 */
#include "platform/awg/ratelimiter.h"

#include <algorithm>
#include <cstring>

namespace awg {
namespace {

// The bucket key: an IPv4 address as itself, an IPv6 address by its /64.
std::pair<uint64_t, uint64_t> sourceKey(const base::IPAddr& a) {
  base::IPAddr u = a.Unmap();
  const auto& b = u.Bytes16();
  uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, b.data(), 8);
  if (u.Is4()) std::memcpy(&lo, b.data() + 8, 8);
  return {hi, lo | (u.Is4() ? 1ULL << 63 : 0)};
}

}  // namespace

RateLimiter::RateLimiter() : RateLimiter(Options{}) {}

RateLimiter::RateLimiter(Options o) : o_(std::move(o)) {
  const int per = std::max(1, o_.perSecond);
  // At 20 a second a token costs 50,000,000 ns, and a burst of 5 holds 250,000,000. Taking at
  // least 1 avoids dividing by zero.
  tokenCost_ = 1'000'000'000LL / per;
  maxTokens_ = tokenCost_ * std::max(1, o_.burst);
}

bool RateLimiter::Allow(const base::IPAddr& source) {
  const auto now = o_.now();
  const auto key = sourceKey(source);
  std::lock_guard lk(mu_);
  if (now - lastSweep_ >= std::chrono::seconds(1)) sweepLocked(now);
  auto it = table_.find(key);
  if (it == table_.end()) {
    if (table_.size() >= o_.maxSources) return false;
    table_.emplace(key, Bucket{maxTokens_ - tokenCost_, now});
    return true;
  }
  Bucket& b = it->second;
  const int64_t earned = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.tokens = std::min(maxTokens_, b.tokens + std::max<int64_t>(0, earned));
  // Moves even when the call is refused, since the time up to now has just been credited.
  b.last = now;
  if (b.tokens < tokenCost_) return false;
  b.tokens -= tokenCost_;
  return true;
}

size_t RateLimiter::Sources() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

void RateLimiter::sweepLocked(Clock::time_point now) {
  lastSweep_ = now;
  // A bucket untouched for a second is full again: forgetting it changes
  // nothing for its source.
  std::erase_if(table_, [&](const auto& kv) { return now - kv.second.last >= std::chrono::seconds(1); });
}

}  // namespace awg
