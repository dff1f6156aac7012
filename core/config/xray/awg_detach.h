// AmneziaWG settings detachment: the "settings" of an outbound whose
// protocol is "awg" are an AmneziaWG configuration read with its own key
// names, so key folding must not touch them.  They are taken out before
// folding and put back, untouched, right after it.
//
// Thread-safety: works on the node it is given.
#pragma once

#include <functional>

#include "core/config/xray/values.h"

namespace config {

// Removes the settings of every AmneziaWG outbound (every spelling of
// "settings"; the first spelling's value is kept) and returns the operation
// that stores them back under "settings".  Call it after folding, while the
// outbound objects are still the same.
std::function<void()> xrayDetachAWGSettings(ConfigNode& cfg);

}  // namespace config
