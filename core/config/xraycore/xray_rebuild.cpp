// The in-place rebuild of an "xray" transport: the supervisor's re-dial after
// it declared the tunnel dead.  A new engine instance is built from the
// last-known-good configuration (or a fresh one), swapped into the transport
// under its lock (the pair the packet path holds keeps working: it dials
// through the transport), and only reported as a success once a liveness
// probe answered through it.  A fresh configuration whose exit does not
// answer stays running but is parked; a later same-configuration re-dial
// adopts it when it answers by then, else rebuilds the previous one.
// The instance a swap retires (or one built in vain) closes on a task of
// the transport's `retiring` set; the transport's end waits for those
// tasks, bounded.  One retired during its session ends the connections
// dialled through it at once, while its Mux.Cool workers finish the
// sessions they carry and may be held until their carriers sent what they
// took (xray_carrier.cpp).
//
// A pool run by the leg selector answers its first two same-configuration
// re-dials in a row with a re-race of its legs (carriers released) instead
// of a new instance; a fresh configuration of the same pool is handed to
// the selector, which carries its state over by leg id.
#include "core/config/awg/awg_leg.h"
#include "core/config/legs/plan.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/publication.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/liveness/waits.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/route_summary.h"
#include "core/config/xraycore/xray_carrier.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/base/task.h"

