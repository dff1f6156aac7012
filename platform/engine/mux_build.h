// Gives an outbound handler its Mux.Cool managers from its "mux" JSON.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include "platform/engine/handler.h"
#include "platform/engine/registry.h"

namespace engine {

// `mux` may be null (no multiplexing).
base::Error BuildMux(const BuildScope& scope, const nlohmann::json* mux, const std::shared_ptr<ProxyHandler>& h);

}  // namespace engine
