// The reconnect verdict: the core's word to the web interface on the tunnel
// (does it answer, is the core reconnecting by itself, does it ask for a
// full reconnect, why it cannot go on), kept in memory and in the state file
// "roska-reconnect-state".
//
// The file is one line of JSON, keys in this order:
//   {"alive":B,"reconnecting":B[,"escalate":true][,"acct":402][,"req":true],"ts":MS}
// "acct" and "req" appear only on a dead verdict.
//
// Thread-safety: every write of the verdict state and the file happens under
// reconnectStateMu(); the verdict values are atomics, so checks outside the
// lock see whole values.  The reading process (the app's core) takes no lock.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace config {

inline constexpr std::string_view kReconnectStateName = "roska-reconnect-state";
// Largest verdict file read back.
inline constexpr size_t kReconnectStateReadLimit = 4096;

// Serialises every writer of the verdict state and its file.
std::mutex& reconnectStateMu();

// The verdict state (all writes under reconnectStateMu()).
extern std::atomic<bool> verdictWritten;  // a verdict was written since the last clear
extern std::atomic<bool> verdictAlive;
extern std::atomic<bool> verdictReconnecting;
extern std::atomic<bool> verdictEscalate;
extern std::atomic<int32_t> verdictAcct;  // account status of the last refetch; 402 shows
extern std::atomic<bool> verdictReq;      // the required route is unavailable
extern std::atomic<int64_t> verdictEpoch; // epoch of the last leg verdict; 0 after a clear

// The verdict line for the given flags and state, stamped `tsMs`.
std::string formatReconnectState(bool alive, bool reconnecting, bool escalate, int32_t acct, bool req,
                                 int64_t tsMs);

// Writes a verdict; the caller holds reconnectStateMu().  A failed write is
// ignored (the in-memory state is updated all the same).
void writeReconnectStateLocked(bool alive, bool reconnecting, bool escalate);
// The same under the lock.
void writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate);

// True for a verdict file owner this process trusts: its effective user or
// the superuser.
bool reconnectStateTrustedOwner(const struct stat& st);

// The verdict file's bytes (at most 4096): the regular file of a trusted
// owner, looked up without following links.
base::Result<std::string> readReconnectStateFile();

// Removes the verdict file through the directory handle; failures ignored.
void removeReconnectStateFile();

// Clears the verdict state and removes the file; the caller holds the lock.
void clearReconnectStateLocked();
// The same under the lock (session end).
void clearReconnectState();

// Removes a file left by an earlier run unless this session has already
// written a verdict (tunnel build).
void ClearStaleReconnectState();

}  // namespace config
