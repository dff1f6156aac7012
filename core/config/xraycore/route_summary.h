// Route summaries of an engine configuration run on the engine's own
// routing: the summary of the first outbound and its one-line form for the
// route log, the "VPN route selection" block (the route in use and the
// alternatives with reasons, from the observatory's verdict), the route
// decision record, and three facts the instance build needs (multiplexing,
// shared carriers, per-outbound shapes).
//
// Everything reads the normalised engine JSON as generic values; nothing is
// cached, nothing fails (undecodable input gives empty answers).
//
// Thread-safety: pure functions; xrayReportRouteDecision writes the state
// file atomically.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/values.h"
#include "core/config/xraycore/balancer_routes.h"

namespace config {

// The summary of one outbound.
struct xrayRouteSummary {
  std::string tag;
  std::string protocol;  // as written
  std::string network;   // "tcp" when absent ("udp" for an AmneziaWG outbound)
  std::string security;
  std::string flow;
  int64_t mux = 0;   // 0 unless multiplexing is enabled; then 8 or its concurrency
  int64_t xudp = 0;  // the mux's UDP concurrency when positive
  bool chained = false;
  // "Connected via xray: vless (tcp+tls, flow=…, mux=8/xudp=16, chained) [tag] → host:port"
  std::string line(std::string_view server) const;
};

// The per-outbound shape the instance build records.
struct xrayObShape {
  bool muxed = false;
  bool shared = false;
};

xrayRouteSummary xraySummarizeOutbound(const ConfigNode* outbound);
xrayRouteSummary xraySummarize(std::string_view json);
std::string xrayProtoLabel(std::string_view protocol);
std::map<std::string, ConfigNode> xrayOutboundsByTagMap(std::string_view json);
std::string xrayDescribeRoute(const std::map<std::string, ConfigNode>& outbounds, const std::string& tag);
std::string xrayBalancerStrategy(std::string_view json);
std::string xrayRenderSelection(std::string_view json, const std::vector<xrayMember>& members);
// Writes the configured default route as the last route decision.
void xrayReportRouteDecision(std::string_view json, std::string_view firstHop);

bool xrayAnyMuxEnabled(std::string_view json);
bool xrayAnySharedCarrier(std::string_view json);
// Absent (empty, `ok` false) when the JSON does not decode; AmneziaWG legs
// are entered as shared, not multiplexed.
std::map<std::string, xrayObShape> xrayOutboundShapes(std::string_view json, const std::vector<std::string>& awgLegs,
                                                        bool* ok = nullptr);

}  // namespace config
