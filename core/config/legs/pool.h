// Two digests of a leg plan: the pool hash (a 64-bit identity of the pool,
// equal for plans that agree on legs, balancers, modes, default outbound and
// required tags) and the pool line (the one-line summary the route log gets
// for a pool the engine's own balancers drive).
//
// Thread-safety: pure.
#pragma once

#include <cstdint>
#include <string>

#include "core/config/legs/model.h"

namespace config {

uint64_t xrayLegsPoolHash(const xrayLegPlan& plan);
std::string xrayLegsPoolLine(const xrayLegPlan* plan, const legPolicy& policy);

}  // namespace config
