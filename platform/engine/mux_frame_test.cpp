/*
 * Checks the frame writer against the parser, and the parser against hand-written bytes. The first
 * test writes three frames into one string and reads them back, cutting off what each call used.
 * The second tells apart the parser's three outcomes: an error, a wait for more bytes, and a whole
 * frame.
 */
#include "platform/engine/mux_frame.h"

#include <gtest/gtest.h>

namespace engine::mux {
namespace {

// The span borrows the string's memory, so the string must outlive it unchanged.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(MuxFrameTest, RoundTripsNewKeepAndEnd) {
  std::string wire;
  std::string payload = "hello";
  ASSERT_FALSE(AppendFrame(wire, {7, kNew, 0, Destination{Network::kTCP, "example.test", 443}}, bytes(payload)));
  ASSERT_FALSE(AppendFrame(wire, {7, kKeep, 0, std::nullopt}, bytes(payload)));
  ASSERT_FALSE(AppendFrame(wire, {7, kEnd, kOptError, std::nullopt}, {}));
  std::span<const uint8_t> in = bytes(wire);
  struct Want {
    uint8_t status;
    bool target;
    size_t data;
  };
  for (Want w : {Want{kNew, true, 5}, Want{kKeep, false, 5}, Want{kEnd, false, 0}}) {
    size_t used = 0;
    std::span<const uint8_t> data;
    auto m = ParseFrame(in, &used, &data);
    ASSERT_TRUE(m) << m.error().Text();
    // Without progress the next round would parse the same frame again.
    ASSERT_GT(used, 0u);
    EXPECT_EQ(m->session, 7);
    EXPECT_EQ(m->status, w.status);
    EXPECT_EQ(m->target.has_value(), w.target);
    EXPECT_EQ(data.size(), w.data);
    if (w.target) {
      EXPECT_EQ(m->target->HostPort(), "example.test:443");
    }
    in = in.subspan(used);
  }
  EXPECT_TRUE(in.empty());
}

TEST(MuxFrameTest, BoundsAndPartialInput) {
  struct Case {
    std::string in;
    bool ok;
    bool complete;
  };
  // Lengths are explicit because the literals hold zero bytes. In the bad-address case 4 of the 8
  // metadata bytes are left for the target: network 1, port 0x0050 or 80, type 2, and no byte for
  // the name's length.
  const Case cases[] = {
      {std::string("\x00", 1), true, false},
      {std::string("\x00\x04\x00\x01\x02", 5), true, false},                 // metadata cut short
      {std::string("\x00\x04\x00\x01\x02\x01\x00\x09" "ab", 10), true, false},  // data cut short
      {std::string("\x00\x03\x00\x01\x02", 5), false, false},                // metadata shorter than 4
      {std::string("\x02\x01", 2), false, false},                            // metadata above 512
      {std::string("\x00\x04\x00\x01\x07\x00", 6), false, false},            // unknown status
      {std::string("\x00\x08\x00\x01\x01\x00\x01\x00\x50\x02", 10), false, false},  // new with a bad address
      {std::string("\x00\x04\x00\x01\x04\x00", 6), true, true},              // keep-alive
  };
  for (const auto& c : cases) {
    // Starts non-zero to show that the parser itself writes 0 on partial input.
    size_t used = 99;
    std::span<const uint8_t> data;
    auto m = ParseFrame(bytes(c.in), &used, &data);
    EXPECT_EQ(bool(m), c.ok) << testing::PrintToString(c.in);
    if (m) {
      EXPECT_EQ(used > 0, c.complete) << testing::PrintToString(c.in);
    }
  }
}

}  // namespace
}  // namespace engine::mux
