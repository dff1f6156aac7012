// The liveness supervisor: one long-lived task per connection epoch that
// probes the tunnel's exit every cycle, keeps the reconnect verdict up to
// date, writes the connection's health story to the route log, and, when
// two probes in a row fail, climbs the outage ladder: fetch a fresh
// configuration, re-dial in-core, switch cores in-core, or ask the app for a
// full reconnect (the verdict's escalate flag).  It never closes the tunnel.
//
//   startLivenessSupervisor(epoch, transport);   // by every core build that takes an epoch
//
// Every timing is a setting read at use: the eight words of the timing
// profile (livenessTimingOverride), and the package values in
// supervisorSettings (back-off cap, required-leg caps, report delay, roll-up
// period, prefetch lifetime).  The control plane is reached through
// controlPlaneHooks, installed at start by the control plane; until then a
// fetch answers nothing and a report sends nothing.
//
// Thread-safety: the supervisor's local state lives on its task; the budget,
// the prefetch cache and the hooks each have their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/liveness/live_transport.h"
#include "core/configyaml/node.h"
#include "platform/base/time.h"

namespace config {

// ---- Timing ----

struct livenessTiming {
  base::Duration probeInterval = std::chrono::seconds(30);
  base::Duration confirmDelay = std::chrono::seconds(5);
  base::Duration wakeSlack = std::chrono::seconds(60);
  base::Duration idleSpan = std::chrono::seconds(60);
  base::Duration idleSlice = std::chrono::seconds(5);
  base::Duration dialStagger = std::chrono::seconds(2);
  int64_t badRTTFloorMs = 900;
  base::Duration prefetchEvery = std::chrono::seconds(300);
};
// A profile that replaces the default when set (none in production).
void setLivenessTimingOverride(std::optional<livenessTiming> t);
livenessTiming curLivenessTiming();

struct supervisorSettings {
  base::Duration backoffCap = std::chrono::seconds(300);
  base::Duration requiredProbeCap = std::chrono::seconds(60);
  base::Duration requiredFetchEvery = std::chrono::seconds(300);
  base::Duration statsDelay = std::chrono::seconds(3);
  base::Duration rollupEvery = std::chrono::seconds(600);
  base::Duration prefetchLifetime = std::chrono::seconds(900);
};
void setSupervisorSettings(const supervisorSettings& s);
supervisorSettings curSupervisorSettings();

// The policy's probe interval when above 9 s, else the profile's.
base::Duration reconnectProbeInterval();

// Wall clock of the wake/suspend test (tests may drive it).
using wallClockFn = std::chrono::system_clock::time_point (*)();
void setSupervisorWallClock(wallClockFn f);

// ---- Re-dial budget ----

void reconnResetBudget();
void reconnBumpBudget();
int currentReconnCount();
base::Duration reconnBackoff();

// ---- Control plane ----

struct freshFetchResult {
  std::string cfg;
  bool otherCore = false;
  std::optional<configyaml::ConfigNode> otherNode;
  std::string otherKind;
  bool answered = false;
  std::string mirror;
  int acct = 0;
  bool reqUnavailable = false;
  std::string reqTag;
  bool asked = false;
};

// Collects a fetch's own log lines instead of writing them.
class fetchLogSink {
 public:
  void add(std::string_view line);
  // Writes the kept lines as "[reconnect]" lines, then how many were
  // dropped.
  void flush();
  // A short reason from the last line, or `def`.
  std::string why(std::string_view def) const;
  size_t size() const;

 private:
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> lines;  // stamp, text
  int dropped = 0;
};
using fetchLogSinkPtr = std::shared_ptr<fetchLogSink>;

struct controlPlaneHooks {
  // A fresh configuration of this location (singbox form when asked).
  std::function<freshFetchResult(int64_t epoch, std::string_view coreKind, bool singboxForm,
                                 const fetchLogSinkPtr& sink)>
      fetchFresh;
  // One refetch through the live transport; empty on failure.
  std::function<std::string(const liveTransportPtr&, const fetchLogSinkPtr& sink)> fetchViaTunnel;
  // The statistics report of a reconnect.
  std::function<void(const liveTransportPtr&, std::string_view coreSwitchNote, bool coreFallback)> sendStats;
  // The engine configuration's required leg tags.
  std::function<std::vector<std::string>(std::string_view cfg)> requiredTagsOf;
  // Whether a configuration keeps the session's required legs.
  std::function<bool(std::string_view kind, std::string_view cfg, const std::vector<std::string>& req)>
      legSameRequired;
  // Forget the mirror hunt's state (session end).
  std::function<void()> mirrorReset;
};
void setControlPlaneHooks(controlPlaneHooks h);
std::shared_ptr<const controlPlaneHooks> controlPlane();

// ---- Prefetch cache and report tasks ----

void storePrefetchedConfigKind(int64_t epoch, std::string_view kind, std::string_view cfg);
std::string takePrefetchedConfigKind(int64_t epoch, std::string_view kind);
void clearPrefetchedConfig();
void resetPrefetchHash();
uint64_t prefetchHashNow();

// The ClientHello extras slot of the engine (kept with a cached config).
struct xrayUTLSExtras {
  std::string raw;
  bool disablePQ = false;
};
// A node's "clientHelloRaw" and its post-quantum switch ("disablePQ" true
// or "allowPQ" false; booleans, or texts 1/yes/true and 0/no/false).
xrayUTLSExtras utlsExtrasFrom(const configyaml::ConfigNode& node);
void setFreshXrayUTLSExtras(std::shared_ptr<const xrayUTLSExtras> e);
std::shared_ptr<const xrayUTLSExtras> freshXrayUTLSExtrasNow();

void prefetchTask(int64_t epoch, liveTransportPtr t);
void statsAfterSwitch(liveTransportPtr t, int64_t epoch, std::string oldKind, bool fallback);
void statsAfterRedial(liveTransportPtr t, int64_t epoch);

// ---- UDP route changes (installed by the traffic policy) ----

extern std::function<void(int64_t epoch, const liveTransportPtr&)> noteUDPRouteChangedHook;

// ---- Supervisor ----

void startLivenessSupervisor(int64_t epoch, liveTransportPtr t);

// Whether the given core kind is due for a core fallback.
bool coreFallbackDue(std::string_view kind, int sameRedials, bool fallbackTried);

// Encodes a configuration node as JSON text.
std::string configNodeJSON(const configyaml::ConfigNode& n);

// Supervisor tasks of this process still running (for tests and shutdown).
int supervisorTasksRunning();

// What the supervisor of the live connection last saw, for a host that shows
// it itself (Wendrow's status; the app reads the verdict file instead).
// Times are Unix milliseconds, 0 = never.
struct supervisorSeen {
  bool running = false;       // a supervisor runs for the current connection epoch
  bool reconnecting = false;  // the policy lets it probe and reconnect (or required legs do)
  int64_t probeIntervalSec = 0;
  int64_t lastProbeUnixMs = 0;
  bool lastProbeAlive = false;
  int64_t lastProbeRttMs = 0;
  int64_t outageSinceUnixMs = 0;  // the first failed probe of the outage that runs
  int redials = 0;                // re-dials of the re-dial budget (since the last answer)
};
// A copy of the record; `running` is false once the epoch has moved on.
supervisorSeen lastSupervisorSeen();

}  // namespace config
