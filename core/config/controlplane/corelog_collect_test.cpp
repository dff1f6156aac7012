/*
 * Exercises log collection end to end against real files in the state folder: each test records
 * the launch state, appends to the logs and compares the text of successive pulls. What one pull
 * returns depends on the pulls before it, so the order of appends and calls is part of each
 * scenario. The cursors outlive a single test, hence the resets on both sides of it.
 */
#include "core/config/controlplane/corelog_collect.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "core/config/routelog/routelog.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class CoreLogCollectTest : public testing::StateDirTest {
 protected:
  // The base fixture goes first because the paths below are built from its folder.
  void SetUp() override {
    StateDirTest::SetUp();
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    resetSingboxLogPulls();
    // The extension cursor is not part of the pull reset above, so it is cleared separately under
    // its own lock.
    withExtensionLogAnchor([](ExtensionLogAnchor& a) { a = {}; });
    neRoot = dir_ + "/ne";
    setNELogsRoot(neRoot);
    neDir = neLogsDirFor(dir_);
    std::filesystem::create_directories(neDir);
  }
  void TearDown() override {
    setNELogsRoot("/Library/Logs");
    resetSingboxLogPulls();
    ::unsetenv("TZ");
    ::tzset();
    StateDirTest::TearDown();
  }
  std::string log() const { return singboxLogPath(); }
  std::string neRoot, neDir;
};

TEST_F(CoreLogCollectTest, HistoryOnceThenOnlyFreshWholeLines) {
  append(log(), "[09:00:00] old one\n[09:00:01] old two\n");
  snapshotSingboxLogAtLaunch();
  // The second line has no line break yet, so the first pull must hold it back and a later one
  // must return it whole.
  append(log(), "[09:00:02] fresh\n[09:00:03] partial");
  std::string first = SingboxLogs();
  EXPECT_EQ(first.rfind("━━━ core log written before this app start - not closed: the tunnel may still be running, or "
                        "its process was stopped (2 line(s), last written ",
                        0),
            0u)
      << first;
  EXPECT_NE(first.find("[09:00:00] old one\n[09:00:01] old two\n━━━ end of the earlier core log ━━━\n[09:00:02] fresh\n"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("partial"), std::string::npos);
  EXPECT_EQ(SingboxLogs(), "") << "nothing new";
  snapshotSingboxLogAtLaunch();  // after the first pull: no new snapshot
  append(log(), " line\n");
  EXPECT_EQ(SingboxLogs(), "[09:00:03] partial line\n");
}

TEST_F(CoreLogCollectTest, ARotationBetweenPullsIsFollowed) {
  snapshotSingboxLogAtLaunch();
  append(log(), "[09:00:00] a\n");
  EXPECT_EQ(SingboxLogs(), "[09:00:00] a\n");
  append(log(), "[09:00:01] b\n");
  // After the rename, line b is unread in the ".prev" file while c starts a new log; the pull must
  // return b before c.
  std::filesystem::rename(log(), log() + ".prev");
  append(log(), "[09:00:02] c\n");
  EXPECT_EQ(SingboxLogs(), "[09:00:01] b\n[09:00:02] c\n");
  EXPECT_EQ(SingboxLogs(), "");
}

TEST_F(CoreLogCollectTest, ExtensionLinesAcrossARoll) {
  snapshotSingboxLogAtLaunch();
  std::string a = neDir + "/a.log";
  append(a, "2026/12/16 10:11:12:345 Stopping tunnel, reason: 1\n");
  EXPECT_EQ(SingboxLogs(), "[10:11:12] [NE] Stopping tunnel, reason: 1 (userInitiated)\n");
  // An unfinished line is still delivered once a newer file exists.
  append(a, "tail without break");
  std::string b = neDir + "/b.log";
  append(b, "new file\n");
  // A far later modification time makes b.log clearly the newer file, however quickly the two were
  // written.
  struct timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(::utimes(b.c_str(), later), 0);
  EXPECT_EQ(SingboxLogs(), "[NE] tail without break\n[NE] new file\n");
  EXPECT_EQ(SingboxLogs(), "");
}

}  // namespace
}  // namespace config
