// Probe runs: every probe the selector starts goes through probeAt, runs
// the prober on a task of its own with a time-out on the selector's clock,
// and comes back into the actor through finish.  Also the small judgments
// on legs that many starters share (fate, usable, raceSet).
#include <algorithm>

#include <fmt/format.h>

#include "core/config/legs/model.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/liveness/waits.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "platform/base/task.h"

namespace config {

namespace {
const std::string kSelNoReply = "no reply from the probe target in time";

std::string selKindWord(const selLegPtr& l) {
  if (!l || l->kind().empty()) return "?";
  return l->kind();
}
}  // namespace

selProbePtr xrayLegSel::probe(selEnv& env, int kind, const std::string& tag, base::Duration timeout, probeCb on) {
  return probeAt(env, kind, tag, timeout, 0, std::move(on));
}

// Registers the probe, arms its time-out and queues the task that runs it. An unknown tag gives
// null and the callback never runs; otherwise the callback comes at most once, through finish.
selProbePtr xrayLegSel::probeAt(selEnv& env, int kind, const std::string& tag, base::Duration timeout,
                                int64_t attempt, probeCb on) {
  auto l = leg(tag);
  if (!l) return nullptr;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ++l->seq;
  auto p = std::make_shared<selProbe>();
  p->tag = tag;
  p->kind = kind;
  p->attempt = attempt > 0 ? attempt : l->seq;
  p->started = env.now;
  p->cancel = cancel;
  p->on = std::move(on);
  if (kind == kProbeLight) p->trace = std::make_shared<legProbeTrace>();
  if (kind == kProbeBulk && l->x) {
    const auto& x = *l->x;
    p->own = x.carrierShared && (x.kind == "xhttp" || x.muxTCP) && (x.klass == "tls" || x.klass == "tcp");
  }
  probes.insert(p);
  probed.insert(tag);
  l->lastProbe = env.now;
  // The probe holds this timer, so the closure keeps only a weak reference; a strong one could
  // make a cycle that keeps both alive.
  std::weak_ptr<selProbe> wp = p;
  p->to = after(timeout, kEnterPolicy | kEnterFlows, [this, wp](selEnv& e) {
    auto pr = wp.lock();
    if (!pr || pr->done) return;
    pr->timedOut = true;
    // The stage is read here, while the trace is live; finish leaves it alone for a timed-out
    // probe and then drops the trace.
    if (pr->trace) pr->stage = legLiveStage(selKindWord(leg(pr->tag)), pr->trace);
    legProbeResult r;
    r.err = base::NewError(kSelNoReply);
    finish(e, pr, std::move(r));
  });
  auto self = shared_from_this();
  fxq([self, ctx = ctx, p] {
    auto t = base::spawn("sel-probe", [self, ctx, p] { self->runProbe(ctx, p); });
    if (t.Joinable()) t.Detach();
  });
  return p;
}

// Asks the prober outside the selector and enters it only to deliver the answer. If the selector
// no longer lets it in, the context is cancelled and the callback is skipped.
void xrayLegSel::runProbe(const base::Context& ctx0, const selProbePtr& p) {
  legProbeResult res;
  if (d.prober) {
    auto ctx = ctx0;
    if (p->early) ctx = base::WithValue(ctx, &legBulkEarlyKey, true);
    if (p->own) ctx = base::WithValue(ctx, &legOwnCarrierKey, true);
    if (p->trace) ctx = base::WithValue(ctx, &legProbeTraceKey, p->trace);
    try {
      res = d.prober->probe(ctx, p->tag, p->kind, static_cast<int>(p->attempt));
    } catch (...) {
      auto text = base::currentExceptionText();
      logContainedPanic("leg probe", text);
      res = legProbeResult{};
      // An exception in the prober counts as a cancelled probe, so a race does not judge the leg
      // by it.
      res.cancelled = true;
      res.err = base::NewError("probe panicked: " + text);
    }
  } else {
    ctx0.Done()->Wait();
    res.cancelled = true;
    res.err = ctx0.Err();
  }
  auto env = enter(kEnterPolicy | kEnterFlows);
  if (!env) {
    if (p->cancel) p->cancel();
    return;
  }
  std::exception_ptr ex;
  try {
    // A time-out or cancelProbe may have settled the probe while the prober ran; the late answer
    // is then dropped.
    if (!p->done) finish(*env, p, std::move(res));
  } catch (...) {
    ex = std::current_exception();
  }
  leaveContained(ex);
}

// Closes the probe, books the result on the leg, then runs the callback last so that it sees the
// updated leg.
void xrayLegSel::finish(selEnv& env, const selProbePtr& p, legProbeResult res) {
  p->done = true;
  stop(p->to);
  if (p->cancel) p->cancel();
  probes.erase(p);
  if (p->timedOut) {
    res = legProbeResult{};
    res.err = base::NewError(kSelNoReply);
  }
  // The first flag that holds gives the word: success outranks cancelled, then local, then hard,
  // and silence is what remains.
  p->outcome = res.ok ? "ok" : res.cancelled ? "cancelled" : res.local ? "local" : res.hard ? "hard" : "silent";
  p->endAt = env.now;
  auto l = leg(p->tag);
  if (p->trace) {
    if (!p->timedOut) p->stage = legEndStage(selKindWord(l), p->trace, res);
    p->trace->drop();
    p->trace.reset();
  }
  if (res.ok) {
    res.local = false;
    res.cancelled = false;
  }
  if (p->kind == kProbeUDP) {
    if (res.ok && !res.full.empty())
      logRepeatf(fmt::format("{} UDP: full-size check {} — the DNS answer decides", p->tag, res.full));
    else if (!res.ok && res.err && res.err.Text().find("full-size datagrams lost on the leg") != std::string::npos)
      logRepeatf(fmt::format("{} UDP: {} — not a UDP leg now", p->tag, legShortErr(res.err)));
  }
  if (res.ok && noRoute) {
    noRoute = false;
    if (env.now >= offlineUntil) offlineSaid = false;
  }
  if (l) {
    if (res.ok) {
      if (!p->staleAsk) {
        l->lastGood = env.now;
        l->streakFrom = {};
      }
      if (p->kind == kProbeLight) {
        double ms = std::chrono::duration<double, std::milli>(res.ttfb).count();
        ms = std::floor(ms);
        if (ms <= 0) ms = 1;
        // A moving average that favours the past: a score of 100 followed by an answer in 200 ms
        // gives 70 + 60 = 130. The first sample is taken as it is.
        l->scoreMs = l->scoreMs > 0 ? 0.7 * l->scoreMs + 0.3 * ms : ms;
        l->s1 = l->s2;
        l->s2 = {ms, env.now};
      }
      if (p->kind == kProbeUDP) {
        double ms = std::floor(std::chrono::duration<double, std::milli>(res.ttfb).count());
        l->udpMs = std::max(ms, 1.0);
      } else {
        // Any good answer except a UDP one withdraws the dead mark that waits to be written to leg
        // memory.
        pending.erase(p->tag);
      }
    } else if (res.local && !p->localRetry && !p->staleAsk && !p->standby) {
      noteLocal(env, res.err);
    }
    if (p->kind == kProbeLight) {
      if (!res.local && !res.cancelled) l->heardAt = p->started;
      if (res.local) l->localAt = p->started;
    }
  }
  // The callback often holds the record that holds this probe; dropping it
  // once it has run ends that cycle.
  auto on = std::move(p->on);
  p->on = nullptr;
  if (on) on(env, p, res);
}

// Ends the probe without a verdict: the callback never runs and no leg field changes.
void xrayLegSel::cancelProbe(const selProbePtr& p) {
  if (!p || p->done) return;
  p->done = true;
  p->on = nullptr;
  stop(p->to);
  if (p->cancel) p->cancel();
  probes.erase(p);
  if (p->trace) {
    p->trace->drop();
    p->trace.reset();
  }
}

// Only labels the probes still open, without ending them. It must run before cancelProbe, which
// sets done and would make this loop skip them.
void xrayLegSel::cutProbes(selEnv& env, const std::vector<selProbePtr>& ps) {
  for (const auto& p : ps) {
    if (!p || p->done) continue;
    p->cut = true;
    p->endAt = env.now;
    p->outcome = "cut";
    if (p->trace) p->stage = legStageCut("cut, " + legLiveStage(selKindWord(leg(p->tag)), p->trace));
  }
}

// Names what a leg shares with others, for raceStep to group by. Without a fate of its own, class
// tls at "host:443" gives "tls|host"; brackets around the host are stripped, and an address
// without a colon is used whole.
std::string xrayLegSel::fate(const selLegPtr& l) const {
  if (!l || !l->x) return "";
  if (!l->x->fate.empty()) return l->x->fate;
  const std::string& a = l->x->addr;
  std::string host = a;
  if (auto i = a.rfind(':'); i != std::string::npos && i > 0) {
    host = a.substr(0, i);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  return l->x->klass + "|" + host;
}

bool xrayLegSel::usable(const selLegPtr& l) { return l && l->st != kLegBroken; }

// Dead legs stay in the set; only broken ones are left out. Required legs outside the balancers
// and the default tag count only when no balancer carries TCP.
std::vector<selLegPtr> xrayLegSel::raceSet() const {
  std::set<std::string> members;
  bool anyTCP = false;
  for (const auto& b : bals) {
    if (!b.tcp) continue;
    anyTCP = true;
    members.insert(b.members.begin(), b.members.end());
  }
  std::vector<selLegPtr> out;
  for (const auto& l : served) {
    if (!l || l->st == kLegBroken) continue;
    if (members.count(l->tag) || l->tag == plan->defaultTag || (!anyTCP && l->required())) out.push_back(l);
  }
  return out;
}

}  // namespace config
