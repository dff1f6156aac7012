// The path diagnostics log: one "[net] " line in the extension's log for
// each network-path event that could have moved the tunnel, saying what the
// extension did about it (ignored, acted on, or seen only by the log's own
// path monitor).  Each line passes a per-key gate: at most 2 lines per key
// in 60 s; later ones are held and told afterwards.
//
//   auto& log = RoskaNePathLog::shared();
//   log.begin();                                   // when path observation starts
//   log.acted(0, -1, 1, false, false, desc);       // the provider's change handler
//   log.end();                                     // when the tunnel is cancelled
//
// The log runs its own path monitor (platform/netext/path_monitor.h) for
// the interfaces text of every line, and writes a line of its own when the
// monitor sees a change that the provider did not report within 5 s.
//
// Thread-safety: every operation may be called from any thread; one mutex
// guards the state; the sink is called after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/timer.h"
#include "platform/netext/path_monitor.h"
#include "platform/netext/queue.h"

namespace extension {

class RoskaNePathLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Sink = std::function<void(const std::vector<std::string>&)>;

  static RoskaNePathLog& shared();

  void begin();
  void end();
  void ignored(int reason, int status, bool expensive, bool constrained, const std::optional<std::string>& desc);
  void acted(int action, double sinceApply, int status, bool expensive, bool constrained,
             const std::optional<std::string>& desc);

  static std::string statusText(int status);
  static std::optional<std::string> pathReason(const std::string& desc);
  static std::string interfacesText(const std::vector<netext::PathInterface>& interfaces);
  static std::string safeInterfaceName(const std::string& name);

  // ---- Seams for tests ----
  void setClock(Clock c);
  void setSink(Sink s);  // nullptr: the extension's info log
  void setMonitorQuiet(std::chrono::milliseconds d);
  // The monitor's update and the delayed check, as the monitor runs them.
  void onMonitorPathUpdate(const netext::NetworkPath& p);
  void checkMonitorOnlyChange(int64_t gen);
  int64_t monitorGeneration();

  RoskaNePathLog();
  // A delayed monitor check that has not run yet is dropped; blocks already
  // queued run before the log is gone.
  ~RoskaNePathLog();
  RoskaNePathLog(const RoskaNePathLog&) = delete;
  RoskaNePathLog& operator=(const RoskaNePathLog&) = delete;

 private:
  struct Held {
    std::chrono::system_clock::time_point window, since, lastAt, seen;
    int64_t passed = 0;
    int64_t held = 0;
    std::string last;
  };

  std::string summaryLocked(int status, bool expensive, bool constrained, const std::optional<std::string>& desc);
  std::vector<std::string> gateLine(const std::string& key, const std::string& line, bool flushIgnored);
  std::vector<std::string> flushHeldLines(bool all);
  std::optional<int64_t> recordMonitorPath(const netext::NetworkPath& p);
  std::string stamp(std::chrono::system_clock::time_point t) const;
  void emit(const std::vector<std::string>& lines);

  std::mutex lock;
  // Guarded by lock.
  std::vector<std::pair<std::string, Held>> gate;  // in insertion order
  std::optional<std::string> lastSummary;
  std::optional<std::chrono::system_clock::time_point> lastReport;
  std::optional<std::string> monText, monSummary, monPrev;
  std::optional<std::chrono::system_clock::time_point> monAt;
  int64_t monGen = 0;
  std::unique_ptr<netext::PathMonitor> monitor;
  std::chrono::milliseconds quiet{5000};
  Clock now;
  Sink sink;

  std::unique_ptr<netext::SerialQueue> queue;

  // The delayed monitor check's hold on the log: the timer's block looks at
  // `closed` under `mu` before it queues the check, and the destructor sets
  // it, so a check that fires as the log goes away never reaches it.
  struct Life {
    std::mutex mu;
    bool closed = false;
  };
  std::shared_ptr<Life> life = std::make_shared<Life>();
  base::Timer monitorCheck;  // guarded by lock; only the newest check matters
};

}  // namespace extension
