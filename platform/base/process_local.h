// The task runtime's shared state of one process (the pool, the reactor,
// the timer thread, the stack cache).  Private to the runtime.
//
// A child forked from a process whose runtime has started has only the
// thread that forked: the parent's state names threads the child does not
// have, and a lock in it may be held by one of them for ever.  A fork
// handler gives the child state of its own instead (Reset), and the child
// starts its own threads as it needs them; the parent's copy is left as it
// was, still reachable (a leak check at the child's end sees no leak).
#pragma once

#include <atomic>
#include <thread>

namespace base::detail {

template <class T>
class ProcessLocal {
 public:
  constexpr ProcessLocal() = default;
  ProcessLocal(const ProcessLocal&) = delete;
  ProcessLocal& operator=(const ProcessLocal&) = delete;

  // The object, made by `make()` (a new T*) at the first call in this
  // process.
  template <class Make>
  T& Get(Make make) {
    if (T* t = obj_.load(std::memory_order_acquire)) return *t;
    while (making_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    T* t = obj_.load(std::memory_order_acquire);
    if (!t) {
      t = make();
      obj_.store(t, std::memory_order_release);
    }
    making_.store(false, std::memory_order_release);
    return *t;
  }
  // The object when made, else nullptr.
  T* Peek() const { return obj_.load(std::memory_order_acquire); }

  // In a forked child, on its only thread: `fresh` (nullptr: made at the
  // next Get) takes the parent's object's place.
  void Reset(T* fresh) {
    if (T* old = obj_.load(std::memory_order_relaxed)) kept_ = new Kept{old, kept_};
    making_.store(false, std::memory_order_relaxed);
    obj_.store(fresh, std::memory_order_release);
  }

 private:
  struct Kept {
    T* obj;
    Kept* next;
  };
  std::atomic<T*> obj_{nullptr};
  std::atomic<bool> making_{false};
  Kept* kept_ = nullptr;  // the objects of the processes this one was forked from
};

}  // namespace base::detail
