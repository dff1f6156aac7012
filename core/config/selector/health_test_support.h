// A selector on a manual clock with scripted probes, for the health tests.
//
//   hPool p({hLegSpec{"A", "tls", "h1"}, hLegSpec{"B", "tls", "h2"}});
//   p.startSteady();                      // the race pins A
//   p.script("A", kProbeLight, hSilent());
//   p.sel->onSuspect("A", "hello", "why", {});
//   p.run(base::seconds(10));             // hours of ladders in milliseconds
//   EXPECT_TRUE(p.logged("A DEAD"));
//
// The clock (seltest::manualClock) runs timer callbacks on the test's
// thread; probes run on their own tasks and answer at once from the script,
// per leg and probe kind (or stay silent until cancelled), so `run` steps
// the clock and waits for the actor to settle between steps.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "core/config/selector/registry.h"
#include "core/config/selector/selector_testing.h"

namespace config {

// Holds a scripted answer back until the test opens it.
struct hGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// A scripted answer: a result, or silence until the probe is cancelled;
// with a gate, given only once the gate is open.
struct hAnswer {
  bool silent = false;
  legProbeResult r;
  std::shared_ptr<hGate> gate;
};
// A pool policy that allows bulk probes.
inline legPolicy hBulkPolicy() {
  legPolicy p;
  p.bulk = true;
  return p;
}
inline hAnswer hOK(int64_t ttfbMs = 50) {
  hAnswer a;
  a.r.ok = true;
  a.r.ttfb = std::chrono::milliseconds(ttfbMs);
  return a;
}
inline hAnswer hSilent() {
  hAnswer a;
  a.silent = true;
  return a;
}
inline hAnswer hFrozen(int64_t rx, int64_t body = 0) {
  hAnswer a;
  a.r.frozen = true;
  a.r.rx = rx;
  a.r.body = body;
  a.r.err = base::NewError("the download stalled");
  return a;
}
inline hAnswer hFail(std::string err = "connection reset by peer", bool hard = true) {
  hAnswer a;
  a.r.hard = hard;
  a.r.err = base::NewError(err);
  return a;
}

class hProber : public legProber {
 public:
  legProbeResult probe(const base::Context& ctx, std::string_view tag, legProbeKind kind, int /*attempt*/) override {
    hAnswer a;
    {
      std::lock_guard lk(mu_);
      // A probe cancelled before its task ran asked nobody, and leaves the
      // script's answers to the probes that do ask.
      if (ctx.IsDone()) return cancelledResult();
      calls_.push_back({std::string(tag), kind});
      a = answerLocked(std::string(tag), kind);
    }
    if (a.gate) {
      // Held until the test opens the gate (or the probe is cancelled).
      std::unique_lock lk(a.gate->mu);
      while (!a.gate->open && !ctx.IsDone()) a.gate->cv.wait_for(lk, std::chrono::milliseconds(5));
      if (!a.gate->open) return cancelledResult();
    }
    if (!a.silent) return a.r;
    ctx.Done()->Wait();
    return cancelledResult();
  }
  void script(const std::string& tag, int kind, hAnswer a) {
    std::lock_guard lk(mu_);
    fixed_[{tag, kind}] = std::move(a);
  }
  // Answers used once each, in order, before the fixed one.
  void queue(const std::string& tag, int kind, std::vector<hAnswer> as) {
    std::lock_guard lk(mu_);
    auto& q = once_[{tag, kind}];
    q.insert(q.end(), as.begin(), as.end());
  }
  bool silentFor(const std::string& tag, int kind) {
    std::lock_guard lk(mu_);
    auto q = once_.find({tag, kind});
    if (q != once_.end() && !q->second.empty()) return q->second.front().silent;
    auto it = fixed_.find({tag, kind});
    return it != fixed_.end() && it->second.silent;
  }
  int calls(const std::string& tag, int kind) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), std::make_pair(tag, kind)));
  }

 private:
  hAnswer answerLocked(const std::string& tag, int kind) {
    auto q = once_.find({tag, kind});
    if (q != once_.end() && !q->second.empty()) {
      auto a = q->second.front();
      q->second.erase(q->second.begin());
      return a;
    }
    auto it = fixed_.find({tag, kind});
    return it == fixed_.end() ? hOK() : it->second;
  }
  static legProbeResult cancelledResult() {
    legProbeResult r;
    r.cancelled = true;
    r.err = base::NewError("context canceled");
    return r;
  }
  std::mutex mu_;
  std::map<std::pair<std::string, int>, hAnswer> fixed_;
  std::map<std::pair<std::string, int>, std::vector<hAnswer>> once_;
  std::vector<std::pair<std::string, int>> calls_;
};

