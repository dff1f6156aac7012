// Timers and tickers.
//
// All timers of the process share one service thread ("timers").  Callbacks
// run on that thread and must be short: set a flag, fire a signal, close a
// socket, post to a channel, wake a task.  Stop() after the callback started does not
// wait for it.
//
// Thread-safety: Timer and Ticker may be used from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace base {

class Timer;
namespace detail {
// Timer::At for the kit's own waits: runs `fn(arg.get())` on the timer
// thread, and costs the timer's record alone (no std::function).
Timer timerAt(TimePoint when, void (*fn)(void*), std::shared_ptr<void> arg);
// When the earliest pending timer is due (nullopt: none is pending).
Deadline nextTimerDue();
}  // namespace detail

class Timer {
 public:
  Timer() = default;
  // Runs `fn` once at `when`.
  static Timer At(TimePoint when, std::function<void()> fn);
  static Timer After(Duration d, std::function<void()> fn) { return At(Now() + d, std::move(fn)); }

  // Cancels the timer; true if it had not fired yet.
  bool Stop();
  bool Active() const;

 private:
  struct State;
  explicit Timer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class TimerService;
  friend Timer detail::timerAt(TimePoint, void (*)(void*), std::shared_ptr<void>);
};

// The number of timers waiting in the shared service (for leak checks).
size_t PendingTimers();

// Waits until `when` (for `d`): in a pooled task without holding its
// thread.  The kit's sleep, for tasks; std::this_thread::sleep_for would
// hold a pool thread.
void SleepUntil(TimePoint when);
inline void SleepFor(Duration d) { SleepUntil(Now() + d); }

// A periodic signal source: every `period` the tick counter advances and
// waiters of Wait are released.  Ticks that nobody waits for are dropped.
// A period of zero or less counts as one millisecond.
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick, or until `cancel` fires.  False when canceled or
  // stopped.
  bool Wait(const SignalPtr& cancel = nullptr);
  void Stop();

 private:
  struct Inner;
  std::shared_ptr<Inner> in_;
};

}  // namespace base
