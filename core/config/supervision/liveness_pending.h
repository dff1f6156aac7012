// The pending liveness line: the newest roll-up summary not yet written to
// the route log, kept in the companion file beside the route log
// ("roska-singbox.log.live") so a log collection can include it, or in
// memory while no log directory is set.
//
// Thread-safety: one mutex guards the published record and the companion
// file's writes; the file is read outside it and compared inside it.
#pragma once

#include <string>
#include <string_view>

namespace config {

// The marker every pending line carries.
inline constexpr std::string_view kLivenessPendingMarker = "[reconnect] liveness (not summarised yet)";

// The companion file's path: the route log's path followed by ".live".
std::string livenessPendingPath();

// Publishes the newest pending line (empty clears it).  Publishing the line
// published last does nothing.
void publishLivenessPending(std::string_view line);

// The pending line for a log collection, followed by a line break; empty
// when there is none, it was returned already, or it is not one line with
// the marker.
std::string livenessPendingLine();

}  // namespace config
