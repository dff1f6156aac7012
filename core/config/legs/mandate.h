// The required-leg mandate: when a configuration names required legs,
// traffic leaves only through them.  Only the required outbounds and the
// outbounds they dial through are kept, the client's blackhole "qx-hole" is
// added, balancers are narrowed to required members, every other route goes
// to "qx-hole", and the observatories watch only the required legs.
//
// Thread-safety: works on the configuration given.
#pragma once

#include <string>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

// `required` is sorted, unique and not empty.
std::vector<std::string> xrayLegsApplyMandate(ConfigNode& cfg, const std::vector<std::string>& required);

}  // namespace config
