// The activity timer of one flow.
//
// While data moves, Update() marks the flow active; when a whole timeout
// passes with no update, the timer runs `onIdle` once (the dispatcher
// cancels the flow).  SetTimeout changes the timeout (after one direction
// ended: the uplink-only or downlink-only timeout); a timeout of 0 ends the
// flow at once.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/base/time.h"
#include "platform/base/timer.h"

namespace engine {

class ActivityTimer : public std::enable_shared_from_this<ActivityTimer> {
 public:
  static std::shared_ptr<ActivityTimer> Start(base::Duration timeout, std::function<void()> onIdle);
  ActivityTimer(const ActivityTimer&) = delete;
  ActivityTimer& operator=(const ActivityTimer&) = delete;
  ~ActivityTimer();

  void Update() { updated_.store(true, std::memory_order_relaxed); }
  void SetTimeout(base::Duration d);
  // Stops the timer without running onIdle.
  void Stop();
  bool Fired() const { return fired_.load(); }

 private:
  explicit ActivityTimer(std::function<void()> onIdle) : onIdle_(std::move(onIdle)) {}
  void armLocked(base::Duration d);
  void check(uint64_t gen);
  void fire();

  std::function<void()> onIdle_;
  std::atomic<bool> updated_{false};
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  // Guarded by mu_:
  base::Timer timer_;
  base::Duration timeout_{};
  uint64_t gen_ = 0;  // bumped by every re-arm, so a stale check does nothing
  bool stopped_ = false;
};

}  // namespace engine
