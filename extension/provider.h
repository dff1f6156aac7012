// The extension's packet-tunnel provider: starts and stops the tunnel,
// applies its network settings, moves packets between the system tunnel and
// the core, and answers the app's messages.
//
//   auto p = PacketTunnelProvider::Create();      // logging set up once per process
//   host.Start(...)  -> p->startTunnel(options, completion)
//   host.Stop(...)   -> p->stopTunnel(reason, completion)
//
// The provider is also the core's TUN writer: every packet the core's stack
// emits is written to the packet flow.  Its tunnels are given a writer that
// reaches it weakly, so a tunnel never keeps its provider alive: once the
// last outside reference is dropped, the provider and its tunnel are freed.
//
// Thread-safety: the system calls start, stop and messages on its own
// threads; settings completions arrive on the platform's settings thread;
// the read loop re-arms on `packetQueue`, which runs the re-arming block on
// the read's own thread when it has nothing else to run (so one thread
// reads, hands the packets to the core and asks for the next read).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/tun2socks/tunnel.h"
#include "platform/base/time.h"
#include "platform/netext/path_monitor.h"
#include "platform/netext/provider.h"
#include "platform/netext/queue.h"

namespace extension {

// Process-wide values shared by the provider's parts.
extern std::atomic<bool> routingStartedLogged;
// Wall-clock milliseconds of the last successful settings apply (0 = none).
extern std::atomic<int64_t> lastSettingsApplyTime;
extern std::atomic<uint64_t> redialGeneration;
// Wall-clock milliseconds of the last in-process rebuild (0 = none).
extern std::atomic<int64_t> lastRebuildTime;

// The timings of the path-change redial ladder (settings; tests run them
// short).
struct redialTimings {
  base::Duration settle = std::chrono::milliseconds(1500);
  base::Duration ownApply = std::chrono::milliseconds(3000);
  base::Duration firstCheck = std::chrono::milliseconds(3000);
  base::Duration secondCheck = std::chrono::milliseconds(8000);
  base::Duration retryUnit = std::chrono::milliseconds(4000);
  base::Duration udpReprobe = std::chrono::seconds(15);
  base::Duration giveUpReprobe = std::chrono::seconds(5);
};
void setRedialTimings(const redialTimings& t);
redialTimings curRedialTimings();

// Writes the reconnect policy `text` to "reconnectPolicy.json" in the app
// group's container, where the core's supervisor re-reads it every cycle.
// Answers whether the file changed (false when it already held `text`).
base::Result<bool> StoreReconnectPolicy(const std::string& text);

class PacketTunnelProvider : public netext::PacketTunnelProviderBase,
                             public tun2socks::TunWriter,
                             public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  static std::shared_ptr<PacketTunnelProvider> Create();
  ~PacketTunnelProvider() override;

  // ---- The system's calls ----
  void startTunnel(const std::optional<nlohmann::json>& options,
                   std::function<void(netext::NSErrorPtr)> completion) override;
  void stopTunnel(int64_t reason, std::function<void()> completion) override;
  void handleAppMessage(netext::Bytes message, netext::ReplyHandler reply) override;
  void cancelTunnelWithError(netext::NSErrorPtr error) override;

  // Applies settings (or none) to the system tunnel.
  void startRouting(netext::PacketTunnelNetworkSettingsPtr settings, std::function<void(netext::NSErrorPtr)> completion);

  // ---- Packet loop ----
  platerrors::PlatformErrorPtr startTun2Socks(bool udpEnabled);
  void processPackets();
  void fkProcessPackets(unsigned n);

  // ---- TunWriter ----
  base::Error Close() override;
  base::IoResult Write(std::span<const uint8_t> packet) override;
  bool CompletesTCPChecksums() const override;

  // ---- App messages ----
  bool fkPersistSplitTunnel(const nlohmann::json& dict);

  // ---- Path observation ----
  void listenForNetworkChanges();
  void stopListeningForNetworkChanges();
  void fkRedialCancel();
  // The observer of the default path: `old` is the path before the change.
  void observeDefaultPath(const std::optional<netext::NetworkPath>& old);
  void handleNetworkChange(const netext::NetworkPath& path);
  void reconnectTunnel();
  void scheduleTunnelRedial();
  void fkRedialAttempt(int n, uint64_t gen);
  void fkRedialRetryOrGiveUp(int n, uint64_t gen);
  void fkReprobeUdp(tun2socks::TunnelPtr t, uint64_t gen, int retriesLeft);
  void fkReprobeUdpLater(tun2socks::TunnelPtr t, uint64_t gen, base::Duration delay, int retriesLeft);
  // The default path as last seen by the provider's path monitor.
  std::optional<netext::NetworkPath> currentDefaultPath() const;

  tun2socks::TunnelPtr tunnel() const;
  bool isUdpSupported() const { return isUdpSupported_.load(); }
  bool fkRedialStopped() const { return fkRedialStopped_.load(); }
  const std::string& tunnelId() const { return tunnelId_; }

 private:
  PacketTunnelProvider();
  void splitTunnelUpdate(const nlohmann::json& value, const netext::ReplyHandler& reply);
  void reconnectPolicyUpdate(const nlohmann::json& value);
  void rebuildStep(int n, uint64_t gen, netext::NSErrorPtr applyErr);
  void redialCheck(int n, uint64_t gen);
  void redialVerdict(int n, uint64_t gen, bool verified, bool noProbe);
  // Runs `fn` on the main queue after `d`, while the provider lives.
  void mainAfter(base::Duration d, std::function<void(PacketTunnelProvider&)> fn);
  void mainAsync(std::function<void(PacketTunnelProvider&)> fn);

  // What the tunnels write to: this provider, reached weakly (set once by
  // Create).
  tun2socks::TunWriterPtr tunWriter_;
  mutable std::mutex tunnelMu_;
  tun2socks::TunnelPtr tunnel_;
  std::string tunnelId_;
  std::string transportConfig_;
  std::unique_ptr<netext::SerialQueue> packetQueue_;
  std::atomic<bool> isUdpSupported_{false};
  std::atomic<bool> fkRedialStopped_{false};
  std::atomic<bool> readLoopRunning_{false};
  std::atomic<bool> observingPath_{false};
  // The main queue: path handling and every redial step.
  std::unique_ptr<netext::SerialQueue> mainQueue_;
  mutable std::mutex pathMu_;
  std::optional<netext::NetworkPath> defaultPath_;  // guarded by pathMu_
  std::unique_ptr<netext::PathMonitor> pathMonitor_;  // guarded by pathMu_
};

}  // namespace extension
