#include "platform/netext/queue.h"

#include <pthread.h>

#include <future>

#include "platform/base/log.h"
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
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    q_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

void SerialQueue::run() {
  ::pthread_setname_np(::pthread_self(), label_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) return;
      fn = std::move(q_.front());
      q_.pop_front();
    }
    try {
      fn();
    } catch (...) {
      slog::Error("queued block failed", "queue", label_, "fault", base::currentExceptionText());
    }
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
