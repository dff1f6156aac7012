// The health half's entry points as the core half calls them.  Until the
// health half (suspicion, confirm, failover, freeze, fail-back, ranking,
// UDP stage) is built they do nothing, except that a UDP stage settles at
// once: UDP follows the TCP winner, its waiters pass and the UDP verdict is
// "carries UDP".
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"

namespace config {

// ---- legSelector operations of the health half ----

int64_t xrayLegSel::badRTT(std::string_view /*tag*/) { return 0; }
void xrayLegSel::onSample(std::string_view /*tag*/, int64_t /*rttMs*/, bool /*ok*/) {}
void xrayLegSel::onSupervisorDead() {}
void xrayLegSel::onReferenceAnswered() {}
void xrayLegSel::onSameConfigAnswered() {}
void xrayLegSel::onEarlySilence(std::string_view /*tag*/) {}
void xrayLegSel::onSuspect(std::string_view /*tag*/, std::string_view /*kind*/, std::string_view /*why*/,
                           base::TimePoint /*at*/) {}
bool xrayLegSel::onDegraded(std::string_view /*tag*/, int64_t /*rttMs*/) { return false; }
bool xrayLegSel::onProbeMiss(std::string_view /*tag*/) { return false; }

// ---- Steps the core half calls (under opMu) ----

void xrayLegSel::armFailback(const selLegPtr& /*l*/) {}
void xrayLegSel::armUDPBack(base::Duration /*delay*/) {}

void xrayLegSel::beginStage(selEnv& env, const std::string& /*reason*/, const std::string& /*winner*/) {
  releaseWaiters([](const selWaiter& w) { return w.kind == 2 || (w.kind == 0 && w.udp); }, {});
  if (d.onUDPRoute) {
    auto f = d.onUDPRoute;
    fxq([f] { f(""); });
  }
  resolveUDP({});
  if (race && race->connect && d.handoff && !netKey.empty() && !active.empty()) putHandoff(env);
}

void xrayLegSel::bulkCheck(selEnv& /*env*/, bool /*first*/, const std::string& /*tag*/) {}
bool xrayLegSel::bulkTake(selEnv& /*env*/) { return false; }
void xrayLegSel::failbackDue(selEnv& /*env*/, bool /*force*/, const std::string& /*tag*/) {}
void xrayLegSel::rankPass(selEnv& /*env*/) {}
void xrayLegSel::armScan() {}
void xrayLegSel::scanNow(selEnv& /*env*/) {}
void xrayLegSel::udpBackFire(selEnv& /*env*/, bool /*forced*/) {}
void xrayLegSel::stayLook(selEnv& /*env*/, const std::shared_ptr<selStay>& /*stay*/, bool /*forced*/) {}
void xrayLegSel::stageOver(selEnv& /*env*/, const std::shared_ptr<selStage>& s, int /*udpOnly*/) {
  if (s) s->over = true;
}
void xrayLegSel::stagePin(selStageBal& b, const std::string& tag) {
  pins[b.tag] = tag;
}
void xrayLegSel::stayIn(const std::shared_ptr<selStay>& /*stay*/, base::Duration /*delay*/) {}
void xrayLegSel::stayOver(base::TimePoint /*now*/) {}
bool xrayLegSel::staleOn(const selStageBal& /*b*/) const { return false; }

}  // namespace config
