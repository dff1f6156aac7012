/*
 * Publishes lines and collects them again, looking at the companion file directly in between. The
 * fixture supplies a state directory, while the published record belongs to the process and
 * outlives each test, so setup brings it to a known state first.
 */
#include "core/config/supervision/liveness_pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::exists;
using testing::slurp;
using testing::spit;

// Has the marker and no line break, as a collection requires.
const std::string kLine =
    "[10:00:30] [reconnect] liveness (not summarised yet): 1 probe(s) ALIVE since 10:00:30 (RTT 130-130 ms, median "
    "130; the last 130ms at 10:00:30)";

class LivenessPendingTest : public testing::StateDirTest {
 protected:
  // The round number makes every setup line new; a repeated one would be neither published nor
  // returned. The closing empty line makes the next kLine differ from the line published last.
  void SetUp() override {
    StateDirTest::SetUp();
    // Leave a different line as the one returned last.
    static int round = 0;
    publishLivenessPending("[00:00:00] [reconnect] liveness (not summarised yet): setup " +
                           std::to_string(++round));
    ASSERT_NE(livenessPendingLine(), "");
    publishLivenessPending("");
  }
  std::string file() const { return at("roska-singbox.log.live"); }
};

TEST_F(LivenessPendingTest, PublishWritesCompanionFile) {
  EXPECT_EQ(livenessPendingPath(), file());
  publishLivenessPending(kLine);
  EXPECT_EQ(slurp(file()), kLine + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The file is changed directly between the two calls, so a second write would show.
TEST_F(LivenessPendingTest, SameLineTwiceWritesOnce) {
  publishLivenessPending(kLine);
  spit(file(), "changed behind our back\n");
  publishLivenessPending(kLine);
  EXPECT_EQ(slurp(file()), "changed behind our back\n") << "the repeat wrote nothing";
}

TEST_F(LivenessPendingTest, EmptyLineEmptiesButNeverCreates) {
  publishLivenessPending(kLine);
  publishLivenessPending("");
  EXPECT_TRUE(exists(file()));
  EXPECT_EQ(slurp(file()), "");
  ::unlink(file().c_str());
  // The line published last is empty by now, so kLine is not taken for a repeat.
  publishLivenessPending(kLine);
  ::unlink(file().c_str());
  publishLivenessPending("");
  EXPECT_EQ(slurp(file()), "") << "the companion file is not written";
}

// Pins the emptying of the file before each write.
TEST_F(LivenessPendingTest, ShorterLineLeavesNoTail) {
  publishLivenessPending(kLine);
  publishLivenessPending("[10:00:31] [reconnect] liveness (not summarised yet): x");
  EXPECT_EQ(slurp(file()), "[10:00:31] [reconnect] liveness (not summarised yet): x\n");
}

TEST_F(LivenessPendingTest, CollectionGetsEachLineOnce) {
  publishLivenessPending(kLine);
  EXPECT_EQ(livenessPendingLine(), kLine + "\n");
  EXPECT_EQ(livenessPendingLine(), "") << "already returned";
}

// The contents are put into the file directly, past the publisher: two lines with the marker, one
// line without it, and nothing.
TEST_F(LivenessPendingTest, CollectionRefusesForeignContent) {
  for (const std::string& content :
       {kLine + "\n" + kLine + "x\n", std::string("[10:00:30] [reconnect] something else\n"), std::string("")}) {
    spit(file(), content);
    EXPECT_EQ(livenessPendingLine(), "") << content;
  }
}

TEST_F(LivenessPendingTest, CompanionLinkIsNotFollowed) {
  spit(at("target"), "keep");
  ::unlink(file().c_str());
  // Setup may have left a regular file here, hence the removal before the link is made. The
  // publish must then leave the target's text alone.
  ASSERT_EQ(::symlink(at("target").c_str(), file().c_str()), 0);
  publishLivenessPending(kLine);
  EXPECT_EQ(slurp(at("target")), "keep");
}

// With the directory unset, the line goes to memory and is still returned only once, while the
// file in the test directory stays empty.
TEST_F(LivenessPendingTest, WithoutLogDirectoryKeptInMemory) {
  SetSingboxLogDir("");
  publishLivenessPending(kLine);
  EXPECT_EQ(livenessPendingLine(), kLine + "\n");
  EXPECT_EQ(livenessPendingLine(), "");
  EXPECT_EQ(slurp(file()), "") << "the companion file is not written";
}

}  // namespace
}  // namespace config
