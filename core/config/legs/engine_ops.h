// What the leg plan needs of the proxy engine: test-building one outbound
// (nothing created, dialled or started), creating a throw-away instance
// around one outbound, and loading a whole configuration with the engine's
// JSON loader.  The engine runtime installs its own at start; until then the
// leg code cannot ask the engine and takes every outbound as buildable.
//
// Engine error texts become notes and plan reasons: xrayLegsRedactSecrets
// takes the outbound's identifiers, passwords, keys and tokens out of them
// first.
//
// Thread-safety: installed at start, read afterwards (under a lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/config/xray/values.h"
#include "platform/base/errors.h"

namespace config {

struct xrayEngineOps {
  // One outbound's JSON object to the engine's handler configuration.
  std::function<base::Error(const ConfigNode& outbound)> buildOutbound;
  // An instance (dispatcher, inbound and outbound managers with default
  // settings) whose only outbound is `outbound`, created and closed at once.
  std::function<base::Error(const ConfigNode& outbound)> instanceOf;
  // The engine's JSON configuration loader over a whole configuration.
  std::function<base::Error(std::string_view json)> loadConfig;
};

// Installs the engine's operations; empty members keep what was there.
void setXrayEngineOps(xrayEngineOps ops);
// Back to no engine (tests).
void resetXrayEngineOps();

// Test build of one outbound; the error text is redacted.
base::Error xrayLegsTestBuild(const ConfigNode& outbound);
// Test build, then a throw-away instance; the error text is redacted.
base::Error xrayLegsInstanceBuild(const ConfigNode& outbound);
// The engine loader's verdict on a whole configuration (not redacted here:
// the caller knows the outbounds).
base::Error xrayEngineLoadConfig(std::string_view json);

// `text` with every identifier, password, key or token of `outbound`
// (values under such keys, at any depth) replaced by "…", and any text
// shaped like a UUID as well.
std::string xrayLegsRedactSecrets(std::string_view text, const ConfigNode& outbound);

}  // namespace config
