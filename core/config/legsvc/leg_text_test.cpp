#include "core/config/legsvc/leg_text.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(LegText, OneLineFoldsEveryBreak) {
  EXPECT_EQ(legOneLine("a\r\nb\nc\rd"), "a b c d");
  EXPECT_EQ(legOneLine("\r\n\r\n"), "  ");
  EXPECT_EQ(legOneLine("plain"), "plain");
}

TEST(LegText, DurationWords) {
  using namespace std::chrono;
  struct {
    base::Duration d;
    const char* want;
  } cases[] = {
      {seconds(15), "15s"},        {seconds(300), "300s"},  {milliseconds(1500), "1.5s"},
      {milliseconds(150500), "2m30.5s"}, {milliseconds(800), "800ms"}, {microseconds(12), "12µs"},
      {nanoseconds(0), "0s"},      {hours(1) + seconds(1) + milliseconds(250), "1h0m1.25s"},
  };
  for (const auto& c : cases) EXPECT_EQ(legDur(c.d), c.want);
}

TEST(LegText, CutsNeverSplitACharacter) {
  // "é" is two bytes: a cut inside it steps back to its start.
  EXPECT_EQ(legCutUTF8("aé", 2), "a");
  EXPECT_EQ(legCutUTF8("aé", 3), "aé");
  EXPECT_EQ(legCutEllipsis("abcdef", 3), "abc…");
  EXPECT_EQ(legCutEllipsis("abc", 3), "abc");
}

TEST(LegText, ShortErrorGistOfAnEngineChain) {
  base::Error cause = base::NewError("dial tcp 10.0.0.1:443: connect: connection refused");
  base::Error e = base::Wrap(
      "xray outbound: transport/internet: failed to dial > proxy/vless/outbound: failed to find an available "
      "destination",
      cause);
  // The wrapped cause is cut off the chain; the last piece loses its path.
  EXPECT_EQ(legShortErr(e), "failed to find an available destination");
  // A last piece without a component path keeps the piece before it.
  EXPECT_EQ(legShortErr(base::NewError("dial: xray outbound: proxy/vless: handshake > connection reset")),
            "dial: handshake > connection reset");
  EXPECT_EQ(legShortErr(base::Error()), "");
  std::string longText(200, 'x');
  EXPECT_EQ(legShortErr(base::NewError(longText + "\nmore")), std::string(160, 'x') + "…");
}

TEST(LegText, LocalMarksAndBlankClose) {
  EXPECT_EQ(legLocalMark(base::NewError("dial tcp: Network Is Unreachable")), "network is unreachable");
  EXPECT_EQ(legLocalMark(base::NewError("connection refused")), "local network error");
  EXPECT_EQ(legLocalMark(base::Error()), "local network error");
  EXPECT_TRUE(legBlankErr(base::NewError("io: read/write on closed pipe")));
  EXPECT_FALSE(legBlankErr(base::NewError("EOF")));
}

}  // namespace
}  // namespace config
