// The leg plan of one engine pool and the classification of its legs: what
// each leg is (transport family, wire class, server, identity), which are
// unusable and why, which balancers route over them, and which outbound is
// the engine's default.  Built by xrayBuildPlanNotes (plan.h), repaired by
// the isolation after a failed instance build, then shared read-only by the
// engine runtime and the leg selector.
//
// Thread-safety: the classifiers are pure; a plan is written only by its
// builder and the isolation step, before it is published.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config/awg/awg_config.h"
#include "core/config/legs/meta.h"
#include "core/config/legs/readers.h"

namespace config {

using awgConfigPtr = std::shared_ptr<const awgConfig>;

struct xrayLeg {
  std::string tag;
  std::string kind;   // awg, hy2, ss, xhttp, vision, mux, vless, other
  std::string klass;  // wire class: awg, quic, tls, tcp
  std::string addr;
  std::string fate;
  std::string id;
  bool carrierShared = false;
  bool muxTCP = false;
  bool udp = false;
  bool required = false;
  bool broken = false;
  std::string brokenWhy;
  double cost = 1;
  int64_t order = 0;
  awgConfigPtr awg;
  bool rank = false;
  bool udp443Refused = false;
};

struct xrayLegBalancer {
  std::string tag;
  bool tcp = false, udp = false;
  std::vector<std::string> members;
};

struct xrayLegPlan {
  bool engine = false;
  xrayLegsMeta meta;
  std::vector<std::shared_ptr<xrayLeg>> legs;
  std::map<std::string, std::shared_ptr<xrayLeg>> byTag;
  std::vector<xrayLegBalancer> balancers;
  std::string defaultTag;
  std::string firstHopAddr;
  uint64_t poolHash = 0;
};

std::string xrayLegsStreamNetwork(const ConfigNode& ob);
std::string xrayLegsSecurity(const ConfigNode& ob);
bool xrayLegsVisionFlow(const ConfigNode& ob);
bool xrayLegsMuxTCP(const ConfigNode& ob);
bool xrayLegsRefusesUDP443(const ConfigNode& ob);
std::string xrayLegsKind(const ConfigNode& ob);
std::string xrayLegsWireClass(const ConfigNode& ob);
bool xrayLegsCarrierShared(const ConfigNode& ob);
std::string xrayLegsServer(const ConfigNode& ob);

std::string xrayLegsHost(std::string_view addr);
bool xrayLegsSameHost(std::string_view a, std::string_view b);
std::string xrayLegsID(std::string_view tag, std::string_view addr);

std::string xrayLegsFirstHop(const ConfigNode& outbounds, const xrayTagIndex& idx);
std::set<std::string> xrayLegsRoutable(ConfigNode& cfg, const ConfigNode& outbounds, bool engine,
                                       const std::vector<std::string>& required);
std::set<std::string> xrayLegsLegSet(const xrayTagIndex& idx, const std::vector<std::string>& tags,
                                     const std::map<std::string, qxLegsDrop>& dropped);

struct legEscape {
  bool allowed = true;
  std::string reason;
};
// Whether a leg's sockets may leave the tunnel on this platform.  This
// platform lets every leg out.
legEscape legEscapeOK(const xrayLeg& leg, std::string_view firstHopHost);

}  // namespace config
