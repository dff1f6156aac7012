#include "platform/engine/flow.h"

namespace engine {

const base::ContextKey kFlowKey{"engine.flow"};
const base::ContextKey ownCarrierKey{"engine.ownCarrier"};

std::shared_ptr<FlowInfo> FlowFromContext(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<FlowInfo>>(&kFlowKey);
  return p ? *p : nullptr;
}

bool OwnCarrier(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<bool>(&ownCarrierKey);
  return p && *p;
}

}  // namespace engine
