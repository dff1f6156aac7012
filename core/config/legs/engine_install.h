// Connects the leg plan to the proxy engine: installs the engine's outbound
// check, its throw-away instances and its configuration loader as the leg
// code's engine operations (engine_ops.h).  Called once at start.
#pragma once

namespace config {

void installXrayEngineOps();

}  // namespace config
