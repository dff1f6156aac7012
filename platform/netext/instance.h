// One Wendrow per network namespace: the holder binds an abstract Unix
// socket, and abstract socket names belong to the network namespace, so the
// lock holds whatever folders, flags or file systems two runs are given.
//
//   auto lock = netext::InstanceLock::Acquire(locations::RuntimeDir());
//   if (!lock) ...   // "another Wendrow (pid 812) runs in this network namespace"
//   if (!(*lock)->warning().empty()) ...   // the name was held by someone else
//
// The kernel drops the name when the process ends, however it ends, so a
// crashed run never blocks the next one.  A refused caller learns the
// holder's pid from the socket's peer credentials.
//
// Any process in the namespace may bind the name, so a holder counts only
// when it is root's and takes a connection, as every Wendrow does.  When
// another holds it (a user's process, a socket nobody listens on or one
// whose queue is full), the lock is a record
// lock on "instance.lock" in the runtime folder instead, a folder others may
// not write to: two runs given the same runtime folder still exclude each
// other, and `Wendrow down` still finds a run that holds it.
//
// Thread-safety: one owner.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace netext {

// The abstract name (without its leading NUL) every Wendrow binds.
inline constexpr std::string_view kInstanceSocketName = "wendrow/instance";
// The lock file in the runtime folder, taken when the name is held by a
// process that is not a Wendrow of root's.
inline constexpr std::string_view kInstanceLockFile = "instance.lock";

class InstanceLock {
 public:
  // Checks the runtime folder `folder` (made 0755 when missing; refused
  // when others may write to it), then takes the namespace's lock `name`
  // (tests give names of their own).
  static base::Result<std::unique_ptr<InstanceLock>> Acquire(const std::string& folder,
                                                             std::string_view name = kInstanceSocketName);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Why the lock is the runtime folder's file rather than the name (who
  // holds the name); empty when the name is ours.
  const std::string& warning() const { return warning_; }

 private:
  InstanceLock(int fd, std::string warning) : fd_(fd), warning_(std::move(warning)) {}
  int fd_;  // the bound socket, or the locked file
  std::string warning_;
};

}  // namespace netext
