// Context: cancellation, a deadline and values, passed down a call tree.
//
//   auto [ctx, cancel] = WithTimeout(parent, seconds(5));
//   auto stop = AfterFunc(ctx, [conn] { conn->Close(); });  // interrupt a blocking call
//   ...
//   cancel();
//
// A child is done when its parent is done, when its cancel function is
// called, or when its deadline passes; `Err()` then says which
// (ErrCanceled / ErrDeadlineExceeded, or the parent's error).  `Background()`
// is never done.
//
// Thread-safety: a Context handle may be copied and used from any thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace base {

class Context {
 public:
  // The empty handle is the background context.
  Context() = default;
  static Context Background() { return Context(); }

  // Fires when the context is done; nullptr for the background context.
  SignalPtr Done() const;
  bool IsDone() const;
  // The reason, once done; the empty error before.
  Error Err() const;
  Deadline GetDeadline() const;
  // The value stored under `key` by WithValue in this context or an
  // ancestor, or nullptr.
  const std::any* Value(const void* key) const;
  template <typename T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Waits until done or `d` passes; true if done.
  bool WaitFor(Duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
  friend std::pair<Context, std::function<void()>> newChild(const Context&, Deadline);
  friend Context WithValue(const Context&, const void*, std::any);
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

// Runs `fn` once when `ctx` becomes done (on the thread that finishes it, or
// at once if it is done already).  The returned function unregisters it and
// says whether it did so before `fn` ran.  Background: never runs.
// The returned function does not wait for an `fn` that is running on another
// thread: `fn` must hold what it touches (by value or shared_ptr), never a
// reference to something the caller may destroy after stopping it.
std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);

// A typed key for WithValue: `static const ContextKey kMyKey;` then
// WithValue(ctx, &kMyKey, value).
struct ContextKey {
  const char* name;
};

}  // namespace base
