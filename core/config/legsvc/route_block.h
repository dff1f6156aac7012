// The selector's route as the app and the route log see it: the route
// object (the route decision of "roska-route" with its "sel" and "dbg"
// parts, fitted to 4096 bytes of JSON) and the route block (the multi-line
// "VPN route selection" block, condensed to one line when the same legs and
// states were logged within 600 s).
//
// Every text that reaches the log is folded to one line; every cut is by
// bytes at a UTF-8 character boundary.
//
// Thread-safety: all pure but `legRouteBlockLog`, whose gate has its own
// mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/legsvc/snapshot.h"
#include "core/config/supervision/route_decision.h"

namespace config {

// (description, server) of a leg, e.g. ("vless/ws/xray", "host:443").
using legRouteOfFn = std::function<std::pair<std::string, std::string>(std::string_view tag, std::string_view kind)>;

inline constexpr size_t legRouteLimit = 4096;

routeDecision legRouteObjectWith(const legRouteOfFn& routeOf, const legSelSnapshot& s);
routeDecision legRouteFit(size_t limit, routeDecision d);
std::string legChosenReason(const legSelSnapshot& s);
std::string legDbgErr(std::string_view text);

void legRouteBlockLog(int64_t epoch, const legRouteOfFn& routeOf, const legSelSnapshot& s);
std::string legRouteBlock(const legRouteOfFn& routeOf, const legSelSnapshot& s);
std::string legRouteBlockKey(const legSelSnapshot& s);
std::string legRouteBlockState(const legSnapLeg& leg, const legSelSnapshot& s);
std::string legKindNote(std::string_view kind, std::string_view description);

// The block's repeat window (600 s).
extern std::atomic<int64_t> legRouteBlockRepeatMs;

}  // namespace config