class hFlows : public legFlows {
 public:
  std::atomic<bool> live{true};
  std::pair<int, int> abortFrozen(const std::string&) override { return {0, 0}; }
  std::pair<int, int> abortFrozenFresh(const std::string&, base::TimePoint, base::TimePoint) override { return {0, 0}; }
  int abortStalled(const std::string&) override { return 0; }
  int abortWaiting(const std::string& tag, base::TimePoint) override {
    std::lock_guard lk(mu);
    aborted.push_back(tag);
    return 1;
  }
  bool active() override { return live.load(); }
  int closeUDP(const std::string&) override { return 0; }
  void markDead(const std::string&) override {}
  std::pair<int, int> stallBand(const std::string&, base::TimePoint) override {
    std::lock_guard lk(mu);
    ++bandAsked;
    return band;
  }
  int stallBandOne(const std::string&, base::TimePoint, base::TimePoint) override {
    std::lock_guard lk(mu);
    ++oneAsked;
    return bandOne;
  }
  selStallReply stalledReply(const std::string&, base::TimePoint now, bool, bool) override {
    std::lock_guard lk(mu);
    stalledAsked.push_back(now);
    auto r = stalled;
    if (stalledDueIn > base::Duration::zero()) r.due = now + stalledDueIn;
    return r;
  }
  // What the stall scan finds (guarded by mu): connections in the stall
  // band and their destinations, those at one destination, stalled replies.
  std::pair<int, int> band{0, 0};
  int bandOne = 0;
  int oneAsked = 0;
  int bandAsked = 0;
  selStallReply stalled;
  // When above zero, the stalled reply's next connection reaches the stall
  // window this long after the scan that asks.
  base::Duration stalledDueIn{};
  // The instants the scan asked for stalled replies.
  std::vector<base::TimePoint> stalledAsked;
  base::TimePoint tcpRxAt(const std::string&) override { return tcpRx ? tcpRx() : base::TimePoint{}; }
  void unmark(const std::string&) override {}
  // The active leg's last TCP receive (set before the selector starts).
  std::function<base::TimePoint()> tcpRx;
  base::TimePoint uplinkAt(const std::string&) override { return {}; }
  std::mutex mu;
  std::vector<std::string> aborted;
};

class hRouter : public legRouter {
 public:
  base::Result<std::string> GetOverrideTarget(const std::string& b) override {
    std::lock_guard lk(mu);
    return pins[b];
  }
  base::Result<std::string> PickTag(std::string_view, uint16_t) override { return std::string("A"); }
  base::Error SetOverrideTarget(const std::string& b, const std::string& leg) override {
    std::lock_guard lk(mu);
    pins[b] = leg;
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> pins;
};

struct hLegSpec {
  std::string tag, klass, host;
  bool shared = false;
  bool rank = false;
};

class hPool {
 public:
  explicit hPool(std::vector<hLegSpec> legs, bool withUDPBalancer = false, legPolicy pol = {},
                 std::string probeMode = "lazy")
      : pol_(std::make_shared<hPolicy>()) {
    pol_->p = pol;
    auto plan = std::make_shared<xrayLegPlan>();
    plan->engine = true;
    plan->meta.Probe = probeMode;
    xrayLegBalancer tcp{"proxy", true, false, {}};
    xrayLegBalancer udp{"udp-out", false, true, {}};
    int64_t order = 0;
    for (const auto& s : legs) {
      auto x = std::make_shared<xrayLeg>();
      x->tag = s.tag;
      x->kind = s.klass == "awg" ? "awg" : "vless";
      x->klass = s.klass;
      x->addr = s.host + ":443";
      x->id = "id-" + s.tag;
      x->carrierShared = s.shared;
      x->order = order++;
      x->rank = s.rank;
      plan->legs.push_back(x);
      plan->byTag[s.tag] = x;
      tcp.members.push_back(s.tag);
      udp.members.push_back(s.tag);
    }
    plan->balancers.push_back(tcp);
    if (withUDPBalancer) plan->balancers.push_back(udp);
    plan->defaultTag = "proxy";
    legBulkLedgersReset();
    legSelDeps d;
    d.clock = clock;
    d.prober = prober;
    d.flows = flows;
    auto r = router;
    d.router = [r]() -> legRouterPtr { return r; };
    d.netKey = [] { return std::string("net-1"); };
    // What the selector's tasks may still reach after the test ends is
    // shared, never the pool itself.
    auto shared = pol_;
    d.policy = [shared] {
      std::lock_guard lk(shared->mu);
      return shared->p;
    };
    auto clk = clock;
    auto lg = log_;
    d.log = [lg, clk](const std::string& l) {
      const auto at = clk->Now();
      std::lock_guard lk(lg->mu);
      lg->lines.push_back(l);
      lg->times.push_back(at);
    };
    sel = newXrayLegSel(plan, std::move(d));
  }
  ~hPool() {
    if (sel) sel->close("test over");
    settle();
  }

