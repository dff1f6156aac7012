/*
 * Posts one statistics report to the policy's notify host through the live transport. It works on
 * a snapshot of the reconnect policy, takes the queued telemetry events, builds a JSON body, seals
 * it and sends it. Taking the events empties their queue, so each failure after that point hands
 * them back for a later report, and only a 2xx reply uses them up.
 */
#include "core/config/controlplane/stats.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/config/controlplane/apienc.h"
#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/redact.h"
#include "core/config/controlplane/refetch.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/telemetry.h"
#include "core/useragent/useragent.h"
#include "platform/http/transport.h"

namespace config {
namespace {

// Only the first queued entries go back; anything behind them in the list is cut off. With 5
// events and queued 3, the first 3 return. The min keeps resize from adding blank events.
void putBack(std::vector<telemEvent>& events, size_t queued) {
  if (queued == 0) return;
  events.resize(std::min(queued, events.size()));
  telemPutBack(std::move(events));
}

}  // namespace

void reconnectSendStatsCore(const liveTransportPtr& t, std::string_view coreSwitch, bool coreFallback) {
  if (!t) return;
  reconnectPolicy p = reconnectPolicySnapshot();
  auto identity = useragent::currentClientIdentity(p.productCode);
  // Tested before the host, so opting out discards waiting events even when no report could be
  // sent.
  if (p.noStats) {
    telemDropEvents();
    logReconnectGated("reconnect /app/v1/stats skipped (doNotSendStats)");
    return;
  }
  // Returns before the events are taken, so they stay queued.
  if (p.notifyHost.empty() || p.uuid.empty()) return;

  auto [events, queued] = telemTakeEvents();
  std::string body;
  try {
    nlohmann::ordered_json b;
    b["appVersion"] = identity.appVersion;
    b["connectedAt"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (coreFallback) b["coreFallback"] = true;
    if (!coreSwitch.empty()) b["coreSwitch"] = std::string(coreSwitch);
    // The events are copied into the JSON, which leaves the list intact for putBack.
    if (!events.empty()) b["events"] = events;
    b["from"] = "core";
    b["osVersion"] = p.osVersion;
    b["platform"] = identity.platform;
    b["reconnect"] = true;
    std::string route = ReadLastRouteDecision();
    // Parsing the stored route can throw, as can dump on text that is not UTF-8; the catch then
    // returns the events and sends nothing.
    if (!route.empty()) b["route"] = nlohmann::ordered_json::parse(routeDecisionForReport(route));
    if (!p.sessionID.empty()) b["sessionId"] = p.sessionID;
    b["uuid"] = p.deviceUUID.empty() ? p.uuid : p.deviceUUID;
    body = b.dump();
  } catch (const nlohmann::json::exception&) {
    putBack(events, queued);
    return;
  }

  std::string url = "https://" + p.notifyHost + "/app/v1/stats?token=" + queryEscape(p.uuid);
  auto sealed = APIEncSealPOST(url, body);
  // An unsealed body goes on only when no key is configured or the URL is not our API.
  if (!sealed.sealed && apiEncKeyConfigured() && APIEncIsOurAPI(url)) {
    putBack(events, queued);
    logReconnect("reconnect /app/v1/stats: sealing failed - not sent in the clear");
    return;
  }
  auto req = http::NewRequest(base::Context::Background(), "POST", sealed.url, sealed.body);
  if (!req) {
    putBack(events, queued);
    return;
  }
  req->header.Set("Content-Type", "application/json;charset=UTF-8");
  req->header.Set("Product-Code", identity.productCode);
  req->header.Set("User-Agent", identity.userAgent);

  http::Client client = tunnelHTTPClient(t);
  auto resp = client.Do(std::move(*req));
  if (!resp) {
    putBack(events, queued);
    logReconnect("reconnect /app/v1/stats POST failed ({})", sbFetchErr(resp.error()));
    return;
  }
  const int status = (*resp)->statusCode;
  (*resp)->body->Close();
  const bool ok = status >= 200 && status <= 299;
  if (!ok) putBack(events, queued);
  // Success is silent; the lines below report a status outside 200 to 299, with the session ID cut
  // to eight bytes.
  if (ok) return;
  if (!p.sessionID.empty()) {
    std::string sid = p.sessionID.size() > 8 ? p.sessionID.substr(0, 8) + "…" : p.sessionID;
    logReconnect("reconnect /app/v1/stats POSTed (HTTP {}, session {})", status, sid);
  } else {
    logReconnect("reconnect /app/v1/stats POSTed (HTTP {})", status);
  }
}

}  // namespace config
