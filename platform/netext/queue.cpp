#include "platform/netext/queue.h"

#include <pthread.h>

#include <future>

#include "platform/base/log.h"
#include "platform/base/spin.h"
#include "platform/base/task.h"

namespace netext {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  th_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (th_.get_id() == std::this_thread::get_id()) {
    th_.detach();
  } else {
    th_.join();
  }
}

void SerialQueue::Async(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    q_.push_back(std::move(fn));
    nonEmpty_.store(true, std::memory_order_relaxed);
    wake = sleeping_;
  }
  if (wake) cv_.notify_one();
}

void SerialQueue::run() {
  ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
  std::unique_lock lk(mu_);
  for (;;) {
    if (q_.empty() && !stop_) {
      lk.unlock();
      (void)gate_.Look([&] { return nonEmpty_.load(std::memory_order_relaxed); });
      lk.lock();
    }
    if (q_.empty() && !stop_) {
      gate_.Sleeping();
      while (q_.empty() && !stop_) {
        sleeping_ = true;
        cv_.wait(lk);
      }
      gate_.Woke();
    }
    sleeping_ = false;
    if (q_.empty()) return;
    std::function<void()> fn = std::move(q_.front());
    q_.pop_front();
    if (q_.empty()) nonEmpty_.store(false, std::memory_order_relaxed);
    lk.unlock();
    try {
      fn();
    } catch (...) {
      slog::Error("queued block failed", "queue", label_, "fault", base::currentExceptionText());
    }
    fn = nullptr;  // its captures go before the next block, outside the lock
    lk.lock();
  }
}

void SerialQueue::Drain() {
  if (th_.get_id() == std::this_thread::get_id()) return;  // a block of this queue: it cannot wait for itself
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  Async([done] { done->set_value(); });
  f.wait();
}

}  // namespace netext
