// The route report: after every build the core writes a "VPN route
// selection" block into the route log (the route connected through, the
// reason, every other route offered with its state) and keeps the same
// decision in the route decision file (route_decision.h).
//
// This file has the block rendering shared with the engine and leg cores,
// the descriptions of a universal-proxy-platform options document's
// outbounds, that core's report from its URL-test results, the note of a
// plain Shadowsocks client, and the mark of a configuration check's start.
//
// Thread-safety: the report runs on its own task; each block is appended to
// the route log in one call, so blocks of different tasks never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/time.h"

namespace config {

// An outbound of the options document, as a generic map.
using sbOutbound = nlohmann::json;
using sbOutboundMap = std::map<std::string, sbOutbound>;

inline constexpr std::string_view kRouteBlockOpen = "━━━━━ VPN route selection ━━━━━";
inline constexpr std::string_view kRouteBlockClose = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";

// The protocol label of an outbound's "type" member.
std::string sbProtocolLabel(const sbOutbound& outbound);

// The outbounds by tag and the route's "final" tag of an options document;
// empty on a decoding failure.
std::pair<sbOutboundMap, std::string> sbOutboundsByTag(std::string_view options);

// "server" joined with its port ("[v6]:port" for a server with a colon), the
// server alone without a port, empty without a server.
std::string sbServerHostPort(const sbOutbound& outbound);
// The first usable port of the "server_ports" list, or empty.
std::string sbHopPort(const sbOutbound& outbound);
// The first spec (trimmed, cut at its first ':' or '-') that reads as a port
// 1-65535, in decimal; empty when none does.
std::string sbHopPortFromSpecs(const std::vector<std::string>& specs);
// The outbound's host:port, with " via " + its detour's host:port.
std::string sbRouteServer(const sbOutboundMap& outbounds, const std::string& tag);
// "LABEL → host:port via host:port  [tag]", or the tag when unknown.
std::string sbDescribeRoute(const sbOutboundMap& outbounds, const std::string& tag);

// One alternative of a block section.
struct routeAlt {
  std::string desc;
  std::string reason;
};

// A whole block with one section (opening line, section, closing line).
std::string renderPoolRouteBlockNotes(std::string_view connected, std::string_view reason, bool live,
                                      const std::vector<std::string>& notes, const std::vector<routeAlt>& alts);

// What the universal-proxy-platform core's report reads from the running
// platform.
class RouteOutboundSource {
 public:
  struct Group {
    std::string tag;
    std::vector<std::string> members;
    std::string now;  // current member, empty while none
  };
  virtual ~RouteOutboundSource() = default;
  // The URL-test groups, in the manager's order.
  virtual std::vector<Group> urlTestGroups() = 0;
  // The tag whose history counts for `tag`: a group's current member, else
  // the tag itself.
  virtual std::string realTag(const std::string& tag) = 0;
};

class RouteHistorySource {
 public:
  virtual ~RouteHistorySource() = default;
  // The URL-test delay recorded for `tag`, nullopt without an entry.
  virtual std::optional<uint16_t> delay(const std::string& tag) = 0;
};

// How long the report waits for the URL tests, and how it sleeps.
struct RouteReportWait {
  base::Duration total = base::seconds(7);
  base::Duration poll = base::milliseconds(50);
  std::function<void(base::Duration)> sleep;  // empty: this thread sleeps
};

// The block and decision of the universal-proxy-platform core.  Without an
// outbound source it does nothing.
void reportRouteDecision(std::string_view options, RouteOutboundSource* outbounds, RouteHistorySource* history,
                         const RouteReportWait& wait = {});

// Set by every ordinary core build (which writes its own block), cleared at
// each configuration check's start.
extern std::atomic<bool> coreRouteLogged;

// Tells the connectivity check whether the route just built has one server
// (its first unreachable answer is then final) or offers alternatives;
// installed at start (default: nothing).
void setSingleServerRouteHook(std::function<void(bool single)> hook);
void noteSingleServerRoute(bool single);

// The reason text of a plain Shadowsocks client.
extern const std::string_view kShadowsocksRouteReason;

// The block and decision of a plain Shadowsocks client at the end of a
// configuration check (nothing when a core build already wrote its own).
void LogShadowsocksRoute(std::string_view server);

// The start of a configuration check: new route-log generation, decision
// file removed, core log rotated (or the memory log reset).
void BeginParseRoute();

// The dialer notes written before a universal-proxy-platform build; none on
// this platform.
std::vector<std::string> singboxWin7DialerPins(std::string_view options, bool flag);

}  // namespace config
