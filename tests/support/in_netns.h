// Runs the calling thread inside a network namespace for a scope.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "platform/base/task.h"

namespace testsupport {

// Runs the calling thread inside namespace `ns` for its scope: sockets and
// TUN devices made meanwhile belong to it.  The task pool is started first:
// its threads are made at the first task and keep the namespace of the
// thread that made them, so a first task spawned inside the scope would put
// every later task of the process (dials, probes, timers) in `ns`.
class InNetns {
 public:
  explicit InNetns(const std::string& ns) {
    base::spawn("netns-warm", [] {}).Join();
    self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = self_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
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
  int self_ = -1;
  bool ok_ = false;
};

}  // namespace testsupport
