// The task pool: stackful tasks switched with fcontext on a few worker
// threads, an epoll reactor for socket readiness, and a monitor that
// catches a task blocking its thread.  Why this shape: see runtime.h.
#include "platform/base/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <poll.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <deque>
#include <semaphore>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/process_local.h"
#include "platform/base/program_end.h"
#include "platform/base/spin.h"
#include "platform/base/task_core.h"
#include "platform/base/timer.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZEPHLIN_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEPHLIN_FIBER_ASAN 1
#endif
#endif
#ifdef ZEPHLIN_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace base {

namespace fctx = boost::context::detail;

namespace detail {

// A task's stack: the mapping, the guard page first (PROT_NONE when
// guarded), then the usable stack [low, low + size).
struct StackMap {
  char* map = nullptr;
  size_t mapSize = 0;
  char* low = nullptr;
  size_t size = 0;
  bool guarded = false;
};

struct Fiber {
  std::shared_ptr<TaskCore> core;
  fctx::fcontext_t ctx = nullptr;
  StackMap stack;
  void* locals[kMaxTaskLocals] = {};
  void* asanFake = nullptr;
  const void* home = nullptr;  // the pool it runs on (a forked child's pool runs none of the parent's)
  bool flagged = false;  // the monitor reported it blocking (guarded by the pool lock)
  std::shared_ptr<Waiter> waiter;  // Waiter::Reusable's
};

}  // namespace detail

using detail::Fiber;
using detail::StackMap;

