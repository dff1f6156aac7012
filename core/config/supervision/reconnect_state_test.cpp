/*
 * Tests the verdict line, its file and the in-memory flags, mostly by writing through the locking
 * functions and comparing the file's exact text. The fixture gives each file test a cleared
 * verdict and a fixed clock, which makes the "ts" value predictable. Files that the module did not
 * write itself, such as leftovers, links, a FIFO or an oversized file, are put in place directly,
 * so that reading and clearing can be checked apart from writing. getReconnectStateAnswer() is
 * checked next to the raw file, and gives an empty text where there is nothing acceptable to read.
 */
#include "core/config/supervision/reconnect_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/config/supervision/method_answers.h"
#include "core/config/supervision/statefile.h"
#include "core/config/supervision/supervision_testing.h"

namespace config {
namespace {

using testing::exists;
using testing::fakeUnixMilli;
using testing::slurp;
using testing::spit;

class ReconnectStateTest : public testing::StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // The verdict atomics are global to the process, so without this clear a flag set by one test
    // would carry over into the next.
    clearReconnectState();
    fakeUnixMilli() = 1'700'000'000'123;
  }
  std::string file() const { return at("roska-reconnect-state"); }
};

TEST(FormatReconnectState, OptionalMembersInOrder) {
  // The row with 401 shows that only the value 402 is printed: the dead verdict there has an
  // account status, yet no "acct" member.
  struct Case {
    bool alive, reconnecting, escalate;
    int32_t acct;
    bool req;
    std::string want;
  } cases[] = {
      {true, false, false, 0, false, R"({"alive":true,"reconnecting":false,"ts":5})"},
      {false, true, true, 0, false, R"({"alive":false,"reconnecting":true,"escalate":true,"ts":5})"},
      {false, false, true, 402, true, R"({"alive":false,"reconnecting":false,"escalate":true,"acct":402,"req":true,"ts":5})"},
      {false, true, false, 401, false, R"({"alive":false,"reconnecting":true,"ts":5})"},
      // An alive verdict never carries "acct" or "req".
      {true, true, false, 402, true, R"({"alive":true,"reconnecting":true,"ts":5})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatReconnectState(c.alive, c.reconnecting, c.escalate, c.acct, c.req, 5), c.want);
  }
}

TEST_F(ReconnectStateTest, WriteStampsAndAnswers) {
  writeReconnectStateEsc(false, true, true);
  std::string want = R"({"alive":false,"reconnecting":true,"escalate":true,"ts":1700000000123})";
  EXPECT_EQ(slurp(file()), want);
  EXPECT_EQ(getReconnectStateAnswer(), want);
  EXPECT_TRUE(verdictWritten.load());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ReconnectStateTest, AliveVerdictResetsAcctAndReq) {
  // These two are set directly because the write functions take no parameter for them; they only
  // pick up what is stored.
  verdictAcct = 402;
  verdictReq = true;
  writeReconnectStateEsc(false, false, false);
  EXPECT_EQ(slurp(file()), R"({"alive":false,"reconnecting":false,"acct":402,"req":true,"ts":1700000000123})");
  writeReconnectStateEsc(true, false, false);
  EXPECT_EQ(verdictAcct.load(), 0);
  EXPECT_FALSE(verdictReq.load());
  // The next dead verdict carries them only when they are set again.
  writeReconnectStateEsc(false, true, false);
  EXPECT_EQ(slurp(file()), R"({"alive":false,"reconnecting":true,"ts":1700000000123})");
}

TEST_F(ReconnectStateTest, ClearRemovesFileAndState) {
  verdictEpoch = 7;
  verdictAcct = 402;
  writeReconnectStateEsc(false, true, true);
  ASSERT_TRUE(exists(file()));
  clearReconnectState();
  EXPECT_FALSE(exists(file()));
  EXPECT_FALSE(verdictWritten.load());
  EXPECT_FALSE(verdictEscalate.load());
  EXPECT_EQ(verdictAcct.load(), 0);
  // The epoch was 7 before the clear, so 0 proves the reset and not just an untouched default.
  EXPECT_EQ(verdictEpoch.load(), 0);
  EXPECT_EQ(getReconnectStateAnswer(), "");
}

TEST_F(ReconnectStateTest, ClearStaleKeepsThisSessionsVerdict) {
  // Placing the file directly leaves verdictWritten false, which is how a file from an earlier run
  // looks to this process.
  spit(file(), R"({"alive":true,"reconnecting":false,"ts":1})");
  ClearStaleReconnectState();
  EXPECT_FALSE(exists(file())) << "a file left by an earlier run is removed";

  writeReconnectStateEsc(true, false, false);
  ClearStaleReconnectState();
  EXPECT_TRUE(exists(file())) << "a verdict of the current session stays";
}

TEST_F(ReconnectStateTest, ReadRefusesForeignOwnerAcceptsSuperuser) {
  spit(file(), R"({"alive":true,"reconnecting":false,"ts":1})");
  // Giving a file to another user needs superuser rights, so the refusal is checked only when the
  // test runs as root. The id 12345 is neither the effective user nor 0. The file then goes back
  // to owner 0, and the read below must succeed in both kinds of run.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file().c_str(), 12345, 12345), 0);
    auto r = readReconnectStateFile();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "reconnect verdict: no private directory");
    EXPECT_EQ(getReconnectStateAnswer(), "");
    ASSERT_EQ(::chown(file().c_str(), 0, 0), 0);
  }
  auto r = readReconnectStateFile();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, R"({"alive":true,"reconnecting":false,"ts":1})");
}

