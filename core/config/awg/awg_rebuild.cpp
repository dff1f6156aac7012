// The in-place rebuild of the awg core: a new device swapped in under the
// core's lock, the old one retired, and success only once the peer has
// completed a handshake within the settle time.  A fresh configuration is
// parked until its device handshakes.  A device built in vain closes on a
// task of the transport's `retiring` set; the transport's end waits for
// those tasks, bounded.
#include "core/config/awg/awg_core.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/configyaml/json.h"
#include "platform/base/task.h"

namespace config {

std::atomic<int64_t> awgRebuildSettleMs{0};

namespace {

struct rebuildChoice {
  std::optional<awgConfig> cfg;
  std::optional<ConfigNode> fresh;
};

rebuildChoice rebuildConfig(awgTransport& t, std::string_view freshText) {
  if (!freshText.empty()) {
    auto node = configyaml::ParseJSON(freshText);
    if (node && node->IsMap()) {
      auto c = parseAWGConfig(*node);
      if (c) return {std::move(*c), *node};
      appendRouteLog("[reconnect] fresh awg config rejected (" + c.error().Text() + ") → re-dialing the SAME config");
    }
  }
  std::optional<ConfigNode> again;
  {
    std::unique_lock lk(t.mu);
    if (t.pendingCfg && awgLastHandshake(t.dev.get())) {
      t.rebuildCfg = std::move(t.pendingCfg);
      t.pendingCfg.reset();
      appendRouteLog(
          "[reconnect] awg: the previously-parked fresh config DID handshake after all — adopting it as the "
          "last-known-good");
    }
    again = t.rebuildCfg;
  }
  if (!again) return {};
  auto c = parseAWGConfig(*again);
  if (!c) return {};
  return {std::move(*c), std::nullopt};
}

}  // namespace

awgTransport::~awgTransport() { retiring.Close(); }

bool awgTransport::rebuild(std::string_view freshText, int64_t epoch) {
  rebuildChoice choice = rebuildConfig(*this, freshText);
  if (!choice.cfg) return false;
  auto newCfg = std::make_shared<awgConfig>(std::move(*choice.cfg));
  int64_t flowsNow = flows_.load();
  std::string fallback;
  if (!newCfg->Peers.empty()) {
    if (auto hp = base::SplitHostPort(newCfg->Peers[0].Endpoint); hp && !base::IPAddr::Parse(hp->first)) {
      std::shared_lock lk(mu);
      if (hp->first == resolvedFromHost) fallback = resolvedEndpoint;
    }
  }
  auto b = awgBuildDevice(*newCfg, flowsNow, fallback);
  if (!b) {
    appendRouteLog("[reconnect] in-core re-dial FAILED (awg): " + b.error().Text());
    return false;
  }
  auto newInst = std::make_shared<awgInstance>(b->closer);
  coreInstancePtr oldInst;
  bool retained = false;
  {
    std::unique_lock lk(mu);
    if (epoch != currentConnEpoch()) {
      lk.unlock();
      closeInstanceOn(retiring, "awg-retire", newInst);
      appendRouteLog("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)");
      return false;
    }
    oldInst = closer;
    closer = newInst;
    dev = b->dev;
    tnet = b->tnet;
    // The new device's first dial error is logged: the stamp goes with the
    // swap, after which dials through the old device stamp nothing.
    lastErrLog.store(0);
    uplink = b->uplink;
    cfg = newCfg;
    pendingCfg.reset();
    if (!b->resolvedHost.empty()) {
      resolvedFromHost = b->resolvedHost;
      resolvedEndpoint = b->resolvedEndpoint;
    }
    bool replaced = replaceRetainedIf(oldInst, newInst);
    retained = replaced || retainedInstance() != nullptr;
  }
  if (!retained) {
    closeInstanceOn(retiring, "awg-retire", newInst);
    appendRouteLog(
        "[reconnect] awg re-dial ABORTED: the session was closed while the device was building — the fresh device "
        "and its user-space network stack were closed instead of being left running untracked");
    return false;
  }
  bucket.store(flowsNow > 16 ? 1 : 0);
  // The old device goes before the new one says a word: two live devices
  // with one key would keep displacing each other at the server.
  if (oldInst && oldInst != newInst) oldInst->Close();

  std::chrono::milliseconds settle = awgRebuildSettleFor(newCfg.get());
  if (int64_t ms = awgRebuildSettleMs.load(); ms > 0) settle = std::chrono::milliseconds(ms);
  awgKickHandshake(b->tnet.get(), newCfg.get(), locals());
  if (awgWaitHandshake(b->dev.get(), settle, std::chrono::milliseconds(150))) {
    if (choice.fresh) {
      std::unique_lock lk(mu);
      if (epoch == currentConnEpoch() && closer == newInst) {
        rebuildCfg = choice.fresh;
        pendingCfg.reset();
      }
    }
    appendRouteLog(awgRouteSelectionBlock(b->firstHop, b->resolvedHost, b->summary));
    base::spawn("awg-route", [hop = b->firstHop, s = b->summary] { awgReportRouteDecision(hop, s); }).Detach();
    return true;
  }
  appendRouteLog("[reconnect] awg device rebuilt but the peer has NOT completed a handshake within " +
                 (settle % std::chrono::seconds(1) == std::chrono::milliseconds(0)
                      ? awgDurationText(std::chrono::duration_cast<std::chrono::seconds>(settle))
                      : std::to_string(settle.count()) + "ms") +
                 " — reporting the re-dial as failed so the supervisor escalates instead of trusting a dead device");
  if (choice.fresh) {
    std::unique_lock lk(mu);
    if (epoch == currentConnEpoch() && closer == newInst) pendingCfg = choice.fresh;
  }
  return false;
}

}  // namespace config
