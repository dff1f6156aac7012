/*
 * Runs the traffic counts through write, rebuild and answer, using a fake steady clock and a
 * temporary state directory. Time moves only where a test advances the clock, so the edge of the
 * continuation window can be hit exactly. Answers are read through getLastSessionTrafficAnswer,
 * and damaged input is written straight into the file.
 */
#include "core/config/supervision/session_traffic.h"

#include <gtest/gtest.h>

#include "core/config/platformmode/platformmode.h"
#include "core/config/supervision/method_answers.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::exists;
using testing::fakeSteady;
using testing::slurp;
using testing::spit;

class SessionTrafficTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // The mode flag is process-wide and tests change it, so its value is kept here and put back in
    // TearDown.
    wasExtension_ = appleNativeDesktop.load();
  }
  void TearDown() override {
    appleNativeDesktop = wasExtension_;
    StateDirTest::TearDown();
  }
  std::string file() const { return at("roska-traffic"); }
  bool wasExtension_ = false;
};

TEST_F(SessionTrafficTest, WriteThenAnswer) {
  WriteSessionTraffic(1000, 2000);
  EXPECT_EQ(slurp(file()), "1000 2000");
  EXPECT_EQ(getLastSessionTrafficAnswer(), R"({"up":1000,"down":2000,"total":3000})");
}

TEST_F(SessionTrafficTest, QuickRebuildContinuesOutsideExtension) {
  appleNativeDesktop = false;
  WriteSessionTraffic(1000, 2000);
  // Well inside the 90 s window, so the counts must come back although the file is removed.
  fakeSteady() += base::seconds(10);
  TrafficCounts c = BeginSessionTraffic();
  EXPECT_EQ(c.up, 1000u);
  EXPECT_EQ(c.down, 2000u);
  EXPECT_FALSE(exists(file())) << "the build removes the file";

  fakeSteady() += base::seconds(80);  // 90 s after the write: still inside
  EXPECT_EQ(BeginSessionTraffic().up, 1000u);
  // One second past the inclusive limit. The earlier starts did not renew the time of the write,
  // so the age is 10 + 80 + 1 = 91 s.
  fakeSteady() += base::seconds(1);  // 91 s
  c = BeginSessionTraffic();
  EXPECT_EQ(c.up, 0u);
  EXPECT_EQ(c.down, 0u);
}

TEST_F(SessionTrafficTest, ExtensionAlwaysStartsFromZero) {
  appleNativeDesktop = true;
  WriteSessionTraffic(1000, 2000);
  // The same 10 s gap that continues the counts in the other mode, so the zeros can only come from
  // the flag.
  fakeSteady() += base::seconds(10);
  TrafficCounts c = BeginSessionTraffic();
  EXPECT_EQ(c.up, 0u);
  EXPECT_EQ(c.down, 0u);
  EXPECT_FALSE(exists(file()));
}

TEST_F(SessionTrafficTest, AnswerFromFileContents) {
  // The accepted rows cover free white space and the largest sum that fits, 18446744073709551614 +
  // 1. The others fail on the field count, a sign, a non-digit, or a value or sum beyond 64 bits.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"5 7\n", R"({"up":5,"down":7,"total":12})"},
      {"  5\t\t7  ", R"({"up":5,"down":7,"total":12})"},
      {"18446744073709551614 1", R"({"up":18446744073709551614,"down":1,"total":18446744073709551615})"},
      {"18446744073709551615 1", ""},  // the sum does not fit
      {"5 7 9", ""},
      {"-5 7", ""},
      {"+5 7", ""},
      {"5", ""},
      {"", ""},
      {"5 x", ""},
      {"18446744073709551616 1", ""},
  };
  for (const auto& c : cases) {
    spit(file(), c.content);
    EXPECT_EQ(getLastSessionTrafficAnswer(), c.want) << "content: " << c.content;
  }
}

TEST_F(SessionTrafficTest, NoFileAnswersEmpty) {
  ClearSessionTraffic();
  EXPECT_EQ(getLastSessionTrafficAnswer(), "");
}

}  // namespace
}  // namespace config
