/*
 * Watches one session's memory while flows are open and relieves pressure in two stages: first it
 * returns freed memory, then it closes stalled flows. Arming puts a valve on the flow table, a
 * kick starts its loop, and the loop ticks until the flows are gone, the epoch changes or the
 * valve is stopped. A tick reads memory, picks candidates, frees, reads again and closes flows
 * only if the pressure remains. Episode state carries over between ticks and ends in a summary
 * line.
 */
#include "core/config/liveness/memvalve.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/config/liveness/memguard.h"
#include "core/config/liveness/waits.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace config {

namespace {

// The gap between the low and relief marks keeps an episode from flickering: at 33 MiB a running
// episode goes on, but no new one starts.
constexpr uint64_t kLow = 32 * kValveMiB;
constexpr uint64_t kRelief = 35 * kValveMiB;
constexpr uint64_t kCritical = 38 * kValveMiB;
// Signed, because an unknown footprint is -1 and must compare below the mark.
constexpr int64_t kFootprint = 45 * kValveMiB;
constexpr int kMinPending = 16384;

bool zeroTime(base::TimePoint t) { return t == base::TimePoint{}; }

double mib(uint64_t v) { return static_cast<double>(v) / kValveMiB; }

}  // namespace

memValve::memValve(int64_t e, valveFlowTable* table) : epoch(e), ft(table) {
  runtimeBytes = [] {
    memStats s = readMemStats();
    // The figures are unsigned, so a larger heapReleased would wrap to a huge value; it yields 0
    // instead.
    return s.heapReleased > s.sys ? uint64_t(0) : s.sys - s.heapReleased;
  };
  footprint = footprintReader;
  free = releaseFreedMemory;
  epochNow = currentConnEpoch;
  logf = [](const std::string& l) { appendRouteLog(l); };
}

void memValve::kick() {
  if (stopped.load()) return;
  bool expected = false;
  // Of several concurrent kicks one wins the exchange and starts the loop; the others return.
  if (!running.compare_exchange_strong(expected, true)) return;
  // The task's own reference keeps the valve alive after the table drops it. The valve must
  // therefore be held by a shared_ptr.
  auto self = shared_from_this();
  base::spawn("memory-valve", [self] { self->loop(); });
}

void memValve::loop() {
  try {
    for (;;) {
      // Held for the whole pass, sleep included, so an owned table cannot go away in the middle of
      // a tick.
      std::shared_ptr<const void> keep = owner.lock();
      if (owned && !keep) stopped.store(true);
      if (stopped.load()) {
        running.store(false);
        return;
      }
      if (epochNow() != epoch) {
        stopped.store(true);
        auto me = shared_from_this();
        // Clears the table's pointer only if it still names this valve; a newer valve stays in
        // place.
        ft->valve.compare_exchange_strong(me, nullptr);
        running.store(false);
        return;
      }
      if (ft->openFlows() > 0) {
        tick(ft->now());
        base::SleepFor(tickEvery);
        continue;
      }
      if (relief) endEpisode(ft->now(), runtimeBytes(), footprint(), "no connections left");
      running.store(false);
      bool expected = false;
      // A flow may open after the count was read but before running was cleared, and its kick
      // would have returned without effect. Counting again catches it; if another kick has already
      // started a loop, the exchange fails and this one leaves.
      if (ft->openFlows() > 0 && !stopped.load() && running.compare_exchange_strong(expected, true)) continue;
      return;
    }
  } catch (...) {
    // Stopped stays set, so later kicks do nothing, but memValveArm may then install a new valve
    // for the same epoch.
    stopped.store(true);
    running.store(false);
    logContainedPanic("memory valve", base::currentExceptionText());
  }
}

// A high footprint counts only when runtime memory is at least at the low mark. With 50 MiB
// resident, 33 MiB of runtime memory gives true, while 20 MiB gives false and one log line per
// valve.
bool memValve::fpCritical(uint64_t r, int64_t f) {
  if (f >= kFootprint) {
    if (r >= kLow) return true;
    if (!fpBaselineSaid) {
      fpBaselineSaid = true;
      logf(fmt::format("[{}] [mem] footprint {}MB is above the {}MB mark while runtime memory is {:.1f}MB — this is "
                       "not the connections' memory, so the valve keeps to its runtime-memory marks",
                       logStampOf(logClock()), f / int64_t(kValveMiB), kFootprint / int64_t(kValveMiB), mib(r)));
    }
  }
  return false;
}

bool memValve::pick(bool urgent, bool critical, base::TimePoint now) {
  cands.clear();
  ft->candidates(cands, kMinPending, urgent ? std::chrono::seconds(1) : std::chrono::seconds(3), now);
  // With critical runtime memory and no flow stalled for a second, half a second is enough, and
  // the flows holding the most data go first.
  if (cands.empty() && urgent && critical) {
    ft->candidates(cands, kMinPending, std::chrono::milliseconds(500), now);
    std::stable_sort(cands.begin(), cands.end(), [](const flowCand& a, const flowCand& b) { return a.pending > b.pending; });
    if (cands.size() > 8) cands.resize(8);
    return true;
  }
  // A smaller lastProg means an older last progress, so the longest stalls survive the cut.
  std::stable_sort(cands.begin(), cands.end(), [](const flowCand& a, const flowCand& b) { return a.lastProg < b.lastProg; });
  size_t limit = urgent ? 32 : 8;
  if (cands.size() > limit) cands.resize(limit);
  return false;
}

