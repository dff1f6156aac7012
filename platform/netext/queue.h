// A serial queue: blocks run one after another on one named thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace netext {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what is queued, then ends the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  const std::string& label() const { return label_; }
  void Async(std::function<void()> fn);
  // Waits until everything queued before this call has run; called from a
  // block of the queue itself, it returns at once.
  void Drain();

 private:
  void run();
  std::string label_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
  std::thread th_;
};

}  // namespace netext
