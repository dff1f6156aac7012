// Builds one outbound handler from its JSON: protocol, settings, stream
// settings and Mux.Cool.  No I/O.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "platform/engine/dialer.h"
#include "platform/engine/handler.h"
#include "platform/engine/registry.h"
#include "platform/engine/task_set.h"

namespace engine {

// What the outbound builds starts its tasks on `tasks` (when given); its
// fingerprinted TLS takes `ownTLS` (when given) for the process's choice.
base::Result<std::shared_ptr<ProxyHandler>> BuildOutbound(const nlohmann::json& outbound,
                                                          std::shared_ptr<const SystemDialer> sys,
                                                          TaskSetPtr tasks = nullptr,
                                                          std::shared_ptr<const ForkTLSState> ownTLS = nullptr);

}  // namespace engine
