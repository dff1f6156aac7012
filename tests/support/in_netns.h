// Runs the calling thread inside a network namespace for a scope.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/task.h"

namespace testsupport {

// Runs the calling thread inside namespace `ns` for its scope: sockets and
// TUN devices made meanwhile belong to it.
//
// The task pool's threads are made at the first task and keep the namespace
// of the thread that made them, so where the pool starts decides where every
// later task of the process (dials, probes, timers) makes its sockets:
//  - Tasks::outside (the default) starts the pool before entering `ns`: only
//    what this thread makes in the scope is in `ns`.
//  - Tasks::inside is for a test whose whole run dials from `ns` (a client
//    namespace of its own): the pool starts inside the scope, so it must not
//    have started before.
// Either way ok() is false when a task does not run where it was asked to.
class InNetns {
 public:
  enum class Tasks { outside, inside };

  explicit InNetns(const std::string& ns, Tasks tasks = Tasks::outside) {
    const std::string path = "/var/run/netns/" + ns;
    if (tasks == Tasks::outside) base::spawn("netns-warm", [] {}).Join();
    const ino_t here = netnsOf("/proc/thread-self/ns/net");
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    ino_t taskNs = 0;
    base::spawn("netns-check", [&] { taskNs = netnsOf("/proc/thread-self/ns/net"); }).Join();
    ino_t want = tasks == Tasks::inside ? netnsOf(path) : here;
    ok_ = entered && taskNs != 0 && taskNs == want;
  }
  ~InNetns() {
    if (self_ >= 0) {
      [[maybe_unused]] int r = ::setns(self_, CLONE_NEWNET);
      ::close(self_);
    }
  }
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  static ino_t netnsOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  int self_ = -1;
  bool ok_ = false;
};

}  // namespace testsupport
