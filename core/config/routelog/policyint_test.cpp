/*
 * Runs policyInt over a table of raw JSON texts that covers quoting, truncation, the inclusive
 * limits and refused input.
 */
#include "core/config/routelog/policyint.h"

#include <gtest/gtest.h>

#include <string>

namespace config {
namespace {

TEST(PolicyInt, Table) {
  struct Case {
    std::string raw;
    int64_t want;
    bool ok;
  } cases[] = {
      {"42", 42, true},
      {"\"42\"", 42, true},
      {"  \"7\"\n", 7, true},
      {"-3.9", -3, true},
      {"3.9", 3, true},
      {"1e3", 1000, true},
      {"1000000", 1000000, true},
      {"-1000000", -1000000, true},
      {"1000000.5", 0, false},
      {"2e6", 0, false},
      {"-2e6", 0, false},
      {"null", 0, false},
      {"\"null\"", 0, false},
      {"", 0, false},
      {"\"\"", 0, false},
      {"NaN", 0, false},
      {"inf", 0, false},
      {"12abc", 0, false},
      {"\" 5\"", 0, false},
      {"true", 0, false},
  };
  // The value is compared for refused input too, so the 0 beside a false flag is part of the
  // checked contract; the raw text names the failing row.
  for (const auto& c : cases) {
    auto [v, ok] = policyInt(c.raw);
    EXPECT_EQ(ok, c.ok) << c.raw;
    EXPECT_EQ(v, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace config
