// The in-place rebuild of a singbox transport: the supervisor's re-dial
// after it declared the tunnel dead.  A new platform instance is built from
// the confirmed document (or a fresh one), swapped into the transport under
// its lock (the pair the packet path holds keeps working: it dials through
// the transport), and reported as a success only once a liveness probe
// answered through it.  A fresh document whose exit does not answer keeps
// running but is parked: the next same-document re-dial adopts it when it
// answers by then, else reverts to the confirmed document.
// The instance a swap retires (or one built in vain) closes on a task of
// the transport's `retiring` set.
#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/routelog.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/epoch.h"
#include "core/configyaml/json.h"

namespace config {

base::Result<std::string> singBoxTransport::rebuildDocument(std::string_view cfg) {
  auto node = configyaml::ParseJSON(cfg);
  const ConfigNode* type = node && node->IsMap() ? node->Find("$type") : nullptr;
  if (!type) return std::string(cfg);  // a prepared document as it is
  if (type->IsString() && (type->AsString() == "vless" || type->AsString() == "hysteria2"))
    return singleOutboundDocument(type->AsString(), *node, nullptr);
  return singboxPipelineJSON(*node);
}

bool singBoxTransport::adoptPending() {
  std::shared_ptr<sbInstance> parked;
  {
    std::shared_lock lk(mu);
    if (pendingJSON.empty() || !pendingInst || pendingInst != cur.inst) return false;
    parked = pendingInst;
  }
  if (!probeLivenessThrough(shared_from_this())) {
    {
      std::unique_lock lk(mu);
      if (pendingInst == parked) revertedJSON = pendingJSON;
    }
    appendRouteLog(
      "[reconnect] singbox: the parked fresh config still does not answer a liveness probe — reverting to the "
      "last-known-good config");
    return false;
  }
  std::string adopted;
  {
    std::unique_lock lk(mu);
    if (pendingInst != parked || cur.inst != parked) return false;
    rebuildJSON = std::exchange(pendingJSON, "");
    pendingInst.reset();
    adopted = rebuildJSON;
  }
  appendRouteLog(
    "[reconnect] singbox: the parked fresh config IS the running instance AND that instance answers a liveness probe "
    "— adopting it as the last-known-good instead of reverting to the exit that was already declared dead");
  if (reportsRoute) startRouteReport(adopted, parked->inst);
  return true;
}

bool singBoxTransport::rebuild(std::string_view cfg, int64_t epoch) {
  bool fresh = !cfg.empty();
  std::string document;
  if (fresh) {
    auto d = rebuildDocument(cfg);
    if (!d) {
      appendRouteLog("[reconnect] in-core re-dial FAILED: " + d.error().Text());
      return false;
    }
    document = std::move(*d);
    // The supervisor hands over what the service serves, fresh or not.  The
    // parked document again is a same-document re-dial; one already reverted
    // from does not displace the confirmed document a second time.
    bool parked = false, reverted = false;
    {
      std::shared_lock lk(mu);
      parked = !pendingJSON.empty() && pendingInst == cur.inst && document == pendingJSON;
      reverted = !revertedJSON.empty() && document == revertedJSON;
    }
    if (reverted)
      appendRouteLog(
        "[reconnect] singbox: the served config is the one already reverted from (its exit did not answer) — "
        "re-dialing the last-known-good config instead");
    if (parked || reverted) {
      fresh = false;
      document.clear();
    }
  }
  if (!fresh) {
    if (adoptPending()) return true;
    document = confirmedDocument();
  }
  if (document.empty()) return false;

  auto built = singboxStart(document, nullptr, reportsRoute);
  if (!built) {
    appendRouteLog("[reconnect] in-core re-dial FAILED: " + built.error().Text());
    return false;
  }
  const std::shared_ptr<sbInstance> next = built->inst;
  std::shared_ptr<sbInstance> old;
  bool moved = false, sessionOpen = false;
  {
    std::unique_lock lk(mu);
    if (epoch != currentConnEpoch()) {
      lk.unlock();
      closeInstanceOn(retiring, "singbox-retire", next);
      appendRouteLog(
        "[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)");
      return false;
    }
    old = cur.inst;
    cur = std::move(*built);
    pendingJSON.clear();
    pendingInst.reset();
    moved = replaceRetainedIf(old, next);
    sessionOpen = !closed && (moved || retainedInstance() != nullptr);
    if (!sessionOpen) {
      closed = true;
      cur = Snap{};
    }
  }
  if (!sessionOpen) {
    closeInstanceOn(retiring, "singbox-retire", next);
    appendRouteLog(
      "[reconnect] in-core re-dial ABORTED: the session was closed while the box was building — the fresh box was "
      "closed instead of being left running untracked");
    return false;
  }
  // The old instance's verdicts (the avoided route, the failure streak)
  // were about its own connections.
  setAvoid("", base::Duration::zero());
  noteDialSuccess();
  if (moved && old && old != next) {
    if (auto h = runtimeHooks(); h->endFlowDrains) h->endFlowDrains(old.get());
    closeInstanceOn(retiring, "singbox-retire", old);
  }
  if (epoch != currentConnEpoch()) return false;

  if (probeLivenessThrough(shared_from_this())) {
    if (fresh) {
      std::unique_lock lk(mu);
      if (epoch == currentConnEpoch() && cur.inst == next) rebuildJSON = document;
    }
    if (reportsRoute) startRouteReport(document, next->inst);
    return true;
  }
  appendRouteLog(
    "[reconnect] box rebuilt but the fresh exit did NOT answer a liveness probe — reporting the re-dial as failed so "
    "the supervisor escalates instead of trusting a dead box");
  if (fresh) {
    std::unique_lock lk(mu);
    if (epoch == currentConnEpoch() && cur.inst == next) {
      pendingJSON = document;
      pendingInst = next;
    }
  }
  return false;
}

}  // namespace config
