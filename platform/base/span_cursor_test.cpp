#include "platform/base/span_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Pieces never cross a part, never exceed the size asked for, skip empty
// parts, and together give every byte once, in order.
TEST(SpanCursor, CutsPartsIntoPiecesOfAtMostTheSizeAsked) {
  struct Case {
    std::vector<std::string> parts;
    size_t max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, 4, {}},
      {{"", ""}, 4, {}},
      {{"abc", "", "defgh"}, 4, {"abc", "defg", "h"}},
      {{"abcdefghij"}, 3, {"abc", "def", "ghi", "j"}},
      {{"ab", "cd"}, 100, {"ab", "cd"}},
  };
  for (const Case& c : cases) {
    std::vector<std::span<const uint8_t>> parts;
    size_t total = 0;
    for (const auto& p : c.parts) {
      parts.push_back({reinterpret_cast<const uint8_t*>(p.data()), p.size()});
      total += p.size();
    }
    SpanCursor cur(parts);
    EXPECT_EQ(cur.Left(), total);
    EXPECT_TRUE(cur.Next(0).empty());
    std::vector<std::string> got;
    for (auto piece = cur.Next(c.max); !piece.empty(); piece = cur.Next(c.max)) {
      got.emplace_back(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cur.Left(), 0u);
  }
}

// Records of 10 payload bytes with 4 framing bytes (14 on the wire): only
// records that left whole count, the short last one included.
TEST(WholeRecordsPayload, CountsOnlyRecordsThatLeftWhole) {
  struct Case {
    size_t wire, plainLen, want;
  };
  const Case cases[] = {
      {0, 25, 0},    // nothing left
      {13, 25, 0},   // the first record one byte short
      {14, 25, 10},  // exactly the first record
      {27, 25, 10},  // the second one byte short
      {28, 25, 20},
      {36, 25, 20},  // the short last record (5 + 4) one byte short
      {37, 25, 25},  // all of it
      {500, 25, 25},
      {10, 0, 0},    // nothing to send
      {14, 10, 10},  // one full record
      {8, 4, 4},     // one short record
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WholeRecordsPayload(c.wire, c.plainLen, 10, 4), c.want) << c.wire << " of " << c.plainLen;
  }
}

}  // namespace
}  // namespace base
