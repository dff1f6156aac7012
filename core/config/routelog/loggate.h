// Duplicate gates in front of the route log.
//
// A `logGate` lets `burst` lines of one key through per window of `every`;
// further lines of that key are withheld and counted.  The next line that
// passes carries the roll-up " (+N like it since hh:mm:ss)", and
// `drainHeld` turns what is still withheld into closing lines
// ("... (held at hh:mm:ss, not said until now)" or
// "... (xN held from hh:mm:ss to hh:mm:ss, not said until now)").
//
// Keys come from `gateKey`, which folds the numbers that vary between
// otherwise equal lines (clock times, durations, sizes, counters, source
// ports).  A gate keeps at most 64 keys, evicting the one offered longest
// ago.  Each gate has its own lock; `gatedRouteLog` releases it before
// writing to the route log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/routelog/routelog.h"

namespace config {

struct logGateKey {
  LogTime window{};  // start of the current window
  int passed = 0;    // lines passed in the current window
  int held = 0;      // lines withheld since the last line that passed
  LogTime since{};   // time of the first withheld line
  std::string last;  // the newest withheld line
  LogTime lastAt{};  // time of the newest withheld line
  LogTime seen{};    // time of the last line offered with this key
};

class logGate {
 public:
  static constexpr size_t kMaxKeys = 64;

  // `now` drives the gate's time; empty means the system clock.
  logGate(std::chrono::nanoseconds every, int burst, std::function<LogTime()> now = {});

  // Offers `line` under `key`.  Answers the roll-up suffix (empty unless
  // lines were withheld since the last pass) and whether the line passes.
  // `force` opens a new window first, so the line always passes.
  std::pair<std::string, bool> passOpt(std::string_view key, std::string_view line, bool force);

  // The closing lines of every key with withheld lines, oldest first; those
  // keys' counts are cleared (windows and pass counts are kept).
  std::vector<std::string> drainHeld();

  // Forgets every key.
  void reset();

  size_t keyCount();

 private:
  LogTime nowLocked() const;

  std::mutex mu;
  const std::chrono::nanoseconds every;
  const int burst;
  std::map<std::string, logGateKey, std::less<>> keys;
  const std::function<LogTime()> now;
};

// The key of a line: clock times -> "#:#:#", durations -> "#d", sizes ->
// "#B", counters keep their words with digit runs as "#", source ports of
// an address pair ":NNNN->" -> ":#->".
std::string gateKey(std::string_view line);

// Passes `line` through `gate` under gateKey(line); when it passes, appends
// the line and its roll-up suffix to the route log.
void gatedRouteLog(logGate& gate, std::string_view line);

// Package gates.
logGate& udpPanicLogGate();    // 5 s, burst 3: UDP socket panics of the singbox core
logGate& enginePingLogGate();  // 600 s, burst 1: engine lines with "error ping "
logGate& muxErrLogGate();      // 10 s, burst 1: engine mux client failures
logGate& reconnectLogGate();   // 600 s, burst 1: gated "[reconnect]" lines
logGate& poolLogGate();        // 600 s, burst 1: engine-pool lines (key: pool id "|" line key)

}  // namespace config
