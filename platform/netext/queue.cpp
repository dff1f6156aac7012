#include "platform/netext/queue.h"

#include <pthread.h>

#include <future>

#include "platform/base/deferred.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/base/task.h"
#include "platform/base/sync.h"

namespace netext {

struct SerialQueue::Core {
  Core(std::string l, bool c) : label(std::move(l)), callerRuns(c) {}

  // Who queued a lent block: the pooled task, which may go on on another
  // pool thread after any wait inside its section, or the thread outside one.
  struct Borrower {
    const void* task = nullptr;
    std::thread::id thread;

    static Borrower Current() {
      Borrower b;
      b.task = base::detail::currentTaskCore();
      if (b.task == nullptr) b.thread = std::this_thread::get_id();
      return b;
    }
    bool operator==(const Borrower&) const = default;
  };

  void run();
  // Whether the thread may take the front block.
  bool ready() const { return !q.empty() && !lent; }
  // Runs the lent front block on this thread (mu held by `lk` on entry and
  // on return), then gives the queue back to its thread.
  void runLentBlock(std::unique_lock<std::mutex>& lk);
  // The end of the borrowing section.
  static void lentRuns(void* core);

  const std::string label;
  const bool callerRuns;
  std::mutex mu;
  base::CondVar cv;
  std::deque<std::function<void()>> q;
  bool stop = false;
  bool sleeping = false;  // the thread waits on cv: Async must wake it
  bool running = false;   // the thread runs a block
  // The front block belongs to the section of lentTo, which runs it at its
  // end (or in a Drain of its own before that); the thread leaves the queue
  // alone meanwhile.
  bool lent = false;
  Borrower lentTo;
  // A section holds lentRuns for this queue; it keeps the queue's state
  // alive until it has run.  One at a time.
  bool sectionHolds = false;
  std::shared_ptr<Core> sectionKeeps;
  // Set while blocks wait, for the thread's look before it sleeps.
  std::atomic<bool> nonEmpty{false};
  // After a block, the thread looks this long for the next one before it
  // sleeps, while blocks keep coming that soon: a packet loop asks for its
  // next read from here every batch.
  base::SpinGate gate{std::chrono::microseconds(50)};
};

namespace {
// The queue whose block runs in this task (or on this thread, outside a
// pooled task): a lent block runs in the borrower's task and may wait.
const base::TaskLocal<const void*> queueRunningHere;

void runBlock(const void* c, const std::string& label, std::function<void()>& fn) {
  const void* outer = queueRunningHere.get();
  queueRunningHere.set(c);
  try {
    fn();
  } catch (...) {
    slog::Error("queued block failed", "queue", label, "fault", base::currentExceptionText());
  }
  fn = nullptr;  // its captures go before the next block, outside the lock
  queueRunningHere.set(outer);
}
}  // namespace

SerialQueue::SerialQueue(std::string label, CallerRuns callerRuns)
    : core_(std::make_shared<Core>(std::move(label), callerRuns == CallerRuns::WhenIdle)) {
  th_ = std::thread([core = core_] { core->run(); });
}

SerialQueue::~SerialQueue() {
  bool lentHere;
  {
    std::lock_guard lk(core_->mu);
    core_->stop = true;
    lentHere = core_->lent && core_->lentTo == Core::Borrower::Current();
  }
  core_->cv.notify_all();
  // The thread ends once what is queued has run, a block lent to this
  // thread's section included; it keeps the state it uses.
  if (th_.get_id() == std::this_thread::get_id() || lentHere) {
    th_.detach();
  } else {
    th_.join();
  }
}

const std::string& SerialQueue::label() const { return core_->label; }

void SerialQueue::Async(std::function<void()> fn) { push(std::move(fn), true); }

void SerialQueue::push(std::function<void()> fn, bool mayLend) {
  Core& c = *core_;
  bool wake;
  {
    std::lock_guard lk(c.mu);
    if (c.stop) return;
    c.q.push_back(std::move(fn));
    if (mayLend && c.callerRuns && c.q.size() == 1 && !c.running && !c.lent && !c.sectionHolds &&
        base::Defer(&c, &Core::lentRuns, &c) == base::Deferred::Added) {
      c.lent = true;
      c.lentTo = Core::Borrower::Current();
      c.sectionHolds = true;
      c.sectionKeeps = core_;
      return;
    }
    if (c.lent) return;  // the borrower hands the queue back to its thread
    c.nonEmpty.store(true, std::memory_order_relaxed);
    wake = c.sleeping;
  }
  if (wake) c.cv.notify_one();
}

void SerialQueue::Core::lentRuns(void* core) {
  auto* c = static_cast<Core*>(core);
  std::shared_ptr<Core> keep;
  std::unique_lock lk(c->mu);
  keep = std::move(c->sectionKeeps);
  c->sectionHolds = false;
  // A Drain of this thread may have run it already.
  if (c->lent && c->lentTo == Core::Borrower::Current()) c->runLentBlock(lk);
  lk.unlock();
}

void SerialQueue::Core::runLentBlock(std::unique_lock<std::mutex>& lk) {
  std::function<void()> fn = std::move(q.front());
  q.pop_front();
  lk.unlock();
  runBlock(this, label, fn);
  lk.lock();
  lent = false;
  // What was queued meanwhile goes to the thread.
  if (!q.empty()) nonEmpty.store(true, std::memory_order_relaxed);
  if (sleeping && (!q.empty() || stop)) cv.notify_one();
}

void SerialQueue::Core::run() {
  ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
  std::unique_lock lk(mu);
  for (;;) {
    if (!ready() && !stop) {
      lk.unlock();
      (void)gate.Look([&] { return nonEmpty.load(std::memory_order_relaxed); });
      lk.lock();
    }
    // Ends once stopped with nothing queued or lent.
    if (!ready() && (!stop || lent)) {
      gate.Sleeping();
      while (!ready() && (!stop || lent)) {
        sleeping = true;
        cv.wait(lk);
      }
      gate.Woke();
    }
    sleeping = false;
    if (!ready()) return;
    std::function<void()> fn = std::move(q.front());
    q.pop_front();
    if (q.empty()) nonEmpty.store(false, std::memory_order_relaxed);
    running = true;
    lk.unlock();
    runBlock(this, label, fn);
    lk.lock();
    running = false;
  }
}

void SerialQueue::Drain() {
  if (queueRunningHere.get() == core_.get()) return;  // a block of this queue: it cannot wait for itself
  {
    // A block lent to this caller's section would run only after this wait:
    // it is the first in order, so it runs here and now.
    std::unique_lock lk(core_->mu);
    if (core_->lent && core_->lentTo == Core::Borrower::Current()) core_->runLentBlock(lk);
  }
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  push([done] { done->set_value(); }, false);  // never to this thread's section, which this waits in
  f.wait();
}

}  // namespace netext
