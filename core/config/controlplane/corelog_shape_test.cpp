/*
 * Checks the shaping functions on literal text, mostly by exact output, so a change of wording,
 * spacing or counts shows up here. Inputs are built just at or beyond the limits to show which
 * lines survive and how the notices count them. The fixed time zone makes the converted stamps
 * comparable.
 */
#include "core/config/controlplane/corelog_shape.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

namespace config {
namespace {

// Every test runs in UTC, so local times are predictable.
class CoreLogShapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before setenv, which may invalidate the pointer. The flag tells an
    // unset variable from an empty one, so that TearDown can restore either state.
    const char* tz = ::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) old_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string old_;
  bool had_ = false;
};

// Each line is numbered from 0 through the placeholder; runtime is needed because the format is
// not known at compile time.
std::string lines(size_t n, const std::string& fmtText) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format(fmt::runtime(fmtText), i) + "\n";
  return out;
}

TEST_F(CoreLogShapeTest, FoldingRepeats) {
  EXPECT_EQ(compactCoreLog(""), "");
  EXPECT_EQ(compactCoreLog("[10:00:01] [x] same\n[10:00:02] [x] same\n[10:00:03] [x] same\n"),
            "[10:00:01] [x] same\n    (repeated 2 more time(s) until 10:00:03)\n");
  // The ages differ but the key is the same, so the lines fold and the summary shows the range.
  EXPECT_EQ(compactCoreLog("[10:00:01] conn [12ms] closed\n[10:00:02] conn [3s] closed\n"),
            "[10:00:01] conn [12ms] closed\n    (repeated 1 more time(s) until 10:00:02; connection ages 12ms-3s)\n");
  // Equal ages give no range.
  EXPECT_EQ(compactCoreLog("[10:00:01] conn [3s] closed\n[10:00:02] conn [3s] closed\n"),
            "[10:00:01] conn [3s] closed\n    (repeated 1 more time(s) until 10:00:02)\n");
  // Section lines stay separate even when they are identical.
  EXPECT_EQ(compactCoreLog("━━━ head ━━━\n━━━ head ━━━\n"), "━━━ head ━━━\n━━━ head ━━━\n");
  EXPECT_EQ(compactCoreLog("a\nb\n\n\n"), "a\nb\n");
}

TEST_F(CoreLogShapeTest, EngineLines) {
  // 12:00:05 at two hours east of UTC is 10:00:05; of the bracket only the duration remains.
  EXPECT_EQ(coreEngineLine("+0200 2026-12-16 12:00:05 INFO [1234 25ms] outbound/vless: dial"),
            "[10:00:05] INFO [25ms] outbound/vless: dial");
  EXPECT_EQ(coreEngineLine("-0100 2026-12-16 12:00:05 ERROR [abcd] router: fail"), "[13:00:05] ERROR router: fail");
  // With nothing after the level the line is not rewritten, although its date is valid.
  EXPECT_EQ(coreEngineLine("+0000 2026-12-16 12:00:05 LONELY"), "+0000 2026-12-16 12:00:05 LONELY");
  EXPECT_EQ(coreEngineLine("2026/12/16 09:08:07.123456 [Info] proxy: up"), "[09:08:07] [Info] proxy: up");
  // Month 13 fails the range check, so the line stays as it was.
  EXPECT_EQ(coreEngineLine("2026/13/16 09:08:07 [Info] bad date"), "2026/13/16 09:08:07 [Info] bad date");
  EXPECT_EQ(coreEngineLine("plain"), "plain");
}

TEST_F(CoreLogShapeTest, CapKeepsTheLatestPoolBlock) {
  EXPECT_EQ(capCoreLines(""), "");
  std::string exact = lines(2000, "line {}");
  EXPECT_EQ(capCoreLines(exact), exact);

  std::string text;
  for (int i = 0; i < 2500; ++i) {
    // The pool line and its race and udp lines lie among the 500 oldest lines. The second udp
    // line, at 309, must be dropped, since only the first after the anchor is saved.
    if (i == 300) text += "[sel] pool: a b\n";
    else if (i == 305) text += "[sel] race: a won\n";
    else if (i == 307) text += "[sel] udp → a\n";
    else if (i == 309) text += "[sel] udp → b\n";
    else text += fmt::format("line {}\n", i);
  }
  std::string got = capCoreLines(text);
  std::string want = "━━━ 500 older core log line(s) skipped (this pull held 2500) ━━━\n[sel] pool: a b\n"
                     "  … (more of the lines counted above skipped here) …\n[sel] race: a won\n"
                     "  … (more of the lines counted above skipped here) …\n[sel] udp → a\n"
                     "  … (more of the lines counted above skipped here) …\n";
  ASSERT_EQ(got.substr(0, want.size()), want);
  std::string rest = got.substr(want.size());
  // Three saved lines move the cut from 500 to 503, which leaves 1997 of the 2500 lines besides
  // them.
  EXPECT_EQ(rest, text.substr(text.find("line 503\n")));
  size_t count = 0;
  for (char c : rest) count += c == '\n';
  EXPECT_EQ(count, 1997u);
}

