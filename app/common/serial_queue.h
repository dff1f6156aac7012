// A serial work queue with its own thread: posted work, delayed work and
// work run when a descriptor becomes readable all run one at a time, in
// order, on that thread.  The app's page services keep their state on such a
// queue so that no field needs a lock.
//
//   appcommon::SerialQueue q("auth-proof");
//   q.post([&] { ... });
//   q.postAfter(std::chrono::seconds(5), [&] { ... });
//   q.watch(fd, [&] { ... read fd ... });   // from the queue only
//
// Thread-safety: post, postAfter and sync may be called from any thread;
// watch and unwatch only from work running on the queue.  The destructor
// stops the thread (work not run yet is dropped) and must not be called on
// the queue.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/time.h"

namespace appcommon {

class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> fn);
  void postAfter(base::Duration delay, std::function<void()> fn);
  // Runs `fn` on the queue and waits for it (not from the queue itself).
  void sync(const std::function<void()>& fn);
  bool onQueue() const { return std::this_thread::get_id() == thread_.get_id(); }

  // `fn` runs on the queue whenever `fd` is readable, hung up or in error,
  // until unwatch(fd).
  void watch(int fd, std::function<void()> fn);
  void unwatch(int fd);

 private:
  void run();
  void wake();

  const std::string name_;
  int wakeFd_ = -1;
  std::mutex mu_;
  // Guarded by mu_:
  std::deque<std::function<void()>> ready_;
  std::multimap<base::TimePoint, std::function<void()>> delayed_;
  bool stopping_ = false;
  // Only touched on the queue's thread:
  std::map<int, std::function<void()>> watches_;
  std::thread thread_;
};

}  // namespace appcommon
