/*
 * Reads the engine's per-flow values back out of a context and passes on, at most once per flow,
 * whether it reached its server.
 */
#include "platform/engine/flow.h"

namespace engine {

const base::ContextKey kFlowKey{"engine.flow"};
const base::ContextKey ownCarrierKey{"engine.ownCarrier"};
const base::ContextKey singleDialKey{"engine.singleDial"};

std::shared_ptr<FlowInfo> FlowFromContext(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<FlowInfo>>(&kFlowKey);
  return p ? *p : nullptr;
}

void TellReached(FlowInfo& flow, bool reached) {
  // The sink is tested first, so a flow without one stays unmarked; the atomic exchange lets one
  // of several racing callers through.
  if (!flow.reachSink || flow.reachTold.exchange(true)) return;
  flow.reachSink(reached);
}

void TellReached(const base::Context& ctx, bool reached) {
  if (auto f = FlowFromContext(ctx)) TellReached(*f, reached);
}

bool OwnCarrier(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<bool>(&ownCarrierKey);
  return p && *p;
}

bool SingleDial(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<bool>(&singleDialKey);
  return p && *p;
}

}  // namespace engine
