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

}  // namespace
}  // namespace base
