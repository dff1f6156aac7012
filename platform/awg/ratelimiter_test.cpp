#include "platform/awg/ratelimiter.h"

#include <gtest/gtest.h>

namespace awg {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  RateLimiter::Clock::time_point t{std::chrono::seconds(1000)};
  RateLimiter::Options options(int perSecond = 20, int burst = 5, size_t maxSources = 16384) {
    RateLimiter::Options o;
    o.perSecond = perSecond;
    o.burst = burst;
    o.maxSources = maxSources;
    o.now = [this] { return t; };
    return o;
  }
};

base::IPAddr ip(const char* s) { return *base::IPAddr::Parse(s); }

int allowedOf(RateLimiter& l, const base::IPAddr& a, int tries) {
  int n = 0;
  for (int i = 0; i < tries; i++) n += l.Allow(a);
  return n;
}

TEST(RateLimiter, BurstThenRefillAtTheRate) {
  FakeClock c;
  RateLimiter l(c.options());
  EXPECT_EQ(allowedOf(l, ip("198.51.100.7"), 100), 5);  // the burst, then nothing
  c.t += 50ms;                                           // one token at 20 a second
  EXPECT_EQ(allowedOf(l, ip("198.51.100.7"), 10), 1);
  c.t += 10s;  // a long pause earns no more than the burst
  EXPECT_EQ(allowedOf(l, ip("198.51.100.7"), 100), 5);
}

TEST(RateLimiter, SourcesHaveBucketsOfTheirOwn) {
  FakeClock c;
  RateLimiter l(c.options());
  const struct {
    const char* flooder;
    const char* other;
    bool sameBucket;
  } cases[] = {
      {"198.51.100.7", "198.51.100.8", false},
      {"198.51.100.7", "::ffff:198.51.100.7", true},  // a mapped address is its IPv4 source
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64, one host
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
  };
  for (const auto& tc : cases) {
    RateLimiter fresh(c.options());
    allowedOf(fresh, ip(tc.flooder), 100);
    EXPECT_EQ(fresh.Allow(ip(tc.other)), !tc.sameBucket) << tc.flooder << " then " << tc.other;
  }
}

TEST(RateLimiter, TableIsBoundedAndSwept) {
  FakeClock c;
  RateLimiter l(c.options(20, 5, 3));
  EXPECT_TRUE(l.Allow(ip("10.0.0.1")));
  EXPECT_TRUE(l.Allow(ip("10.0.0.2")));
  EXPECT_TRUE(l.Allow(ip("10.0.0.3")));
  EXPECT_FALSE(l.Allow(ip("10.0.0.4")));  // no room for a fourth source
  EXPECT_TRUE(l.Allow(ip("10.0.0.1")));   // known sources keep their budget
  c.t += 1s;                              // idle buckets are full again: forgotten
  EXPECT_TRUE(l.Allow(ip("10.0.0.4")));
  EXPECT_EQ(l.Sources(), 1u);
}

}  // namespace
}  // namespace awg