TEST_F(ReconnectStateTest, ReadRefusesLinkAndNonRegular) {
  spit(at("elsewhere"), R"({"alive":true})");
  ASSERT_EQ(::symlink(at("elsewhere").c_str(), file().c_str()), 0);
  auto r = readReconnectStateFile();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "reconnect verdict: no private directory");
  // The link has to go first, since mkfifo() fails on a name that already exists.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  // The file type check after the lookup turns the FIFO away before it is opened, so this call
  // cannot block.
  EXPECT_FALSE(readReconnectStateFile().ok());
  // A write replaces whatever stands under the name with a regular file.
  writeReconnectStateEsc(true, false, false);
  EXPECT_EQ(getReconnectStateAnswer(), R"({"alive":true,"reconnecting":false,"ts":1700000000123})");
  EXPECT_EQ(slurp(at("elsewhere")), R"({"alive":true})");
}

TEST_F(ReconnectStateTest, LargeFileReadsFirst4096Bytes) {
  // The read loop stops when its 4096-byte buffer is full; the other 904 bytes are left out and
  // the result still counts as a success.
  spit(file(), std::string(5000, 'x'));
  auto r = readReconnectStateFile();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 4096u);
}

TEST_F(ReconnectStateTest, MissingOrEmptyFileAnswersEmpty) {
  // A missing file is an error from the lookup, while the empty file below is a successful read of
  // zero bytes; the answer is the same empty text for both.
  EXPECT_FALSE(readReconnectStateFile().ok());
  EXPECT_EQ(getReconnectStateAnswer(), "");
  spit(file(), "");
  EXPECT_EQ(getReconnectStateAnswer(), "");
}

TEST_F(ReconnectStateTest, WriteIntoUnsafeDirectoryKeepsMemoryState) {
  // With the directory open to all writers the file write is refused. The flags are stored before
  // the file is attempted, so they hold the new verdict although no file appears.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  writeReconnectStateEsc(false, true, false);
  EXPECT_TRUE(verdictWritten.load());
  EXPECT_TRUE(verdictReconnecting.load());
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  EXPECT_FALSE(exists(file()));
}

}  // namespace
}  // namespace config
