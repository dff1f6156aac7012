// Records of the selector's health half: suspicion, failover switch, stay on
// a frozen leg and its looks, fresh-carrier check, degradation and the UDP
// stage.  The core half reads the fields listed here (the re-dial hold, the
// summary lines, the gate, cancelProcedures); the health half owns the
// records and adds what it needs.
#pragma once

#include <string>
#include <vector>

#include "core/config/selector/selector.h"

namespace config {

// One balancer of a UDP stage.
struct selStageBal {
  std::string tag;
  bool done = false;  // this balancer's UDP pick is settled
  int kind = kProbeUDP;
  bool keep = false;  // keeps its previous member while the stage runs
  std::string prev;   // that previous member
  bool taken = false; // handed over by the caller that started the stage
};

struct selStage {
  std::string reason;  // "connect", "race", "recover", "udpback", ...
  base::TimePoint t0{};
  std::vector<selStageBal> bals;
  bool over = false;
  selTimerPtr tm;  // its time limit
};

struct selSuspect {
  std::string tag;
  int kind = kProbeLight;  // the confirm's probe kind
  bool again = false;      // the second round of a bulk confirm runs
  bool sup = false;        // raised by the liveness supervisor itself
  std::string prevSt;      // the leg's state before the suspicion
  selTimerPtr tm;
};

struct selSwitch {
  std::string from;
  base::TimePoint t0{};
  std::vector<selProbePtr> probes;
  selTimerPtr step;
};

struct selLook {
  std::string winner;
  selTimerPtr step;
  std::vector<selProbePtr> probes;
};

struct selStay {
  std::string tag;
  std::shared_ptr<selLook> look;
  bool due = false;
  base::TimePoint end{};
  selTimerPtr tm;
};

struct selFresh {
  std::string tag;
  selTimerPtr tm;
};

struct selDegrade {
  std::string tag;
  selTimerPtr tm;
};

}  // namespace config
