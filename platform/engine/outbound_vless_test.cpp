/*
 * Tests two controls of the VLESS outbound without a network. The first test runs Process against
 * a dialer that refuses each dial, so the flow ends before any header or relay, and the recorded
 * dial times show the attempts and pauses. The second drives the Vision compaction gate by hand,
 * flipping the shared state between two updates.
 */
#include "platform/engine/outbound_vless.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/engine/flow.h"
#include "platform/engine/proto_util.h"

namespace engine {
namespace {

// A dialer whose every dial fails, recording when.
class RefusingDialer : public OutboundDialer {
 public:
  base::Result<base::StreamConnPtr> DialStream(const base::Context&, const Destination&) override {
    std::lock_guard lk(mu);
    at.push_back(base::Now());
    return base::NewError("connection refused");
  }
  base::Result<base::PacketConnPtr> DialPacket(const base::Context&, const Destination&) override {
    return base::NewError("no");
  }
  std::mutex mu;
  std::vector<base::TimePoint> at;
};

// Process takes its target from the context before it dials, so the flow info has to be attached
// under kFlowKey.
base::Context flowCtx() {
  auto f = std::make_shared<FlowInfo>();
  f->target = {Network::kTCP, "example.test", 80};
  return base::WithValue(base::Context::Background(), &kFlowKey, f);
}

TEST(VlessTest, SingleDialMakesOneAttemptAndTheLoopFive) {
  RetryPolicy saved = dialRetryPolicy;
  for (bool single : {true, false}) {
    SCOPED_TRACE(single ? "single" : "loop");
    // A long step for the single attempt, so that a loaded machine's delay
    // is not taken for a pause; the loop's pauses are only checked from below.
    dialRetryPolicy.step = single ? base::seconds(1) : base::milliseconds(20);
    Vless v({Network::kTCP, "127.0.0.1", 1}, {});
    v.SetSingleDialAttempt(single);
    RefusingDialer d;
    PipePair up = NewPipe(), down = NewPipe();
    base::TimePoint start = base::Now();
    base::Error e = v.Process(flowCtx(), {up.reader, down.writer}, d);
    base::Duration took = base::Now() - start;
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Text().starts_with("failed to find an available destination: all retry attempts failed"))
        << e.Text();
    if (single) {
      EXPECT_EQ(d.at.size(), 1u);
      EXPECT_LT(took, dialRetryPolicy.step) << "no pause after the one attempt";
    } else {
      ASSERT_EQ(d.at.size(), 5u);
      for (size_t i = 1; i < 5; ++i) {
        // With the 20 ms step the gaps are at least 0, 20, 40 and 60 ms: the first retry follows
        // at once, and each later pause grows by one step.
        EXPECT_GE(d.at[i] - d.at[i - 1], dialRetryPolicy.step * (i - 1)) << "pause before attempt " << i;
      }
      // Here that is at least 80 ms between the fifth dial and the return.
      EXPECT_GE(base::Now() - d.at[4], dialRetryPolicy.step * 4) << "the error comes after the last pause";
    }
  }
  dialRetryPolicy = saved;
}

TEST(VlessTest, VisionGateGrantsCompactionOnceAfterDirectCopy) {
  PipePair up = NewPipe();
  auto state = std::make_shared<VisionState>();
  VisionCompactGate gate(state, up.reader);
  // The flag is still false, so this update returns early and leaves done_ unset, which lets a
  // later one grant compaction.
  gate.Update();
  EXPECT_FALSE(gate.Done());
  EXPECT_FALSE(up.reader->pipe()->CompactAllowed());
  state->uplinkDirectCopy = true;
  gate.Update();
  EXPECT_TRUE(gate.Done());
  EXPECT_TRUE(up.reader->pipe()->CompactAllowed());
}

}  // namespace
}  // namespace engine
