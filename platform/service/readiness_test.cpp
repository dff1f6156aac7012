/*
 * Checks the notifications against a real datagram socket bound by the test. Manager binds the
 * address, NOTIFY_SOCKET points to it, and Receive returns what arrived. The other tests cover an
 * absent manager and unusable socket names.
 */
#include "platform/service/readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/support.h"

namespace service {
namespace {

// A datagram socket standing in for the service manager's.
class Manager {
 public:
  // The name must be non-empty and fit sun_path; a failed bind shows in ok().
  explicit Manager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    // Bounds Receive to two seconds, so a lost datagram gives an empty string and a failed
    // comparison instead of a hang.
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Manager() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string Receive() {
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Readiness, TheManagerHearsReadyAndStopping) {
  testsupport::TempDir dir;
  // The process id keeps abstract names of parallel runs apart.
  const std::string abstractName = "@zephlin-notify-" + std::to_string(::getpid());
  for (const std::string& name : {dir.File("notify"), abstractName}) {
    Manager m(name);
    ASSERT_TRUE(m.ok()) << name;
    testsupport::ScopedEnv env("NOTIFY_SOCKET", name.c_str());
    // An error converts to true, so false means success. The datagram waits in the bound socket
    // until Receive takes it. The newline in the status must arrive as a space.
    ASSERT_FALSE(NotifyReady("tunnel up on wdr0\n(UDP on)")) << name;
    EXPECT_EQ(m.Receive(), "READY=1\nSTATUS=tunnel up on wdr0 (UDP on)") << name;
    ASSERT_FALSE(NotifyStopping());
    EXPECT_EQ(m.Receive(), "STOPPING=1");
  }
}

TEST(Readiness, OutsideAManagerNothingIsSent) {
  testsupport::ScopedEnv env("NOTIFY_SOCKET", nullptr);
  EXPECT_FALSE(NotifyReady("up"));
}

TEST(Readiness, AnUnusableSocketIsAnError) {
  testsupport::TempDir dir;
  // The first name fails the check of its leading character; the second passes it and fails when
  // sending, as no socket exists there.
  for (const char* name : {"relative/notify", "/nonexistent-zephlin/notify"}) {
    testsupport::ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_TRUE(NotifyReady("up")) << name;
  }
}

}  // namespace
}  // namespace service
