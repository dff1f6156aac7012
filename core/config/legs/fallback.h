// Balancer fallback repair: after legs were blackholed, a routed balancer
// must not fall back to a leg that cannot carry traffic.  When the client's
// own leg selector drives the pool, every routed balancer also gets one
// fixed strategy: least load with an expected count of 1.
//
// Thread-safety: works on the configuration given.
#pragma once

#include <string>
#include <vector>

#include "core/config/legs/model.h"

namespace config {

std::string xrayLegsPickFallback(const xrayLegPlan& plan, const std::vector<std::string>& members,
                                 std::string_view current);
// True when the configuration changed; notes appended when given.
bool xrayLegsFixFallbacks(ConfigNode& cfg, const xrayLegPlan& plan, std::vector<std::string>* notes);

}  // namespace config
