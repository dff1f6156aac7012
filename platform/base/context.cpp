#include "platform/base/context.h"

#include <atomic>
#include <mutex>

#include "platform/base/program_end.h"
#include "platform/base/timer.h"

namespace base {

struct Context::Node {
  std::shared_ptr<Node> parent;
  // Cancellation (absent for pure value nodes, which defer to the parent).
  SignalPtr done;
  mutable std::mutex mu;
  Error err;  // guarded by mu
  Deadline deadline;
  // The hook on the parent's done signal.  Set after registering, and the
  // parent may fire from another thread meanwhile: atomic.
  std::atomic<uint64_t> parentHook{0};
  SignalPtr parentDone;
  Timer timer;  // guarded by mu
  // Value (for value nodes).
  const void* key = nullptr;
  std::any value;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // A child nobody holds any more must not stay registered with a
  // long-lived parent or with the timer service.
  ~Node() {
    if (parentDone) parentDone->Remove(parentHook.exchange(0));
    timer.Stop();
  }

  void cancel(const Error& why) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = why;
      timer.Stop();
    }
    if (parentDone) parentDone->Remove(parentHook.exchange(0));
    done->Fire();
  }
  // The nearest node that carries cancellation.
  const Node* cancelNode() const {
    const Node* n = this;
    while (n && !n->done) n = n->parent.get();
    return n;
  }
};

SignalPtr Context::Done() const {
  const Node* c = n_ ? n_->cancelNode() : nullptr;
  return c ? c->done : nullptr;
}

bool Context::IsDone() const {
  auto d = Done();
  return d && d->Fired();
}

Error Context::Err() const {
  const Node* c = n_ ? n_->cancelNode() : nullptr;
  if (!c) return Error();
  std::lock_guard lk(c->mu);
  return c->err;
}

Deadline Context::GetDeadline() const {
  const Node* c = n_ ? n_->cancelNode() : nullptr;
  return c ? c->deadline : std::nullopt;
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = n_.get(); n; n = n->parent.get()) {
    if (n->key == key && n->value.has_value()) return &n->value;
  }
  return nullptr;
}

bool Context::WaitFor(Duration d) const {
  auto s = Done();
  if (!s) {
    // Never done: just sleep.
    SleepFor(d);
    return false;
  }
  return s->WaitFor(d);
}

std::pair<Context, CancelFunc> newChild(const Context& parent, Deadline deadline) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.n_;
  n->done = Signal::Make();
  Deadline pd = parent.GetDeadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  n->deadline = deadline;
  std::weak_ptr<Context::Node> weak = n;
  // The background context is never done, but the process's end cancels
  // every context made from it (base::EndTasks).
  SignalPtr pdone = parent.Done();
  if (!pdone) pdone = TasksEnding();
  if (pdone) {
    n->parentDone = pdone;
    // The parent's error is read when it fires.  Only weak references
    // here: the parent's signal must not keep either node alive.
    std::weak_ptr<Context::Node> pw = parent.n_;
    uint64_t hook = pdone->OnFire([weak, pw] {
      auto self = weak.lock();
      if (!self) return;
      Error why;
      if (auto p = pw.lock()) {
        if (const Context::Node* c = p->cancelNode()) {
          std::lock_guard lk(c->mu);
          why = c->err;
        }
      }
      self->cancel(why ? why : ErrCanceled());
    });
    // If the hook already ran (hook == 0) or is running right now, a later
    // Remove of this id is a harmless no-op.
    n->parentHook.store(hook);
  }
  if (deadline && !n->done->Fired()) {
    if (*deadline <= Now()) {
      n->cancel(ErrDeadlineExceeded());
    } else {
      auto t = Timer::At(*deadline, [weak] {
        if (auto self = weak.lock()) self->cancel(ErrDeadlineExceeded());
      });
      std::lock_guard lk(n->mu);
      n->timer = t;
    }
  }
  CancelFunc cancel = [n] { n->cancel(ErrCanceled()); };
  return {Context(n), cancel};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return newChild(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  return newChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return newChild(parent, Now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.n_;
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto done = ctx.Done();
  if (!done) return [] { return true; };
  uint64_t id = done->OnFire(std::move(fn));
  if (id == 0) return [] { return false; };
  return [done, id] { return done->Remove(id); };
}

}  // namespace base
