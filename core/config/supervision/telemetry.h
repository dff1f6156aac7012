// Tunnel telemetry: a health record per tunnel session, a stop record at a
// regular end, a last-exit record for a session that ended without one, and
// a small ring of telemetry events for the statistics upload.
//
// Files in the state directory (each written whole, read with a 4096-byte
// limit):
//   "roska-tunnel-health"   the open session's health record, rewritten at
//                           every sample (at the start, then every 60 s)
//   "roska-tunnel-stop"     {"v":1,"sid":S,"ts":MS,"reason":R}
//   "roska-tunnel-lastexit" the health record of a session that ended
//                           without a stop record, plus "detectedAt"
// A record counts only when it decodes and its "sid" is above 0.
//
// With the reconnect policy's `noStats` neither events nor the health file
// are kept.
//
// Thread-safety: the health record and "rc" are guarded by telemMu, the ring
// by telemEventsMu; the two are never held together and files are written
// outside both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"
#include "platform/base/time.h"

namespace config {

inline constexpr std::string_view kTunnelHealthName = "roska-tunnel-health";
inline constexpr std::string_view kTunnelStopName = "roska-tunnel-stop";
inline constexpr std::string_view kTunnelLastExitName = "roska-tunnel-lastexit";
inline constexpr size_t kTelemReadLimit = 4096;
inline constexpr size_t kTelemMaxOtherEvents = 8;
inline constexpr size_t kTelemMaxLegEvents = 4;

struct tunnelHealth {
  int64_t v = 0;
  int64_t sid = 0;  // session start, Unix ms; 0 = no open session
  int64_t pid = 0;
  std::string proc;
  std::string core;  // left out of the JSON when empty
  int64_t ts = 0;
  int64_t fpMB = 0;
  int64_t peakFpMB = 0;
  int64_t availMB = 0;
  int64_t sysMB = 0;
  int64_t gor = 0;
  int64_t limMB = 0;
  int64_t rc = 0;
};

struct tunnelStop {
  int64_t v = 0;
  int64_t sid = 0;
  int64_t ts = 0;
  std::string reason;
};

struct tunnelLastExit {
  tunnelHealth health;
  int64_t detectedAt = 0;
};

// JSON texts of the records, members in file order.
std::string tunnelHealthJSON(const tunnelHealth& h);
std::string tunnelStopJSON(const tunnelStop& s);
std::string tunnelLastExitJSON(const tunnelLastExit& e);

// Decoded records: nullopt unless the text decodes and "sid" > 0.  Foreign
// "proc", "core" and "reason" values are emptied.
std::optional<tunnelHealth> parseTunnelHealth(std::string_view text);
std::optional<tunnelStop> parseTunnelStop(std::string_view text);
std::optional<tunnelLastExit> parseTunnelLastExit(std::string_view text);

// What the sampler and the exit information need from the rest of the
// process; installed at start.  Defaults: footprint unknown (-1), boot time
// unknown (0), no live core, the process's thread count.
struct TelemetryProbes {
  std::function<int64_t()> footprintBytes;  // physical footprint, negative when unknown
  std::function<int64_t()> bootTimeMs;      // system boot, Unix ms; <= 0 when unknown
  std::function<std::string()> liveCoreKind;
  std::function<int64_t()> liveTasks;
};
void setTelemetryProbes(TelemetryProbes probes);

// Memory statistics of the core's runtime.
struct telemMemStats {
  uint64_t sysBytes = 0;  // memory obtained from the system
};

// Opens the telemetry session; `limitBytes` is the core's memory limit.
void telemSessionStart(int64_t limitBytes);
// Refreshes and writes the health record.
void telemSample(std::optional<telemMemStats> stats);
// "fpMB" of the open session, -1 without one.
int64_t telemFootprintMB();
// Closes the session and writes its stop record ("close" or "abandoned"),
// unless the system's reason is already recorded for it.
void telemSessionEnd(std::string_view reason);
// Whether a telemetry session is open.
bool telemHasSession();
// A copy of the in-memory health record.
tunnelHealth telemHealthSnapshot();

// The system's stop reason ("ne:" and 1 to 3 digits); anything else is
// ignored.
void NoteTunnelStop(std::string_view text);

// {"bootAt","health","lastExit","stop"}, each member only when known; "{}"
// with nothing.
std::string ReadTunnelExitInfo();

// The policy's `noStats`.
bool telemStatsOff();

// An in-core reconnect of the supervisor.
void telemNoteInCoreReconnect(std::string_view coreKind, bool fresh, bool ok,
                              std::optional<base::TimePoint> startedAt, int attempt,
                              std::string_view coreSwitch);
// A leg event of the leg verdict and pin publishing.
void telemNoteLeg(std::string_view tag, std::string_view kind, std::string_view ev, std::string_view why);

// An event: a JSON object whose members keep their order.  Encode events
// with jsonText (json_text.h), which also copes with texts that are not
// valid UTF-8.
using telemEvent = nlohmann::ordered_json;

// The events to send and how many of them came from the ring (a "health"
// event is added while a session is open).
std::pair<std::vector<telemEvent>, size_t> telemTakeEvents();
// Puts taken events back in front of those added since.
void telemPutBack(std::vector<telemEvent> events);
// Empties the ring.
void telemDropEvents();
// A copy of the ring (for tests and diagnostics).
std::vector<telemEvent> telemEventsSnapshot();

}  // namespace config
