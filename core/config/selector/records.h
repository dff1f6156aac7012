// Records of the selector's own procedures: a probe, a race and its legs, a
// re-check round.  Touched only under the selector's lock (a probe task
// reads the fields named at selProbe).
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/selector/selector.h"

namespace config {

// Texts of the selector's log lines: `v` joined by `sep`; the head of a
// network key (its first four bytes).
inline std::string selJoin(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}
inline std::string selNetHead(const std::string& key) { return key.substr(0, std::min<size_t>(4, key.size())); }

class legProbeTrace;

struct selProbe {
  // Read by the probe task too.
  std::string tag;
  int kind = kProbeLight;
  int64_t attempt = 0;
  bool early = false;
  bool own = false;
  std::shared_ptr<legProbeTrace> trace;
  base::CancelFunc cancel;
  // Under the lock only.
  base::TimePoint started{};
  selTimerPtr to;
  bool done = false;
  bool timedOut = false;
  xrayLegSel::probeCb on;
  bool localRetry = false;
  bool staleAsk = false;
  bool stageAged = false;
  std::string stage;
  std::string outcome;  // "ok", "cancelled", "local", "hard", "silent", "cut"
  base::TimePoint endAt{};
  bool cut = false;
  bool standby = false;
};

struct raceLeg {
  base::TimePoint t0{};
  int attempts = 0;
  int inflight = 0;
  bool silent = false;
  bool timedOut = false;
  bool hard = false;
  bool retried = false;
  selTimerPtr retryTm;
  base::Error err;
  bool ok = false;
  int localTries = 0;
  selTimerPtr localTm;
  int localInflight = 0;
  bool last = false;
  bool blank = false;
  base::TimePoint blankAt{};
};

struct selRace {
  std::string reason;
  base::TimePoint t0{};
  std::vector<std::string> queue;
  std::vector<std::string> started;
  std::map<std::string, raceLeg> legs;
  std::set<std::string> retry;
  int inflight = 0;
  int pending = 0;
  std::vector<selProbePtr> probes;
  selTimerPtr step;
  selTimerPtr deadline;
  base::Error lastErr;
  int results = 0;
  int locals = 0;
  bool refuse = false;
  bool connect = false;
  std::string handoff;
  base::Duration head{};
  std::string prev;
  base::SignalPtr done = base::Signal::Make();
  bool over = false;
  bool win = false;
  bool cut = false;
  base::Error err;
  int localPending = 0;
  int localInflight = 0;
  std::vector<base::TimePoint> localAts;
  std::vector<base::TimePoint> blankAts;
  base::Error lastLocal, lastRemote, lastBlank;
};

struct selRound {
  std::vector<std::string> tags;
  size_t next = 0;
  int inflight = 0;
  selTimerPtr step;
  bool failed = false;
  bool over = false;
  std::vector<selProbePtr> probes;
};

}  // namespace config
