/*
 * Keeps one process-wide record of the current check's UDP result and hands that result to the
 * sinks that tunnels register. A caller resets to get a generation number, arms it, then awaits or
 * settles it with the same number; a number that no longer matches the record is ignored. Sinks
 * attached while the result is pending are queued and drained on settling, later ones are served
 * from the stored verdict. An unsupported verdict measured on another path leads to a background
 * re-probe, whose result replaces the stored one.
 */
#include "core/connectivity/deferred_udp.h"

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/task.h"

namespace connectivity {

namespace {

// An empty `verdict` means supported, but it is also the value after a reset, so it says something
// only once `settled` is true.
struct deferredUDPState {
  std::mutex mu;
  uint64_t generation = 0;
  bool pending = false;
  bool settled = false;
  base::Error verdict;
  PacketListenerPtr measured;
  base::TimePoint armedAt{};
  std::vector<deferredUDPSink> sinks;
};

// Never destroyed: await and re-probe tasks may outlive everything else.
deferredUDPState& state() {
  static auto* s = new deferredUDPState;
  return *s;
}

// A zero or negative configured time would end a wait at once, so 12 s take its place.
base::Duration awaitTime() {
  base::Duration d = checkTimings().deferredAwait;
  if (d <= base::Duration::zero()) d = std::chrono::seconds(12);
  return d;
}

std::string durationText(base::Duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

void applySink(const deferredUDPSink& sink, const base::Error& verdict) {
  try {
    sink.apply(verdict);
  } catch (...) {
    slog::Error("recovered panic in a deferred UDP verdict sink", "panic", base::currentExceptionText());
  }
}

// Waits for one verdict of `ch` up to `limit`.  nullopt: the channel closed
// without a value.
struct Waited {
  bool closed = false;
  bool timedOut = false;
  base::Error verdict;
};
// RecvUntil comes back empty both on a close and on a passed deadline; Closed() tells the two
// apart.
Waited waitVerdict(const UDPVerdictChan& ch, base::Duration limit) {
  auto v = ch->RecvUntil(base::Now() + limit);
  if (v) return {false, false, *v};
  if (ch->Closed()) {
    // A value may have been sent just before the close but after RecvUntil gave up; one more read
    // without waiting keeps it from being lost.
    if (auto late = ch->TryRecv()) return {false, false, *late};
    return {true, false, base::Error()};
  }
  return {false, true, base::Error()};
}

// Asks the verdict source first and runs a DNS probe only when there is no source or its channel
// closed empty; a source that times out counts as unsupported without a probe. The limit applies
// to each stage: with 12 s, a channel that closes empty after 5 s lets the probe run until 17 s.
void reprobe(uint64_t gen, deferredUDPSink sink) {
  const base::Duration limit = awaitTime();
  base::Error verdict;
  bool have = false;
  auto [ch, ok] = askUDPVerdictSource(sink.udp);
  if (ok && ch) {
    Waited w = waitVerdict(ch, limit);
    if (w.timedOut) {
      verdict = udpUnsupportedError("UDP connectivity re-check timed out");
      have = true;
    } else if (!w.closed) {
      verdict = w.verdict;
      have = true;
    }
  }
  if (!have) {
    // The probe task shares ownership of the channel, since it may still send its result after the
    // wait below has given up.
    auto probe = std::make_shared<base::Channel<base::Error>>(1);
    PacketListenerPtr udp = sink.udp;
    base::spawn("udp-recheck", [probe, udp] {
      base::Error r;
      try {
        r = CheckUDPConnectivityWithDNS(udp, udpCheckResolver());
      } catch (...) {
        r = udpUnsupportedError("panic in the UDP connectivity re-check");
      }
      probe->TrySend(r);
    });
    auto v = probe->RecvUntil(base::Now() + limit);
    verdict = v ? *v : udpUnsupportedError("UDP connectivity re-check timed out");
  }

  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // After a reset during the probe, neither the new record nor this sink may see the old result.
    if (s.generation != gen) return;
    s.settled = true;
    s.verdict = verdict;
    s.measured = sink.udp;
  }
  if (verdict) {
    slog::Warn("deferred UDP re-check on the tunnel's own client: UNSUPPORTED", "err", verdict);
  } else {
    slog::Info("deferred UDP re-check on the tunnel's own client: supported");
  }
  applySink(sink, verdict);
}

void deliver(uint64_t gen, const deferredUDPSink& sink, const PacketListenerPtr& measured,
             const base::Error& verdict) {
  if (!verdict || samePacketListener(measured, sink.udp)) {
    applySink(sink, verdict);
    return;
  }
  // A re-probe can block for the whole await time, so it gets its own task instead of holding up
  // the remaining sinks or the attaching tunnel.
  base::spawn("udp-reprobe", [gen, sink] { reprobe(gen, sink); });
}

}  // namespace

uint64_t deferredUDPReset() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  ++s.generation;
  s.pending = false;
  s.settled = false;
  s.verdict = base::Error();
  s.measured = nullptr;
  s.armedAt = base::TimePoint{};
  s.sinks.clear();
  return s.generation;
}

