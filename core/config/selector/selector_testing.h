// Test doubles for the leg selector: a manual clock, a scripted prober, a
// recording router, flow table, carriers and AmneziaWG control, and a plan
// builder.  Probes still run on tasks of their own and effects on the
// selector's drainer, as in production; tests wait for the outcome with
// waitFor.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "core/config/legsvc/publication.h"
#include "core/config/selector/health_types.h"
#include "core/config/selector/records.h"
#include "platform/base/sync.h"

namespace config::seltest {

// Time moves only when the test says so.  Due timers fire on the test's
// thread, in due order, inside advance().
class manualClock : public legClock {
 public:
  struct entry {
    base::TimePoint due;
    uint64_t seq;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> stopped;
  };
  class timer : public legTimer {
   public:
    explicit timer(std::shared_ptr<std::atomic<bool>> s) : s_(std::move(s)) {}
    bool Stop() override { return !s_->exchange(true); }

   private:
    std::shared_ptr<std::atomic<bool>> s_;
  };

  base::TimePoint Now() override {
    std::lock_guard lk(mu);
    return now;
  }
  legWallTime Wall() override {
    std::lock_guard lk(mu);
    return wall0 + std::chrono::duration_cast<legWallTime::duration>(now - mono0) + skew;
  }
  legTimerPtr AfterFunc(base::Duration d, std::function<void()> fn) override {
    std::lock_guard lk(mu);
    auto s = std::make_shared<std::atomic<bool>>(false);
    q.push_back({now + d, seq++, std::move(fn), s});
    return std::make_shared<timer>(s);
  }
  // Moves time forward by `d`, firing every timer that falls due on the way
  // (also those armed by the timers it fires).
  void advance(base::Duration d) {
    base::TimePoint end;
    {
      std::lock_guard lk(mu);
      end = now + d;
    }
    for (;;) {
      entry e;
      {
        std::lock_guard lk(mu);
        auto it = std::min_element(q.begin(), q.end(), [](const entry& a, const entry& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
        if (it == q.end() || it->due > end) {
          now = end;
          return;
        }
        e = std::move(*it);
        q.erase(it);
        if (e.due > now) now = e.due;
      }
      if (!e.stopped->exchange(true)) e.fn();
    }
  }
  // A wall-clock jump (a sleep of the machine) without monotonic time.
  void jumpWall(base::Duration d) {
    std::lock_guard lk(mu);
    skew += std::chrono::duration_cast<legWallTime::duration>(d);
  }
  size_t pending() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& e : q)
      if (!*e.stopped) ++n;
    return n;
  }

  std::mutex mu;
  const base::TimePoint mono0 = base::TimePoint{} + std::chrono::hours(1000);
  base::TimePoint now = mono0;
  const legWallTime wall0 = legWallTime{} + std::chrono::hours(24 * 365 * 50);
  legWallTime::duration skew{};
  uint64_t seq = 0;
  std::vector<entry> q;
};

// A prober whose answer per leg is a script.  The default script never
// answers (the probe ends by its time-out or its cancellation).
class scriptProber : public legProber {
 public:
  using script = std::function<legProbeResult(const base::Context&, int attempt)>;
  legProbeResult probe(const base::Context& ctx, std::string_view tag, legProbeKind kind, int attempt) override {
    script s;
    {
      std::lock_guard lk(mu);
      calls.push_back(std::string(tag));
      kinds.push_back(kind);
      auto it = scripts.find(std::string(tag));
      if (it != scripts.end()) s = it->second;
    }
    if (s) return s(ctx, attempt);
    return silent()(ctx, attempt);
  }
  void set(const std::string& tag, script s) {
    std::lock_guard lk(mu);
    scripts[tag] = std::move(s);
  }
  int callsOf(const std::string& tag) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), tag));
  }
  int total() {
    std::lock_guard lk(mu);
    return static_cast<int>(calls.size());
  }

  static script answer(base::Duration ttfb) {
    return [ttfb](const base::Context&, int) {
      legProbeResult r;
      r.ok = true;
      r.ttfb = ttfb;
      return r;
    };
  }
  static script refuse(std::string why = "connection refused") {
    return [why](const base::Context&, int) {
      legProbeResult r;
      r.hard = true;
      r.err = base::NewError(why);
      return r;
    };
  }
  static script local() {
    return [](const base::Context&, int) {
      legProbeResult r;
      r.local = true;
      r.err = base::NewError("dial tcp: connect: network is unreachable");
      return r;
    };
  }
  static script silent() {
    return [](const base::Context& ctx, int) {
      if (auto d = ctx.Done()) d->Wait();
      legProbeResult r;
      r.cancelled = true;
      r.err = ctx.Err();
      return r;
    };
  }

  std::mutex mu;
  std::map<std::string, script> scripts;
  std::vector<std::string> calls;
  std::vector<int> kinds;
};

