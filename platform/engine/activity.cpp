/*
 * Runs a callback once when a flow goes idle. Updates only set a flag; the pending check clears it
 * and re-arms, or fires if it was clear.
 */
#include "platform/engine/activity.h"

namespace engine {

std::shared_ptr<ActivityTimer> ActivityTimer::Start(base::Duration timeout, std::function<void()> onIdle) {
  std::shared_ptr<ActivityTimer> t(new ActivityTimer(std::move(onIdle)));
  t->SetTimeout(timeout);
  return t;
}

ActivityTimer::~ActivityTimer() { Stop(); }

void ActivityTimer::armLocked(base::Duration d) {
  timer_.Stop();
  uint64_t gen = ++gen_;
  std::weak_ptr<ActivityTimer> weak = weak_from_this();
  timer_ = base::Timer::After(d, [weak, gen] {
    if (auto self = weak.lock()) self->check(gen);
  });
}

void ActivityTimer::SetTimeout(base::Duration d) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    timeout_ = d;
    if (d > base::Duration::zero()) {
      updated_.store(false);
      armLocked(d);
      return;
    }
    timer_.Stop();
    stopped_ = true;
  }
  fire();
}

void ActivityTimer::check(uint64_t gen) {
  {
    std::lock_guard lk(mu_);
    if (stopped_ || gen != gen_) return;
    // Idle time is counted from the check, not from the update: with a 10 s timeout and one update
    // at 1 s, the check at 10 s re-arms and the one at 20 s fires.
    if (updated_.exchange(false)) {
      armLocked(timeout_);
      return;
    }
    stopped_ = true;
  }
  // Called after mu_ is released, so onIdle may call Stop() or SetTimeout().
  fire();
}

void ActivityTimer::fire() {
  if (!fired_.exchange(true) && onIdle_) onIdle_();
}

void ActivityTimer::Stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
  timer_.Stop();
}

}  // namespace engine