  // Waits until every probe still running is one the script keeps silent
  // and no effects are being drained.
  void settle() {
    for (int i = 0; i < 5000; i++) {
      {
        std::lock_guard lk(sel->opMu);
        bool busy = sel->draining || sel->drainer;
        for (const auto& p : sel->probes) {
          if (!prober->silentFor(p->tag, p->kind)) busy = true;
        }
        if (!busy) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Runs the clock for `d` in steps of `step`, settling after each.
  void run(base::Duration d, base::Duration step = std::chrono::milliseconds(100)) {
    settle();
    for (base::Duration t{}; t < d; t += step) {
      clock->advance(step);
      settle();
    }
  }
  // Starts the selector and runs the clock until the race has pinned a leg
  // and what its end started (the post-connect bulk check) has answered.
  void startSteady() {
    sel->start();
    for (int i = 0; i < 200 && phase() != kPhaseSteady; i++) run(std::chrono::milliseconds(100));
    settle();
  }
  // Probes of the leg and kind the selector has running now.
  int running(const std::string& tag, int kind) {
    std::lock_guard lk(sel->opMu);
    return static_cast<int>(std::count_if(sel->probes.begin(), sel->probes.end(),
                                          [&](const selProbePtr& x) { return x->tag == tag && x->kind == kind; }));
  }
  std::string phase() {
    std::lock_guard lk(sel->opMu);
    return sel->phase;
  }
  std::string active() {
    std::lock_guard lk(sel->opMu);
    return sel->active;
  }
  std::string state(const std::string& tag) {
    std::lock_guard lk(sel->opMu);
    auto l = sel->leg(tag);
    return l ? l->st : "";
  }
  std::string pin(const std::string& bal) {
    std::lock_guard lk(sel->opMu);
    auto it = sel->pins.find(bal);
    return it == sel->pins.end() ? "" : it->second;
  }
  void setPolicy(legPolicy p) {
    std::lock_guard lk(pol_->mu);
    pol_->p = p;
  }
  std::vector<std::string> log() {
    std::lock_guard lk(log_->mu);
    return log_->lines;
  }
  // Lines containing `part`.
  int count(const std::string& part) {
    std::lock_guard lk(log_->mu);
    const auto& lines = log_->lines;
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  bool logged(const std::string& part) { return count(part) > 0; }
  // Index of the first line containing `part` at or after `from`; -1 when none.
  int lineOf(const std::string& part, int from = 0) {
    std::lock_guard lk(log_->mu);
    const auto& lines = log_->lines;
    for (int i = from; i < static_cast<int>(lines.size()); i++) {
      if (lines[i].find(part) != std::string::npos) return i;
    }
    return -1;
  }
  std::string dump() {
    std::lock_guard lk(log_->mu);
    std::string out;
    for (const auto& l : log_->lines) out += l + "\n";
    return out;
  }

  std::shared_ptr<seltest::manualClock> clock = std::make_shared<seltest::manualClock>();
  std::shared_ptr<hProber> prober = std::make_shared<hProber>();
  std::shared_ptr<hFlows> flows = std::make_shared<hFlows>();
  std::shared_ptr<hRouter> router = std::make_shared<hRouter>();
  std::shared_ptr<xrayLegSel> sel;
  // Instants (on the manual clock) of the lines containing `part`.
  std::vector<base::TimePoint> when(const std::string& part) {
    std::lock_guard lk(log_->mu);
    std::vector<base::TimePoint> out;
    for (size_t i = 0; i < log_->lines.size(); i++) {
      if (log_->lines[i].find(part) != std::string::npos) out.push_back(log_->times[i]);
    }
    return out;
  }
  // A user connection passes the gate.
  void userTraffic() { sel->gateEnter(false, false); }


 private:
  struct hPolicy {
    std::mutex mu;
    legPolicy p;
  };
  struct hLog {
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<base::TimePoint> times;
  };
  std::shared_ptr<hPolicy> pol_;
  std::shared_ptr<hLog> log_ = std::make_shared<hLog>();
};

}  // namespace config
