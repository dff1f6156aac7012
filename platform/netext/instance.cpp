#include "platform/netext/instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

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

// The credentials of the process listening on `name`, or nullopt when
// nobody listens there or the listener takes no connection (its queue is
// full).  A Wendrow listens right after it binds: a name bound without a
// listener is asked again for a moment.
std::optional<ucred> holderOf(std::string_view name) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    socklen_t len = 0;
    const sockaddr_un a = abstractAddress(name, len);
    ucred cred{};
    socklen_t credLen = sizeof cred;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0 &&
                           ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0;
    const int e = errno;
    ::close(fd);
    if (connected) return cred;
    if (e != ECONNREFUSED) return std::nullopt;
  }
  return std::nullopt;
}

std::string refusal(pid_t pid) {
  return fmt::format("another Wendrow (pid {}) runs in this network namespace",
                     pid > 0 ? std::to_string(pid) : std::string("unknown"));
}

// The record lock on `path`: its descriptor, or the refusal naming the run
// that holds it.
base::Result<int> lockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("instance lock: {}: {}", path, std::strerror(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return base::Errorf("instance lock: {} is not a file of ours", path);
  }
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) == 0) return fd;
  const int e = errno;
  pid_t holder = 0;
  if (e == EAGAIN || e == EACCES) {
    struct flock q{};
    q.l_type = F_WRLCK;
    q.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &q) == 0 && q.l_type != F_UNLCK) holder = q.l_pid;
  }
  ::close(fd);
  if (e != EAGAIN && e != EACCES) return base::Errorf("instance lock: {}: {}", path, std::strerror(e));
  return base::NewError(refusal(holder));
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
    const std::optional<ucred> holder = holderOf(name);
    // Root's, or ours when we are not root (a test's own runs).
    if (holder && (holder->uid == 0 || holder->uid == ::geteuid())) return base::NewError(refusal(holder->pid));
    // Not a Wendrow of root's: the runtime folder's lock stands in.
    const std::string file = folder + "/" + std::string(kInstanceLockFile);
    auto locked = lockFile(file);
    if (!locked) return locked.error();
    const std::string who = holder ? fmt::format("pid {} of user {}", holder->pid, holder->uid)
                                   : std::string("a socket nobody listens on");
    return std::unique_ptr<InstanceLock>(new InstanceLock(
        *locked, fmt::format("the instance name @{} is held by {}, not by a Wendrow run by root; locked {} instead",
                             name, who, file)));
  }
  // Listening only so that a refused caller can read the holder's
  // credentials; nobody is ever accepted (the queue bounds what askers
  // leave behind).
  if (::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("instance lock: {}", std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, ""));
}

InstanceLock::~InstanceLock() { ::close(fd_); }

}  // namespace netext
