/*
 * Keeps the flags that let one task wait for status changes posted from elsewhere. The handler
 * sets them under the mutex and wakes nextChange, which also returns once finish has ended the
 * observation.
 */
#include "app/tunnel/start_watch.h"

namespace apptunnel {

std::shared_ptr<StartWatch> StartWatch::Make(ConnectionPtr conn, Clock* clock) {
  std::shared_ptr<StartWatch> w(new StartWatch(std::move(conn), clock));
  std::weak_ptr<StartWatch> weak = w;
  // The handler holds the watch weakly: it never keeps it alive.
  uint64_t token = w->conn_->observeStatus([weak] {
    if (auto self = weak.lock()) self->onChange();
  });
  // Taken after the registration has returned, since the handler locks the same mutex.
  std::lock_guard<std::mutex> g(w->mu_);
  w->token_ = token;
  w->observing_ = true;
  return w;
}

StartWatch::~StartWatch() {
  if (observing_) conn_->unobserve(token_);
}

void StartWatch::onChange() {
  {
    std::lock_guard<std::mutex> g(mu_);
    changed_ = false;
  }
  int s = statusNow();
  std::lock_guard<std::mutex> g(mu_);
  if (isUpStatus(s)) seen_ = true;
  changed_ = true;
  cv_.notify_all();
}

void StartWatch::nextChange(int64_t maxMs) {
  std::unique_lock<std::mutex> lk(mu_);
  // The condition is tested before sleeping, so a change that came earlier is not missed.
  clock_->waitFor(lk, cv_, maxMs, [this] { return changed_ || !observing_; });
}

void StartWatch::finish() {
  bool had;
  uint64_t token;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Remembering the old value makes a second finish harmless, and unobserve runs outside the
    // lock.
    had = observing_;
    token = token_;
    observing_ = false;
    cv_.notify_all();
  }
  if (had) conn_->unobserve(token);
}

bool StartWatch::seen() {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

void StartWatch::markSeen() {
  std::lock_guard<std::mutex> g(mu_);
  seen_ = true;
}

void StartWatch::clearChanged() {
  std::lock_guard<std::mutex> g(mu_);
  changed_ = false;
}

}  // namespace apptunnel
