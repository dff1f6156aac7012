#include "platform/netext/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/netext/defaults.h"

namespace netext {

std::string InstanceLockPath(const std::string& folder) {
  struct stat ns{};
  const unsigned long id = ::stat("/proc/thread-self/ns/net", &ns) == 0 ? static_cast<unsigned long>(ns.st_ino) : 0;
  return folder + "/netns-" + std::to_string(id) + ".lock";
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Acquire(const std::string& folder) {
  if (base::Error e = CheckServiceFolder(folder, "runtime folder")) return e;

  const std::string path = InstanceLockPath(folder);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Errorf("instance lock {}: {}", path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    std::string pid = ReadFile(path).value_or("");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return base::Errorf("another Wendrow (pid {}) runs in this network namespace (lock {})",
                          pid.empty() ? "unknown" : pid, path);
    }
    return base::Errorf("instance lock {}: {}", path, std::strerror(e));
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const int e = errno;
    ::close(fd);
    return base::Errorf("instance lock {}: {}", path, std::strerror(e));
  }
  return std::unique_ptr<InstanceLock>(new InstanceLock(fd, path));
}

InstanceLock::~InstanceLock() {
  // The file stays (removing it would race with a next run taking it);
  // closing drops the lock.
  (void)::ftruncate(fd_, 0);
  ::close(fd_);
}

}  // namespace netext
