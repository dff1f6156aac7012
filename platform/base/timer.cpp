#include "platform/base/timer.h"

#include "platform/base/log.h"
#include "platform/base/process_local.h"
#include "platform/base/runtime.h"
#include "platform/base/task.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Timer::State {
  std::function<void()> fn;
  // Or, for the kit's own waits, a plain function of an object it holds.
  void (*call)(void*) = nullptr;
  std::shared_ptr<void> arg;
  std::atomic<bool> done{false};  // fired or stopped
  // Guarded by the service's lock.
  TimePoint when;
  uint64_t seq = 0;                // timers due at one time fire in the order they were set
  size_t slot = kNotQueued;        // its place in the service's heap
  static constexpr size_t kNotQueued = ~size_t(0);

  // Drops what the callback holds (after it ran or was stopped).
  void release() {
    fn = nullptr;
    arg.reset();
  }
};

// One thread, one binary heap of pending timers, earliest first.
//
// The thread is woken only when a timer comes due before the time it
// sleeps until already.  A stream re-arms its read deadline at every read,
// always later than the one it stopped: such a timer never wakes the
// thread, nor does a stopped one (the thread wakes at the old time, finds
// nothing due and sleeps on until the earliest that is left).
class TimerService;
namespace {
detail::ProcessLocal<TimerService> gTimerService;
}  // namespace

class TimerService {
 public:
  static TimerService& Get() {
    // Never destroyed: timers may fire at exit.
    return gTimerService.Get([] {
      // A child forked from this process has no timer thread: it starts
      // its own at its first timer (the parent's timers stay the parent's).
      static const bool forks = ::pthread_atfork(nullptr, nullptr, [] { gTimerService.Reset(nullptr); }) == 0;
      (void)forks;
      return new TimerService();
    });
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return heap_.size();
  }

  Deadline NextDue() {
    std::lock_guard lk(mu_);
    if (heap_.empty()) return std::nullopt;
    return heap_.front()->when;
  }

