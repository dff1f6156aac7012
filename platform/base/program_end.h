// A program's end under tasks.
//
// A program's main returns through EndOfMain once the work it started is
// done: it waits (bounded by `limit`) for pooled tasks still at work (a
// close in the background, a stack's flows ending) while the process's
// statics are all still there.  The pool's own exit handler does the same
// wait, but only after exit destroyed the statics made since the pool
// started, which such a task may still use.  When tasks are still running
// at the bound, or held in a system call, the process leaves with `code`
// without running the destructors they could fault on.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/base/runtime.h"

namespace base {

inline int EndOfMain(int code, const char* program, Duration limit = kTasksAtExitWait) {
  if (WaitForTasksAtExit(limit)) return code;
  std::fprintf(stderr, "%s: warning: tasks were still running at the exit\n", program);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace base