class recRouter : public legRouter {
 public:
  base::Result<std::string> GetOverrideTarget(const std::string& b) override {
    std::lock_guard lk(mu);
    return targets[b];
  }
  base::Result<std::string> PickTag(std::string_view net, uint16_t) override {
    std::lock_guard lk(mu);
    if (pickFails) return base::NewError("the router has no answer");
    return net == "udp" ? pickUDP : pickTCP;
  }
  base::Error SetOverrideTarget(const std::string& b, const std::string& leg) override {
    std::lock_guard lk(mu);
    sets.push_back(b + "=" + leg);
    if (refuse) return base::NewError("refused by the test");
    targets[b] = leg;
    return {};
  }
  std::string target(const std::string& b) {
    std::lock_guard lk(mu);
    return targets[b];
  }
  std::mutex mu;
  std::map<std::string, std::string> targets;
  std::vector<std::string> sets;
  std::string pickTCP, pickUDP;
  bool pickFails = false;
  bool refuse = false;
};

// Records every call of the flow table, carriers and AmneziaWG control.
class recorder : public legFlows, public legCarriers, public legAWG {
 public:
  void note(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lk(mu);
    return std::find(log.begin(), log.end(), s) != log.end();
  }
  std::pair<int, int> abortFrozen(const std::string& t) override { return note("abortFrozen " + t), std::pair{0, 0}; }
  std::pair<int, int> abortFrozenFresh(const std::string& t, base::TimePoint, base::TimePoint) override {
    return note("abortFrozenFresh " + t), std::pair{0, 0};
  }
  int abortStalled(const std::string& t) override { return note("abortStalled " + t), 0; }
  int abortWaiting(const std::string& t, base::TimePoint) override { return note("abortWaiting " + t), 0; }
  bool active() override { return userFlows.load(); }
  int closeUDP(const std::string& t) override { return note("closeUDP " + t), 0; }
  void markDead(const std::string& t) override { note("markDead " + t); }
  std::pair<int, int> stallBand(const std::string&, base::TimePoint) override { return {0, 0}; }
  int stallBandOne(const std::string&, base::TimePoint, base::TimePoint) override { return 0; }
  base::TimePoint tcpRxAt(const std::string&) override { return {}; }
  void unmark(const std::string& t) override { note("unmark " + t); }
  base::TimePoint uplinkAt(const std::string&) override { return {}; }
  void release(const std::string& t) override { note("release " + t); }
  void retire(const std::string& t) override { note("retire " + t); }
  void cooldownReset() override { note("cooldownReset"); }
  void hold(const std::string& t, bool on) override { note(std::string(on ? "hold " : "unhold ") + t); }
  void reset(const std::string& t) override { note("reset " + t); }
  void secondChance(const std::string& t, bool on) override { note(std::string(on ? "chance " : "nochance ") + t); }

  std::mutex mu;
  std::vector<std::string> log;
  std::atomic<bool> userFlows{false};
};

struct legSpec {
  legSpec(std::string t, std::string k = "vless", std::string i = "", std::string a = "", bool req = false,
          bool brk = false, int64_t ord = 0)
      : tag(std::move(t)), kind(std::move(k)), id(std::move(i)), addr(std::move(a)), required(req), broken(brk),
        order(ord) {}
  std::string tag, kind, id, addr;
  bool required, broken;
  int64_t order;
  std::string klass = "tls";
};

// A plan whose legs are all members of one TCP+UDP balancer "proxy".
inline std::shared_ptr<xrayLegPlan> makePlan(const std::vector<legSpec>& specs, bool withBalancer = true) {
  auto p = std::make_shared<xrayLegPlan>();
  p->engine = true;
  xrayLegBalancer b;
  b.tag = "proxy";
  b.tcp = b.udp = true;
  for (size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    auto x = std::make_shared<xrayLeg>();
    x->tag = s.tag;
    x->kind = s.kind;
    x->klass = s.klass;
    x->id = s.id.empty() ? "id-" + s.tag : s.id;
    x->addr = s.addr.empty() ? s.tag + ".example:443" : s.addr;
    x->required = s.required;
    x->broken = s.broken;
    if (s.broken) x->brokenWhy = "test build failure";
    x->order = s.order ? s.order : static_cast<int64_t>(i);
    p->legs.push_back(x);
    p->byTag[s.tag] = x;
    b.members.push_back(s.tag);
    if (s.required) p->meta.Required.push_back(s.tag);
  }
  if (withBalancer) p->balancers.push_back(b);
  if (!specs.empty()) p->defaultTag = specs.front().tag;
  p->poolHash = 42;
  return p;
}