namespace {

// A worker's sleep: a count of wake-ups handed to it (0 or 1), waited on
// with the futex directly.  std::counting_semaphore spins before it sleeps,
// calling sched_yield a dozen times and more per sleep, which on a busy
// path is a system call each for nothing: the worker spun already.
class ParkSem {
 public:
  void release() {
    count_.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, &count_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  bool try_acquire_for(std::chrono::nanoseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      uint32_t c = count_.load(std::memory_order_acquire);
      while (c > 0) {
        if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire)) return true;
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      ::syscall(SYS_futex, &count_, FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
  }
  void acquire() {
    while (!try_acquire_for(std::chrono::hours(1))) {
    }
  }

 private:
  std::atomic<uint32_t> count_{0};
};

// One worker thread of the pool.
struct Worker {
  fctx::fcontext_t sched = nullptr;  // the worker loop's context
  Fiber* current = nullptr;
  // What the worker does once the task it ran is off its stack.
  void (*after)(Fiber*, void*) = nullptr;
  void* afterArg = nullptr;
  const void* stackBottom = nullptr;  // the thread's own stack (sanitizer builds)
  size_t stackSize = 0;
  void* asanFake = nullptr;
  pid_t tid = 0;
  // Read by the monitor.
  std::atomic<Fiber*> running{nullptr};
  std::atomic<uint64_t> switches{0};
  uint64_t seenSwitches = 0;  // monitor's own
  int stuckScans = 0;         // monitor's own
  int64_t seenCpuNs = -1;     // monitor's own: the thread's CPU time at its last look
  bool blocked = false;       // monitor's own: caught waiting in the system
  int undecided = 0;          // monitor's own: looks that could not tell (see CpuWaits)
  // The monitor starts its view of the worker afresh (it ran another task,
  // or the worker starts again).
  void forgetLooks(uint64_t switchesNow) {
    seenSwitches = switchesNow;
    stuckScans = 0;
    seenCpuNs = -1;
    blocked = false;
    undecided = 0;
  }
  // Idle: in the pool's idle stack, first looking for a task handed to it
  // (kLooking), then asleep on sem (kAsleep).  A waker takes it off the
  // stack, hands it the task and sets kRunning (all under the pool's lock),
  // and releases sem only when it found the worker asleep.
  std::atomic<Fiber*> handoff{nullptr};
  std::atomic<int> park{0};
  ParkSem sem;
};
enum : int { kRunning = 0, kLooking = 1, kAsleep = 2 };
enum : int { kNotEnding = 0, kEnding = 1, kFrozen = 2 };

thread_local Worker* tWorker = nullptr;

// Read through a call the compiler cannot see into: a task resumed on
// another thread must not use the address of the thread it left.
__attribute__((noinline)) Worker* curWorker() {
  Worker* w = tWorker;
  asm volatile("" ::: "memory");
  return w;
}

size_t cpuCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 2;
}

size_t pageSize() {
  static const size_t p = size_t(sysconf(_SC_PAGESIZE));
  return p;
}

// ---- stacks ----

// Guard pages cost a memory mapping each (two with the stack): kept while
// the process stays well inside the system's mapping limit.  Beyond it the
// page below the stack stays mapped but is never touched by a task that
// keeps to its stack: one found resident when the task ends, or a task
// that suspends below its stack, overflowed it, and the process stops
// (touching a page of its own would cost every task that page).
struct StackCache {
  std::mutex mu;
  std::vector<StackMap> spare;
  // Stacks past the spare ones, unmapped together at the monitor's next
  // look (see unmapStacks).
  std::vector<StackMap> unmapping;
  size_t guardedLive = 0;
  size_t guardBudget = 0;
};

detail::ProcessLocal<StackCache> gStacks;

StackCache& stackCache() {
  return gStacks.Get([] {
    auto* s = new StackCache();
    long maxMaps = 65530;
    if (FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
      if (std::fscanf(f, "%ld", &maxMaps) != 1) maxMaps = 65530;
      std::fclose(f);
    }
    s->guardBudget = maxMaps > 16384 ? size_t(maxMaps - 16384) / 2 : 0;
    return s;
  });
}

constexpr size_t kMaxSpareStacks = 256;

bool allocStack(StackMap& st, size_t size) {
  const size_t page = pageSize();
  size = (size + page - 1) & ~(page - 1);
  StackCache& c = stackCache();
  {
    std::lock_guard lk(c.mu);
    for (size_t i = c.spare.size(); i-- > 0;) {
      if (c.spare[i].size == size) {
        st = c.spare[i];
        c.spare.erase(c.spare.begin() + long(i));
        return true;
      }
    }
  }
  const size_t mapSize = size + page;
  void* m = ::mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
  if (m == MAP_FAILED) return false;
  st.map = static_cast<char*>(m);
  st.mapSize = mapSize;
  st.low = st.map + page;
  st.size = size;
  st.guarded = false;
#ifdef ZEPHLIN_FIBER_ASAN
  // What a waiting task's frames point to is reachable, not leaked.
  __lsan_register_root_region(st.low, st.size);
#endif
  // The guard's place is taken under the lock, the system call made
  // without it: a mapping change may wait for the process's memory map,
  // and every spawn and task end takes this lock.
  {
    std::lock_guard lk(c.mu);
    if (c.guardedLive >= c.guardBudget) return true;
    ++c.guardedLive;
  }
  if (::mprotect(st.map, page, PROT_NONE) == 0) {
    st.guarded = true;
  } else {
    std::lock_guard lk(c.mu);
    --c.guardedLive;
  }
  return true;
}

[[noreturn]] void stackOverflowed(const Fiber& f) {
  std::fprintf(stderr, "fatal: task %s overflowed its stack (%zu bytes)\n", f.core ? f.core->name.c_str() : "?",
               f.stack.size);
  std::abort();
}

// An ended task's stack: kept for the next task (its pages given back,
// the mapping kept) while fewer than kMaxSpareStacks are, else unmapped.
// Each madvise or munmap of a process with threads on several CPUs stops
// every one of them to flush its TLB, and when thousands of tasks end at
// once (a stack of 20,000 flows closing) that was seconds of the pool's
// time: a stack to unmap waits for the monitor's next look, which unmaps
// every such stack in as few calls as their addresses allow (the system
// places mappings of one size next to each other).
void freeStack(Fiber& f) {
  StackMap& st = f.stack;
  if (!st.guarded) {
    unsigned char resident = 0;
    if (::mincore(st.map, pageSize(), &resident) == 0 && (resident & 1)) stackOverflowed(f);
  }
#ifdef ZEPHLIN_FIBER_ASAN
  // The last frames of the ended task never returned: their redzones are
  // still marked.
  ASAN_UNPOISON_MEMORY_REGION(st.low, st.size);
#endif
  StackCache& c = stackCache();
  {
    std::lock_guard lk(c.mu);
    if (c.spare.size() >= kMaxSpareStacks) {
      if (st.guarded) --c.guardedLive;
#ifdef ZEPHLIN_FIBER_ASAN
      __lsan_unregister_root_region(st.low, st.size);
#endif
      c.unmapping.push_back(st);
      return;
    }
  }
  // The pages go back to the system; the mapping stays for the next task.
  ::madvise(st.low, st.size, MADV_DONTNEED);
  std::lock_guard lk(c.mu);
  c.spare.push_back(st);
}

// Unmaps the stacks freeStack left for it, adjacent ones in one call.
void unmapStacks() {
  StackCache* c = gStacks.Peek();
  if (!c) return;
  std::vector<StackMap> maps;
  {
    std::lock_guard lk(c->mu);
    if (c->unmapping.empty()) return;
    maps.swap(c->unmapping);
  }
  std::sort(maps.begin(), maps.end(), [](const StackMap& a, const StackMap& b) { return a.map < b.map; });
  for (size_t i = 0; i < maps.size();) {
    char* const from = maps[i].map;
    char* to = from + maps[i].mapSize;
    for (++i; i < maps.size() && maps[i].map == to; ++i) to += maps[i].mapSize;
    ::munmap(from, size_t(to - from));
  }
}

// ---- the pool ----

// The reactor's epoll set.  With pooled tasks the pool's workers wait on it
// (see pollForWork); otherwise a thread of its own does.
struct Reactor {
  int ep = -1;
  int kick = -1;  // eventfd under key 0: cuts a worker's sleep in epoll_wait short
  std::mutex mu;  // guards targets; held while events are handed out
  std::unordered_map<uint64_t, PollTarget*> targets;
};
// The keys of registrations, never used twice in a process nor in the
// children forked from it (an inherited socket forgets its parent's key).
std::atomic<uint64_t> gPollKeys{1};
// Set once the reactor exists (workers poll only then).
std::atomic<Reactor*> gReactor{nullptr};

struct Pool {
  std::mutex mu;
  std::deque<Fiber*> runq;
  std::atomic<size_t> queued{0};  // runq's length, for a look without the lock
  // Workers asleep, the latest last: the one woken first is the one that
  // ran last (its caches are warm, its CPU likely still free).
  std::vector<Worker*> idle;
  // idle.back(), for an idle worker's look without the lock: only the
  // worker a wake-up goes to next keeps looking.
  std::atomic<Worker*> idleTop{nullptr};
  // The poller: at most one idle worker looks for socket events (first
  // briefly awake, then asleep in epoll_wait).  Guarded by mu, except
  // pollBlocked, which the poller clears as soon as epoll_wait returns.
  bool polling = false;
  std::atomic<bool> pollBlocked{false};
  bool kicked = false;  // the poller's sleep is being cut short already
  std::atomic<int64_t> lastPollNs{0};
  std::vector<Worker*> workers;
  size_t target = 2;
  std::atomic<size_t> tasks{0};
  std::atomic<size_t> flagged{0};
  bool started = false;
  // The process that started it (a child forked after that has a pool of
  // its own, see runtimeForkedChild).
  std::atomic<pid_t> startedIn{0};
  std::vector<Fiber*> ended;  // records of ended tasks, freed by the monitor
  // The process's end (EndTasks): kEnding stops new work, kFrozen runs no
  // task again but `endedBy` (the task that called EndTasks, if one did).
  std::atomic<int> endPhase{0};
  std::atomic<const Fiber*> endedBy{nullptr};
  // Records of workers that left, for the next one started: never freed, as
  // a waker may still be about to notify one.
  std::vector<Worker*> retired;
};

detail::ProcessLocal<Pool> gPool;

Pool& taskPool() {
  return gPool.Get([] { return new Pool(); });  // never destroyed: tasks may run at exit
}

void startWorkerLocked(Pool& p);

int64_t monoNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void idleChangedLocked(Pool& p) {
  p.idleTop.store(p.idle.empty() ? nullptr : p.idle.back(), std::memory_order_release);
}

// Makes `f` runnable.  Who runs it: the poller when it is awake (it looks at
// the queue), else a worker asleep on cv, else the poller asleep in
// epoll_wait (kicked), else the first worker whose task suspends.
// Hands `f` to the latest idle worker (under the pool's lock); returns the
// worker to release (after the lock is let go) when it was asleep.
bool handToIdleLocked(Pool& p, Fiber* f, Worker** release) {
  *release = nullptr;
  if (p.idle.empty()) return false;
  Worker* w = p.idle.back();
  p.idle.pop_back();
  w->handoff.store(f, std::memory_order_release);
  if (w->park.exchange(kRunning, std::memory_order_acq_rel) == kAsleep) *release = w;
  // After the hand-off: a look that sees it is no longer on top sees it.
  idleChangedLocked(p);
  return true;
}

void schedule(Fiber* f) {
  Pool& p = taskPool();
  // A task of the process this one was forked from (its stack a copy, its
  // sockets shared with the parent): woken here, it stays where it is.
  if (f->home != &p) return;
  // After the process's end a task runs no more: what woke it (a
  // destructor closing what it waits on) is being destroyed.
  if (p.endPhase.load(std::memory_order_acquire) == kFrozen &&
      p.endedBy.load(std::memory_order_relaxed) != f) {
    return;
  }
  bool kick = false;
  Worker* release = nullptr;
  {
    std::lock_guard lk(p.mu);
    if (p.polling && !p.pollBlocked.load(std::memory_order_acquire)) {
      // The poller is awake and takes it.
      p.runq.push_back(f);
      p.queued.fetch_add(1, std::memory_order_release);
    } else if (!handToIdleLocked(p, f, &release)) {
      p.runq.push_back(f);
      p.queued.fetch_add(1, std::memory_order_release);
      if (p.polling && !p.kicked) {
        p.kicked = true;
        kick = true;
      }
    }
  }
  // Outside the lock: the woken thread does not find it taken.
  if (release) release->sem.release();
  if (kick) {
    Reactor* r = gReactor.load(std::memory_order_acquire);
    const uint64_t one = 1;
    if (r && r->kick >= 0) (void)!::write(r->kick, &one, sizeof one);
  }
}

Fiber* popLocked(Pool& p) {
  Fiber* f = p.runq.front();
  p.runq.pop_front();
  p.queued.fetch_sub(1, std::memory_order_relaxed);
  return f;
}

inline void asanStart(void** fake, const void* bottom, size_t size) {
#ifdef ZEPHLIN_FIBER_ASAN
  __sanitizer_start_switch_fiber(fake, bottom, size);
#else
  (void)fake, (void)bottom, (void)size;
#endif
}
inline void asanFinish(void* fake) {
#ifdef ZEPHLIN_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#else
  (void)fake;
#endif
}

// Leaves the running task for the worker loop, which then runs
// `after(task, arg)`; returns when the task is resumed (on any worker).
void suspend(void (*after)(Fiber*, void*), void* arg) {
  Worker* w = curWorker();
  Fiber* f = w->current;
  w->after = after;
  w->afterArg = arg;
  asanStart(&f->asanFake, w->stackBottom, w->stackSize);
  fctx::transfer_t t = fctx::jump_fcontext(w->sched, nullptr);
  asanFinish(f->asanFake);
  curWorker()->sched = t.fctx;
}

// The task is off its stack for good: the stack is given back whole, and
// then a Join hears of the end.  The record itself goes at the monitor's
// next look, which may still be reading it now.
void finishFiber(Fiber* f, void*) {
  freeStack(*f);
  f->core->ended->Fire();
  Pool& p = taskPool();
  std::lock_guard lk(p.mu);
  p.ended.push_back(f);
  p.tasks.fetch_sub(1, std::memory_order_relaxed);
}

void requeueFiber(Fiber* f, void*) { schedule(f); }

void fiberEntry(fctx::transfer_t t) {
  auto* f = static_cast<Fiber*>(t.data);
  asanFinish(nullptr);
  curWorker()->sched = t.fctx;
  detail::runTaskBody(*f->core, false);
  Worker* w = curWorker();
  w->after = finishFiber;
  w->afterArg = nullptr;
  asanStart(nullptr, w->stackBottom, w->stackSize);
  fctx::jump_fcontext(w->sched, nullptr);
  __builtin_unreachable();
}

// Hands the events to their targets (which schedule the tasks they wake).
void deliverEvents(Reactor* r, const epoll_event* evs, int n) {
  std::lock_guard lk(r->mu);
  for (int i = 0; i < n; ++i) {
    // epoll_event is packed: its fields are copied out, not referred to.
    const uint64_t key = evs[i].data.u64;
    const uint32_t events = evs[i].events;
    if (key == 0) {
      uint64_t v;
      (void)!::read(r->kick, &v, sizeof v);
      continue;
    }
    auto it = r->targets.find(key);
    if (it != r->targets.end()) it->second->OnPollEvents(events);
  }
}

constexpr int kPollBatch = 128;

// One look at the sockets without waiting.
void pollNow(Pool& p, Reactor* r) {
  epoll_event evs[kPollBatch];
  p.lastPollNs.store(monoNs(), std::memory_order_relaxed);
  const int n = ::epoll_wait(r->ep, evs, kPollBatch, 0);
  if (n > 0) deliverEvents(r, evs, n);
}

// A socket's next event usually comes within a few tens of microseconds
// while bytes flow: the poller looks this long before it sleeps (while
// such looks keep finding work, see SpinGate), so that neither the waker
// nor the woken pays for a sleep.
constexpr std::chrono::microseconds kPollLook{50};
// A worker between two tasks looks at the sockets itself when nobody has
// for this long (all workers busy).
constexpr int64_t kBusyPollNs = 50000;
// The poller's sleep in epoll_wait is cut at this (a worker added to the
// pool may then leave).
constexpr int kPollSleepMs = 2000;

SpinGate& pollGate() {
  static SpinGate* g = new SpinGate(kPollLook);
  return *g;
}

// The poller's turn (p.polling set by the caller): looks for work and
// events, then sleeps in epoll_wait until an event or a kick.  Returns a
// task taken from the queue, or nullptr when none came.
Fiber* pollForWork(Pool& p, Reactor* r) {
  auto take = [&p]() -> Fiber* {
    if (p.queued.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard lk(p.mu);
    return p.runq.empty() ? nullptr : popLocked(p);
  };
  SpinGate& gate = pollGate();
  Fiber* f = nullptr;
  if (gate.IsOpen()) {
    const bool found = SpinFor(kPollLook, [&] {
      pollNow(p, r);
      return p.queued.load(std::memory_order_acquire) > 0;
    });
    gate.Looked(found);
    if (found && (f = take())) return f;
  }
  {
    std::lock_guard lk(p.mu);
    if (!p.runq.empty()) return popLocked(p);
    p.kicked = false;
    p.pollBlocked.store(true, std::memory_order_release);
  }
  epoll_event evs[kPollBatch];
  gate.Sleeping();
  const int n = ::epoll_wait(r->ep, evs, kPollBatch, kPollSleepMs);
  p.pollBlocked.store(false, std::memory_order_release);
  gate.Woke();
  p.lastPollNs.store(monoNs(), std::memory_order_relaxed);
  if (n > 0) deliverEvents(r, evs, n);
  return take();
}

// A worker that just ran a task usually gets the next one within a few
// tens of microseconds while bytes flow: it looks this long before it
// sleeps (while such looks keep finding work).
constexpr std::chrono::microseconds kIdleLook{30};

// An idle worker's wait for a task handed to it (on the idle stack, park
// kLooking): the task; nullptr after a bare wake (nothing handed: the
// caller looks at the queue again) or, with `timedOut`, after a sleep that
// nobody ended (the caller takes it off the stack, or finds that it was
// taken meanwhile).
Fiber* idleWait(Pool& p, Worker* w, bool& timedOut) {
  thread_local SpinGate gate(kIdleLook);
  timedOut = false;
  if (gate.IsOpen()) {
    // A wake-up goes to the worker idle last: one that went idle since
    // stops looking (its look would find nothing) and sleeps at once.
    bool passed = false;
    const bool found = SpinFor(kIdleLook, [&] {
      const bool top = p.idleTop.load(std::memory_order_acquire) == w;
      if (w->park.load(std::memory_order_acquire) == kRunning) return true;
      passed = !top;
      return passed;
    });
    if (!passed) gate.Looked(found);
    if (found && !passed) return w->handoff.exchange(nullptr, std::memory_order_acquire);
  }
  int expected = kLooking;
  if (!w->park.compare_exchange_strong(expected, kAsleep, std::memory_order_acq_rel)) {
    // Handed a task (or woken) between the look and now.
    return w->handoff.exchange(nullptr, std::memory_order_acquire);
  }
  gate.Sleeping();
  const bool woken = w->sem.try_acquire_for(std::chrono::seconds(2));
  gate.Woke();
  if (woken) return w->handoff.exchange(nullptr, std::memory_order_acquire);
  timedOut = true;
  return nullptr;
}

// The next task for worker `w`; nullptr when the worker leaves the pool.
Fiber* nextFiber(Pool& p, Worker* w) {
  Reactor* r = gReactor.load(std::memory_order_acquire);
  // Every worker busy: events are looked for between tasks.
  if (r && p.pollBlocked.load(std::memory_order_relaxed) == false &&
      monoNs() - p.lastPollNs.load(std::memory_order_relaxed) > kBusyPollNs) {
    pollNow(p, r);
  }
  std::unique_lock lk(p.mu);
  for (;;) {
    if (!p.runq.empty()) return popLocked(p);
    r = gReactor.load(std::memory_order_acquire);
    if (r && !p.polling) {
      p.polling = true;
      lk.unlock();
      Fiber* f = pollForWork(p, r);
      lk.lock();
      p.polling = false;
      if (!f) continue;
      // More came than this worker runs: idle ones take the rest.
      while (!p.runq.empty() && !p.idle.empty()) {
        Worker* release = nullptr;
        handToIdleLocked(p, popLocked(p), &release);
        if (release) release->sem.release();
      }
      return f;
    }
    // Idle: on the stack, looking for a task handed over, then asleep.
    w->park.store(kLooking, std::memory_order_relaxed);
    p.idle.push_back(w);
    idleChangedLocked(p);
    lk.unlock();
    bool timedOut = false;
    if (Fiber* got = idleWait(p, w, timedOut)) return got;
    lk.lock();
    if (!timedOut) continue;  // woken with nothing handed
    if (w->park.load(std::memory_order_relaxed) == kRunning) {
      // Taken off the stack as the sleep ended: released for what it is
      // handed (found asleep).
      lk.unlock();
      w->sem.acquire();
      if (Fiber* got = w->handoff.exchange(nullptr, std::memory_order_acquire)) return got;
      lk.lock();
      continue;
    }
    // Nobody took it off the stack: it leaves it.
    w->park.store(kRunning, std::memory_order_relaxed);
    for (auto it = p.idle.begin(); it != p.idle.end(); ++it) {
      if (*it == w) {
        p.idle.erase(it);
        idleChangedLocked(p);
        break;
      }
    }
    // A thread added while others were blocked leaves once idle.
    if (p.runq.empty() && p.workers.size() > p.target) {
      for (auto it = p.workers.begin(); it != p.workers.end(); ++it) {
        if (*it == w) {
          p.workers.erase(it);
          break;
        }
      }
      p.retired.push_back(w);
      return nullptr;
    }
  }
}

void workerMain(Worker* w) {
  tWorker = w;
  w->tid = pid_t(::syscall(SYS_gettid));
  pthread_setname_np(pthread_self(), "tasks");
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      w->stackBottom = addr;
      w->stackSize = size;
    }
    pthread_attr_destroy(&attr);
  }
  for (;;) {
    // Read anew: a child forked from a task goes on with this thread in
    // its own pool.
    Fiber* f = nextFiber(taskPool(), w);
    if (!f) {
      tWorker = nullptr;
      return;
    }
    w->current = f;
    w->running.store(f, std::memory_order_relaxed);
    asanStart(&w->asanFake, f->stack.low, f->stack.size);
    fctx::transfer_t t = fctx::jump_fcontext(f->ctx, f);
    asanFinish(w->asanFake);
    w->running.store(nullptr, std::memory_order_relaxed);
    w->switches.fetch_add(1, std::memory_order_relaxed);
    w->current = nullptr;
    f->ctx = t.fctx;
    if (static_cast<char*>(t.fctx) < f->stack.low) stackOverflowed(*f);
    auto after = w->after;
    void* arg = w->afterArg;
    w->after = nullptr;
    after(f, arg);
  }
}

