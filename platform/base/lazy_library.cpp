#include "platform/base/lazy_library.h"

#include <dlfcn.h>

#include <cstdio>

namespace base {

Error LazyLibrary::Open() {
  std::call_once(once_, [this] {
    // RTLD_LOCAL: its symbols serve only the lookups made here, so nothing
    // else in the process binds to them by accident.  Never closed: bound
    // function pointers stay valid for the life of the process.
    void* h = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = dlerror();
      std::snprintf(openError_, sizeof openError_, "%s", why ? why : "not found");
    }
    handle_.store(h, std::memory_order_release);
  });
  if (handle_.load(std::memory_order_acquire)) return {};
  return Errorf("{} cannot be loaded: {}", soname_, openError_);
}

Result<void*> LazyLibrary::Find(const char* name) {
  if (Error err = Open()) return err;
  // dlerror's state is per thread: clear it, look up, then read it.
  dlerror();
  void* p = dlsym(handle_.load(std::memory_order_acquire), name);
  if (!p) {
    const char* why = dlerror();
    return Errorf("{} has no function {}: {}", soname_, name, why ? why : "not found");
  }
  return p;
}

bool LazyLibrary::IsOpen() const { return handle_.load(std::memory_order_acquire) != nullptr; }

}  // namespace base