  void Add(TimePoint when, std::shared_ptr<Timer::State> st) {
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      st->when = when;
      st->seq = nextSeq_++;
      st->slot = heap_.size();
      heap_.push_back(std::move(st));
      siftUp(heap_.size() - 1);
      if (when < sleepUntil_) {
        // The thread looks at the heap again before it sleeps: one wake
        // is enough for any number of earlier timers until then.
        sleepUntil_ = TimePoint::min();
        wake = true;
      }
    }
    if (wake) cv_.notify_one();
  }

  // Drops a stopped timer at once, so that long timers stopped early do not
  // pile up until their time comes.
  // (A timer of the process this one was forked from is in no heap here.)
  void Remove(Timer::State* st) {
    std::lock_guard lk(mu_);
    if (st->slot < heap_.size() && heap_[st->slot].get() == st) eraseAt(st->slot);
  }

 private:
  TimerService() {
    std::thread([this] { loop(); }).detach();
  }

  static bool earlier(const Timer::State& a, const Timer::State& b) {
    return a.when < b.when || (a.when == b.when && a.seq < b.seq);
  }

  void place(size_t i, std::shared_ptr<Timer::State> st) {
    st->slot = i;
    heap_[i] = std::move(st);
  }

  void siftUp(size_t i) {
    auto st = std::move(heap_[i]);
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!earlier(*st, *heap_[parent])) break;
      place(i, std::move(heap_[parent]));
      i = parent;
    }
    place(i, std::move(st));
  }

  void siftDown(size_t i) {
    auto st = std::move(heap_[i]);
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && earlier(*heap_[child + 1], *heap_[child])) ++child;
      if (!earlier(*heap_[child], *st)) break;
      place(i, std::move(heap_[child]));
      i = child;
    }
    place(i, std::move(st));
  }

  // Takes the timer at `i` out of the heap; returns it.
  std::shared_ptr<Timer::State> eraseAt(size_t i) {
    auto out = std::move(heap_[i]);
    out->slot = Timer::State::kNotQueued;
    auto last = std::move(heap_.back());
    heap_.pop_back();
    if (i < heap_.size()) {
      const bool up = i > 0 && earlier(*last, *heap_[(i - 1) / 2]);
      place(i, std::move(last));
      if (up) {
        siftUp(i);
      } else {
        siftDown(i);
      }
    }
    return out;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock lk(mu_);
    for (;;) {
      if (heap_.empty()) {
        sleepUntil_ = TimePoint::max();
        cv_.wait(lk);
        sleepUntil_ = TimePoint::min();
        continue;
      }
      const TimePoint when = heap_.front()->when;
      if (when > Now()) {
        sleepUntil_ = when;
        cv_.wait_until(lk, when);
        sleepUntil_ = TimePoint::min();
        continue;
      }
      auto st = eraseAt(0);
      bool expected = false;
      if (!st->done.compare_exchange_strong(expected, true)) continue;  // stopped
      auto fn = std::move(st->fn);
      auto call = st->call;
      auto arg = std::move(st->arg);
      lk.unlock();
      st.reset();
      try {
        if (call) {
          call(arg.get());
        } else {
          fn();
        }
      } catch (...) {
        // A timer callback must not take the timer thread down.
        slog::Error("timer callback fault contained", "panic", currentExceptionText());
      }
      // The callback's captures die here, outside the lock: their
      // destructors may start or stop timers.
      fn = nullptr;
      arg.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Timer::State>> heap_;
  uint64_t nextSeq_ = 0;
  // What the thread sleeps until: max while the heap is empty, min while it
  // is awake (it looks at the heap before it sleeps again).
  TimePoint sleepUntil_ = TimePoint::min();
};

Timer Timer::At(TimePoint when, std::function<void()> fn) {
  auto st = std::make_shared<State>();
  st->fn = std::move(fn);
  TimerService::Get().Add(when, st);
  return Timer(std::move(st));
}

Timer detail::timerAt(TimePoint when, void (*fn)(void*), std::shared_ptr<void> arg) {
  auto st = std::make_shared<Timer::State>();
  st->call = fn;
  st->arg = std::move(arg);
  TimerService::Get().Add(when, st);
  return Timer(std::move(st));
}

bool Timer::Stop() {
  if (!s_) return false;
  bool expected = false;
  bool stopped = s_->done.compare_exchange_strong(expected, true);
  if (stopped) {
    TimerService::Get().Remove(s_.get());
    s_->release();
  }
  return stopped;
}

size_t PendingTimers() { return TimerService::Get().Pending(); }

Deadline detail::nextTimerDue() { return TimerService::Get().NextDue(); }

void SleepUntil(TimePoint when) {
  auto w = Waiter::Reusable();
  while (Now() < when) (void)w->Wait(when);
}

bool Timer::Active() const { return s_ && !s_->done.load(); }

struct Ticker::Inner : std::enable_shared_from_this<Ticker::Inner> {
  Duration period;
  std::mutex mu;
  CondVar cv;
  uint64_t ticks = 0;
  bool stopped = false;
  Timer timer;

  void arm() {
    std::weak_ptr<Inner> weak = weak_from_this();
    timer = Timer::After(period, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lk(self->mu);
        if (self->stopped) return;
        ++self->ticks;
        self->cv.notify_all();
        self->arm();
      }
    });
  }
};

Ticker::Ticker(Duration period) : in_(std::make_shared<Inner>()) {
  // A period of zero or less would re-arm without pause and keep the timer
  // thread busy for good; it ticks as fast as is sensible instead.
  in_->period = period > Duration::zero() ? period : Duration(milliseconds(1));
  std::lock_guard lk(in_->mu);
  in_->arm();
}

Ticker::~Ticker() { Stop(); }

bool Ticker::Wait(const SignalPtr& cancel) {
  auto in = in_;
  uint64_t id = 0;
  if (cancel) {
    id = cancel->OnFire([in] {
      std::lock_guard lk(in->mu);
      in->cv.notify_all();
    });
  }
  bool ok;
  {
    std::unique_lock lk(in->mu);
    uint64_t start = in->ticks;
    in->cv.wait(lk, [&] { return in->stopped || in->ticks != start || (cancel && cancel->Fired()); });
    ok = !in->stopped && in->ticks != start;
  }
  if (cancel) cancel->Remove(id);
  return ok;
}

void Ticker::Stop() {
  std::lock_guard lk(in_->mu);
  in_->stopped = true;
  in_->timer.Stop();
  in_->cv.notify_all();
}

}  // namespace base
