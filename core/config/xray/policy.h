// The client's own timeouts, buffer size and health probes, forced into
// every engine configuration: every policy level the configuration uses gets
// the client's defaults, the engine's probes stay inside the tunnel and
// fetch one fixed check URL, and balancers get the observatory the engine
// needs before it runs them.
//
// Thread-safety: pure over the configuration given; the settings are
// atomics read at each call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

// The one connectivity-check URL forced into every engine observatory: a
// plain-HTTP URL answering GET with 204.  A setting so tests can point it at
// their own server.
std::string xrayCheckURL();
void setXrayCheckURL(std::string url);

// The per-connection buffer of the engine, KiB (0: the default 512).
void setXrayBufferSizeKiB(int64_t kib);
int64_t xrayBufferDefaultKiB();
// The buffer the engine runtime attaches to every dial through the engine,
// in bytes.
int64_t xrayBufferPolicyBytes();

// The stream idle limit of the router knobs, seconds (0: unset, the default
// 300 applies).
void setXrayStreamIdleLimitSeconds(int64_t s);
int64_t xrayIdleDefaultSeconds();

std::vector<uint32_t> xrayReferencedLevels(const ConfigNode& outbounds);
ConfigNode xrayNormalizePolicy(const ConfigNode& served, const ConfigNode& outbounds);
std::vector<std::string> xrayConstrainProbes(ConfigNode& cfg);
// Non-empty when an observatory was added.
std::vector<std::string> xrayEnsureObservatory(ConfigNode& cfg);

}  // namespace config
