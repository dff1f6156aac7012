// Answers of the method channel's questions about the last session, built
// from the state files the extension's core leaves in the shared state
// directory.  Each answers the empty text when there is nothing to tell,
// except the exit information, which is then the empty object "{}".
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>

namespace config {

// "GetReconnectState": the verdict file's text.
std::string getReconnectStateAnswer();
// "GetTunnelExitInfo": {"bootAt","health","lastExit","stop"}, each member
// only when known; "{}" when none is.
std::string getTunnelExitInfoAnswer();
// "GetLastSessionTraffic": {"up","down","total"}.
std::string getLastSessionTrafficAnswer();
// "GetLastRouteDecision": the route decision file's text.
std::string getLastRouteDecisionAnswer();

}  // namespace config
