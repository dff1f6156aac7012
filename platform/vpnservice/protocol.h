// The VPN service's socket protocol: the stand-in for the system's VPN
// profiles and sessions.  zephlin-vpnd (root) keeps the profiles and runs
// Wendrow; the app's controller talks to it over a Unix stream socket.
//
// One JSON object per line.  A request {"op": ..., ...} gets one answer
// line: {"ok": true, ...} or {"error": {"domain": "NEVPNErrorDomain",
// "code": N, "message": "..."}}.  Ops:
//   list                      -> {"profiles": [profile...], "statuses": {uuid: status}}
//   save {"profile": p}       -> {"profile": p}  (a new one gets its uuid)
//   remove {"uuid"}           -> {}
//   start {"uuid", "options"} -> {}              (status follows by watch)
//   stop {"uuid"}             -> {}              (no session: `Wendrow down`
//                                                 runs, an error when it fails)
//   message {"uuid", "data"}  -> {"reply": base64 or null}
//   watch                     -> {} then {"uuid", "status"} lines until the
//                                client hangs up
// A profile: {"uuid", "localizedDescription", "enabled", "onDemandEnabled",
// "protocol": null or {"serverAddress", "providerBundleIdentifier",
// "providerConfiguration", "includeAllNetworks", "excludeLocalNetworks"}}.
//
// Error codes (NEVPNErrorDomain): 1 invalid configuration, 2 the profile is
// disabled, 4 the profile changed since it was read (stale), 5 the user's
// consent to add a VPN configuration was refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace vpnservice {

inline constexpr const char* kErrorDomain = "NEVPNErrorDomain";
enum ErrorCode : int { kConfigurationInvalid = 1, kConfigurationDisabled = 2, kConfigurationStale = 4,
                       kPermissionDenied = 5 };

// Longest request or answer line.
inline constexpr size_t kMaxLine = 1 << 20;

nlohmann::json ErrorAnswer(int code, const std::string& message);

// Reads one line (without its newline) from a socket or pipe; an error at
// EOF, on a line longer than kMaxLine, or when `timeoutMs` passes (-1: none).
base::Result<std::string> ReadLine(int fd, std::string& buffer, int timeoutMs);
// Writes `doc` and a newline.
base::Error WriteLine(int fd, const nlohmann::json& doc);

std::string Base64Encode(const std::vector<uint8_t>& bytes);
std::optional<std::vector<uint8_t>> Base64Decode(const std::string& text);

}  // namespace vpnservice
