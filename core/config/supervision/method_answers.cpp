/*
 * Hands each question about the last session to the reader of its state. Only the reconnect state
 * can come back absent, and that is turned into an empty text here.
 */
#include "core/config/supervision/method_answers.h"

#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/supervision/session_traffic.h"
#include "core/config/supervision/telemetry.h"

namespace config {

std::string getReconnectStateAnswer() {
  auto data = readReconnectStateFile();
  return data ? *data : std::string();
}

std::string getTunnelExitInfoAnswer() { return ReadTunnelExitInfo(); }

std::string getLastSessionTrafficAnswer() { return ReadSessionTraffic(); }

std::string getLastRouteDecisionAnswer() { return ReadLastRouteDecision(); }

}  // namespace config
