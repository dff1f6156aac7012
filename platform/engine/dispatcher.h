// The dispatcher: every connection enters the engine here.
//
// Dispatch makes the connection's two link pipes, picks the outbound (the
// forced tag when given, else the router's choice, else the first
// outbound), and runs the outbound on a task of its own.  The caller gets
// {downlink reader, uplink writer}.  The flow ends when the outbound ends,
// when the caller's context ends, when its activity timer runs out, or
// when the dispatcher closes; then both pipes are interrupted.
//
// Close refuses new flows, ends the running ones and waits (up to
// `dispatcherCloseWait`) until their tasks have finished, so that no flow
// task of a closed instance is left calling into its owner.
//
// Thread-safety: Dispatch and Close may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/flow.h"
#include "platform/engine/link.h"
#include "platform/engine/outbound.h"

namespace engine {

class Router;

struct DispatchOptions {
  std::string forcedTag;  // empty = ask the router
  ErrorSink errorSink;    // receives the outbound's error, if any
  ReachSink reachSink;    // told whether the flow reached its server
  // Called once the flow's task has ended (nothing of the flow runs any
  // more), or at once when no task could be started for it.  Not called
  // when Dispatch fails before the flow exists.
  std::function<void()> ended;
};

inline DispatchOptions ForcedTag(std::string tag) {
  DispatchOptions o;
  o.forcedTag = std::move(tag);
  return o;
}

// The longest Close waits for the flow tasks it ended (milliseconds).
extern std::atomic<int64_t> dispatcherCloseWaitMs;

class Dispatcher {
 public:
  // The flows' own tasks are counted here; `tasks` (the instance's) is
  // handed to each flow for what it starts beside them.
  Dispatcher(std::shared_ptr<OutboundManager> om, std::shared_ptr<Router> router, Policy policy,
             TaskSetPtr tasks = nullptr);
  ~Dispatcher();

  base::Result<Link> Dispatch(const base::Context& ctx, const Destination& dest, const DispatchOptions& opts = {});
  // The outbound Dispatch would pick (without starting anything).
  base::Result<OutboundHandlerPtr> Pick(const base::Context& ctx, const Destination& dest,
                                        const std::string& forcedTag) const;
  const Policy& policy() const { return policy_; }
  // Ends every flow and refuses new ones; waits for the flow tasks unless
  // called from one of them.
  void Close();
  // Flow tasks still running.
  int Running() const;

  struct Flows;

 private:
  std::shared_ptr<Flows> flows_;
  std::shared_ptr<OutboundManager> om_;
  std::shared_ptr<Router> router_;
  Policy policy_;
  TaskSetPtr tasks_;
};

}  // namespace engine