// Polls `pred` until it holds or `limit` of real time passes.
inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A selector on a manual clock with recording services.  What the
// selector's services touch is shared, so tasks that outlive the test's
// scope (a drainer, a probe) never touch freed state.
struct harness {
  struct shared {
    std::mutex logMu;
    std::vector<std::string> lines;
    std::mutex netMu;
    std::string net = "p012abcdef";
  };
  std::shared_ptr<manualClock> clock = std::make_shared<manualClock>();
  std::shared_ptr<scriptProber> prober = std::make_shared<scriptProber>();
  std::shared_ptr<recRouter> router = std::make_shared<recRouter>();
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  std::shared_ptr<shared> st = std::make_shared<shared>();
  xrayLegSelPtr sel;

  legSelDeps deps() {
    legSelDeps d;
    d.epoch = 1;
    d.router = [r = router] { return std::static_pointer_cast<legRouter>(r); };
    d.prober = prober;
    d.flows = rec;
    d.carriers = rec;
    d.awg = rec;
    d.clock = clock;
    d.netKey = [st = st] {
      std::lock_guard lk(st->netMu);
      return st->net;
    };
    d.log = [st = st](const std::string& l) {
      std::lock_guard lk(st->logMu);
      st->lines.push_back(l);
    };
    return d;
  }
  void make(std::shared_ptr<xrayLegPlan> plan) { sel = newXrayLegSel(std::move(plan), deps()); }
  void setNet(std::string k) {
    std::lock_guard lk(st->netMu);
    st->net = std::move(k);
  }
  bool logged(const std::string& needle) {
    std::lock_guard lk(st->logMu);
    for (const auto& l : st->lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string allLines() {
    std::lock_guard lk(st->logMu);
    std::string s;
    for (const auto& l : st->lines) s += l + "\n";
    return s;
  }
  std::string phase() {
    std::lock_guard lk(sel->opMu);
    return sel->phase;
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(sel->opMu);
    return f(*sel);
  }
  // Waits until no effect is queued or running.
  bool settle() {
    return waitFor([this] {
      std::lock_guard lk(sel->opMu);
      return sel->fx.empty() && !sel->draining && !sel->drainer;
    });
  }
  // Waits until every probe in flight is one of `stuck` (legs that never
  // answer), so that the answers of the others are in.
  bool quiet(const std::set<std::string>& stuck = {}) {
    return waitFor(
        [&] {
          std::lock_guard lk(sel->opMu);
          for (const auto& p : sel->probes)
            if (!stuck.count(p->tag)) return false;
          return sel->fx.empty() && !sel->draining && !sel->drainer;
        },
        std::chrono::milliseconds(500));
  }
  // Advances the clock in `step`s until `pred` holds or `limit` has passed,
  // letting the answers of all but the `stuck` legs come in at each step.
  bool runUntil(const std::function<bool()>& pred, base::Duration limit, const std::set<std::string>& stuck = {},
                base::Duration step = base::milliseconds(50)) {
    auto end = clock->Now() + limit;
    for (;;) {
      quiet(stuck);
      if (pred()) return true;
      if (clock->Now() >= end) return false;
      clock->advance(step);
    }
  }
  ~harness() {
    if (sel) sel->close("test over");
  }
};

// A pool of one required leg "a" that refuses: started, and run until its
// lost race has blocked it as "requiredDown" (false when it never did).
inline bool startRequiredDown(harness& h, base::Duration raceLimit) {
  h.prober->set("a", scriptProber::refuse());
  h.make(makePlan({{"a", "vless", "", "", true}}));
  h.sel->start();
  return h.runUntil([&] { return h.phase() == "requiredDown"; }, raceLimit);
}

// Verdict publications, as the reconnect state, supervisor and telemetry
// receive them.
struct pubRecorder {
  struct pub {
    bool alive, required;
    std::string tag, cause;
  };
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<pub>> got = std::make_shared<std::vector<pub>>();
  pubRecorder() {
    setLegVerdictPublish([mu = mu, got = got](int64_t, bool alive, bool required, std::string_view tag,
                                              std::string_view cause) {
      std::lock_guard lk(*mu);
      got->push_back({alive, required, std::string(tag), std::string(cause)});
    });
  }
  ~pubRecorder() { setLegVerdictPublish(legVerdictPublishImpl); }
  std::vector<pub> all() {
    std::lock_guard lk(*mu);
    return *got;
  }
};

}  // namespace config::seltest
