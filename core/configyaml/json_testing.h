// Shorthands the configuration tests share: a node from JSON text that the
// test knows to be valid, and a node written back as compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "core/configyaml/json.h"

namespace configyaml::testing {

inline ConfigNode J(std::string_view s) { return *ParseJSON(s); }
inline std::string W(const ConfigNode& n) { return *WriteJSON(n); }

}  // namespace configyaml::testing
