// The route decision: which route the tunnel took and why, kept for the app
// as a small JSON document in the state file "roska-route".  The page reads
// it ("GetLastRouteDecision"); the statistics report sends it without its
// debugging member.
//
// Document (keys in this order; "sel" and "dbg" only when present):
//   {"chosen":ROUTE,"alternatives":[ROUTE...],"sel":{...},"dbg":{...}}
//   ROUTE = {"protocol":..,"name":..,"server":..,"reason":..,"rttMs":N}
// Texts carry UTF-8 as is, and <, > and & as \u003c, \u003e and \u0026.
//
// Thread-safety: the file is replaced by atomic renames; the functions hold
// no lock of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace config {

inline constexpr std::string_view kRouteDecisionName = "roska-route";
inline constexpr size_t kRouteDecisionReadLimit = 1 << 20;

struct rdRoute {
  std::string protocol;
  std::string name;
  std::string server;
  std::string reason;
  uint16_t rttMs = 0;
};

struct rdSelLeg {
  std::string tag;
  std::string kind;
  std::string st;
  std::string why;    // left out when empty
  int64_t rttMs = 0;  // left out when 0
};

struct rdSelDrop {
  std::string tag;
  std::string why;
};

struct rdSelSwitch {
  int64_t t = 0;
  std::string from;
  std::string to;
  std::string why;
};

struct rdSel {
  int64_t v = 0;
  std::string mode;
  std::string udp;
  int64_t raceMs = 0;
  int64_t touched = 0;
  std::vector<std::string> req;
  std::vector<rdSelDrop> dropped;
  bool off = false;
  int64_t mis = 0;
  std::vector<rdSelLeg> legs;
  std::vector<rdSelSwitch> sw;
};

struct rdDbg {
  std::map<std::string, std::string> err;  // left out when empty
  std::map<std::string, int64_t> udpMs;    // left out when empty
  std::string race;                        // left out when empty
};

struct routeDecision {
  rdRoute chosen;
  std::vector<rdRoute> alternatives;
  std::optional<rdSel> sel;
  std::optional<rdDbg> dbg;
};

// The decision as JSON text.
std::string encodeRouteDecision(const routeDecision& d);
// Decodes a document (keys matched regardless of letter case, unknown keys
// ignored); a value of the wrong type is an error.
base::Result<routeDecision> decodeRouteDecision(std::string_view text);

// Writes the decision to "roska-route" when its chosen route has a protocol;
// errors are ignored.
void SetLastRouteDecision(const routeDecision& d);
// The file's text (at most 1 MiB), or empty.
std::string ReadLastRouteDecision();
// Removes the file; errors are ignored.
void ClearRouteDecision();

// The document without its "dbg" member for the statistics report; any text
// without one (or that does not decode) is answered unchanged.
std::string routeDecisionForReport(std::string_view text);

}  // namespace config
