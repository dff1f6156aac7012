#include "platform/engine/mux_build.h"

#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"

namespace engine {

base::Error BuildMux(const BuildScope& scope, const nlohmann::json* mux, const std::shared_ptr<ProxyHandler>&) {
  if (!mux) return {};
  auto enabled = jsonread::Bool(scope, *mux, "enabled", "mux", false);
  if (!enabled) return enabled.error();
  if (*enabled) return scope.Fail("mux.enabled", "Mux.Cool is not supported yet");
  return {};
}

}  // namespace engine
