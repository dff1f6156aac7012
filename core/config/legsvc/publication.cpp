#include "core/config/legsvc/publication.h"

#include <mutex>

#include "core/config/supervision/reconnect_policy.h"

namespace config {

namespace {

std::mutex legPubHooksMu;
legVerdictPublishFn legPubVerdictHook;  // guarded by legPubHooksMu
legPinsPublishFn legPubPinsHook;        // guarded by legPubHooksMu

}  // namespace

void setLegVerdictPublish(legVerdictPublishFn fn) {
  std::lock_guard lk(legPubHooksMu);
  legPubVerdictHook = std::move(fn);
}

void setLegPinsPublish(legPinsPublishFn fn) {
  std::lock_guard lk(legPubHooksMu);
  legPubPinsHook = std::move(fn);
}

void legVerdictPublish(int64_t epoch, bool alive, bool required, std::string_view tag, std::string_view cause) {
  legVerdictPublishFn fn;
  {
    std::lock_guard lk(legPubHooksMu);
    fn = legPubVerdictHook;
  }
  if (fn) fn(epoch, alive, required, tag, cause);
}

void legPinsPublish(int64_t epoch, const liveTransportPtr& t, bool died, const legSelSnapshot& s) {
  legPinsPublishFn fn;
  {
    std::lock_guard lk(legPubHooksMu);
    fn = legPubPinsHook;
  }
  if (fn) fn(epoch, t, died, s);
}

legPolicy legPolicyNow() {
  reconnectPolicy p = reconnectPolicySnapshot();
  legPolicy l;
  l.bulk = p.bulkProbe;
  l.awgOff = p.awgLegOff;
  l.hy2Off = p.hy2LegOff;
  l.legSelect = p.legSelect;
  l.stallOff = p.legStallOff;
  l.udpFullOff = p.legUdpFullOff;
  l.legProbe = p.legProbe;
  l.toleranceMs = p.legToleranceSet ? p.legToleranceMs : -1;
  return l;
}

}  // namespace config
