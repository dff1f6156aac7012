/*
 * Implements the real clock over the steady clock, and a manual one whose time moves only through
 * advanceTo. Manual sleeps and waits both end up there, so scheduled events run on the thread that
 * sleeps or waits.
 */
#include "app/tunnel/clock.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

#include <algorithm>
#include <chrono>

namespace apptunnel {

int64_t SystemClock::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The kit's sleep: a task that waits here holds no pool thread, and the
// process's end (base::EndTasks) passes it as a parked task, which never
// runs again after the end.
void SystemClock::sleepMs(int64_t ms) { base::SleepFor(std::chrono::milliseconds(std::max<int64_t>(ms, 1))); }

void SystemClock::waitFor(std::unique_lock<std::mutex>& lk, base::CondVar& cv, int64_t maxMs,
                          const std::function<bool()>& ready) {
  cv.wait_for(lk, std::chrono::milliseconds(std::max<int64_t>(maxMs, 0)), ready);
}

int64_t ManualClock::nowMs() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void ManualClock::at(int64_t atMs, std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mu_);
  events_.emplace(atMs, std::move(fn));
}

void ManualClock::advanceTo(int64_t t) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = events_.begin();
      if (it == events_.end() || it->first > t) {
        now_ = std::max(now_, t);
        return;
      }
      // An event scheduled in the past still runs, but time does not go back.
      now_ = std::max(now_, it->first);
      fn = std::move(it->second);
      events_.erase(it);
    }
    // Called with mu_ released, so an event may itself read the clock or schedule more events.
    fn();
  }
}

void ManualClock::sleepMs(int64_t ms) { advanceTo(nowMs() + std::max<int64_t>(ms, 1)); }

void ManualClock::waitFor(std::unique_lock<std::mutex>& lk, base::CondVar&, int64_t maxMs,
                          const std::function<bool()>& ready) {
  const int64_t deadline = nowMs() + maxMs;
  while (!ready()) {
    int64_t now, next;
    {
      std::lock_guard<std::mutex> g(mu_);
      now = now_;
      // Stops at the next event so that ready() is checked after it: with a deadline of 5000 and
      // an event at 1200, time goes to 1200 first.
      next = events_.empty() ? deadline : std::min(deadline, events_.begin()->first);
    }
    if (now >= deadline) return;
    // An event may need this mutex to make ready() true.
    lk.unlock();
    advanceTo(next);
    lk.lock();
  }
}

}  // namespace apptunnel
