// Building an AmneziaWG device from a validated configuration, its log
// policy, and the handshake and endpoint services around it.
//
//   auto b = config::buildAWGDevice(cfg, 0, "");   // Result<awgBuild>
//   config::awgKickHandshake(b->tnet, cfg, locals);
//   config::awgWaitHandshake(b->dev, 3s, 150ms);
//   b->closer->Close();
//
// A build returns a device that is up and configured over its user-space
// network, or closes whatever it made and returns the error.
//
// Thread-safety: all functions may run on any task; an awgBuild is
// immutable once returned; the closer and the uplink note are safe to use
// from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/awg/awg_config.h"
#include "core/config/routelog/loggate.h"
#include "platform/awg/device.h"
#include "platform/awg/netstack/net.h"

namespace config {

// When and why the device last failed to send through the local network.
class awgUplinkNote {
 public:
  // Every device log line: a "Failed to send" line whose cause is a local
  // no-route condition is recorded.
  void saw(std::string_view format, fmt::format_args args);
  // The reason when a failure was recorded at or after `since`.
  std::pair<std::string, bool> localSince(std::chrono::system_clock::time_point since) const;

 private:
  std::atomic<int64_t> at_{0};
  mutable std::mutex whyMu_;
  std::string why_;
};
using awgUplinkNotePtr = std::shared_ptr<awgUplinkNote>;
// The operation and cause of a device's send-failure line.
std::string awgUplinkReason(std::string_view line);

// Closes the device once, or releases a registry claim instead.
class awgCloser : public std::enable_shared_from_this<awgCloser> {
 public:
  explicit awgCloser(std::shared_ptr<awg::Device> dev, std::shared_ptr<awg::Net> net = nullptr)
      : dev_(std::move(dev)), net_(std::move(net)) {}
  base::Error Close();
  // Set by the registry on a claimant's copy.
  std::function<void()> release;
  const std::shared_ptr<awg::Device>& dev() const { return dev_; }

 private:
  std::once_flag once_;
  std::shared_ptr<awg::Device> dev_;
  std::shared_ptr<awg::Net> net_;
};
using awgCloserPtr = std::shared_ptr<awgCloser>;

struct awgSummary {
  std::string Version;
  bool Junk = false, Padding = false, Headers = false, HeaderProt = false, Trailers = false, NoCookies = false;
  int Signatures = 0;
  int64_t MTU = 0;
  std::string features() const;
};
awgSummary awgSummarize(const awgConfig& c);

struct awgBuild {
  std::shared_ptr<awg::Device> dev;
  std::shared_ptr<awg::Net> tnet;
  awgCloserPtr closer;
  std::string firstHop;
  awgSummary summary;
  std::string resolvedHost;
  std::string resolvedEndpoint;
  bool ifaceBound = false;
  base::Error bindErr;
  awgUplinkNotePtr uplink;
};

// The device's log policy: which device lines reach the route log.
class awgLogPolicy {
 public:
  explicit awgLogPolicy(std::string leg, std::function<LogTime()> now = {})
      : gate_(std::chrono::seconds(10), 1, now), now_(std::move(now)), leg_(std::move(leg)) {}
  // (line, pass)
  std::pair<std::string, bool> verbose(std::string_view format, fmt::format_args args);
  std::pair<std::string, bool> errorf(std::string_view format, fmt::format_args args);

 private:
  LogTime clock() const;
  std::mutex mu_;
  bool initSent_ = false, completed_ = false;
  int retries_ = 0, held_ = 0;
  LogTime retryLast_{};
  logGate gate_;
  std::function<LogTime()> now_;
  std::string leg_;
};
bool awgLogWorthy(std::string_view format);
// The device logger: the policy's lines to the route log, every line to
// the uplink note.
awg::Logger awgLoggerNoted(const std::string& leg, const awgUplinkNotePtr& note);

std::vector<base::IPAddr> awgDNSServers(const awgConfig& c);
std::pair<std::string, std::string> awgSplitKeepalive(std::string_view uapi);

// The build.  `flows`: TCP flows the caller carries; `lastKnown`: the IP
// and port the endpoint's name last resolved to, or empty.
base::Result<awgBuild> buildAWGDevice(const awgConfig& c, int64_t flows, std::string_view lastKnown);
// The function variable through which builds are made (tests swap it).
extern std::function<base::Result<awgBuild>(const awgConfig&, int64_t, std::string_view)> awgBuildDevice;

// ---- Handshake and endpoint resolution ----

std::optional<std::chrono::system_clock::time_point> awgLastHandshake(awg::Device* dev);
bool awgWaitHandshake(awg::Device* dev, std::chrono::milliseconds limit, std::chrono::milliseconds poll);
bool awgKickHandshake(awg::Net* net, const awgConfig* c, const std::vector<base::IPAddr>& locals);
std::optional<base::IPAddr> awgKickTarget(const awgConfig& c);
base::IPAddr awgKickLocal(const std::vector<base::IPAddr>& locals, const base::IPAddr& target);
std::chrono::seconds awgRebuildSettleFor(const awgConfig* c);
base::Result<std::string> awgResolveEndpoint(std::string_view endpoint, std::string_view lastKnown);
void awgRememberResolved(std::string_view host, std::string_view endpoint);
std::string awgLastResolvedFor(std::string_view endpoint);
// The resolver of endpoint names (outside the tunnel); tests swap it.
extern std::function<std::string(std::string_view host)> awgResolveHost;

// "3s", "1m30s": a whole-second duration as the log lines print it.
std::string awgDurationText(std::chrono::seconds d);

}  // namespace config
