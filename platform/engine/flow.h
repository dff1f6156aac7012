// What the dispatcher puts into the context of one flow, and the context
// keys the engine's parts share.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/task.h"
#include "platform/engine/activity.h"
#include "platform/engine/destination.h"
#include "platform/engine/task_set.h"

namespace engine {

// Timeouts of one policy level.
struct Policy {
  base::Duration handshake = base::seconds(4);
  base::Duration connIdle = base::seconds(300);
  base::Duration uplinkOnly = base::seconds(1);
  base::Duration downlinkOnly = base::seconds(1);
  int32_t bufferSize = 512 * 1024;  // per connection and direction; -1 = no limit
};

// Receives the error an outbound ends a flow with.
using ErrorSink = std::function<void(const base::Error&)>;

// Told once whether the flow reached its server: true when the outbound's
// first dial towards the server succeeded (or a multiplexer took the flow
// onto its carrier), false when the flow ended before that.
using ReachSink = std::function<void(bool reached)>;

// The outbound chain of a flow (one entry per outbound it passes).
struct OutboundEntry {
  std::string tag;
  Destination target;
};

struct FlowInfo {
  Destination target;
  std::vector<OutboundEntry> chain;
  std::shared_ptr<ActivityTimer> timer;
  Policy policy;
  ErrorSink errorSink;
  ReachSink reachSink;
  std::atomic<bool> reachTold{false};
  // The instance's tasks: what the flow starts beside its own task (none
  // outside an instance).
  TaskSetPtr tasks;
};

// The flow's info under kFlowKey (a shared_ptr<FlowInfo>), or nullptr.
extern const base::ContextKey kFlowKey;
std::shared_ptr<FlowInfo> FlowFromContext(const base::Context& ctx);

// Calls the flow's reach sink, the first time only.
void TellReached(FlowInfo& flow, bool reached);
void TellReached(const base::Context& ctx, bool reached);

// Asks for a carrier connection no other flow shares (bool).
extern const base::ContextKey ownCarrierKey;
bool OwnCarrier(const base::Context& ctx);

// Asks an outbound to dial its server once, without the retry loop (bool).
extern const base::ContextKey singleDialKey;
bool SingleDial(const base::Context& ctx);

// Task options with a small stack (the engine's per-flow tasks).
inline base::TaskOptions SmallStack(size_t bytes) {
  base::TaskOptions o;
  o.stackSize = bytes;
  return o;
}

}  // namespace engine
