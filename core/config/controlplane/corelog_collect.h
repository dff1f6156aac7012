// Collection of the core's and the extension's logs for the page
// ("GetSingboxLogs"): the history that was on disk when this process set
// its folder (once), the core log lines written since the previous pull
// (folded and capped), the pending liveness line, and the extension's new
// lines marked "[NE] ".  Each pull returns only what is new since the
// previous pull of this process; a rotation of the core log between pulls
// is followed through its ".prev" file, and a line is never split between
// pulls.
//
// Files of the state folder are opened through the state-file layer's
// no-follow open, read-only.
//
// Thread-safety: the pull lock serialises the launch snapshot and pulls;
// the extension-log anchor has the route log's anchor lock.
#pragma once

#include <string>

namespace config {

// The answer of "GetSingboxLogs".
std::string SingboxLogs();
// Records the core log files as they are now (until the first pull).
void snapshotSingboxLogAtLaunch();
// The extension's new lines, formatted.
std::string readNELogs();
// Forgets the snapshot, the cursors and the pulled flag (tests).
void resetSingboxLogPulls();

}  // namespace config
