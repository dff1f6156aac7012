// One Wendrow per network namespace: an exclusive lock on a file under the
// runtime folder, named after the namespace, holding the owner's pid.
//
//   auto lock = netext::InstanceLock::Acquire(locations::RuntimeDir());
//   if (!lock) ...   // "another Wendrow (pid 812) runs in this network namespace ..."
//
// The kernel drops the lock when the process ends, however it ends, so a
// crashed run never blocks the next one.
//
// Thread-safety: one owner.
#pragma once

#include <memory>
#include <string>

#include "platform/base/result.h"

namespace netext {

class InstanceLock {
 public:
  // Takes the lock of the calling thread's network namespace under
  // `folder` (made 0755 when missing; refused when others may write to it).
  static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& folder);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  const std::string& path() const { return path_; }

 private:
  InstanceLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The lock file of the calling thread's network namespace under `folder`.
std::string InstanceLockPath(const std::string& folder);

}  // namespace netext