namespace config {
namespace {

// The extras a fresh configuration left in the supervisor's slot, taken
// once.
std::shared_ptr<const xrayUTLSExtras> takeFreshXrayUTLSExtras() {
  auto e = freshXrayUTLSExtrasNow();
  if (e) setFreshXrayUTLSExtras(nullptr);
  return e;
}

void xrayRouteDecisionTask(std::string json, std::string firstHop) {
  base::spawn("xray-route-decision", [json = std::move(json), firstHop = std::move(firstHop)] {
    containPanic("xray route decision", [&] { xrayReportRouteDecision(json, firstHop); });
  }).Detach();
}

}  // namespace

xrayTransport::~xrayTransport() { retiring.Close(); }

bool xrayTransport::rebuild(std::string_view freshBytes, int64_t epoch) {
  const bool fresh = !freshBytes.empty();
  auto self = shared_from_this();

  // A parked fresh configuration that still runs and now answers becomes
  // the last-known-good one without building anything.
  if (!fresh) {
    xrayInstancePtr parked, running;
    {
      std::shared_lock lk(mu);
      parked = pendingInst;
      running = inst;
    }
    if (parked && parked == running && probeLivenessThrough(self)) {
      bool adopted = false;
      {
        std::unique_lock lk(mu);
        if (pendingInst && pendingInst == inst) {
          rebuildJSON = pendingJSON;
          rebuildFP = pendingFP;
          pendingJSON.clear();
          pendingFP = {};
          pendingInst.reset();
          adopted = true;
        }
      }
      if (adopted) {
        appendRouteLog(
            "[reconnect] xray: the parked fresh config IS the running instance AND that instance answers a liveness "
            "probe — adopting it as the last-known-good instead of reverting to the exit that was already declared "
            "dead");
        return true;
      }
    }
  }

  std::string json;
  xrayUTLSExtras fp;
  {
    std::shared_lock lk(mu);
    fp = rebuildFP;
    json = fresh ? std::string(freshBytes) : rebuildJSON;
  }
  if (json.empty()) return false;
  legSelectorPtr selNow = legSel();
  if (auto* x = dynamic_cast<xrayLegSel*>(selNow.get()); x && x->isClosed()) {
    std::unique_lock lk(mu);
    if (sel == selNow) sel.reset();
    selNow.reset();
  }
  if (!fresh && selNow) {
    if (redials.fetch_add(1) + 1 < 3) {
      bool won = selNow->reRace("re-dial", true);
      if (won)
        appendRouteLog("[sel] same-config re-dial: carriers released, re-race → " + legOneLine(selNow->activeTCP()));
      else if (legReRaceWasCut(selNow))
        appendRouteLog("[sel] same-config re-dial: carriers released, its re-race was cut short by a fresh config");
      else
        appendRouteLog("[sel] same-config re-dial: carriers released, re-race — no leg answered");
      return won;
    }
    redials.store(0);
  }
  if (fresh) {
    redials.store(0);
    if (auto e = takeFreshXrayUTLSExtras()) fp = *e;
  }

  legPolicy pol = legPolicyNow();
  const bool engineFlag = xrayLegSelectorBuilt() && xrayEngineWanted(json, pol.legSelect);
  auto b = buildXrayInstanceOpts(json, xrayLogFilePath(), fp, pol, engineFlag);
  if (!b) {
    appendRouteLog("[reconnect] in-core re-dial FAILED (xray): " + b.error().Text());
    return false;
  }
  logXrayUTLSStamp();
  if (fresh) {
    for (const auto& n : b->planNotes) appendRouteLog("[xray] " + n);
  }

  xrayInstancePtr old;
  bool moved = false, retained = false;
  {
    std::unique_lock lk(mu);
    const char* abort = nullptr;
    if (epoch != currentConnEpoch()) {
      abort = "[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial after disconnect)";
    } else if (inst && inst->drains()->session.load() != 0 && inst->drains()->session.load() != epoch) {
      abort = "[reconnect] xray re-dial ABORTED: the session this tunnel served is over (no re-dial after disconnect)";
    }
    if (abort) {
      lk.unlock();
      closeInstanceOn(retiring, "xray-retire", b->inst);
      xrayRestoreLive();
      appendRouteLog(abort);
      return false;
    }
    if (engineFlag) {
      if (auto* x = dynamic_cast<xrayLegSel*>(selNow.get()))
        x->adopt(b->plan, xrayLegRouterOf(b->inst));
    }
    // An AmneziaWG leg the old instance held stays held, so that its device
    // does not come up for the moment of the swap.
    for (const auto& [tag, leg] : b->awg) {
      auto was = awg.find(tag);
      if (was != awg.end() && was->second && was->second->status().held) leg->hold(true);
    }
    old = inst;
    inst = b->inst;
    // The new instance's first outbound error is logged: the stamp goes
    // with the swap, after which the old instance's errors stamp nothing.
    lastErrLog.store(0);
    hasDirect = b->hasDirect;
    muxed = b->muxed;
    shared = b->shared;
    obShapes = b->obShapes;
    plan = b->plan;
    awg = b->awg;
    if (old) old->drains()->bind(epoch);
    inst->drains()->bind(epoch);
    utlsExtras = fp;
    pendingJSON.clear();
    pendingFP = {};
    pendingInst.reset();
    moved = replaceRetainedIf(old, inst);
    retained = moved || retainedInstance() != nullptr;
  }
  if (!retained) {
    closeInstanceOn(retiring, "xray-retire", b->inst);
    appendRouteLog(
        "[reconnect] xray re-dial ABORTED: the session was closed while the instance was building — the fresh "
        "instance was closed instead of being left running untracked");
    return false;
  }

  const bool nowPooled = engineFlag || !xrayBalancerTags(json).empty();
  legSelectorPtr dropSel;
  {
    std::unique_lock lk(mu);
    pooled = nowPooled;
    if (sel && !engineFlag) dropSel = std::exchange(sel, nullptr);
  }
  if (dropSel) dropSel->close("config is no longer a pool");
  // A configuration that became a pool gets its selector (started after
  // the swap, so its first race already runs on the new instance).
  if (engineFlag && !selNow) startSelector(b->plan, epoch);
  legs.reset(nowPooled);
  {
    std::lock_guard lk(sw.mu);
    sw.pins.clear();
    sw.pinned.clear();
    sw.balancer.clear();
    sw.until = {};
    ++sw.gen;
  }
  if (moved && old && old != b->inst) closeInstanceOn(retiring, "xray-retire", old);
  xrayRestoreLive();

  if (epoch != currentConnEpoch()) return false;

  auto keepFresh = [&] {
    if (!fresh) return;
    std::unique_lock lk(mu);
    if (epoch == currentConnEpoch() && inst == b->inst) {
      rebuildJSON = json;
      rebuildFP = fp;
    }
  };
  legSelectorPtr selAfter = legSel();
  if (selAfter && selAfter->requiredDown()) {
    keepFresh();
    appendRouteLog(
        "[reconnect] in-core re-dial: xray instance rebuilt; its required leg cannot be used now — the tunnel stays up "
        "and blocks, the leg selector re-checks it");
    return true;
  }
  if (probeLivenessThrough(self)) {
    keepFresh();
    if (selAfter) return true;
    appendRouteLog(xraySummarize(json).line(b->firstHop));
    xrayRouteDecisionTask(json, b->firstHop);
    return true;
  }
  appendRouteLog(
      "[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness probe — reporting the re-dial "
      "as failed so the supervisor escalates instead of trusting a dead instance");
  if (fresh) {
    std::unique_lock lk(mu);
    if (epoch == currentConnEpoch() && inst == b->inst) {
      pendingJSON = json;
      pendingFP = fp;
      pendingInst = b->inst;
    }
  }
  if (!selAfter) xrayRouteDecisionTask(json, b->firstHop);
  return false;
}

}  // namespace config
