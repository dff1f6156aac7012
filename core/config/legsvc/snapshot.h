// A copy of one leg selector's state, as the selector hands it to the
// publication (route decision, route block, telemetry) and to the
// configuration refetch.  The selector fills it under its lock; the caller
// owns it afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace config {

struct legSnapLeg {
  std::string Tag;
  std::string Kind;
  std::string St;   // "unknown", "good", "suspect", "dead", "broken"
  std::string Why;  // cause of a dead or broken leg
  int64_t RttMs = 0;
  std::string Err;   // reason of a dead or broken leg (not for "memory")
  std::string Race;  // "won", "refused", "silent", "cut", "spare" or ""
  std::string Addr;  // the plan leg's first hop
  bool Asked = false;
  int64_t UdpMs = 0;
};

struct legSnapSwitch {
  int64_t T = 0;  // whole seconds since the selector's creation
  std::string From;
  std::string To;
  std::string Why;
  friend bool operator==(const legSnapSwitch&, const legSnapSwitch&) = default;
};

struct legSnapDropped {
  std::string Tag;
  std::string Why;
};

struct legSelSnapshot {
  int V = 1;
  std::string Mode;   // "glue/rank" or "glue/lazy"
  std::string Phase;  // "racing", "steady", "switching", "noLeg", "requiredDown", "stranded"
  std::string ActiveTCP;
  std::string ActiveUDP;
  int64_t RaceMs = 0;
  int Touched = 0;
  int Mismatch = 0;
  std::vector<std::string> Required;  // sorted
  bool ReqDown = false;
  bool Offline = false;
  std::vector<legSnapDropped> Dropped;
  std::vector<legSnapLeg> Legs;
  std::vector<legSnapSwitch> Switches;  // oldest first, at most 8
  std::vector<std::string> Dead;        // "tag:cause"
  bool Report = false;
  bool UDPBlocked = false;
  std::string Decision;
  int64_t DecisionMs = 0;
  std::string DecisionNote;
  bool DecisionRace = false;
  std::string RaceWhy;
};

// Offered by a selector that can copy its state (the refetch asks for it).
class legSnapshotSource {
 public:
  virtual ~legSnapshotSource() = default;
  virtual legSelSnapshot snapshot() = 0;
};

}  // namespace config
