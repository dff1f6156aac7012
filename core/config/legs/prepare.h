// Leg preparation, one step of the normaliser: merges the node's sibling
// overrides into the "qxLegs" metadata, takes the per-outbound "required"
// and "cost" marks out of the outbounds, names untagged required outbounds,
// turns AmneziaWG outbounds that cannot work and required tags that name no
// usable proxy into blackholes (recorded as dropped), applies the
// required-leg mandate and writes the effective "qxLegs" object back.  It
// never fails: every problem becomes a note.
//
// Thread-safety: works on the configuration given.
#pragma once

#include <string>
#include <vector>

#include "core/config/legs/meta.h"
#include "platform/base/errors.h"

namespace config {

std::vector<std::string> xrayLegsPrepare(ConfigNode& cfg, const xrayLegSiblings& siblings);

// The required tags: served, sibling and per-outbound marks (an untagged
// marked outbound as "qx-required-<place>"), sorted and unique.
std::vector<std::string> xrayLegsRequiredSet(const ConfigNode& cfg, const qxLegs& served,
                                             const xrayLegSiblings& siblings);

struct xrayLegsMark {
  bool required = false;
  bool costOK = false, costBad = false;
  double cost = 0;
};
// Reads (or, with `take`, removes) an outbound's "required" and "cost" keys.
xrayLegsMark xrayLegsMarks(ConfigNode& outbound, bool take);

// A short reason text of an error: "unsupported config: " in front of
// texts about something unknown or unsupported, cut to 200 bytes.
std::string xrayLegsReason(const base::Error& err);

// Removes an AmneziaWG outbound's own chain; returns the hop it named.
std::string xrayLegsDropAWGChain(ConfigNode& outbound);

}  // namespace config
