// Leg plan construction: the normalised, pre-resolved engine configuration
// of one "xray" transport becomes the configuration the engine is built from
// and the leg plan of its pool.  Every leg is classified; the leg metadata
// and marks are taken out; AmneziaWG outbounds are lifted out (the client
// serves them itself); every other proxy outbound is test-built and replaced
// by a blackhole with the same tag when it fails; unusable hops break the
// legs that chain through them; balancers, rank marks, the client's
// blackhole, fallbacks and the observatory are prepared; the pool is hashed.
//
// After a failed instance build, xrayIsolateByInstance finds the outbounds
// the engine cannot instantiate, one by one, and blackholes them with the
// legs behind them.
//
// Thread-safety: runs on its caller's task; shares nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config/legs/model.h"
#include "platform/base/errors.h"

namespace config {

struct xrayPlanResult {
  std::string json;  // empty on error
  xrayLegPlan plan;
  std::vector<std::string> notes;
  base::Error err;
};

xrayPlanResult xrayBuildPlanNotes(std::string_view json, bool engine, const legPolicy& policy);

struct xrayIsolateResult {
  std::string json;
  bool repaired = false;
};
xrayIsolateResult xrayIsolateByInstance(std::string_view json, xrayLegPlan* plan);

// Whether the client's own leg selector drives the pool of a normalised
// configuration; `policySelect` is the backend policy's legSelect.
bool xrayEngineWanted(std::string_view json, std::string_view policySelect);

// The required leg tags of a tunnel-configuration node, and whether it is
// an "xray" node.
std::pair<std::vector<std::string>, bool> XrayRequiredForParse(const ConfigNode& node);

}  // namespace config
