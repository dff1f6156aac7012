#include "platform/engine/node_eof.h"
#include "platform/engine/engine_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace engine {
namespace {

using enginetest::bytesOf;

struct Flow {
  PipePair up = NewPipe();
  std::atomic<bool> ended{false};
  std::shared_ptr<ActivityTimer> timer = ActivityTimer::Start(base::seconds(60), [this] { ended = true; });
  std::thread reader;
  std::atomic<int> batches{0};
  // The outbound's reader: takes whatever comes until the pipe fails.
  void startReader() {
    reader = std::thread([this] {
      for (;;) {
        MultiBuffer mb;
        if (up.reader->ReadMultiBuffer(mb)) return;
        batches++;
      }
    });
  }
  ~Flow() {
    up.writer->Interrupt();
    if (reader.joinable()) reader.join();
    timer->Stop();
  }
};

class NodeEOFTest : public ::testing::Test {
 protected:
  void TearDown() override { SetNodeEOFWatchPeriod(base::Duration::zero()); }
};

TEST_F(NodeEOFTest, NoWatchWhenOffOrNotBelowUplinkOnly) {
  Flow f;
  SetNodeEOFWatchPeriod(base::Duration::zero());
  EXPECT_FALSE(WatchUplinkAfterNodeEOF({}, f.up.reader, f.timer, base::seconds(1)));
  SetNodeEOFWatchPeriod(base::seconds(-1));
  EXPECT_FALSE(WatchUplinkAfterNodeEOF({}, f.up.reader, f.timer, base::seconds(1)));
  SetNodeEOFWatchPeriod(base::seconds(2));
  EXPECT_FALSE(WatchUplinkAfterNodeEOF({}, f.up.reader, f.timer, base::seconds(1)));
  EXPECT_FALSE(WatchUplinkAfterNodeEOF({}, f.up.reader, nullptr, base::seconds(10)));
}

TEST_F(NodeEOFTest, IdleUplinkIsSealedAndTheFlowEnds) {
  Flow f;
  ASSERT_FALSE(f.up.writer->WriteMultiBuffer(bytesOf(10)));
  f.startReader();  // takes the bytes, then parks
  SetNodeEOFWatchPeriod(base::milliseconds(80));
  base::TimePoint start = base::Now();
  ASSERT_TRUE(WatchUplinkAfterNodeEOF({}, f.up.reader, f.timer, base::seconds(300)));
  for (int i = 0; i < 200 && !f.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(f.ended.load());
  EXPECT_GE(base::Now() - start, base::milliseconds(80));
  EXPECT_TRUE(base::errors::Is(f.up.writer->WriteMultiBuffer(bytesOf(1)), ErrClosedPipe())) << "a late write fails";
}

TEST_F(NodeEOFTest, UplinkDataRestartsTheIdleTime) {
  // Timed from what happened, not from what a sleep meant to do, so a busy
  // machine only makes the test slower: the flow must end no sooner than a
  // whole period after the last uplink data.
  constexpr auto kPeriod = std::chrono::milliseconds(300);
  Flow f;
  f.startReader();
  SetNodeEOFWatchPeriod(base::milliseconds(kPeriod.count()));
  const base::TimePoint start = base::Now();
  ASSERT_TRUE(WatchUplinkAfterNodeEOF({}, f.up.reader, f.timer, base::seconds(300)));
  std::this_thread::sleep_for(kPeriod / 2);
  const base::TimePoint wrote = base::Now();
  if (wrote - start >= base::milliseconds(kPeriod.count())) GTEST_SKIP() << "the machine stalled past the period";
  ASSERT_FALSE(f.up.writer->WriteMultiBuffer(bytesOf(5)));  // read at once by the reader
  for (int i = 0; i < 400 && !f.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const base::TimePoint endedBy = base::Now();
  ASSERT_TRUE(f.ended.load());
  EXPECT_GE(endedBy - wrote, base::milliseconds(kPeriod.count())) << "data half-way restarts the period";
}

TEST_F(NodeEOFTest, FlowEndingFirstLeavesThePipeAndTimerAlone) {
  // The watch runs here on a thread of the test's, so its end is seen; the
  // period is far beyond the test, so only the flow's end can end it.
  Flow f;
  f.startReader();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<bool> sealed;
  auto watchEnd = sealed.get_future();
  std::thread watch(
      [&, ctx = ctx] { sealed.set_value(nodeEOFIdleWatch(ctx, *f.up.reader, base::seconds(60), *f.timer)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cancel();
  const bool ended = watchEnd.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  watch.join();  // (a watch that missed the end seals after its period)
  ASSERT_TRUE(ended) << "the flow's end ends the watch";
  EXPECT_FALSE(watchEnd.get());
  EXPECT_FALSE(f.ended.load());
  EXPECT_FALSE(f.up.writer->WriteMultiBuffer(bytesOf(1))) << "not sealed";
}

TEST_F(NodeEOFTest, ReaderThatNeverReadIsNotIdleUntilItWaits) {
  Flow f;
  SetNodeEOFWatchPeriod(base::milliseconds(60));
  ASSERT_TRUE(WatchUplinkAfterNodeEOF({}, f.up.reader, f.timer, base::seconds(300)));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(f.ended.load()) << "a reader that never tried is not idle";
  f.startReader();
  for (int i = 0; i < 200 && !f.ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(f.ended.load());
}

}  // namespace
}  // namespace engine
