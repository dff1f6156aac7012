// Work a thread puts off to the end of a section of its own.
//
// A component called while its caller holds a lock (a device that takes the
// packet stack's output, called under the stack's lock) may not do its slow
// part there, and handing it to a thread of its own costs a wake-up.  When
// the caller marks the section, the component leaves that part to the
// section's end, on the same thread, once the lock is released:
//
//   base::DeferSection section;        // before the lock is taken
//   std::unique_lock lk(mu);
//   ...                                // callees may call base::Defer
//   lk.unlock();
//   section.Run();                     // before sleeping; also on destruction
//
// Outside a section Defer answers No and the component does the work its
// usual way.  Sections nest; Run and the end of any section run all the
// work deferred so far on the thread.  Work registered twice under one key runs once.  A thread holds a few
// pieces of work at most; Defer answers No beyond that.
//
// Thread-safety: everything here is per thread (per task for a pooled
// task, which may go on on another thread after a wait).
#pragma once

#include <cstddef>

namespace base {

class DeferSection {
 public:
  DeferSection();
  ~DeferSection();
  DeferSection(const DeferSection&) = delete;
  DeferSection& operator=(const DeferSection&) = delete;
  // Runs what was deferred so far, in order.  The work may defer nothing
  // further (a Defer from it answers No).
  void Run();
};

enum class Deferred {
  No,       // not in a section (or no room): do the work now
  Added,    // it will run at the section's end
  Already,  // the same key is waiting already
};

// Puts fn(arg) off to the end of this thread's section.
Deferred Defer(const void* key, void (*fn)(void*), void* arg);

}  // namespace base