void startWorkerLocked(Pool& p) {
  Worker* w;
  if (!p.retired.empty()) {
    w = p.retired.back();
    p.retired.pop_back();
    w->sched = nullptr;
    w->current = nullptr;
    w->after = nullptr;
    w->afterArg = nullptr;
    w->running.store(nullptr, std::memory_order_relaxed);
    w->forgetLooks(w->switches.load(std::memory_order_relaxed));
    w->handoff.store(nullptr, std::memory_order_relaxed);
    w->park.store(kRunning, std::memory_order_relaxed);
  } else {
    w = new Worker();
  }
  p.workers.push_back(w);
  std::thread(workerMain, w).detach();
}

// Reads /proc/self/task/<tid>/<name> into `buf` (NUL-terminated); the
// bytes read, 0 when it cannot.
size_t readThreadFile(pid_t tid, const char* name, char* buf, size_t size) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/%s", int(tid), name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, buf, size - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  return size_t(n);
}

// The state letter of a thread of this process ('S' sleeping, 'D' in an
// uninterruptible wait, 'R' running), '?' when unknown.
char threadState(pid_t tid) {
  char buf[512];
  if (readThreadFile(tid, "stat", buf, sizeof buf) == 0) return '?';
  const char* rp = std::strrchr(buf, ')');
  return rp && rp[1] == ' ' ? rp[2] : '?';
}

