#include "platform/awg/pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace awg {
namespace {

using namespace std::chrono_literals;

// A batch whose "sealing" marks its items and whose in-order step records
// the batch's sequence number and the thread it ran on.
struct LogBatch final : OrderedBatch {
  struct Shared {
    std::mutex mu;
    std::vector<int> order;               // sequence numbers, in in-order-step order
    std::vector<std::thread::id> threads;  // where each in-order step ran
    bool unsealedSeen = false;            // an in-order step met an item not yet sealed
  };
  explicit LogBatch(Shared& s) : shared(s) {}
  Shared& shared;
  int seq = -1;
  std::chrono::milliseconds work{0};  // per chunk, so early batches finish last
  std::vector<int> sealed;

  size_t Count() const override { return sealed.size(); }
  void Crypt(size_t begin, size_t end) override {
    std::this_thread::sleep_for(work);
    for (size_t i = begin; i < end; i++) sealed[i] = 1;
  }
  void InOrder() override {
    std::lock_guard lk(shared.mu);
    for (int s : sealed) shared.unsealedSeen |= s != 1;
    shared.order.push_back(seq);
    shared.threads.push_back(std::this_thread::get_id());
  }
  void Clear() override {
    sealed.clear();
    seq = -1;
  }
};

std::vector<std::unique_ptr<OrderedBatch>> logBatches(LogBatch::Shared& s, int n) {
  std::vector<std::unique_ptr<OrderedBatch>> v;
  for (int i = 0; i < n; i++) v.push_back(std::make_unique<LogBatch>(s));
  return v;
}

TEST(Pipeline, InOrderStepsFollowHandOverWhateverFinishesFirst) {
  LogBatch::Shared shared;
  CryptoPool pool(4, "t-crypt");
  Pipeline pipe(pool, "t-order", logBatches(shared, 4));
  // Sizes cross the inline limit and the chunk size; the first batches of
  // each group of four take longest, so later ones finish before them.
  const int kBatches = 40;
  for (int i = 0; i < kBatches; i++) {
    auto* b = static_cast<LogBatch*>(pipe.Acquire());
    ASSERT_NE(b, nullptr);
    b->seq = i;
    b->sealed.assign(size_t(5 + (i * 13) % 60), 0);
    b->work = std::chrono::milliseconds(i % 4 == 0 ? 15 : 0);
    pipe.Submit(b);
  }
  pipe.Close();
  pool.Stop();
  std::lock_guard lk(shared.mu);
  ASSERT_EQ(shared.order.size(), size_t(kBatches));
  for (int i = 0; i < kBatches; i++) EXPECT_EQ(shared.order[size_t(i)], i);
  EXPECT_FALSE(shared.unsealedSeen);
}

TEST(Pipeline, LoneSmallBatchRunsOnTheHandingThread) {
  LogBatch::Shared shared;
  CryptoPool pool(2, "t-crypt");
  Pipeline pipe(pool, "t-order", logBatches(shared, 2), /*inlineMax=*/4);
  auto* small = static_cast<LogBatch*>(pipe.Acquire());
  small->seq = 0;
  small->sealed.assign(3, 0);
  pipe.Submit(small);
  // Ran before Submit returned, here.
  {
    std::lock_guard lk(shared.mu);
    ASSERT_EQ(shared.order, std::vector<int>{0});
    EXPECT_EQ(shared.threads[0], std::this_thread::get_id());
  }
  // A small batch behind a slow large one waits for it and runs elsewhere.
  auto* large = static_cast<LogBatch*>(pipe.Acquire());
  large->seq = 1;
  large->sealed.assign(40, 0);
  large->work = 30ms;
  pipe.Submit(large);
  auto* after = static_cast<LogBatch*>(pipe.Acquire());
  after->seq = 2;
  after->sealed.assign(1, 0);
  pipe.Submit(after);
  pipe.Close();
  std::lock_guard lk(shared.mu);
  EXPECT_EQ(shared.order, (std::vector<int>{0, 1, 2}));
  EXPECT_NE(shared.threads[2], std::this_thread::get_id());
  EXPECT_FALSE(shared.unsealedSeen);
}

TEST(Pipeline, CloseFinishesWhatIsInFlightAndRefusesMore) {
  LogBatch::Shared shared;
  CryptoPool pool(2, "t-crypt");
  Pipeline pipe(pool, "t-order", logBatches(shared, 3));
  for (int i = 0; i < 3; i++) {
    auto* b = static_cast<LogBatch*>(pipe.Acquire());
    b->seq = i;
    b->sealed.assign(20, 0);
    b->work = 10ms;
    pipe.Submit(b);
  }
  pipe.Close();
  {
    std::lock_guard lk(shared.mu);
    EXPECT_EQ(shared.order, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(pipe.Acquire(), nullptr);
  pipe.Close();  // a second close does nothing
}

}  // namespace
}  // namespace awg