void memValve::endEpisode(base::TimePoint now, uint64_t r, int64_t, const std::string& reason) {
  episode e = ep;
  ep = episode{};
  relief = false;
  std::string fpPart;
  // An unknown footprint leaves the peak at 0, and the summary then omits it.
  if (e.peakFp > 0)
    fpPart = fmt::format(", footprint peak {}MB{}", e.peakFp / int64_t(kValveMiB), e.byFootprint ? " (the trigger)" : "");
  std::string why = reason.empty() ? "" : " — " + reason;
  double secs = std::chrono::duration<double>(now - e.start).count();
  logf(fmt::format("[{}] [mem] valve: {:.1f}s above the mark, peak {:.1f}MB{}, now {:.1f}MB; closed {} stalled "
                   "connections (relief {}, critical {}, burst {}), {} open{}",
                   logStampOf(logClock()), secs, mib(e.peak), fpPart, mib(r), e.relief + e.crit + e.fallback, e.relief,
                   e.crit, e.fallback, ft->openFlows(), why));
}

void memValve::tick(base::TimePoint now) {
  // The picked flows hold their table, which holds this valve: the buffer
  // keeps its room but no flow past the tick.
  struct dropPicks {
    std::vector<flowCand>& c;
    ~dropPicks() { c.clear(); }
  } drop{cands};
  nTicks.fetch_add(1);
  uint64_t r = runtimeBytes();
  int64_t f = footprint();
  bool c = fpCritical(r, f);
  if (!relief) {
    if (r < kRelief && !c) return;
  } else {
    ep.peak = std::max(ep.peak, r);
    ep.peakFp = std::max(ep.peakFp, f);
    if (r < kLow && !c) {
      endEpisode(now, r, f, "");
      closedLast = false;
      freeEvery = std::chrono::seconds(1);
      return;
    }
  }
  bool critical = r >= kCritical;
  bool urgent = critical || c;
  if (!urgent && !zeroTime(lastFree) && now - lastFree < std::chrono::seconds(1)) return;
  bool burst = pick(urgent, critical, now);
  // With nothing to close and nothing closed last time, frees wait for freeEvery. After a batch
  // that closed flows this wait is skipped, so their memory can be returned soon.
  if (cands.empty() && !closedLast && !zeroTime(lastFree) && now - lastFree < freeEvery) return;

  free();
  nFrees.fetch_add(1);
  lastFree = now;
  // Freeing may have been enough, so the decision to close rests on fresh readings. A fall from 36
  // to 33 MiB outside an episode closes nothing.
  r = runtimeBytes();
  f = footprint();
  c = fpCritical(r, f);
  if (r < kLow && !c) {
    if (relief) endEpisode(now, r, f, "");
    closedLast = false;
    freeEvery = std::chrono::seconds(1);
    return;
  }
  if (!relief) {
    if (r < kRelief && !c) {
      closedLast = false;
      return;
    }
    relief = true;
    ep = episode{};
    ep.start = now;
  }
  ep.peak = std::max(ep.peak, r);
  ep.peakFp = std::max(ep.peakFp, f);
  bool critical2 = r >= kCritical;
  bool urgent2 = critical2 || c;
  // The first pick used the limits of the old level. If freeing brought 39 down to 36 MiB, flows
  // must now be stalled for three seconds, not one.
  if (critical2 != critical || urgent2 != urgent) burst = pick(urgent2, critical2, now);
  critical = critical2;
  urgent = urgent2;
  // Reached when freeing has just turned an urgent tick into a relief one; relief batches still
  // keep a second's distance from the last batch.
  if (!urgent && !zeroTime(lastBatch) && now - lastBatch < std::chrono::seconds(1)) {
    closedLast = false;
    return;
  }
  // Never destroyed: a flow may still be closing with it while the process exits.
  static const base::Error& kReason = *new base::Error(
      base::NewError("xray: connection closed by the memory valve (it held buffered data and was not moving)"));
  int closed = 0;
  for (auto& cand : cands)
    if (cand.f && cand.f->close(kValveCloseCode, kReason)) ++closed;
  lastBatch = now;
  closedLast = closed > 0;
  if (closed > 0) {
    nClosed.fetch_add(closed);
    freeEvery = std::chrono::seconds(1);
    if (burst)
      ep.fallback += closed;
    else if (urgent)
      ep.crit += closed;
    else
      ep.relief += closed;
    if (c && r < kCritical) ep.byFootprint = true;
  } else if (freeEvery < std::chrono::seconds(8)) {
    // Fruitless frees back off from 1 to 2, 4 and at most 8 seconds; a closed flow resets this to
    // 1.
    freeEvery *= 2;
  }
  // A long episode is reported in parts: the summary is written and a new episode starts at once,
  // with relief still set.
  if (now - ep.start >= std::chrono::seconds(60)) {
    endEpisode(now, r, f, "still above the low mark");
    relief = true;
    ep = episode{};
    ep.start = now;
  }
}

void memValveArm(int64_t epoch, valveFlowTable* ft, std::weak_ptr<const void> owner) {
  if (!ft || memValveCeiling() != kValveCeiling) return;
  auto cur = ft->valve.load();
  if (cur && cur->epoch == epoch && !cur->stopped.load()) return;
  auto v = std::make_shared<memValve>(epoch, ft);
  // Must be read before the move below, which empties the weak pointer.
  v->owned = !owner.expired();
  v->owner = std::move(owner);
  auto old = ft->valve.exchange(v);
  if (old) old->stopped.store(true);
  v->logf(fmt::format("[{}] [mem] valve armed: relief {}-{}MB, critical {}MB (footprint {}MB), connections holding "
                      ">={}KB and not moving",
                      logStampOf(logClock()), 32, 35, 38, 45, 16));
  // Flows already open have had their kick, so the new valve has to be started here.
  if (ft->openFlows() > 0) v->kick();
}

}  // namespace config
