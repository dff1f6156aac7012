// The reconnect policy the service's backend hands the client: whether the
// core reconnects by itself, its probe interval, statistics, the identity
// and client signals relayed by the control plane, mirror hosts and the
// leg switches of the engine pool.
//
// The platform passes it as JSON text, directly ("SetReconnectPolicy") or
// as a file whose path it sets ("SetReconnectPolicyPath") and which the
// supervisor re-reads at every cycle.  The core keeps exactly one snapshot;
// every accepted document replaces it whole.
//
// Host texts ("notifyHost", "notifyHosts") become URLs of identity-bearing
// requests, so only host names and IP literals (with an optional port) are
// kept; anything else is dropped.  The policy file is read through the
// state-file layer's guarded read (no link followed, regular file only,
// bounded).
//
// Thread-safety: the snapshot is guarded by a read-write lock
// (SetReconnectPolicy is the only writer; readers copy under the read
// lock).  The tolerance note has its own small lock; the file path is
// replaced atomically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/errors.h"

namespace config {

inline constexpr size_t kPolicyMaxNotifyHosts = 8;
inline constexpr size_t kPolicyMaxHostLen = 255;
// Largest policy file read.
inline constexpr size_t kPolicyFileReadLimit = 1 << 20;
// The leg policy's default tolerance, named in the tolerance note.
inline constexpr int kLegToleranceDefaultMs = 200;

struct reconnectPolicy {
  bool enabled = false;
  bool noStats = false;
  int64_t probeIntervalSec = 0;
  std::string notifyHost;
  std::string uuid;
  std::string productCode;
  std::string location;
  std::string userAgent;
  std::string appVersion;
  std::string platform;
  std::string osVersion;
  std::string deviceUUID;
  std::string clientMetric;
  std::string clientId;
  std::string clientRev;
  std::string clientIt;
  std::string clientBc;
  std::string clientEnv;
  std::string clientChk;
  std::string clientSys;
  std::string proof;
  std::string proofError;
  std::string clientSn;
  std::string clientUp;
  std::string clientLd;
  std::vector<std::string> notifyHosts;
  bool mirrorLocked = false;
  bool coreFallback = false;
  std::string sessionID;
  std::string legSelect;
  std::string legProbe;
  bool bulkProbe = false;
  bool awgLegOff = false;
  bool hy2LegOff = false;
  bool legStallOff = false;
  bool legUdpFullOff = false;
  bool legToleranceSet = false;
  int64_t legToleranceMs = 0;
};

// Decodes `json` and, on success, replaces the snapshot.  A document that is
// not JSON, not an object (null counts as an empty object) or gives a typed
// key a value of the wrong type is refused with an error and the previous
// snapshot stays.
base::Error SetReconnectPolicy(std::string_view json);
// The error SetReconnectPolicy would answer for `json`, without applying it.
base::Error CheckReconnectPolicy(std::string_view json);

// Stores the policy file's path (empty stops the re-reads).
void SetReconnectPolicyPath(std::string_view path);
std::string reconnectPolicyPath();

// Re-reads the policy file (when a path is set) and applies its content
// when it is not empty; a missing or unreadable file changes nothing.
void reloadReconnectPolicyFromFile();

// A copy of the snapshot.
reconnectPolicy reconnectPolicySnapshot();

// `enabled` and `noStats` of the snapshot.
bool reconnectEnabled();
bool reconnectPolicyNoStats();

// `text` without surrounding white space when it is a version-4 UUID
// (8-4-4-4-12 hex digits, third group starting with 4, fourth with 8, 9, a,
// b, A or B), else empty.
std::string ConfigSessionIDOf(std::string_view text);

// The tolerance of a raw "legTolerance" value.
struct LegTolerance {
  int64_t ms = 0;
  bool set = false;
  bool invalid = false;
};
LegTolerance parseLegTolerance(std::string_view raw);

}  // namespace config
