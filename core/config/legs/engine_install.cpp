/*
 * Supplies the leg code's engine operations from the real engine. Outbounds arrive as ConfigNode
 * trees and are written as JSON first, since the engine calls here take JSON; a failure to write
 * is returned like an engine error.
 */
#include "core/config/legs/engine_install.h"

#include "core/config/legs/engine_ops.h"
#include "core/configyaml/json.h"
#include "platform/engine/instance.h"

namespace config {

namespace {

// Success is an empty error; the instance is closed again without being started here.
base::Error loadAndClose(std::string_view json) {
  auto inst = engine::Instance::New(json);
  if (!inst.ok()) return inst.error();
  (*inst)->Close();
  return {};
}

}  // namespace

void installXrayEngineOps() {
  xrayEngineOps ops;
  ops.buildOutbound = [](const ConfigNode& outbound) -> base::Error {
    auto json = configyaml::WriteJSON(outbound);
    if (!json.ok()) return json.error();
    return engine::CheckOutboundJSON(*json);
  };
  ops.instanceOf = [](const ConfigNode& outbound) -> base::Error {
    // The outbound becomes the only entry of an "outbounds" list, which makes it a whole
    // configuration for the loader.
    auto json = configyaml::WriteJSON(ConfigNode::Map({{"outbounds", ConfigNode::List({outbound})}}));
    if (!json.ok()) return json.error();
    return loadAndClose(*json);
  };
  ops.loadConfig = [](std::string_view json) { return loadAndClose(json); };
  setXrayEngineOps(std::move(ops));
}

}  // namespace config
