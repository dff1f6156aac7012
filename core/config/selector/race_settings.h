// Settings of the connect race and the small judgments the race and the
// summary lines share.  Package values with fixed initial values; nothing
// changes them at run time (tests may).
#pragma once

#include <string>
#include <vector>

#include "core/config/selector/records.h"

namespace config {

extern base::Duration legRaceProbeTimeout;  // 8 s: every race probe
extern base::Duration legRaceStep;          // 0.5 s: stagger of further legs
extern int legRaceRetryLegs;                // 2: legs at the head of the order that may be retried
extern base::Duration legRaceSilentRetry;   // 4 s: a second probe beside a silent first one
extern base::Duration legRaceRefusedRetry;  // 0.5 s: a refused leg is asked again
extern base::Duration legRaceDeadline;      // 20 s: an undecided race is lost
extern std::vector<base::Duration> legRaceLocalRetries;  // 0.3, 0.7, 1.5, 2.0 s
extern double legRaceSilentFactor;          // 2.0: silent at the win after this many answer times
extern base::Duration legNearLocalWindow;   // 1 s
extern base::Duration legRaceUDPHold;       // 6.5 s: UDP waiters of a won race wait for the stage

// Some instant of `times` lies within legNearLocalWindow of `t`.
bool legNearLocal(const std::vector<base::TimePoint>& times, base::TimePoint t);
// A race leg counts as silent at a win answered after `answer`.
bool raceTimedOut(const raceLeg* rl, base::TimePoint now, base::Duration answer);

// Summary-line pieces: a tag on one line, at most 40 characters; the list of
// entries (at most 12, at most 1500 bytes).
std::string legStageTag(std::string_view tag);
std::string legStageList(const std::vector<std::string>& entries);

}  // namespace config
