// The route log: the one human-readable log of the core.
//
// It is the same file as the engines' core log ("roska-singbox.log" in the
// state/log directory), so engine lines and the core's own lines stand in
// the order they happened.  Lines are plain text, one event per line,
// stamped "[hh:mm:ss] " with the local time and, by convention of their
// writers, a bracketed topic ("[reconnect]", "[mem]", "[connect]", ...).
//
// While no log directory is set, lines collect in memory; the log
// collection drains them (`drainRouteLog`).  Once a directory is set, every
// line is one open, one write and one close of the file through the
// state-file layer (no handle is kept, nothing is buffered).
//
// Lock order: `routeLogMu` is never held together with a gate's lock
// (loggate.h); `logDirMu` and `logAnchorMu` are held only to copy values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace config {

inline constexpr std::string_view kSingboxLogName = "roska-singbox.log";

using LogTime = std::chrono::system_clock::time_point;

// ---- Directory and paths ----

// Handler of the method "SetSingboxLogDir": stores `dir` with surrounding
// white space removed (empty unsets it).  The first call of the process
// anchors the extension log; every call asks the log collection for its
// launch snapshot (see setSnapshotSingboxLogAtLaunch).
void SetSingboxLogDir(std::string_view dir);

// The log directory; empty while unset.
std::string singboxLogDirGet();

// With a directory set, <dir>/roska-singbox.log; else the state-file path of
// that name (brand-suffixed, in the temporary directory).
std::string singboxLogPath();

// `singboxLogPath` when a directory is set, else empty (lines go to memory).
std::string routeLogFile();

// The path of a state file of this process: the state directory (the log
// directory, else $TMPDIR, else "/tmp") joined with `brandStateName` of
// `name` for this build's brand.
std::string stateFilePath(std::string_view name);

// The newest extension log file and its size when the log directory was
// first set; empty path when there was none.
struct ExtensionLogAnchor {
  std::string path;
  int64_t size = 0;
};
ExtensionLogAnchor extensionLogAnchor();

// Runs `fn` on the extension-log anchor under its lock (the log
// collection advances it at each pull).
void withExtensionLogAnchor(const std::function<void(ExtensionLogAnchor&)>& fn);

// The newest "*.log" file (not a directory) of a folder, by modification
// time, equal times keeping the first in name order; "" when none.
std::string newestExtensionLogFile(const std::string& folder);

// True once SetSingboxLogDir has been called in this process.
bool singboxLogDirWasSet();

// The log collection's launch snapshot (`snapshotSingboxLogAtLaunch`),
// called by every SetSingboxLogDir.  Installed at start; default: nothing.
void setSnapshotSingboxLogAtLaunch(std::function<void()> fn);

// Root of the extension's log folders (on macOS "/Library/Logs"; here the
// platform's log root, locations::LogRoot(), unless set); a setting so tests
// can point it elsewhere.  An empty root goes back to the platform's.
void setNELogsRoot(std::string root);
std::string neLogsRoot();

// The extension's log folder for a log directory: the root joined with the
// name of the directory's parent folder; empty when the directory is empty
// or that name is ".", ".." or "/".
std::string neLogsDirFor(std::string_view logDir);

// ---- Lines ----

// Stamps, terminates and appends one line.  A line that cannot be written
// is dropped.
void appendRouteLog(std::string_view line);

// Returns the memory buffer and empties it.
std::string drainRouteLog();

// Increments the generation, records the reset time and empties the memory
// buffer.  Every ordinary core build calls it before building.
void resetRouteLog();

// The route-log generation: bumped by every reset and every parse start.
int64_t routeLogGeneration();
void bumpRouteLogGeneration();
// Time of the last resetRouteLog, in nanoseconds since the Unix epoch.
int64_t routeLogResetAt();

// Serialises appends, the memory buffer and the rotation at a parse start
// (whose caller holds it while it rotates the core log).
std::mutex& routeLogMu();

// The current local time for stamps.  Tests may install another clock
// (nullptr restores the system clock).
LogTime logClock();
void setLogClock(LogTime (*clock)());

// "hh:mm:ss" of `t` in the local zone, 24-hour clock.
std::string logStampOf(LogTime t);

// Leading line breaks stay in front; a rest that already begins with
// "[dd:dd:dd] " is left alone; otherwise "[" + stamp + "] " goes before it.
std::string stampRouteLine(std::string_view line, LogTime t);

// The connectivity check's local-network retry note as a route-log line:
// "[hh:mm:ss] [connect] <note>".
void localNetRetryNote(std::string_view note);

}  // namespace config
