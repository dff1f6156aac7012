/*
 * Checks that staging areas are lent, grown, returned and kept within bounds. Each test builds its
 * own ScratchPool rather than the shared one, so the Lent and Kept counts it reads come from its
 * own borrowers alone. Scratch objects borrow on their first Reserve and give back when their
 * scope ends, which is why the counts are read again after the inner blocks close.
 */
#include "platform/base/scratch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ScratchPool, AreaComesBackAfterItsWriteAndIsReusedAsGrown) {
  ScratchPool pool(2, 1 << 20);
  const uint8_t* first = nullptr;
  {
    Scratch s(pool);
    EXPECT_FALSE(s.Holds());
    EXPECT_EQ(pool.Lent(), 0u);  // nothing borrowed before the first use
    // Growth rounds up to 16 KiB steps: 70000 becomes 81920, so the later request for 60000 fits
    // without growing.
    first = s.Reserve(70000);
    EXPECT_TRUE(s.Holds());
    EXPECT_GE(s.Capacity(), 70000u);
    EXPECT_EQ(pool.Lent(), 1u);
  }
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_EQ(pool.Kept(), 1u);
  Scratch again(pool);
  // The kept area, at the size it grew to: no new allocation.
  EXPECT_EQ(again.Reserve(60000), first);
  EXPECT_EQ(pool.Kept(), 0u);
  again.Release();
  EXPECT_FALSE(again.Holds());
  EXPECT_EQ(pool.Kept(), 1u);
  // The cleared held flag makes this return before Give; a second Give would wrap the unsigned
  // lent count below zero.
  again.Release();  // twice is harmless
  EXPECT_EQ(pool.Lent(), 0u);
}

TEST(ScratchPool, KeepsAtMostItsBoundInCountAndSize) {
  ScratchPool pool(2, 64 * 1024);
  {
    std::vector<Scratch> many;
    for (int i = 0; i < 5; ++i) {
      many.emplace_back(pool);
      many.back().Reserve(1000);
    }
    // Declared after `many`, so destroyed first: it comes back to an empty free list, where only
    // its size (212992 after rounding) can keep it out.
    Scratch big(pool);
    big.Reserve(200 * 1024);  // above the size the pool keeps
    EXPECT_EQ(pool.Lent(), 6u);
  }
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_EQ(pool.Kept(), 2u);
  // The oversized area was freed, not kept: what comes back is small.
  for (int i = 0; i < 2; ++i) {
    ScratchPool::Area a = pool.Take();
    EXPECT_LE(a.cap, 64u * 1024);
    pool.Give(std::move(a));
  }
}

TEST(ScratchPool, ExtendKeepsTheBytesAskedFor) {
  ScratchPool pool(1, 1 << 20);
  Scratch s(pool);
  uint8_t* p = s.Reserve(100);
  for (int i = 0; i < 100; ++i) p[i] = static_cast<uint8_t>(i);
  size_t cap = s.Capacity();
  // The capacity is 16384, so this asks for 49152 and must reallocate; the old pointer dies with
  // the old buffer, hence the reassignment of `p`.
  p = s.Extend(cap * 3, 100);
  ASSERT_GE(s.Capacity(), cap * 3);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i)) << i;
}

TEST(ScratchPool, MovedScratchReturnsItsAreaOnce) {
  ScratchPool pool(4, 1 << 20);
  {
    Scratch a(pool);
    a.Reserve(10);
    Scratch b(std::move(a));
    EXPECT_FALSE(a.Holds());
    EXPECT_TRUE(b.Holds());
    Scratch c(pool);
    c.Reserve(10);
    c = std::move(b);  // c's own area goes back first
    EXPECT_EQ(pool.Lent(), 1u);
    EXPECT_EQ(pool.Kept(), 1u);
  }
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_EQ(pool.Kept(), 2u);
}

TEST(ScratchPool, ConcurrentWritersEachGetTheirOwnArea) {
  ScratchPool pool(3, 1 << 20);
  constexpr int kThreads = 6, kRounds = 300;
  std::vector<std::thread> ts;
  // Each thread writes only its own element, and the counts are read after the joins, so no lock
  // is needed.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&pool, &bad, t] {
      for (int r = 0; r < kRounds; ++r) {
        Scratch s(pool);
        size_t n = 1000 + static_cast<size_t>((t * 7919 + r * 104729) % 90000);
        uint8_t* p = s.Reserve(n);
        const uint8_t mark = static_cast<uint8_t>(t * 31 + r);
        std::memset(p, mark, n);
        // Gives other writers a chance to run between fill and check, when a shared area would
        // show.
        std::this_thread::yield();
        for (size_t i = 0; i < n; ++i) {
          if (p[i] != mark) {
            ++bad[t];
            break;
          }
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "writer " << t << " saw another's bytes";
  EXPECT_EQ(pool.Lent(), 0u);
  EXPECT_LE(pool.Kept(), 3u);
}

}  // namespace
}  // namespace base
