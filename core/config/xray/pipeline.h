// The engine configuration pipeline: the "$type" "xray" node of a tunnel
// configuration becomes the engine configuration the proxy engine is
// started with (one JSON object, keys folded, unsafe and unsupported parts
// removed, transports guarded, the client's timeouts and probes forced, leg
// metadata settled, keys sorted) plus the notes that say what was changed
// and why.  Callers write the notes to the route log prefixed "[xray] ".
//
// A step never fails for a value it cannot use: it repairs or removes it and
// says so in a note.  Only the intake, the decoding, a configuration without
// outbounds and an encoding failure are errors:
//   read xray JSON: <cause> / parse xray YAML string: <cause>
//   xray config is not a JSON object: <cause>
//   xray config has no outbounds
//
// Thread-safety: pure functions; the settings they read are atomics.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/config/legs/meta.h"
#include "core/config/xray/values.h"
#include "platform/base/errors.h"

namespace config {

struct xrayPipelineResult {
  std::string json;                // empty on error
  std::vector<std::string> notes;  // in step order
  base::Error err;
};

// Intake, the sibling overrides of the same node, then the normaliser.
xrayPipelineResult xrayPipelineJSON(const ConfigNode& node);

// The normaliser over JSON bytes.
xrayPipelineResult xrayNormalizeJSONWith(std::string_view json, const xrayLegSiblings& siblings);

struct xrayFirstHopResult {
  std::string firstHop;
  bool isXray = false;
  base::Error err;
};
// For a node whose "$type" is exactly "xray": the first hop of its
// normalised configuration.
xrayFirstHopResult XrayFirstHopForParse(const ConfigNode& node);

}  // namespace config
