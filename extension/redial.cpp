// The provider's reaction to network-path changes: re-apply the tunnel
// settings at once, re-measure UDP, and after the path settled rebuild the
// core's client and tunnel in place, verified through the core's liveness
// probe, on a ladder of four attempts; then give up fail-closed (the tunnel
// stays, the core's own supervisor carries on).
#include <fmt/format.h>

#include <chrono>

#include "core/methods/methods.h"
#include "extension/bridge.h"
#include "extension/logging.h"
#include "extension/path_log.h"
#include "extension/provider.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace extension {
namespace {

constexpr int kSatisfied = 1;
constexpr int kLastAttempt = 3;

std::mutex timingsMu;
redialTimings timings;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// "1" verified, "-1" no core to probe, "0" not verified; none: no answer.
std::optional<std::string> probeLiveness() {
  auto r = vestrel::InvokeMethod("TunnelLivenessProbe", "");
  if (r.Error) return std::nullopt;
  return r.Value;
}

}  // namespace

void setRedialTimings(const redialTimings& t) {
  std::lock_guard lk(timingsMu);
  timings = t;
}

redialTimings curRedialTimings() {
  std::lock_guard lk(timingsMu);
  return timings;
}

void PacketTunnelProvider::mainAsync(std::function<void(PacketTunnelProvider&)> fn) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  mainQueue_->Async([weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

void PacketTunnelProvider::mainAfter(base::Duration d, std::function<void(PacketTunnelProvider&)> fn) {
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  base::Timer::After(d, [weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) self->mainAsync(fn);
  });
}

std::optional<netext::NetworkPath> PacketTunnelProvider::currentDefaultPath() const {
  std::lock_guard lk(pathMu_);
  return defaultPath_;
}

// ---- Observing ----

void PacketTunnelProvider::listenForNetworkChanges() {
  stopListeningForNetworkChanges();
  RoskaNePathLog::shared().begin();
  auto m = netext::NewPathMonitor();
  netext::PathMonitor* raw = m.get();
  {
    std::lock_guard lk(pathMu_);
    pathMonitor_ = std::move(m);
    defaultPath_.reset();
  }
  observingPath_ = true;
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  raw->Start([weak, first = std::make_shared<bool>(true)](const netext::NetworkPath& p) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<netext::NetworkPath> old;
    {
      std::lock_guard lk(self->pathMu_);
      old = self->defaultPath_;
      self->defaultPath_ = p;
    }
    // The first value is the path at registration, not a change.
    if (*first) {
      *first = false;
      return;
    }
    self->observeDefaultPath(old);
  });
}

void PacketTunnelProvider::stopListeningForNetworkChanges() {
  std::unique_ptr<netext::PathMonitor> m;
  {
    std::lock_guard lk(pathMu_);
    m = std::move(pathMonitor_);
  }
  if (m) m->Cancel();
  observingPath_ = false;
}

void PacketTunnelProvider::observeDefaultPath(const std::optional<netext::NetworkPath>& old) {
  auto cur = currentDefaultPath();
  if (old && cur && !(*old == *cur) && old->description != cur->description) {
    mainAsync([](PacketTunnelProvider& self) {
      if (auto p = self.currentDefaultPath()) self.handleNetworkChange(*p);
    });
    return;
  }
  int reason = !old ? 0 : (cur && *old == *cur) ? 1 : 2;
  if (cur) {
    RoskaNePathLog::shared().ignored(reason, cur->status, cur->expensive, cur->constrained, cur->description);
  } else {
    RoskaNePathLog::shared().ignored(reason, 0, false, false, std::nullopt);
  }
}

// ---- The change handler ----

