// Records of the selector's health half: suspicion, failover switch, stay on
// a frozen leg and its looks, fresh re-checks, degradation and the UDP
// stage.  The core half reads the fields listed in its header (the re-dial
// hold, the summary lines, the gate, cancelProcedures); the health half owns
// the records.  Every field is touched only under the selector's opMu,
// except `selFresh::none`, which a flow-table effect writes.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/legsvc/prober.h"
#include "core/config/selector/health_rules.h"
#include "core/config/selector/selector.h"

namespace config {

// One balancer of a UDP stage.
struct selStageBal {
  std::string tag;
  bool done = false;  // this balancer's UDP pick is settled
  int kind = kProbeUDP;
  bool keep = false;   // keeps its previous member while the stage runs
  std::string prev;    // that previous member
  bool taken = false;  // handed over by the caller that started the stage
  std::vector<std::string> cands;  // candidate legs in ask order
  size_t next = 0;
  int inflight = 0;  // asks counted against the parallel limit
  int aged = 0;      // asks still running after they aged
  std::vector<selProbePtr> capHeld;  // asks that aged under the memory cap
  // The first candidate asked alone first, for up to the solo window.
  bool solo = false, soloStarted = false, soloBusy = false, soloOver = false;
  selProbePtr soloProbe;
  // Dead candidates whose dead mark may be stale, asked last once every
  // live ask ended; the one that answered.
  std::vector<std::string> stale;
  bool staleBegun = false;
  std::string staleWon;
};

struct selStage {
  std::string reason;  // "connect", "race", "recover", "failover", "switch", "udp", "udpback"
  base::TimePoint t0{};
  base::TimePoint end{};
  std::vector<selStageBal> bals;
  std::vector<selProbePtr> probes;
  bool over = false;
  selTimerPtr tm;  // its deadline
};

// A suspicion of a leg being confirmed (`sus` for TCP, `udpSus` for UDP).
struct selSuspect {
  std::string tag;
  std::string cause{"hello"};  // the leg's dead cause if the suspicion ends in a death
  std::string why;             // the evidence, carried into the verdict lines
  base::TimePoint at{};        // opened
  base::TimePoint since{};     // the evidence began
  int kind = kProbeLight;      // the confirm's probe kind
  selProbePtr confirm;
  int confirms = 0;
  selTimerPtr tm;  // the confirm deadline
  base::Duration waitFor{};
  std::string prevSt;  // the leg's state before the suspicion
  int from = 0;        // 0 plain evidence, 1 a stalled connection, 2 a failed early confirm
  bool deep = false;   // a stalled connection had carried 24576 bytes or more
  selProbePtr confirm2;
  bool stage2 = false;  // a stall's light confirm repeated on a fresh carrier
  int64_t attempt = 0;
  bool twice = false;  // a stalled first bulk result is repeated once
  bool again = false;  // that repeat runs
  bool booked = false;  // the stall ladder was stepped for it
  bool slow = false;    // an upload went out through the leg within 60 s
  std::string first;    // text of the first bulk result when repeated
  selProbePtr keep;     // the running early probe handed over
  bool firstFrozen = false;
  bool unanswered = false;
  bool firstCut = false;
  base::TimePoint slot{};  // the bulk budget start it took
  std::optional<legProbeResult> held;  // a silent bulk result waiting for its light probe
  std::string lightFail;
  bool fresh = false, one = false, wd = false, wdMark = false, pair = false, dns = false;
  bool sup = false;  // raised by the liveness supervisor itself
};

// The options of `suspectFrom`.
struct selSusOpts {
  int from = 0;
  bool deep = false, twice = false, slow = false, one = false, wd = false, dns = false;
  int64_t attempt = 0;
  selProbePtr keep;
};

// A failover switch in progress.
struct selSwitch {
  std::string from;
  std::string cause;
  std::string why;
  base::TimePoint since{};
  base::TimePoint t0{};
  int kind = kProbeLight;
  std::vector<std::string> cands;
  size_t next = 0;
  int inflight = 0;
  int probed = 0;
  selTimerPtr step;
  std::vector<selProbePtr> probes;
  bool lastResort = false;
  base::TimePoint judged{};
  std::vector<std::string> missed;
  bool unanswered = false;
  std::string slowBackend;
  std::string sameIPSlow;
  base::TimePoint slot{};
  std::vector<std::string> failed;
};

// One look for a way out of a stay on a frozen leg.
struct selLook {
  base::TimePoint t0{};
  std::vector<std::string> cands;
  size_t next = 0;
  int lightIn = 0;
  std::vector<std::string> bulkQ;
  int bulkIn = 0;
  selTimerPtr step;
  std::vector<selProbePtr> probes;
  std::vector<base::TimePoint> slots;
  std::string sameIPSlow;
  bool capped = false;
  std::string winner;  // the leg that passed the bulk probe
  base::Duration ttfb{};
  selProbePtr check;  // the kept leg's own bulk re-check
};

// The stay on a kept frozen leg.
struct selStay {
  std::string tag;
  std::string why;
  base::TimePoint since{};
  bool unanswered = false;
  base::TimePoint at{};
  base::TimePoint until{};
  selTimerPtr tm;
  bool due = false;
  std::shared_ptr<selLook> look;
  int looks = 0;
  bool saidNone = false;
  bool saidCap = false;
  base::TimePoint end{};  // kept for the core half's snapshot: `until`
};

// The re-checks of a frozen leg's connections after a won freeze switch.
struct selFresh {
  std::string from;
  base::TimePoint since{};
  base::TimePoint pinAt{};
  int pass = 0;
  selTimerPtr tm;
  std::shared_ptr<std::atomic<bool>> none = std::make_shared<std::atomic<bool>>(false);
};

// A degradation ask in progress.
struct selDegrade {
  std::string tag;
  int64_t rttMs = 0;
  int inflight = 0;
  std::string best;
  double bestMs = 0;
};

// The shortest time since any of `tags` was last asked (a probe or a
// stale ask), whole seconds in the selector's duration text.
std::string legStaleAge(base::TimePoint now, const std::map<std::string, selLegPtr>& legs,
                        const std::vector<std::string>& tags);
// The timeout of a UDP ask: the UDP probe's attempts and their wait, plus
// 0.5 s (4.5 s).
base::Duration selUDPAskTimeout();
// The solo window and aging time of a UDP ask: one attempt's wait (2 s).
base::Duration selUDPAskAge();

// "no leg of the pool carries UDP now" as the platform error of a pool
// without a UDP route.
base::Error udpErr0();

// The rule words of a probe result.
selResult selRulesOf(const legProbeResult& r);
// A leg whose connections share XHTTP or multiplexed TLS/TCP carriers.
bool selMuxTLSLeg(const selLegPtr& l);

}  // namespace config
