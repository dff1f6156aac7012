// A system library opened the first time the program needs it instead of
// when the program starts.
//
// Every library a program links is mapped, relocated and initialised before
// main runs, and the pages that costs stay in the resident set for the life
// of the process even when the configuration never needs the library (the
// HTTP/2 transports, the decompression of certificates, ...).  A
// LazyLibrary opens one by its soname on first use instead, as the dynamic
// loader would have (same search path, the installed package's copy, so it
// stays under the system's updates); a library some other part of the
// process has loaded already is shared, not loaded twice.
//
// Thread safety: every method may be called from any thread at any time.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/result.h"

namespace base {

class LazyLibrary {
 public:
  // `soname` as the program would have named it in its link ("libz.so.1");
  // the string must outlive the object.  Opens nothing yet.
  explicit constexpr LazyLibrary(const char* soname) : soname_(soname) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  const char* Soname() const { return soname_; }

  // Opens the library once.  A library that cannot be opened (not
  // installed, wrong architecture) gives the same error on every call.
  Error Open();

  // The address of the function `name`, opening the library first.  The
  // error names the library and the loader's reason.
  Result<void*> Find(const char* name);

  // The function `name` with the type the caller takes from the library's
  // own header: Function<decltype(::uncompress)>("uncompress").  Look a
  // function up once and keep the result (a function-local static does).
  template <typename Fn>
  Result<Fn*> Function(const char* name) {
    auto p = Find(name);
    if (!p) return p.error();
    return reinterpret_cast<Fn*>(*p);
  }

  // True once the library has been opened by this object (for tests and
  // measurements: nothing opens it but a use).
  bool IsOpen() const;

 private:
  const char* soname_;
  std::once_flag once_;
  std::atomic<void*> handle_ = nullptr;  // set once under once_, never closed
  // The loader's reason, set once under once_ when the open failed.  A
  // fixed array keeps the object trivially destructible: one at namespace
  // scope costs no start-up or exit code.
  char openError_[256] = {};
};

}  // namespace base
