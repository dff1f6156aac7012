// How the leg selectors' decisions leave them, and the small services
// through which the rest of the core reaches a selector or its settings.
//
// A selector publishes through two hooks, no-ops until
// `installLegPublication()` runs at start:
//   legVerdictPublish(epoch, alive, required, tag, cause)
//     -> the reconnect state file, the supervisor's wake-up, telemetry;
//   legPinsPublish(epoch, transport, died, snapshot)
//     -> queued; one drain task writes the route decision ("roska-route"),
//        logs the route block and notes "dead"/"pin" leg events.
// Work for a connection epoch that is no longer current is dropped.
//
// Thread-safety: the hooks may be called from any task (never under a
// selector's lock); each publication record has its own mutex, never nested.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/controlplane/refetch.h"
#include "core/config/legs/meta.h"
#include "core/config/legsvc/route_block.h"
#include "core/config/legsvc/snapshot.h"
#include "core/config/liveness/live_transport.h"

namespace config {

// ---- Hooks ----

using legVerdictPublishFn =
    std::function<void(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause)>;
using legPinsPublishFn =
    std::function<void(int64_t epoch, const liveTransportPtr& t, bool died, const legSelSnapshot& s)>;

// Call the installed publishers (no-ops before installation).
void legVerdictPublish(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause);
void legPinsPublish(int64_t epoch, const liveTransportPtr& t, bool died, const legSelSnapshot& s);
// Replace the publishers (tests; the start-up installs the real ones).
void setLegVerdictPublish(legVerdictPublishFn fn);
void setLegPinsPublish(legPinsPublishFn fn);
// The statistics report after a failover (default: the report for `t`).
void setLegPostFailoverStats(std::function<void(const liveTransportPtr&)> fn);

// Installs the real publishers and the refetch's leg values.  Idempotent.
void installLegPublication();

// ---- The publishers ----

void legVerdictPublishImpl(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause);
bool legVerdictEvent(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause);
void legPinsPublishImpl(int64_t epoch, const liveTransportPtr& t, bool died, const legSelSnapshot& s);
void legNoteSnapshot(int64_t epoch, const legSelSnapshot& s);
bool legPinsNewSwitch(int64_t epoch, const legSnapSwitch& sw);
void legPostFailoverReport(int64_t epoch, const liveTransportPtr& t);
// Waits until the pins queue is drained (tests and orderly shutdown).
void legPinsWaitIdle();

extern std::atomic<int64_t> legPostFailoverDelayMs;    // 3 s
extern std::atomic<int64_t> legPostFailoverSpacingMs;  // 60 s

// The route-description operation a transport may offer: (label, first hop).
class legRouteInfo {
 public:
  virtual ~legRouteInfo() = default;
  virtual std::pair<std::string, std::string> legRoute(std::string_view tag) = 0;
};

// The per-job route description: the transport's answer (asked once per
// tag), else "awg/udp/xray", "xray" or "<kind>/xray".
legRouteOfFn legRouteOfFor(const liveTransportPtr& t);

// ---- Services ----

// The leg policy now (reconnect policy fields; blockUDP/blockQUIC false).
legPolicy legPolicyNow();
// "https://<notifyHost>/app/v1/server/16kb?id=<n>&raw=1&n=32768", or "" when
// bulk probing is off or the host fails the mirror check.
std::string legBulkURL();
// The refetch's leg values of the live transport's selector (all empty
// without one).
legRefetchValues legRefetchQuery();
std::string legQueryToken(std::string_view text);
bool legSameRequired(std::string_view coreKind, std::string_view configJSON, std::vector<std::string> tags);

}  // namespace config
