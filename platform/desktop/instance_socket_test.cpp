/*
 * Exercises the claim of a per-user socket with both launches played by one process, each test in
 * its own temporary folder. One test follows an orderly handover from claim to release, the other
 * starts from a stale socket file.
 */
#include "platform/desktop/instance_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace desktop {
namespace {

using Outcome = InstanceSocket::Outcome;

TEST(InstanceSocketTest, SecondLaunchAsksTheFirstToShowItself) {
  testsupport::TempDir dir;
  const std::string path = dir.File("run/zephlin/app.sock");
  std::unique_ptr<InstanceSocket> first, second;
  ASSERT_EQ(InstanceSocket::Claim(path, &first), Outcome::first);
  ASSERT_TRUE(first);
  struct stat st{};
  ASSERT_EQ(::stat(dir.File("run/zephlin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // With no connection waiting the call has to return at once, or this single-threaded test would
  // hang here.
  EXPECT_FALSE(first->acceptReopen());  // nobody asked yet

  EXPECT_EQ(InstanceSocket::Claim(path, &second), Outcome::reopenedOther);
  EXPECT_FALSE(second);
  // The second claim returned before this accept, so its connection waited in the listening
  // socket's queue.
  EXPECT_TRUE(first->acceptReopen());

  // When the first one ends, the next launch is the running app.
  first.reset();
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_EQ(InstanceSocket::Claim(path, &second), Outcome::first);
  EXPECT_TRUE(second);
}

TEST(InstanceSocketTest, ASocketLeftByAnAppThatDiedIsTakenOver) {
  testsupport::TempDir dir;
  const std::string path = dir.File("app.sock");
  // A bound socket nobody listens on any more.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // bind() creates the socket's file, and closing the descriptor does not remove it, so the claim
  // below meets an existing path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  std::unique_ptr<InstanceSocket> s;
  EXPECT_EQ(InstanceSocket::Claim(path, &s), Outcome::first);
  ASSERT_TRUE(s);
  std::unique_ptr<InstanceSocket> other;
  EXPECT_EQ(InstanceSocket::Claim(path, &other), Outcome::reopenedOther);
  EXPECT_TRUE(s->acceptReopen());
}

}  // namespace
}  // namespace desktop
