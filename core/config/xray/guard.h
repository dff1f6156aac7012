// Helpers shared by the transport guards (XHTTP, Hysteria).  The engine reads
// keys case-insensitively, so a guard looks at every spelling of a key: the
// exact name first, then the other spellings equal ignoring case, sorted.
//
// Thread-safety: pure, except the settings, which are atomics.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

std::vector<std::string> xrayGuardKeys(const ConfigNode& obj, std::string_view name);
std::vector<ConfigNode*> xrayGuardMaps(ConfigNode& obj, std::string_view name);
std::string xrayGuardString(const ConfigNode& obj, std::string_view name);
// The one object among the spellings; ok false when a spelling holds
// something other than null or an object, or two spellings hold objects.
struct xrayGuardObj {
  ConfigNode* obj = nullptr;
  bool ok = true;
};
xrayGuardObj xrayGuardObject(ConfigNode& obj, std::string_view name);
void xrayGuardPutObject(ConfigNode& obj, std::string_view name, ConfigNode value);
std::optional<double> xrayGuardNumber(const ConfigNode& v);
std::optional<int64_t> xrayGuardWhole(const ConfigNode& v);
std::string xrayGuardTag(const ConfigNode& outbound, size_t index);

// Leg labels for notes: at most six shown, then ", … (N in all)".
struct xrayGuardTags {
  std::vector<std::string> labels;
  void add(const std::string& l);
  bool empty() const { return labels.empty(); }
  size_t size() const { return labels.size(); }
  std::string text() const;
};

struct xrayRange {
  int64_t low = 0, high = 0;
  bool ok = false;
};
// A number or a "min-max" text of 32-bit integers, as the engine reads it.
xrayRange xrayInt32Range(const ConfigNode* v);

// The process memory ceiling in bytes (0: unset); a hook for the memory
// valve.  The automatic memory switches turn on only for a ceiling above 0
// and at most 40 MiB.
void setXrayMemCeilingFn(std::function<int64_t()> fn);
int64_t xrayMemCeiling();
bool xrayLowMemory();

}  // namespace config
