// The controller's millisecond clock: uptime milliseconds (`nowMs`), a
// millisecond sleep (`sleepMs`) and a bounded wait on a condition.  The
// controller is given one; tests give it a ManualClock and script a
// timeline of events on it.
//
// Thread-safety: SystemClock may be used from any thread.  ManualClock is
// driven by one test thread; events run on the thread that advances time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include "platform/base/sync.h"

namespace apptunnel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole milliseconds of a monotonic clock.
  virtual int64_t nowMs() = 0;
  // Suspends the caller for max(ms, 1) milliseconds.
  virtual void sleepMs(int64_t ms) = 0;
  // With `lk` held on entry and on return: waits until `ready()` (checked
  // under `lk`) or until `maxMs` have passed; `cv` is notified by whoever
  // makes `ready()` true.
  virtual void waitFor(std::unique_lock<std::mutex>& lk, base::CondVar& cv, int64_t maxMs,
                       const std::function<bool()>& ready) = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t nowMs() override;
  void sleepMs(int64_t ms) override;
  void waitFor(std::unique_lock<std::mutex>& lk, base::CondVar& cv, int64_t maxMs,
               const std::function<bool()>& ready) override;
};

// A clock that only moves when someone sleeps or waits on it: a sleep or a
// wait jumps to the next scheduled event (running it) or to its own end,
// whichever is first.  Events scheduled with `at` run in time order.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1'000'000) : now_(startMs) {}
  int64_t nowMs() override;
  void sleepMs(int64_t ms) override;
  void waitFor(std::unique_lock<std::mutex>& lk, base::CondVar& cv, int64_t maxMs,
               const std::function<bool()>& ready) override;

  // Runs `fn` once the clock reaches `atMs` (absolute).
  void at(int64_t atMs, std::function<void()> fn);
  // Runs `fn` `ms` after now.
  void after(int64_t ms, std::function<void()> fn) { at(nowMs() + ms, std::move(fn)); }
  // Moves time to `t`, running every event due on the way.
  void advanceTo(int64_t t);

 private:
  std::mutex mu_;
  int64_t now_;                                       // guarded by mu_
  std::multimap<int64_t, std::function<void()>> events_;  // guarded by mu_
};

}  // namespace apptunnel
