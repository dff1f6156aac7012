// Leg metadata: how the client treats the alternative outbound paths (legs)
// of an engine configuration.  Three sources: the "qxLegs" object of the
// configuration itself, the sibling keys of the "xray" node ("legSelect",
// "legProbe", "legUdp", "legTolerance", "requiredLegs"), and the per-outbound
// marks "required" and "cost".  This file holds their records, the JSON form
// of "qxLegs", the loose value readers, the mode choosers and the refusal of
// required legs by cores that cannot honour them.
//
// Thread-safety: pure functions and plain records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/supervision/reconnect_policy.h"  // kLegToleranceDefaultMs
#include "core/config/xray/values.h"
#include "platform/base/errors.h"

namespace config {

inline constexpr int64_t kLegToleranceMaxMs = 5000;

struct qxLegsDrop {
  std::string tag, why, kind;  // kind "awg" marks a dropped AmneziaWG leg
};

struct xrayLegDropped {
  std::string Tag, Why;
};

// The metadata as the leg plan and its consumers carry it.
struct xrayLegsMeta {
  std::string Select, Probe, UDP;
  std::vector<std::string> Required;  // sorted, unique, no empty tag
  std::map<std::string, double> Costs;
  std::vector<xrayLegDropped> Dropped;
  int64_t ToleranceMs = -1;
};

// The parsed "qxLegs" object.
struct qxLegs {
  std::string select;  // "", "glue" or "xray"
  std::string probe;   // "", "lazy" or "rank"
  std::string udp;     // "", "search" or "follow"
  int64_t tolerance = -1;
  std::vector<std::string> required;
  std::map<std::string, double> costs;
  std::vector<qxLegsDrop> dropped;

  // The JSON form, or nullopt when there is nothing to write.
  std::optional<ConfigNode> asMap() const;
  xrayLegsMeta meta() const;
};

// The sibling keys of one "xray" node.
struct xrayLegSiblings {
  std::string legSelect, legProbe, legUdp;  // lower-cased texts
  std::vector<std::string> requiredLegs;
  std::string legTolerance;  // as served (not lower-cased)
};

// The leg policy the engine runtime passes to the leg code: the backend's
// reconnect policy as far as legs go.
struct legPolicy {
  std::string legSelect, legProbe;
  int64_t toleranceMs = -1;
  bool awgOff = false;
  bool hy2Off = false;
  bool bulk = false;       // bulkProbe
  bool blockUDP = false;   // the transport's traffic policy, filled by its owner
  bool blockQUIC = false;  // the same
  bool stallOff = false;   // legStallOff
  bool udpFullOff = false; // legUdpFullOff
};

// ---- Value readers ----
std::string xrayLegsText(const ConfigNode& v);
std::vector<std::string> xrayLegsTagList(const ConfigNode& v);
bool xrayLegsTruthy(const ConfigNode& v);
std::optional<double> xrayLegsCost(const ConfigNode& v);
std::optional<int64_t> xrayLegsParseTolerance(std::string_view text);
std::vector<std::string> xrayLegsSortedSet(const std::vector<std::string>& tags);

// ---- The "qxLegs" object ----
qxLegs qxLegsRead(const ConfigNode& v);
// Removes "qxLegs" in every spelling and reads it; the empty record when
// there was none.
qxLegs qxLegsTake(ConfigNode& cfg);
qxLegs qxLegsOfJSON(std::string_view json);
xrayLegsMeta xrayLegsMetaOf(std::string_view json);
xrayLegSiblings xrayLegSiblingsFrom(const ConfigNode& node);

// ---- Mode choosers ----
std::string xrayLegsSelectMode(std::string_view override, const xrayLegsMeta& m);
std::string xrayLegsProbeModeIn(const xrayLegsMeta& m, const legPolicy& p);

// "required legs cannot be honoured by the <form> form" when the node names
// required legs.
base::Error legRefuseRequired(const ConfigNode& node, std::string_view form);

// ---- Outbound predicates ----
bool xrayLegsIsAWG(const ConfigNode& outbound);
bool xrayLegsIsBlackhole(const ConfigNode& outbound);
bool xrayLegsIsProxy(const ConfigNode* outbound);

}  // namespace config
