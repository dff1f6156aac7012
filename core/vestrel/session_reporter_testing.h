// Tests: a reporter that records a client's sessions.  Each started session
// runs it once; the run returns once that session ends (or after 30 s).
#pragma once

#include <atomic>

#include "core/reporting/reporter.h"
#include "platform/base/context.h"

namespace vestrel::testing {

class SessionReporter : public reporting::Reporter {
 public:
  void Run(const base::Context& ctx) override {
    ++started;
    ctx.WaitFor(base::seconds(30));
    if (ctx.IsDone()) ++ended;
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
};

}  // namespace vestrel::testing
