// Hysteria guards and the QUIC-parameter migration: legacy
// "hysteriaSettings" keys move to "finalmask"."quicParams", every QUIC value
// is kept inside the engine's ranges, the keep-alive and path-MTU settings
// the client relies on are added, and multiplexing and port hopping are
// dropped where they cannot work.  Run in this order: migration (ending with
// the removal of quicParams debug flags), window caps, guard.
//
// Thread-safety: pure over the configuration given; the window switch is an
// atomic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/xray/guard.h"

namespace config {

std::vector<std::string> xrayMigrateHysteriaSettings(ConfigNode& cfg);
int xrayStripQuicParamsDebug(ConfigNode& v);
std::vector<std::string> xrayCapHysteriaQUICWindows(ConfigNode& cfg, bool windowsOn);
std::vector<std::string> xrayGuardHysteria(ConfigNode& cfg, bool windowsOn);

// The window-cap switch: above 0 on, below 0 off, 0 on only for a
// low-memory process.
void setXrayHysteriaWindowKnob(int32_t v);
bool xrayHysteriaWindowsOn();

struct xrayKnobResult {
  bool defaultStored = false, clamped = false, negativeDropped = false, zeroRemoved = false;
  bool any() const { return defaultStored || clamped || negativeDropped || zeroRemoved; }
};
// `high` 0 means no upper bound, `def` 0 no default.
xrayKnobResult xrayGuardIntKnob(ConfigNode& obj, std::string_view key, int64_t low, int64_t high, int64_t def);
bool xrayGuardHopInterval(ConfigNode& quicParams);

}  // namespace config
