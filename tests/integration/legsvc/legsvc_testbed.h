// Helpers of the leg-services integration tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "tests/support/support.h"

namespace legsvctest {

// Runs the calling thread inside a namespace for its scope: sockets made
// meanwhile belong to it.
class InNetns {
 public:
  explicit InNetns(const std::string& ns) {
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

}  // namespace legsvctest
