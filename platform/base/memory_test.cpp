#include "platform/base/memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

// Memory freed by other threads' bursts (in their own arenas, in blocks too
// small to be mapped apart) goes back to the system.
TEST(Memory, FreedHeapMemoryGoesBackToTheSystem) {
#if defined(ZEPHLIN_SANITIZED)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own free memory";
#endif
  constexpr size_t kBlocks = 4096, kBlock = 8 * 1024;  // 32 MiB per thread
  std::vector<std::unique_ptr<char[]>> kept(4);
  std::vector<std::thread> burst;
  for (int t = 0; t < 4; ++t) {
    burst.emplace_back([&kept, t] {
      std::vector<std::unique_ptr<char[]>> held;
      for (size_t i = 0; i < kBlocks; ++i) {
        held.emplace_back(new char[kBlock]);
        for (size_t j = 0; j < kBlock; j += 4096) held.back()[j] = 1;  // touch every page
      }
      // Keep the last block, so the arena's top cannot shrink on its own.
      kept[t] = std::move(held.back());
    });
  }
  for (auto& t : burst) t.join();
  const int64_t before = ResidentBytes();
  ASSERT_GT(before, 0);
  ReturnFreeMemory();
  const int64_t after = ResidentBytes();
  EXPECT_LT(after, before - 64 * 1024 * 1024) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace base