// Where in the system the thread sleeps (its wait channel: a futex, a
// socket's wait, a poll), "" when unknown.
std::string threadWaitChannel(pid_t tid) {
  char buf[128];
  const size_t n = readThreadFile(tid, "wchan", buf, sizeof buf);
  std::string out(buf, n);
  return out == "0" ? std::string() : out;
}

// The CPU time the thread has run so far in ns (-1 when unknown).
int64_t threadCpuNs(pid_t tid) {
  char buf[128];
  if (readThreadFile(tid, "schedstat", buf, sizeof buf) == 0) return -1;
  char* end = nullptr;
  const long long v = std::strtoll(buf, &end, 10);
  return end == buf ? -1 : int64_t(v);
}

// The threads of this process waiting for a CPU.  A task's short hold of a
// lock (the timer's, the allocator's) becomes a long one when the thread
// holding it is preempted on a loaded machine: the task's thread then
// sleeps in the system on that lock for tens of milliseconds, as one
// blocked by its task would.  Such a look cannot tell the two apart.
class CpuWaits {
 public:
  // Reads every thread of the process (`self` excepted): true when one of
  // them was runnable at the read of the look before (`look` numbers the
  // looks) and is now, and has run for less than a quarter of the time
  // between (it waited for a CPU), or when there was no such read.
  bool Starved(uint64_t look, pid_t self) {
    const int64_t now = monoNs();
    const int64_t quarter = (now - seenAt_) / 4;
    bool starved = !seenAny_ || seenLook_ + 1 != look;
    now_.clear();
    if (DIR* d = ::opendir("/proc/self/task")) {
      while (dirent* e = ::readdir(d)) {
        const pid_t tid = pid_t(std::atoi(e->d_name));
        if (tid <= 0 || tid == self) continue;
        const Seen t{threadCpuNs(tid), threadState(tid)};
        if (t.cpu < 0) continue;
        now_.emplace(tid, t);
        if (starved || t.state != 'R') continue;
        auto it = seen_.find(tid);
        if (it != seen_.end() && it->second.state == 'R' && t.cpu - it->second.cpu < quarter) starved = true;
      }
      ::closedir(d);
    }
    seen_.swap(now_);
    seenAny_ = true;
    seenLook_ = look;
    seenAt_ = now;
    return starved;
  }

