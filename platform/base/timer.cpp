#include "platform/base/timer.h"

#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/base/task.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace base {

struct Timer::State {
  std::function<void()> fn;
  std::atomic<bool> done{false};  // fired or stopped
  TimePoint when;
};

// One thread, one ordered map of pending timers.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService();  // never destroyed: timers may fire at exit
    return *s;
  }

  size_t Pending() {
    std::lock_guard lk(mu_);
    return q_.size();
  }

  void Add(TimePoint when, const std::shared_ptr<Timer::State>& st) {
    std::lock_guard lk(mu_);
    st->when = when;
    auto it = q_.emplace(when, st);
    if (it == q_.begin()) cv_.notify_one();
  }

  // Drops a stopped timer at once, so that long timers stopped early do not
  // pile up until their time comes.
  void Remove(const Timer::State* st) {
    std::lock_guard lk(mu_);
    auto [b, e] = q_.equal_range(st->when);
    for (auto it = b; it != e; ++it) {
      if (it->second.get() == st) {
        q_.erase(it);
        return;
      }
    }
  }

 private:
  TimerService() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (it->first > Now()) {
        TimePoint when = it->first;  // the entry may be erased while we wait
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = it->second;
      q_.erase(it);
      bool expected = false;
      if (!st->done.compare_exchange_strong(expected, true)) continue;  // stopped
      auto fn = std::move(st->fn);
      lk.unlock();
      st.reset();
      try {
        fn();
      } catch (...) {
        // A timer callback must not take the timer thread down.
        slog::Error("timer callback fault contained", "panic", currentExceptionText());
      }
      // The callback's captures die here, outside the lock: their
      // destructors may start or stop timers.
      fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<Timer::State>> q_;
};

Timer Timer::At(TimePoint when, std::function<void()> fn) {
  auto st = std::make_shared<State>();
  st->fn = std::move(fn);
  TimerService::Get().Add(when, st);
  return Timer(st);
}

bool Timer::Stop() {
  if (!s_) return false;
  bool expected = false;
  bool stopped = s_->done.compare_exchange_strong(expected, true);
  if (stopped) {
    TimerService::Get().Remove(s_.get());
    s_->fn = nullptr;
  }
  return stopped;
}

size_t PendingTimers() { return TimerService::Get().Pending(); }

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