uint64_t CancelDeferredUDPVerdict() { return deferredUDPReset(); }

void deferredUDPArm(uint64_t gen, PacketListenerPtr measured) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.generation != gen) return;
  s.pending = true;
  s.measured = std::move(measured);
  s.armedAt = base::Now();
}

void deferredUDPAwait(uint64_t gen, UDPVerdictChan ch) {
  base::Error verdict;
  if (!ch) {
    verdict = udpUnsupportedError("the UDP verdict source went away before its verdict");
  } else {
    Waited w = waitVerdict(ch, awaitTime());
    if (w.timedOut) {
      verdict = udpUnsupportedError("UDP connectivity check timed out");
    } else if (w.closed) {
      verdict = udpUnsupportedError("the UDP verdict source went away before its verdict");
    } else {
      verdict = w.verdict;
    }
  }
  try {
    deferredUDPSettle(gen, verdict);
  } catch (...) {
    slog::Error("recovered panic while settling the deferred UDP verdict", "panic", base::currentExceptionText());
  }
}

void deferredUDPSettle(uint64_t gen, const base::Error& verdict) {
  PacketListenerPtr measured;
  base::TimePoint armedAt;
  std::vector<deferredUDPSink> sinks;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (s.generation != gen) {
      slog::Debug("deferred UDP verdict of a superseded check dropped");
      return;
    }
    s.pending = false;
    s.settled = true;
    s.verdict = verdict;
    measured = s.measured;
    armedAt = s.armedAt;
    // Emptying the queue under the lock gives each queued sink to a single settle, and the calls
    // can then run without the mutex, which a sink needs free if it attaches again.
    sinks.swap(s.sinks);
  }
  const std::string after = durationText(base::Now() - armedAt);
  if (verdict) {
    slog::Warn("deferred UDP verdict: UNSUPPORTED - the tunnel moves new UDP flows to the DNS fallback",
               "afterConnected", after, "err", verdict);
  } else {
    slog::Info("deferred UDP verdict: supported", "afterConnected", after);
  }
  for (const auto& sink : sinks) deliver(gen, sink, measured, verdict);
}

bool AttachDeferredUDPVerdict(PacketListenerPtr udp, DeferredUDPApply apply) {
  if (!apply) return false;
  deferredUDPSink sink{std::move(udp), std::move(apply)};
  uint64_t gen;
  base::Error verdict;
  PacketListenerPtr measured;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // Testing `pending` and queueing under one lock leaves no gap in which a settle could drain
    // the queue before this sink joins it.
    if (s.pending) {
      s.sinks.push_back(std::move(sink));
      return true;
    }
    if (!s.settled) return false;
    gen = s.generation;
    verdict = s.verdict;
    measured = s.measured;
  }
  deliver(gen, sink, measured, verdict);
  return true;
}

std::string DeferredUDPVerdictState() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.pending) return fmt::format("{}:pending", s.generation);
  if (s.settled) return fmt::format("{}:{}", s.generation, s.verdict ? "unsupported" : "supported");
  return "";
}

// A null listener, a missing identity or a throwing identity hook counts as a different path: the
// cost is one re-probe, not a verdict taken over from a path that may be another.
bool samePacketListener(const PacketListenerPtr& a, const PacketListenerPtr& b) {
  if (!a || !b) return false;
  if (a.get() == b.get()) return true;
  try {
    auto ia = udpPathIdentityOf(a);
    auto ib = udpPathIdentityOf(b);
    return ia && ib && *ia == *ib;
  } catch (...) {
    return false;
  }
}

}  // namespace connectivity
