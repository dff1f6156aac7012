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

struct TunnelStatus {
  pid_t pid = 0;
  int64_t sinceUnixMs = 0;
  std::string server;  // "host:port" of the first hop, or ""
  std::string tun;
  bool killSwitch = false;
  bool excludeLocalNetworks = false;
  bool udp = false;
  std::string messageSocket;
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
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

// `Wendrow status` output: `up` is the record of the running tunnel or
// nullopt when none is up.
std::string StatusText(const std::optional<TunnelStatus>& up, const std::optional<LastErrorText>& lastError);
nlohmann::json StatusJSON(const std::optional<TunnelStatus>& up, const std::optional<LastErrorText>& lastError);

// Keeps the status file of a running tunnel: written at once, refreshed
// every `period` with the byte counts `bytes` answers, removed when the
// recorder goes.
class StatusRecorder {
 public:
  using BytesFn = std::function<std::pair<uint64_t, uint64_t>()>;  // {up, down}
  StatusRecorder(std::string path, TunnelStatus status, BytesFn bytes,
                 std::chrono::milliseconds period = std::chrono::seconds(1));
  ~StatusRecorder();
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

 private:
  void write();
  std::string path_;
  TunnelStatus status_;  // written by the refresher task only, once it runs
  BytesFn bytes_;
  std::shared_ptr<base::Signal> stop_;
  base::Task refresher_;
};

// "1.5 MiB" and the like.
std::string HumanBytes(uint64_t n);

}  // namespace wendrowcli