void PacketTunnelProvider::handleNetworkChange(const netext::NetworkPath& path) {
  const auto tm = curRedialTimings();
  if (path.status != kSatisfied) {
    RoskaNePathLog::shared().acted(2, -1, path.status, path.expensive, path.constrained, path.description);
    startRouting(nullptr, [](netext::NSErrorPtr err) {
      if (err) extlog::Error("Failed to clear tunnel network settings: " + err->localizedDescription());
    });
    return;
  }
  reconnectTunnel();
  const int64_t applied = lastSettingsApplyTime.load();
  const double since = (nowMillis() - applied) / 1000.0;
  if (applied > 0 && since < secs(tm.ownApply)) {
    RoskaNePathLog::shared().acted(1, since, path.status, path.expensive, path.constrained, path.description);
  } else {
    RoskaNePathLog::shared().acted(0, since, path.status, path.expensive, path.constrained, path.description);
    scheduleTunnelRedial();
  }
  auto verdict = vestrel::InvokeMethod("DeferredUDPVerdict", "");
  const std::string& v = verdict.Value;
  auto endsWith = [&](std::string_view suf) { return v.size() >= suf.size() && v.compare(v.size() - suf.size(), suf.size(), suf) == 0; };
  if (endsWith(":supported")) {
    isUdpSupported_ = true;
  } else if (endsWith(":unsupported") || endsWith(":pending")) {
    isUdpSupported_ = false;
  }
  const uint64_t g = redialGeneration.load();
  auto t = tunnel();
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  base::spawn("udp-measure", [weak, t, g] {
    if (!weak.lock()) return;
    const bool u = t ? t->UpdateUDPSupport() : false;
    if (auto self = weak.lock()) {
      self->mainAsync([t, g, u](PacketTunnelProvider& p) {
        const bool stored = p.isUdpSupported_.load();
        if (p.tunnel() == t && redialGeneration.load() == g) {
          if (stored != u) extlog::Info(fmt::format("UDP support: {} -> {}", int(stored), int(u)));
          p.isUdpSupported_ = u;
          if (!u) p.fkReprobeUdpLater(t, g, curRedialTimings().udpReprobe, 0);
        } else if (u != stored) {
          extlog::Info(fmt::format("UDP support: {} measured before a newer network change - not stored", int(u)));
        }
      });
    }
  }).Detach();
}

