// The running tunnel's status, as `Wendrow run` records it in the runtime
// folder (locations::StatusFile(), refreshed while the tunnel is up, removed
// at the stop) and `Wendrow status` shows it.
//
// The record holds no secret: the server is its host and port only.
//
// Thread-safety: pure functions over values, and whole-file writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/errors.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace wendrowcli {

// What the tunnel's liveness supervisor last saw (times in Unix ms, 0 =
// never).  The supervisor runs for the proxy cores ("xray", "awg",
// "singbox", "vless", "hysteria2"); it probes, and re-dials in an outage,
// only while the reconnect policy enables it (`probing`).
struct SupervisionStatus {
  bool running = false;
  bool probing = false;
  int64_t probeIntervalSec = 0;
  int64_t lastProbeUnixMs = 0;
  bool lastProbeAlive = false;
  int64_t lastProbeRttMs = 0;
  int64_t outageSinceUnixMs = 0;
  int redials = 0;
  bool operator==(const SupervisionStatus&) const = default;
};

struct TunnelStatus {
  pid_t pid = 0;
  int64_t sinceUnixMs = 0;
  std::string server;  // "host:port" of the server traffic goes through now, or ""
  std::string tun;
  bool killSwitch = false;
  bool excludeLocalNetworks = false;
  bool udp = false;
  std::string messageSocket;
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  std::optional<SupervisionStatus> supervision;  // none in a record of an older Wendrow
};

// The last error of a start or a stop, as the last-error store keeps it.
struct LastErrorText {
  std::string code;
  std::string json;
};

nlohmann::json StatusToJSON(const TunnelStatus& s);
std::optional<TunnelStatus> StatusFromJSON(const nlohmann::json& j);

// Writes `s` to `path` (whole, 0644).
base::Error WriteStatusFile(const std::string& path, const TunnelStatus& s);
// The record in `path`, or nullopt when missing or unreadable.
std::optional<TunnelStatus> ReadStatusFile(const std::string& path);

// True while process `pid` lives and runs the program Wendrow.
bool WendrowRuns(pid_t pid);

// What `status` could and could not find out beside the status file.
struct StateNotes {
  std::string unreadable;  // why the stored state could not be read ("" when it was)
  // With no tunnel up: the kill switch an ended run left closes the
  // network (nullopt: could not tell, as a user).
  std::optional<bool> killSwitchLeft = false;
};

// `Wendrow status` output: `up` is the record of the running tunnel or
// nullopt when none is up.
std::string StatusText(const std::optional<TunnelStatus>& up, const std::optional<LastErrorText>& lastError,
                       const StateNotes& notes = {});
nlohmann::json StatusJSON(const std::optional<TunnelStatus>& up, const std::optional<LastErrorText>& lastError,
                          const StateNotes& notes = {});

// Keeps the status file of a running tunnel: written at once, refreshed
// every `period` after `sample` has updated what changes (bytes, what the
// supervisor saw), removed when the recorder goes.
class StatusRecorder {
 public:
  using SampleFn = std::function<void(TunnelStatus&)>;
  StatusRecorder(std::string path, TunnelStatus status, SampleFn sample,
                 std::chrono::milliseconds period = std::chrono::seconds(1));
  ~StatusRecorder();
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

 private:
  void write();
  std::string path_;
  TunnelStatus status_;  // written by the refresher task only, once it runs
  SampleFn sample_;
  std::shared_ptr<base::Signal> stop_;
  base::Task refresher_;
};

// The log line a change of what the supervisor saw deserves (an outage that
// begins, a re-dial, the server answering again), or nullopt.  `warning` is
// set for the lines of an outage.
struct SupervisionNews {
  std::string line;
  bool warning = false;
};
std::optional<SupervisionNews> SupervisionChange(const SupervisionStatus& before, const SupervisionStatus& now);

// The log line for traffic that moved from server `before` to `now` (a
// pool's or a URL-test group's other leg), or nullopt when it did not move.
std::optional<std::string> ServerChange(const std::string& before, const std::string& now);

// "1.5 MiB" and the like.
std::string HumanBytes(uint64_t n);

}  // namespace wendrowcli