 private:
  struct Seen {
    int64_t cpu;
    char state;
  };
  std::unordered_map<pid_t, Seen> seen_, now_;
  bool seenAny_ = false;
  uint64_t seenLook_ = 0;
  int64_t seenAt_ = 0;
};

// Every 10 ms: a worker that has run the same task since the last two looks,
// sleeps in the system and has hardly run since the last look is blocked by
// that task.  (A task that keeps its thread busy sleeps now and then too,
// on a contended lock or a page fault: it has run most of the time.)  It
// is reported (once per task, at most once a minute per task name) and,
// once blocked for 50 ms while tasks wait to run, the pool gets a thread
// more (up to kMaxAddedWorkers beyond its size), so that a task that waits
// in the system for another task still sees it run.  A look at which
// another thread of the process waited for a CPU decides nothing (up to
// kMaxUndecided looks in a row): the wait may be for a lock that thread
// holds.
void monitorMain() {
  pthread_setname_np(pthread_self(), "tasks-monitor");
  Pool& p = taskPool();
  const pid_t self = pid_t(::syscall(SYS_gettid));
  constexpr size_t kMaxAddedWorkers = 40;
  constexpr int kFlagScans = 2, kAddScans = 5, kMaxUndecided = 50;
  // Of the 10 ms between two looks.
  constexpr int64_t kBlockedRunNs = 1000000;
  constexpr int64_t kWarnEveryNs = int64_t(60) * 1000000000;
  std::unordered_map<std::string, int64_t> warnedAt;
  CpuWaits cpuWaits;
  for (uint64_t look = 1;; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct Blocked {
      std::string task;
      pid_t tid;
      std::string in;
    };
    // A worker found on the task it ran at the last look, and what the
    // system says of its thread (read with the pool unlocked: every spawn
    // and wake takes the lock, and /proc is slow on a loaded machine).
    struct Stuck {
      Worker* w;
      Fiber* task;
      uint64_t switches;
      pid_t tid;
      bool needState;
      int64_t seenCpu;
      bool wasBlocked;
      int64_t cpu = -1;
      char state = '?';
      std::string in;
    };
    std::vector<Blocked> report;
    std::vector<Fiber*> ended;
    std::vector<Stuck> stuck;
    std::unique_lock lk(p.mu);
    // Ended before this look: no worker runs them any more.
    ended.swap(p.ended);
    for (Worker* w : p.workers) {
      Fiber* r = w->running.load(std::memory_order_relaxed);
      const uint64_t s = w->switches.load(std::memory_order_relaxed);
      if (!r || s != w->seenSwitches) {
        w->forgetLooks(s);
        continue;
      }
      stuck.push_back({w, r, s, w->tid, w->stuckScans + 1 >= kFlagScans, w->seenCpuNs, w->blocked, -1, '?', {}});
    }
    lk.unlock();
    // A thread that looks blocked and was not yet taken for it: the other
    // threads' waits for a CPU are read (at this look and the next).
    bool suspect = false;
    for (Stuck& st : stuck) {
      st.cpu = threadCpuNs(st.tid);
      st.state = threadState(st.tid);
      const bool asleep = st.state == 'S' || st.state == 'D';
      if (asleep && st.needState) st.in = threadWaitChannel(st.tid);
      const int64_t ran = st.cpu >= 0 && st.seenCpu >= 0 ? st.cpu - st.seenCpu : -1;
      suspect = suspect || (asleep && ran < kBlockedRunNs && !st.wasBlocked);
    }
    const bool starved = suspect && cpuWaits.Starved(look, self);
    lk.lock();
    size_t blocked = 0;
    for (Stuck& st : stuck) {
      Worker* w = st.w;
      // Switched meanwhile: what was read is not of that task (a worker
      // leaves the pool only idle, and a task's record is freed only here).
      if (w->running.load(std::memory_order_relaxed) != st.task ||
          w->switches.load(std::memory_order_relaxed) != st.switches) {
        continue;
      }
      const int64_t ran = st.cpu >= 0 && w->seenCpuNs >= 0 ? st.cpu - w->seenCpuNs : -1;
      w->seenCpuNs = st.cpu;
      if (++w->stuckScans < kFlagScans) continue;
      const bool asleep = (st.state == 'S' || st.state == 'D') && ran < kBlockedRunNs;
      if (!asleep) w->undecided = 0;
      if (asleep && !w->blocked && starved && w->undecided < kMaxUndecided) {
        ++w->undecided;
        --w->stuckScans;  // the next look decides
        continue;
      }
      w->blocked = asleep;
      if (!w->blocked) continue;
      if (w->stuckScans >= kAddScans) ++blocked;
      Fiber* r = st.task;
      if (!r->flagged) {
        r->flagged = true;
        p.flagged.fetch_add(1, std::memory_order_relaxed);
        report.push_back({r->core ? r->core->name : std::string(), st.tid, std::move(st.in)});
      }
    }
    if (!p.runq.empty() && p.workers.size() - blocked < p.target && p.workers.size() < p.target + kMaxAddedWorkers) {
      startWorkerLocked(p);
    }
    // Every worker has run one task all along: the sockets are looked at
    // here meanwhile.
    const bool unpolled = !p.polling;
    lk.unlock();
    Reactor* r = gReactor.load(std::memory_order_acquire);
    if (r && unpolled && monoNs() - p.lastPollNs.load(std::memory_order_relaxed) > 10000000) pollNow(p, r);
    for (Fiber* f : ended) delete f;
    unmapStacks();
    const int64_t now = monoNs();
    for (const Blocked& b : report) {
      auto [it, first] = warnedAt.try_emplace(b.task, now);
      if (!first && now - it->second < kWarnEveryNs) continue;
      it->second = now;
      slog::Debug("task blocked a pool thread in the system", "task", b.task, "thread", b.tid, "in", b.in);
    }
  }
}

