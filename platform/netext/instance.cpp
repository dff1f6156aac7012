#include "platform/netext/instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/netext/defaults.h"

namespace netext {

namespace {

// The address of abstract name `name`; its length in `len`.
sockaddr_un abstractAddress(std::string_view name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof a.sun_path - 1);
  std::memcpy(a.sun_path + 1, name.data(), n);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  return a;
}

// The pid of the process listening on `name`, or 0.
pid_t holderOf(std::string_view name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  socklen_t len = 0;
  const sockaddr_un a = abstractAddress(name, len);
  pid_t pid = 0;
  ucred cred{};
  socklen_t credLen = sizeof cred;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0) {
    pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

}  // namespace

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& folder, std::string_view name) {
  if (base::Error e = CheckServiceFolder(folder, "runtime folder")) return e;

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Errorf("instance lock: {}", std::strerror(errno));
  socklen_t len = 0;
  const sockaddr_un a = abstractAddress(name, len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), len) != 0) {
    const int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) return base::Errorf("instance lock: {}", std::strerror(e));
    const pid_t pid = holderOf(name);
    return base::Errorf("another Wendrow (pid {}) runs in this network namespace",
                        pid > 0 ? std::to_string(pid) : std::string("unknown"));
  }
  // Listening only so that a refused caller can read the holder's
  // credentials; nobody is ever accepted (the queue bounds what askers
  // leave behind).
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("instance lock: {}", std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace netext