void PacketTunnelProvider::reconnectTunnel() {
  if (transportConfig_.empty() || !tunnel()) {
    extlog::Error("Failed to reconnect tunnel, missing tunnel configuration.");
    return;
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  startRouting(ExtensionBridge::getTunnelNetworkSettings(), [weak](netext::NSErrorPtr err) {
    if (!err) return;
    if (auto self = weak.lock()) self->cancelTunnelWithError(err);
  });
}

// ---- The ladder ----

void PacketTunnelProvider::scheduleTunnelRedial() {
  const uint64_t g = redialGeneration.fetch_add(1) + 1;
  mainAfter(curRedialTimings().settle, [g](PacketTunnelProvider& self) {
    if (redialGeneration.load() != g) return;
    auto path = self.currentDefaultPath();
    if (path && path->status == kSatisfied) {
      const int64_t last = lastRebuildTime.load();
      const double ago = last == 0 ? -1 : (nowMillis() - last) / 1000.0;
      extlog::Info(fmt::format("[redial] network settled - in-process rebuild ({:.0f}s since the last one in this process)",
                               ago));
      lastRebuildTime = nowMillis();
      self.fkRedialAttempt(0, g);
    } else {
      extlog::Info("[redial] path not satisfied at fire time — skipping restart");
    }
  });
}

void PacketTunnelProvider::fkRedialAttempt(int n, uint64_t g) {
  if (redialGeneration.load() != g) return;
  if (fkRedialStopped_) {
    extlog::Info(fmt::format("[redial] the tunnel was stopped — not rebuilding (attempt {})", n));
    return;
  }
  auto path = currentDefaultPath();
  if (!path || path->status != kSatisfied) {
    extlog::Info(fmt::format("[redial] path not satisfied — skipping (attempt {})", n));
    return;
  }
  if (!tunnel() || transportConfig_.empty()) {
    extlog::Info("[redial] no active tunnel/config — route re-apply only");
    reconnectTunnel();
    return;
  }
  reasserting = true;
  extlog::Info(fmt::format("[redial] attempt {} — in-process rebuild (fresh box) + verify", n));
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  startRouting(ExtensionBridge::getTunnelNetworkSettings(), [weak, n, g](netext::NSErrorPtr err) {
    if (auto self = weak.lock()) {
      self->mainAsync([n, g, err](PacketTunnelProvider& p) { p.rebuildStep(n, g, err); });
    }
  });
}

void PacketTunnelProvider::rebuildStep(int n, uint64_t g, netext::NSErrorPtr applyErr) {
  if (redialGeneration.load() != g) return;
  reasserting = true;
  if (applyErr) extlog::Error("[redial] startRouting failed: " + applyErr->localizedDescription());
  (void)vestrel::InvokeMethod("ClearSingboxReuse", "");
  if (auto err = startTun2Socks(isUdpSupported_.load())) {
    extlog::Error("[redial] startTun2Socks failed: " + err->Error() + " — retrying");
    fkRedialRetryOrGiveUp(n, g);
    return;
  }
  // A stop that came while the tunnel was being rebuilt disconnected the
  // old one; the new one must not stay connected behind it.
  if (fkRedialStopped_ || redialGeneration.load() != g) {
    if (auto t = tunnel()) t->Disconnect();
    return;
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  base::Timer::After(curRedialTimings().firstCheck, [weak, n, g] {
    base::spawn("redial-check", [weak, n, g] {
      if (auto self = weak.lock()) self->redialCheck(n, g);
    }).Detach();
  });
}

void PacketTunnelProvider::redialCheck(int n, uint64_t g) {
  if (redialGeneration.load() != g) return;
  auto v = probeLiveness();
  bool verified = v && *v == "1";
  bool noProbe = v && *v == "-1";
  if (v && *v == "0") {
    base::SleepFor(curRedialTimings().secondCheck);
    if (redialGeneration.load() != g) return;
    auto again = probeLiveness();
    if (again && *again == "1") {
      extlog::Info(fmt::format(
          "[redial] connectivity VERIFIED on the second probe (slow handshake) — recovered (attempt {})", n));
      verified = true;
    }
  }
  mainAsync([n, g, verified, noProbe](PacketTunnelProvider& p) { p.redialVerdict(n, g, verified, noProbe); });
}

void PacketTunnelProvider::redialVerdict(int n, uint64_t g, bool verified, bool noProbe) {
  if (redialGeneration.load() != g) return;
  if (verified) {
    extlog::Info(fmt::format("[redial] connectivity VERIFIED — recovered (attempt {})", n));
  } else if (noProbe) {
    extlog::Info(fmt::format("[redial] no in-core transport to probe (plain Vestrel/Shadowsocks) — keeping the rebuilt "
                             "tunnel, stopping the ladder (attempt {})",
                             n));
  } else {
    fkRedialRetryOrGiveUp(n, g);
    return;
  }
  reasserting = false;
  fkReprobeUdp(tunnel(), g, 1);
}

void PacketTunnelProvider::fkRedialRetryOrGiveUp(int n, uint64_t g) {
  if (redialGeneration.load() != g) return;
  const auto tm = curRedialTimings();
  if (n < kLastAttempt) {
    extlog::Info(fmt::format("[redial] attempt {} still black-holed — retrying in {}s", n, 4 * n + 4));
    mainAfter(tm.retryUnit * (n + 1), [n, g](PacketTunnelProvider& p) { p.fkRedialAttempt(n + 1, g); });
    return;
  }
  auto t = tunnel();
  if (t && t->IsConnected()) {
    extlog::Info(fmt::format("[redial] in-process recovery exhausted after {} attempts — the rebuilt tunnel is up but its "
                             "probe failed; keeping it (fail-closed), the core's liveness supervisor carries on",
                             kLastAttempt + 1));
    if (isUdpSupported_.load()) {
      extlog::Info("[redial] UDP left on, as stored: the rebuilt tunnel was not verified - no UDP re-probe through it");
    } else {
      fkReprobeUdpLater(t, g, tm.giveUpReprobe, 1);
    }
  } else {
    extlog::Error(fmt::format("[redial] in-process recovery exhausted after {} attempts — every rebuild failed, "
                              "tun2socks is DOWN: no traffic until the next network change or a Disconnect -> Connect",
                              kLastAttempt + 1));
  }
  reasserting = false;
}

void PacketTunnelProvider::fkReprobeUdp(tun2socks::TunnelPtr t, uint64_t g, int k) {
  if (redialGeneration.load() != g || tunnel() != t || !t || !t->IsConnected()) {
    extlog::Info("[redial] UDP re-probe skipped: the tunnel was replaced or stopped before the probe");
    return;
  }
  std::weak_ptr<PacketTunnelProvider> weak = weak_from_this();
  base::spawn("udp-reprobe", [weak, t, g, k] {
    const bool u = t->UpdateUDPSupport();
    auto self = weak.lock();
    if (!self) return;
    self->mainAsync([t, g, k, u](PacketTunnelProvider& p) {
      if (redialGeneration.load() == g && p.tunnel() == t) {
        extlog::Info(fmt::format("[redial] UDP support re-probed on the current tunnel: {} -> {}",
                                 int(p.isUdpSupported_.load()), int(u)));
        p.isUdpSupported_ = u;
        if (!u && k > 0) p.fkReprobeUdpLater(t, g, curRedialTimings().udpReprobe, k - 1);
      } else {
        extlog::Info("[redial] UDP re-probe superseded (the tunnel was replaced or stopped) - not stored");
      }
    });
  }).Detach();
}

void PacketTunnelProvider::fkReprobeUdpLater(tun2socks::TunnelPtr t, uint64_t g, base::Duration d, int k) {
  // The wait does not keep the tunnel: one that is gone when it ends is no
  // longer the provider's, and its re-probe is skipped.
  std::weak_ptr<tun2socks::Tunnel> weakTunnel = t;
  mainAfter(d, [weakTunnel, g, k](PacketTunnelProvider& p) { p.fkReprobeUdp(weakTunnel.lock(), g, k); });
}

void PacketTunnelProvider::fkRedialCancel() {
  fkRedialStopped_ = true;
  redialGeneration.fetch_add(1);
}

}  // namespace extension
