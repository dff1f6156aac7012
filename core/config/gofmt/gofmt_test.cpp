/*
 * Pins the exact output of the formatters with tables of inputs and wanted texts, mostly at the
 * points where the form changes.
 */
#include "core/config/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace config {
namespace {

using namespace std::chrono_literals;

// The cases cover named escapes, unnamed controls, invalid bytes and non-printing code points. The
// text with the NUL is built with an explicit length, since a plain literal would end at that
// byte.
TEST(GoFmt, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.want) << c.in;
}

// Covers each unit below a second, the carry into minutes and hours, a negative value and a
// fraction behind whole hours.
TEST(GoFmt, Duration) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},         {4s, "4s"},         {60s, "1m0s"},          {3600s, "1h0m0s"},
      {1500ms, "1.5s"},    {500ms, "500ms"},   {2us, "2µs"},           {999ns, "999ns"},
      {90s, "1m30s"},      {-4s, "-4s"},       {1h + 1ms, "1h0m0.001s"}, {24h, "24h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(goDuration(c.d), c.want);
}

TEST(GoFmt, Floats) {
  EXPECT_EQ(goFloatPlain(65536), "65536");
  EXPECT_EQ(goFloatPlain(2.5), "2.5");
  // 1e21 has one significant digit, so the other 21 places are zeros filled in by the plain
  // layout.
  EXPECT_EQ(goFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(goFloatPlain(0.000001), "0.000001");
  EXPECT_EQ(goFloatPlain(-0.1), "-0.1");
  EXPECT_EQ(goFloatPlain(std::nan("")), "");
  EXPECT_EQ(goFloatPlain(std::numeric_limits<double>::infinity()), "");

  EXPECT_EQ(goFloat(1), "1");
  EXPECT_EQ(goFloat(2.5), "2.5");
  EXPECT_EQ(goFloat(1e6), "1e+06");
  EXPECT_EQ(goFloat(123456), "123456");
  // Going over to an exponent does not round: all nine digits stay.
  EXPECT_EQ(goFloat(123456789), "1.23456789e+08");
  EXPECT_EQ(goFloat(0.0001), "0.0001");
  EXPECT_EQ(goFloat(0.00001), "1e-05");
  EXPECT_EQ(goFloat(1e100), "1e+100");
}

TEST(GoFmt, ListAndCut) {
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(goList({"a", "b"}), "[a b]");
  // A text of exactly max bytes is returned without the mark; one byte more brings it in.
  EXPECT_EQ(cutText("abcdef", 6), "abcdef");
  EXPECT_EQ(cutText("abcdefg", 6), "abcdef…");
}

}  // namespace
}  // namespace config
