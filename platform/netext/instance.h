// One Wendrow per network namespace: the holder binds an abstract Unix
// socket, and abstract socket names belong to the network namespace, so the
// lock holds whatever folders, flags or file systems two runs are given.
//
//   auto lock = netext::InstanceLock::Acquire(locations::RuntimeDir());
//   if (!lock) ...   // "another Wendrow (pid 812) runs in this network namespace"
//
// The kernel drops the name when the process ends, however it ends, so a
// crashed run never blocks the next one.  A refused caller learns the
// holder's pid from the socket's peer credentials.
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

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace netext
