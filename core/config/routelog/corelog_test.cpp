/*
 * Checks rotation against real files in a temporary directory, and the exact wording of the
 * packet-path notes. The fixture gives its rotation object a clock that reads a plain member, so a
 * test moves time by changing that member instead of waiting. File identity matters as much as
 * content here: some steps rewrite a log in place, and one swaps in another file by rename.
 */
#include "core/config/routelog/corelog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/config/routelog/routelog.h"
#include "core/config/routelog/testclock.h"
#include "tests/support/text.h"

namespace config {
namespace {

using testsupport::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CoreLogRotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zcorelog-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the array must be writable and is read
    // only after the call.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/roska-singbox.log";
    prev_ = log_ + ".prev";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::trunc) << data; }
  // Looks at the name itself, not at a link's target; 0 stands for a file that cannot be found.
  ino_t inode(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::string dir_, log_, prev_;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  // The lambda reads now through this at each call, so later changes to now are seen.
  CoreLogRotation rotation{[this] { return now; }};
};

TEST_F(CoreLogRotationTest, NonEmptyLogBecomesPrevAndAFreshLogStarts) {
  put(prev_, "older generation\n");
  put(log_, "current\n");
  rotation.rotate(log_, true);
  EXPECT_EQ(ReadFile(prev_), "current\n");
  EXPECT_TRUE(fs::exists(log_));
  EXPECT_EQ(fs::file_size(log_), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(CoreLogRotationTest, MissingLogIsCreatedAndEmptyLogKept) {
  rotation.rotate(log_, false);
  ASSERT_TRUE(fs::exists(log_));
  EXPECT_FALSE(fs::exists(prev_));
  ino_t first = inode(log_);
  rotation.rotate(log_, true);  // empty: kept as it is
  EXPECT_EQ(inode(log_), first);
  EXPECT_FALSE(fs::exists(prev_));
}

TEST_F(CoreLogRotationTest, BuildWithin30sOfTheLastRotationKeepsWriting) {
  rotation.rotate(log_, false);  // creates the log
  // Truncating in place keeps the inode, so the log still counts as the file the rotation
  // remembered.
  put(log_, "build one\n");
  now += 29s;
  rotation.rotate(log_, false);
  EXPECT_EQ(ReadFile(log_), "build one\n");
  EXPECT_FALSE(fs::exists(prev_));

  // 29 s + 1 s reaches the limit exactly; the comparison is strict, so the log rotates.
  now += 1s;  // 30 s after the rotation
  rotation.rotate(log_, false);
  EXPECT_EQ(ReadFile(prev_), "build one\n");
  EXPECT_EQ(ReadFile(log_), "");

  // A configuration check rotates whatever the time.
  put(log_, "parse\n");
  now += 1s;
  rotation.rotate(log_, true);
  EXPECT_EQ(ReadFile(prev_), "parse\n");

  // Another file under the name (not the one remembered) is rotated at once.
  put(dir_ + "/other", "someone else's file\n");
  // The rename brings another inode under the log's name, so the 30 s memory does not apply even
  // though no time has passed.
  ASSERT_EQ(::rename((dir_ + "/other").c_str(), log_.c_str()), 0);
  rotation.rotate(log_, false);
  EXPECT_EQ(ReadFile(prev_), "someone else's file\n");
}

TEST_F(CoreLogRotationTest, LinkInTheLogsPlace) {
  std::string victim = dir_ + "/victim";
  put(victim, "victim\n");
  ASSERT_EQ(::symlink(victim.c_str(), log_.c_str()), 0);

  rotation.rotate(log_, true);  // a check leaves it alone
  EXPECT_TRUE(fs::is_symlink(log_));
  EXPECT_FALSE(fs::exists(prev_));

  rotation.rotate(log_, false);  // a build takes the name back
  EXPECT_FALSE(fs::is_symlink(log_));
  EXPECT_TRUE(fs::is_regular_file(log_));
  EXPECT_EQ(ReadFile(log_), "");
  // The link was removed, not followed, so its target keeps its content.
  EXPECT_EQ(ReadFile(victim), "victim\n");
  EXPECT_FALSE(fs::exists(prev_));
}

TEST_F(CoreLogRotationTest, UnsafeDirectoryIsNotTouched) {
  put(log_, "x\n");
  fs::permissions(dir_, fs::perms(0777));
  // An unforced rotation would normally move or remove this non-empty log; its unchanged content
  // shows that neither happened in a world-writable directory.
  rotation.rotate(log_, false);
  EXPECT_EQ(ReadFile(log_), "x\n");
  EXPECT_FALSE(fs::exists(prev_));
  fs::permissions(dir_, fs::perms(0700));
}

TEST(PacketPathNotes, ExactTexts) {
  setLogClock(testing::fakeClock);
  testing::fakeNow() = testing::localTime(14, 3, 9);
  // With the directory empty, appended lines go to the memory buffer, and the drain that follows
  // clears what earlier tests left there.
  if (!singboxLogDirGet().empty()) SetSingboxLogDir("");
  (void)drainRouteLog();
  LogDeferredUDPVerdict(base::NewError("udp: i/o timeout"));
  LogIPv6Refused("answered ICMPv6 unreachable", 7);
  EXPECT_EQ(drainRouteLog(),
            "[14:03:09] [udp] the connect-time UDP probe finished after CONNECTED and FAILED (udp: i/o timeout) — "
            "new UDP flows now use the DNS-over-TCP fallback (QUIC/HTTP3, calls and games off until the next "
            "connect or network change)\n"
            "[14:03:09] [ipv6] refused an IPv6 packet from the TUN before lwIP (no IPv6 through the tunnel): "
            "answered ICMPv6 unreachable, 7 refused in this tunnel process\n");
  setLogClock(nullptr);
}

}  // namespace
}  // namespace config