TEST_F(CoreLogShapeTest, HistorySections) {
  EXPECT_EQ(sbHistoryBlock("", "", std::nullopt), "");
  // The close line follows the route block, so these three lines count as a closed session and
  // appear only as a number.
  std::string closed = "━━━━━ VPN route selection ━━━━━\n" + std::string("━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n") +
                       "[tunnel] session closed\n";
  std::string got = sbHistoryBlock(closed, "x\ny\n", std::time_t(1800000000));
  EXPECT_EQ(got,
            "━━━ core log written before this app start - not closed: the tunnel may still be running, or its process "
            "was stopped (2 line(s), last written 15.01 08:00; 3 line(s) of an older, closed session skipped) ━━━\n"
            "x\ny\n━━━ end of the earlier core log ━━━\n");
  // Another opening after the close makes the same text an unfinished session, which is shown with
  // all four lines.
  std::string reopened = closed + "━━━━━ VPN route selection ━━━━━\n";
  got = sbHistoryBlock(reopened, "", std::nullopt);
  EXPECT_EQ(got.rfind("━━━ core log written before this app start: the rotated part (4 line(s))", 0), 0u) << got;
}

TEST_F(CoreLogShapeTest, HistoryTrim) {
  // Exactly 600 lines is the largest history that is not trimmed.
  std::vector<std::string> six;
  for (int i = 0; i < 600; ++i) six.push_back(fmt::format("ev {}", i));
  std::string whole = sbHistoryTrim(six);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 600);

  std::vector<std::string> h;
  // Half the lines are periodic, and the even ones split into engine and event lines. The middle
  // part, 40 to 919, holds 293 events, 147 engine lines and 440 periodic ones.
  for (int i = 0; i < 1000; ++i) {
    if (i % 2) h.push_back(fmt::format("[10:00:00] [reconnect] liveness: {}", i));
    else if (i % 3 == 0) h.push_back(fmt::format("[10:00:00] INFO engine {}", i));
    else h.push_back(fmt::format("[10:00:00] event {}", i));
  }
  std::string t = sbHistoryTrim(h);
  // All 293 events fit, seven engine lines fill the budget of 300, and the notice adds one line to
  // the head and tail.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 40 + 1 + 300 + 80);
  EXPECT_NE(t.find("  … from here to its last 80 lines, "), std::string::npos);
  EXPECT_NE(t.find("engine line(s), "), std::string::npos);
  EXPECT_NE(t.find("periodic summary line(s) (liveness / [mem] / idle) left out …"), std::string::npos);
  EXPECT_EQ(t.find(" older event line(s)"), std::string::npos) << "every event line fits in the budget";
}

TEST_F(CoreLogShapeTest, ExtensionLines) {
  EXPECT_EQ(neLogLines(""), "");
  // Blank lines vanish, a number without a name stays bare, and an undated line gets only the
  // mark.
  EXPECT_EQ(neLogLines("2026/12/16 10:11:12:345 Stopping tunnel, reason: 1\n\n  \n"
                       "2026/12/16 10:11:13:000 Stopping tunnel, reason: 99\nno date here\n"),
            "[10:11:12] [NE] Stopping tunnel, reason: 1 (userInitiated)\n"
            "[10:11:13] [NE] Stopping tunnel, reason: 99\n[NE] no date here\n");
  // Three lines over the limit, so l0 to l2 are skipped and l3 comes first after the notice.
  std::string many = lines(2003, "l{}");
  std::string got = neLogLines(many);
  EXPECT_EQ(got.rfind("━━━ 3 older Network Extension log line(s) skipped (this pull held 2003) ━━━\n[NE] l3\n", 0), 0u);
}

}  // namespace
}  // namespace config
