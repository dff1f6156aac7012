/*
 * Runs one loop on a dedicated thread that takes posted and due delayed work under the mutex, runs
 * it with the mutex released, then polls the watched descriptors. An eventfd sits first in the
 * poll set, so a post or the destructor can interrupt a wait. Work may therefore post more work,
 * which is picked up on the next pass.
 */
#include "app/common/serial_queue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <vector>

namespace appcommon {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void SerialQueue::wake() {
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!write(wakeFd_, &one, sizeof one);
}

void SerialQueue::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    ready_.push_back(std::move(fn));
  }
  wake();
}

void SerialQueue::postAfter(base::Duration delay, std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_) return;
    delayed_.emplace(base::Now() + delay, std::move(fn));
  }
  wake();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  std::promise<void> done;
  post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::watch(int fd, std::function<void()> fn) { watches_[fd] = std::move(fn); }
void SerialQueue::unwatch(int fd) { watches_.erase(fd); }

void SerialQueue::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::vector<pollfd> fds;
  for (;;) {
    std::deque<std::function<void()>> work;
    int timeoutMs = -1;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
      auto now = base::Now();
      while (!delayed_.empty() && delayed_.begin()->first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      work.swap(ready_);
      if (work.empty() && !delayed_.empty()) {
        // The cast drops the fraction, so 1 ms is added to avoid waking before the work is due:
        // 2.4 ms left waits 3 ms. The cap keeps the value within int; the next pass computes the
        // rest.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(delayed_.begin()->first - now).count() + 1;
        timeoutMs = static_cast<int>(std::min<int64_t>(wait, 60000));
      }
    }
    for (auto& fn : work) fn();
    // After a batch the descriptors are checked without blocking, since delayed work may have
    // fallen due while the batch ran.
    if (!work.empty()) timeoutMs = 0;
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    for (const auto& [fd, fn] : watches_) fds.push_back({fd, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n <= 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      (void)!read(wakeFd_, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      auto it = watches_.find(fds[i].fd);  // an earlier handler may have unwatched it
      if (it == watches_.end()) continue;
      // Copied because the handler may unwatch its own descriptor, which would destroy the stored
      // function while it runs.
      auto fn = it->second;
      fn();
    }
  }
}

}  // namespace appcommon
