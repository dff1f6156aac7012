// A serial queue: blocks run one after another on one named thread.
//
// A queue made with CallerRuns::WhenIdle may also lend a block to the
// caller that queued it: a block queued from inside a section of the
// caller's (base::DeferSection) while the queue has nothing else queued or
// running runs at that section's end on the caller's thread (or in the
// caller's task, whichever pool thread it goes on on after a wait in the
// section), instead of waking the queue's thread for it.  A loop that re-arms itself on the
// queue from a platform thread's completion (a packet flow's read handler)
// then stays on that thread.  Either way Async returns before the block
// runs, and blocks run one at a time, in the order queued.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/spin.h"

namespace netext {

class SerialQueue {
 public:
  enum class CallerRuns {
    No,        // every block runs on the queue's thread
    WhenIdle,  // see above
  };
  explicit SerialQueue(std::string label, CallerRuns callerRuns = CallerRuns::No);
  ~SerialQueue();  // runs what is queued, then ends the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  const std::string& label() const;
  void Async(std::function<void()> fn);
  // Waits until everything queued before this call has run; called from a
  // block of the queue itself, it returns at once.
  void Drain();

 private:
  struct Core;
  // Queues fn; mayLend: it may go to the caller's section (see above).
  void push(std::function<void()> fn, bool mayLend);
  // Shared with the thread and with a block lent to a caller's section,
  // which may run after the queue is gone.
  const std::shared_ptr<Core> core_;
  std::thread th_;
};

}  // namespace netext
