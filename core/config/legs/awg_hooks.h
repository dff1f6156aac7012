// What the leg code needs of the AmneziaWG configuration reader: reading an
// outbound's settings into a validated configuration, the keys it does not
// know, and the masking of obfuscation values in texts that reach notes.
// The reader lives with the AmneziaWG engine and installs itself at start;
// until it does, every AmneziaWG leg is refused with a clear reason (its
// outbound becomes a blackhole, so the tunnel blocks rather than leaks).
//
// Thread-safety: the hooks are installed at start and read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/config/xray/values.h"
#include "platform/base/result.h"

namespace config {

// The validated AmneziaWG configuration; the leg plan only carries it.
struct awgConfig;
using awgConfigPtr = std::shared_ptr<const awgConfig>;

struct awgHooks {
  std::function<base::Result<awgConfigPtr>(const ConfigNode& settings)> parse;
  std::function<std::vector<std::string>(const ConfigNode& settings)> unknownKeys;
};
// Installs the reader; empty members keep the defaults.
void setAWGHooks(awgHooks h);

base::Result<awgConfigPtr> parseAWGConfig(const ConfigNode& settings);
std::vector<std::string> awgUnknownKeys(const ConfigNode& settings);
// `s` with AmneziaWG obfuscation values hidden ("jc=…", "i1: <…>", ...).
std::string awgMaskObfsValues(std::string_view s);

}  // namespace config
