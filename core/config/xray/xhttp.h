// XHTTP guards: XHTTP transport settings the engine would reject, abort on,
// or run badly on this platform are repaired or removed, each change
// explained in a note.  Run in this order: download settings without an
// address, the main guard, the further guards, the stream-window note.
//
// Thread-safety: pure over the configuration given; the window setting is an
// atomic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/xray/guard.h"

namespace config {

inline constexpr int64_t kXrayMaxEachPost = 65536;

std::vector<std::string> xrayDropAddresslessDownloadSettings(ConfigNode& doc);
std::vector<std::string> xrayGuardXHTTP(ConfigNode& cfg);
std::vector<std::string> xrayGuardXHTTPMore(ConfigNode& cfg);
std::vector<std::string> xrayXHTTPStreamWindowNote(const ConfigNode& cfg, int32_t window);

// The HTTP/2 stream receive window of XHTTP carriers, bytes (0: automatic).
void setXrayXHTTPWindowKnob(int32_t bytes);
// The window in use: the setting when not 0 (negative reads as 0), else
// 256 KiB on a low-memory process, else 0.
int32_t xrayXHTTPStreamWindow();

struct xrayXHTTPMode {
  bool packetUp = false;
  bool streamOneOnly = false;
  bool known = true;
};
xrayXHTTPMode xrayGuardXHTTPMode(ConfigNode& block);
std::optional<std::vector<std::string>> xrayGuardALPN(const ConfigNode& v);

}  // namespace config
