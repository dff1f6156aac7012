// Narrowing of the observatory the normaliser adds for balancers: the
// engine's observatory selects outbounds by tag prefix, and AmneziaWG and
// Hysteria outbounds must stay out of it.  Subjects that would reach one are
// replaced by the exact tags of the other outbounds they reach.  An
// observatory the served configuration brought is never narrowed.
//
// Thread-safety: works on the configuration given.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

std::vector<std::string> xrayLegsNarrowInjectedObservatory(ConfigNode& cfg);
std::pair<std::vector<std::string>, std::vector<std::string>> xrayLegsObservatorySubjects(
    ConfigNode& cfg, const std::vector<std::string>& subjects);

}  // namespace config