void endTasksAtExitHandler() { (void)EndTasks(kTasksAtExitWait); }
// Installed once: a forked child inherits its parent's exit handlers.
std::atomic<bool> gExitWaitInstalled{false};

void handleForks();

Pool& startedPool() {
  Pool& p = taskPool();
  std::lock_guard lk(p.mu);
  if (!p.started) {
    handleForks();
    p.started = true;
    p.startedIn.store(::getpid(), std::memory_order_release);
    p.target = std::max<size_t>(2, cpuCount());
    for (size_t i = 0; i < p.target; ++i) startWorkerLocked(p);
    std::thread(monitorMain).detach();
    if (!gExitWaitInstalled.exchange(true)) std::atexit(endTasksAtExitHandler);
  }
  return p;
}

// A worker running a task, as the end's wait saw it.
struct RunningWorker {
  const Worker* w;
  const Fiber* task;
  uint64_t switches;
  pid_t tid;
  bool blocked;  // the monitor caught it blocking its thread in the system
};

// A pooled task waits in the queue to run or was handed to an idle worker
// that has not woken yet (on a loaded machine that takes a while): true.
// Else the workers running a task (`self`'s excepted) are in `running`.
bool poolPending(Pool& p, const Worker* self, std::vector<RunningWorker>& running) {
  running.clear();
  std::lock_guard lk(p.mu);
  bool pending = !p.runq.empty();
  for (const Worker* w : p.workers) {
    if (w == self) continue;
    pending = pending || w->handoff.load(std::memory_order_acquire);
    if (const Fiber* f = w->running.load(std::memory_order_relaxed)) {
      const uint64_t sw = w->switches.load(std::memory_order_relaxed);
      // (the monitor's verdict is of the run it last looked at)
      running.push_back({w, f, sw, w->tid, w->blocked && w->seenSwitches == sw});
    }
  }
  return pending;
}

Fiber* currentFiber() {
  Worker* w = curWorker();
  return w ? w->current : nullptr;
}

// ---- the reactor ----

