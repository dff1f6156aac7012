// A serial queue: blocks run one after another on one named thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/spin.h"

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
  bool sleeping_ = false;  // the thread waits on cv_: Async must wake it
  // Set while blocks wait, for the thread's look before it sleeps.
  std::atomic<bool> nonEmpty_{false};
  // After a block, the thread looks this long for the next one before it
  // sleeps, while blocks keep coming that soon: a packet loop asks for its
  // next read from here every batch.
  base::SpinGate gate_{std::chrono::microseconds(50)};
  std::thread th_;
};

}  // namespace netext