// With ZEPHLIN_TASKS=threads: a thread of its own waits for the events.
void reactorMain(Reactor* r) {
  pthread_setname_np(pthread_self(), "netpoll");
  epoll_event evs[256];
  for (;;) {
    int n = ::epoll_wait(r->ep, evs, 256, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      slog::Error("reactor wait failed", "err", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    deliverEvents(r, evs, n);
  }
}

detail::ProcessLocal<Reactor> gReactors;

Reactor* netReactor() {
  return &gReactors.Get([] {
    handleForks();
    auto* x = new Reactor();
    x->ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (x->ep < 0) {
      slog::Error("reactor not started", "err", std::strerror(errno));
      return x;
    }
    if (!PooledTasks()) {
      std::thread(reactorMain, x).detach();
      return x;
    }
    x->kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (x->kick >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = 0;
      if (::epoll_ctl(x->ep, EPOLL_CTL_ADD, x->kick, &ev) != 0) {
        ::close(x->kick);
        x->kick = -1;
      }
    }
    Pool& p = startedPool();
    gReactor.store(x, std::memory_order_release);
    // An idle worker takes the poller's role (woken with nothing handed:
    // it looks at the queue and the role again).
    Worker* w = nullptr;
    {
      std::lock_guard lk(p.mu);
      if (!p.idle.empty()) {
        w = p.idle.back();
        p.idle.pop_back();
        if (w->park.exchange(kRunning, std::memory_order_acq_rel) != kAsleep) w = nullptr;
        idleChangedLocked(p);
      }
    }
    if (w) w->sem.release();
    return x;
  });
}

// In a child forked from this process, on the thread that forked (its only
// one): the parent's pool, reactor and stacks are left as they were, and
// the child starts workers of its own at its first spawn.  Its reactor is
// its own epoll set: the parent's is shared across the fork, and an event
// of the child's sockets would go to whichever process looked first.  Forked
// from a task, the thread goes on running that task, as a worker of the
// child's pool.
void runtimeForkedChild() {
  auto* fresh = new Pool();
  if (Worker* w = tWorker) {
    w->tid = pid_t(::syscall(SYS_gettid));
    w->handoff.store(nullptr, std::memory_order_relaxed);
    w->park.store(kRunning, std::memory_order_relaxed);
    w->forgetLooks(w->switches.load(std::memory_order_relaxed));
    fresh->workers.push_back(w);
    if (Fiber* f = w->current) {
      f->home = fresh;
      fresh->tasks.store(1, std::memory_order_relaxed);
    }
  }
  gPool.Reset(fresh);
  gReactor.store(nullptr, std::memory_order_release);
  if (Reactor* r = gReactors.Peek()) {
    if (r->ep >= 0) ::close(r->ep);
    if (r->kick >= 0) ::close(r->kick);
  }
  gReactors.Reset(nullptr);
  if (StackCache* old = gStacks.Peek()) {
    auto* s = new StackCache();
    s->guardBudget = old->guardBudget;
    s->guardedLive = old->guardedLive;  // the parent's guarded stacks are mapped here too
    gStacks.Reset(s);
  }
}

void handleForks() {
  static const bool handled = ::pthread_atfork(nullptr, nullptr, runtimeForkedChild) == 0;
  (void)handled;
}

// Task-local slots of code outside pooled tasks.
thread_local void* tThreadLocals[kMaxTaskLocals];
std::atomic<size_t> taskLocalCount{0};

}  // namespace

bool PooledTasks() {
  static const bool pooled = [] {
    const char* v = std::getenv("ZEPHLIN_TASKS");
    return !(v && std::strcmp(v, "threads") == 0);
  }();
  return pooled;
}

bool InPooledTask() { return currentFiber() != nullptr; }
bool OnPoolThread() { return curWorker() != nullptr; }

std::string CurrentTaskName() {
  Fiber* f = currentFiber();
  return f ? f->core->name : std::string();
}

std::pair<uintptr_t, size_t> CurrentTaskStack() {
  Fiber* f = currentFiber();
  if (!f) return {0, 0};
  return {reinterpret_cast<uintptr_t>(f->stack.low), f->stack.size};
}

detail::TaskCore* detail::currentTaskCore() {
  Fiber* f = currentFiber();
  return f ? f->core.get() : nullptr;
}

void YieldTask() {
  if (!currentFiber()) return;
  suspend(requeueFiber, nullptr);
}

PoolStats TaskPoolStats() {
  Pool& p = taskPool();
  std::lock_guard lk(p.mu);
  return PoolStats{p.workers.size(), p.tasks.load(), p.flagged.load()};
}

size_t BlockingWaitsFlagged() { return taskPool().flagged.load(); }

// ---- the process's end ----

namespace {
// When no task has run, waited to run or ended for this long and no timer
// comes due within it, those left wait for more than the end brings (a
// connection, a far deadline, a signal)...
constexpr auto kExitQuiet = std::chrono::milliseconds(20);
// ...or, once tasks were seen ending (a stack's flows closing), this long:
// such a teardown has pauses of its own, where the tasks left wait for what
// the others do.
constexpr auto kExitQuietTeardown = std::chrono::milliseconds(250);
// A task whose thread sleeps in a system call and has not run for this
// long is held there by what the end does not bring (a read nothing
// answers, the system's sleep).  A write to a pipe or socket whose reader
// is slow wakes whenever the reader takes some bytes, and is at work.
constexpr auto kExitHeldInSystem = std::chrono::milliseconds(250);
}  // namespace

namespace {

// A worker the end's wait found asleep in the system on one task, and its
// thread's CPU time then.
struct AsleepWorker {
  const Worker* w;
  const Fiber* task;
  uint64_t switches;
  int64_t cpu;
  TimePoint since;
};

// Whether `rw`'s task has been held in a system call for at least `held`:
// its thread sleeps there now and has not run since the first look that
// found it so (`asleep` keeps those looks).  A thread that ran since, or
// sleeps uninterruptibly (the system at work for it: a disk write), is at
// work.
bool heldInSystem(const RunningWorker& rw, TimePoint now, Duration held, std::vector<AsleepWorker>& asleep) {
  const char state = threadState(rw.tid);
  const int64_t cpu = threadCpuNs(rw.tid);
  auto it = std::find_if(asleep.begin(), asleep.end(), [&](const AsleepWorker& a) { return a.w == rw.w; });
  if (state != 'S' || cpu < 0) {
    if (it != asleep.end()) asleep.erase(it);
    return false;
  }
  if (it == asleep.end()) {
    asleep.push_back({rw.w, rw.task, rw.switches, cpu, now});
    return false;
  }
  if (it->task != rw.task || it->switches != rw.switches || it->cpu != cpu) {
    *it = {rw.w, rw.task, rw.switches, cpu, now};
    return false;
  }
  return now - it->since >= held;
}

}  // namespace

namespace {
TasksEnd waitForTasks(Duration limit);
}  // namespace

bool WaitForTasksAtExit(Duration limit) { return waitForTasks(limit) == TasksEnd::kQuiet; }

std::shared_ptr<Signal> TasksEnding() {
  static auto* ending = new std::shared_ptr<Signal>(Signal::Make());  // tasks may look at it during exit
  return *ending;
}

bool TasksEndBegan() { return taskPool().endPhase.load(std::memory_order_acquire) != kNotEnding; }

bool detail::tasksFrozen() { return taskPool().endPhase.load(std::memory_order_acquire) == kFrozen; }

TasksEnd EndTasks(Duration limit) {
  Pool& p = taskPool();
  int phase = kNotEnding;
  if (p.endPhase.compare_exchange_strong(phase, kEnding)) {
    p.endedBy.store(currentFiber(), std::memory_order_relaxed);
    TasksEnding()->Fire();
  }
  const TasksEnd how = waitForTasks(limit);
  p.endPhase.store(kFrozen, std::memory_order_release);
  return how;
}

namespace {

TasksEnd waitForTasks(Duration limit) {
  Pool& p = taskPool();
  // Not started in this process: no task to wait for (a forked child's
  // pool is its own, started at its first spawn).
  if (p.startedIn.load(std::memory_order_acquire) != ::getpid()) return TasksEnd::kQuiet;
  // The wait sleeps on the system's clock alone: at exit the calling
  // thread's state of the runtime may be gone already.
  const Worker* self = curWorker();
  const size_t own = self && self->current ? 1 : 0;
  const TimePoint until = Now() + limit;
  TimePoint quietSince = Now();
  size_t before = p.tasks.load(std::memory_order_relaxed);
  bool teardown = false;
  std::vector<RunningWorker> running;
  std::vector<AsleepWorker> asleep;
  for (;;) {
    const size_t left = p.tasks.load(std::memory_order_relaxed);
    if (left <= own) return TasksEnd::kQuiet;
    const TimePoint now = Now();
    // Tasks ending count as work going on (a look may miss a short run),
    // and so does a timer about to fire or late (a task's deadline, on a
    // machine that stalls the timer thread a while).
    const bool ended = left < before;
    teardown = teardown || ended;
    before = left;
    const Deadline timer = detail::nextTimerDue();
    const bool timerSoon = timer && *timer <= now + kExitQuiet;
    bool busy = poolPending(p, self, running) || ended || timerSoon;
    // A task held in a system call waits, like a parked one, for what the
    // end does not bring; unlike a parked one it may return into the
    // process at any time without the runtime seeing it: the wait passes
    // it, and EndOfMain then leaves without the destructors it could fault
    // on, at once rather than at the bound.
    size_t inSystem = 0;
    std::erase_if(asleep, [&](const AsleepWorker& a) {
      return std::none_of(running.begin(), running.end(), [&](const RunningWorker& rw) { return rw.w == a.w; });
    });
    for (const RunningWorker& rw : running) {
      if (rw.blocked || heldInSystem(rw, now, kExitHeldInSystem, asleep)) {
        ++inSystem;
      } else {
        busy = true;
      }
    }
    if (busy) {
      quietSince = now;
    } else if (now - quietSince >= (teardown ? kExitQuietTeardown : kExitQuiet)) {
      if (inSystem == 0) return TasksEnd::kQuiet;
      slog::Debug("tasks held in a system call at the process's end", "tasks", left - own, "inSystem", inSystem);
      return TasksEnd::kHeldInSystem;
    }
    if (now >= until) {
      slog::Warn("tasks still running at the process's end", "tasks", left - own);
      return TasksEnd::kStillRunning;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

// ---- Waiter ----

namespace {
// Waiter::Reusable's, outside pooled tasks.  A thread's last destructors
// (a static's at exit, another thread_local's) may still wait after this
// one is gone: `tThreadWaiterGone` (trivial, so readable until the thread
// ends) tells them, and each of their waits gets a waiter of its own.
thread_local bool tThreadWaiterGone = false;
struct ThreadWaiterSlot {
  std::shared_ptr<Waiter> w;
  ~ThreadWaiterSlot() { tThreadWaiterGone = true; }
};
thread_local ThreadWaiterSlot tThreadWaiter;
}  // namespace

std::shared_ptr<Waiter> Waiter::Reusable() {
  Fiber* f = currentFiber();
  if (!f && tThreadWaiterGone) return std::make_shared<Waiter>();
  std::shared_ptr<Waiter>& w = f ? f->waiter : tThreadWaiter.w;
  if (!w || w.use_count() != 1) {
    // Still held by someone who may wake it: left to them.
    w = std::make_shared<Waiter>();
    return w;
  }
  // Nobody else holds it, so nobody else wakes it any more: a permit a late
  // wake left is dropped.
  std::atomic_thread_fence(std::memory_order_acquire);
  w->state_.store(kIdle, std::memory_order_relaxed);
  w->woken_.store(false, std::memory_order_relaxed);
  return w;
}

// A Wake that came in the meantime finds the task not parked: it is
// scheduled here instead.
void Waiter::parkAfter(Fiber* f, void* self) {
  auto* w = static_cast<Waiter*>(self);
  int expected = kIdle;
  if (!w->state_.compare_exchange_strong(expected, kParked)) schedule(f);
}

bool Waiter::Wait(Deadline deadline) {
  if (state_.load(std::memory_order_acquire) == kNotified) {
    state_.store(kIdle, std::memory_order_relaxed);
    return woken_.exchange(false);
  }
  Fiber* f = currentFiber();
  if (f) {
    Timer t;
    if (deadline) {
      if (*deadline <= Now()) return false;
      // Held by the timer until it has run or is stopped.
      t = detail::timerAt(*deadline, &Waiter::wakeByTimer, shared_from_this());
    }
    fiber_ = f;
    suspend(parkAfter, this);
    t.Stop();
  } else {
    std::unique_lock lk(mu_);
    threadWaiting_.store(true);
    auto notified = [&] { return state_.load() == kNotified; };
    if (deadline) {
      cv_.wait_until(lk, *deadline, notified);
    } else {
      cv_.wait(lk, notified);
    }
    threadWaiting_.store(false, std::memory_order_relaxed);
  }
  state_.store(kIdle, std::memory_order_relaxed);
  return woken_.exchange(false);
}

void Waiter::Wake() { wakeFrom(false); }

void Waiter::wakeByTimer(void* self) { static_cast<Waiter*>(self)->wakeFrom(true); }

void Waiter::wakeFrom(bool timer) {
  if (!timer) woken_.store(true);
  const int prev = state_.exchange(kNotified);
  if (prev == kParked) {
    schedule(fiber_);
    return;
  }
  // A thread (not a task) waits or is about to: woken under its lock.  (Its
  // mark and this state are both sequentially consistent: either it sees
  // the state or this sees the mark.)
  if (prev == kIdle && threadWaiting_.load()) {
    // Taken and let go: the thread is past its look at the state and in
    // its wait, and is notified outside the lock, which it then finds free.
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
}

// ---- task-locals ----

size_t detail::allocTaskLocal() {
  size_t i = taskLocalCount.fetch_add(1);
  if (i >= kMaxTaskLocals) {
    std::fprintf(stderr, "fatal: more than %zu task-locals\n", kMaxTaskLocals);
    std::abort();
  }
  return i;
}

__attribute__((noinline)) void** detail::taskLocalSlots() {
  Fiber* f = currentFiber();
  return f ? f->locals : tThreadLocals;
}

// ---- spawn ----

bool detail::spawnPooled(const std::shared_ptr<TaskCore>& core) {
  Pool& p = startedPool();
  auto* f = new Fiber();
  size_t size = core->opts.stackSize;
#if defined(ZEPHLIN_SANITIZED) || defined(ZEPHLIN_FIBER_ASAN)
  size = size * 4 + 512 * 1024;  // instrumented frames and redzones need room
#endif
  if (size < 64 * 1024) size = 64 * 1024;
  if (!allocStack(f->stack, size)) {
    delete f;
    return false;
  }
  f->core = core;
  f->home = &p;
  f->ctx = fctx::make_fcontext(f->stack.low + f->stack.size, f->stack.size, fiberEntry);
  p.tasks.fetch_add(1, std::memory_order_relaxed);
  schedule(f);
  return true;
}

// ---- reactor ----

uint64_t PollRegister(int fd, PollTarget* t) {
  Reactor* r = netReactor();
  if (r->ep < 0) return 0;
  uint64_t key;
  {
    std::lock_guard lk(r->mu);
    key = gPollKeys.fetch_add(1, std::memory_order_relaxed);
    r->targets.emplace(key, t);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = key;
  if (::epoll_ctl(r->ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lk(r->mu);
    r->targets.erase(key);
    return 0;
  }
  return key;
}

void PollDetach(int fd) {
  Reactor* r = netReactor();
  if (fd >= 0 && r->ep >= 0) ::epoll_ctl(r->ep, EPOLL_CTL_DEL, fd, nullptr);
}

void PollForget(uint64_t key) {
  if (key == 0) return;
  Reactor* r = netReactor();
  std::lock_guard lk(r->mu);
  r->targets.erase(key);
}

namespace {

// One wait of WaitFd: the fd's event wakes the waiting task.
struct FdWait final : PollTarget {
  std::shared_ptr<Waiter> waiter;
  std::atomic<bool> ready{false};
  void OnPollEvents(uint32_t) override {
    ready.store(true);
    waiter->Wake();
  }
};

bool fdReadyNow(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

bool WaitFd(int fd, short events, Deadline deadline) {
  if (fd < 0) return false;
  if (!InPooledTask()) {
    for (;;) {
      int ms = -1;
      if (deadline) {
        const Duration left = *deadline - Now();
        ms = left <= Duration::zero() ? 0 : int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, ms);
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }
  if (fdReadyNow(fd, events)) return true;
  Reactor* r = netReactor();
  FdWait fw;
  fw.waiter = Waiter::Reusable();
  uint64_t key;
  {
    std::lock_guard lk(r->mu);
    key = gPollKeys.fetch_add(1, std::memory_order_relaxed);
    r->targets.emplace(key, &fw);
  }
  epoll_event ev{};
  ev.events = EPOLLET | ((events & POLLIN) ? (EPOLLIN | EPOLLRDHUP) : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
  ev.data.u64 = key;
  const bool added = r->ep >= 0 && ::epoll_ctl(r->ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  if (added) {
    // An fd already ready when added is reported at once.
    while (!fw.ready.load()) {
      if (!fw.waiter->Wait(deadline) && deadline && Now() >= *deadline) break;
    }
    ::epoll_ctl(r->ep, EPOLL_CTL_DEL, fd, nullptr);
  }
  PollForget(key);
  if (added) return fw.ready.load() || fdReadyNow(fd, events);
  // Not for epoll (registered elsewhere already): looked at in slices.
  for (;;) {
    if (fdReadyNow(fd, events)) return true;
    if (deadline && Now() >= *deadline) return false;
    TimePoint next = Now() + milliseconds(5);
    if (deadline && *deadline < next) next = *deadline;
    SleepUntil(next);
  }
}

}  // namespace base

