// The leg selector of one engine pool.
//
// The selector decides which leg (outbound path) of an engine pool carries
// the pool's traffic: it races the legs at connect, pins the winner into
// every balancer that has it, gates new connections while it decides, blocks
// and re-checks when no leg works, and takes over a fresh configuration of
// the same pool.  The rest of the core sees it only as a `legSelector`.
//
//   legSelDeps d;  d.router = ...; d.prober = ...; d.flows = ...; d.log = appendRouteLog;
//   auto sel = newXrayLegSel(plan, std::move(d));
//   legSelRegister(sel, epoch);
//   sel->start();                                  // the connect race
//   if (auto err = sel->gate(ctx, false, false)) ...  // every new connection
//
// The selector is an actor.  One mutex (`opMu`) guards all of its state;
// every operation is one step under it.  Whatever a step wants done outside
// (router calls, flow aborts, carrier releases, leg memory, publications,
// log lines) is queued as an effect and runs after the lock is released, in
// the order queued, by one task at a time.  Steps entered from a caller's
// task (a dial, the supervisor) hand their effects to a drainer task; steps
// on the selector's own tasks (timers, probes) run them there.  A fault
// inside a step closes the selector with "internal error"; a fault inside an
// effect is logged and the next effect runs.
//
// Time and chance come from `legClock` and `legJitter`, so tests drive the
// race, the ladders and every timer with a manual clock.
//
// Files (one namespace, split by concern):
//   selector.h, actor.cpp        state, construction, the actor, timers, logs
//   registry.h, registry.cpp     live selectors, the system clock, bulk ledgers
//   pins.cpp                     pins, AmneziaWG holds, leg memory notes
//   network.cpp, gist.h/.cpp     network change, self-check, error gists
//   block.cpp                    blocking, revive, re-check rounds, waiters
//   probes.cpp                   probe runs
//   race.cpp, summary.cpp        the connect race and its summary lines
//   adopt.cpp                    re-race and adoption of a fresh configuration
//   verdicts.cpp                 re-dial hold, verdicts, snapshot, close
//   gate.cpp                     the gate and the UDP verdict
// The health half (suspicion, confirm, failover, freeze, fail-back, rank,
// UDP stage) lives beside them in its own files: health_types.h and
// health*.cpp; the members it adds are declared in the marked section of
// `xrayLegSel` below.
//
// Lock order: xrayLegSel::opMu, then the repeat gate's lock, then the bulk
// ledger mutex, then the locks of services called under it (leg memory's
// order, the hand-off store).  No selector lock is held while effects run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/config/legs/model.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/routelog/loggate.h"
#include "core/config/selector/health_rules.h"
#include "core/config/legsvc/handoff.h"
#include "core/config/legsvc/legmem.h"
#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/snapshot.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/base/sync.h"
#include "platform/base/time.h"

namespace config {

// ---- Clock ----

using legWallTime = std::chrono::system_clock::time_point;

class legTimer {
 public:
  virtual ~legTimer() = default;
  // True when the timer was stopped before it fired.
  virtual bool Stop() = 0;
};
using legTimerPtr = std::shared_ptr<legTimer>;

// The selector's time source.  `Now` is monotonic; `Wall` is the wall clock
// read at the same moment (their drift shows a sleep of the machine).
// `AfterFunc` runs `fn` once after `d` on a task of its own.
class legClock {
 public:
  virtual ~legClock() = default;
  virtual base::TimePoint Now() = 0;
  virtual legWallTime Wall() = 0;
  virtual legTimerPtr AfterFunc(base::Duration d, std::function<void()> fn) = 0;
};
using legClockPtr = std::shared_ptr<legClock>;

// The real clock.
legClockPtr legSysClock();

// A whole number drawn uniformly from [a, b]; a when b <= a.  Replaceable
// (tests fix it).
extern std::function<int64_t(int64_t, int64_t)> legJitter;
// Wall time elapsed between two readings minus the monotonic time elapsed
// between them: positive after the wall clock jumped forward.
base::Duration legClockSkew(base::TimePoint earlier, legWallTime earlierWall, base::TimePoint later,
                            legWallTime laterWall);

// ---- Services the selector consumes ----

// The engine router of one instance.
class legRouter {
 public:
  virtual ~legRouter() = default;
  virtual base::Result<std::string> GetOverrideTarget(const std::string& balancer) = 0;
  // The outbound the engine's routing would pick for a connection of
  // `network` ("tcp" or "udp") to `port`.
  virtual base::Result<std::string> PickTag(std::string_view network, uint16_t port) = 0;
  virtual base::Error SetOverrideTarget(const std::string& balancer, const std::string& leg) = 0;
};
using legRouterPtr = std::shared_ptr<legRouter>;

// The reply-stall verdict of a leg's flows.
struct legStallView {
  int flows = 0;
  int dests = 0;
  bool stalled = false;
};

// The stalled-reply report of one leg (the stall scan's view of it).
struct selStallReply {
  int flows = 0;                 // stalled connections found
  int deep = 0;                  // of them, those that had received 24576 bytes or more
  bool freeze = false;           // the leg still receives small replies
  base::TimePoint since{};       // when the stall began
  base::TimePoint due{};         // when the next connection reaches the stall window; zero when none will
  std::function<void()> commit;  // marks the reported connections as reported
  base::TimePoint upAt{};        // the leg's last upload, zero when none is recent
};

// The pool's flow table as the selector sees it.
class legFlows {
 public:
  virtual ~legFlows() = default;
  virtual std::pair<int, int> abortFrozen(const std::string& tag) = 0;
  virtual std::pair<int, int> abortFrozenFresh(const std::string& tag, base::TimePoint from, base::TimePoint to) = 0;
  virtual int abortStalled(const std::string& tag) = 0;
  virtual int abortWaiting(const std::string& tag, base::TimePoint since) = 0;
  // The pool has user flows.
  virtual bool active() = 0;
  virtual int closeUDP(const std::string& tag) = 0;
  virtual void markDead(const std::string& tag) = 0;
  virtual std::pair<int, int> stallBand(const std::string& tag, base::TimePoint now) = 0;
  virtual int stallBandOne(const std::string& tag, base::TimePoint now, base::TimePoint since) = 0;
  virtual base::TimePoint tcpRxAt(const std::string& tag) = 0;
  virtual void unmark(const std::string& tag) = 0;
  virtual base::TimePoint uplinkAt(const std::string& tag) = 0;
  // The connections of the leg that wrote and heard nothing for the stall
  // window; `deep` also reports those that had carried 24576 bytes or more
  // while the leg answers small replies.
  virtual selStallReply stalledReply(const std::string& /*tag*/, base::TimePoint /*now*/, bool /*wholeLeg*/,
                                     bool /*deep*/) {
    return {};
  }
};
using legFlowsPtr = std::shared_ptr<legFlows>;

class legCarriers {
 public:
  virtual ~legCarriers() = default;
  // Let the leg's idle carrier connections go.
  virtual void release(const std::string& tag) = 0;
  // Stop reusing the leg's carriers.
  virtual void retire(const std::string& tag) = 0;
};
using legCarriersPtr = std::shared_ptr<legCarriers>;

// Control of the pool's AmneziaWG legs by tag.
class legAWG {
 public:
  virtual ~legAWG() = default;
  virtual void cooldownReset() = 0;
  virtual void hold(const std::string& tag, bool on) = 0;
  virtual void reset(const std::string& tag) = 0;
  virtual void secondChance(const std::string& tag, bool on) = 0;
};
using legAWGPtr = std::shared_ptr<legAWG>;

struct legSelDeps {
  int64_t epoch = 0;
  std::function<int64_t()> epochNow;
  std::function<legRouterPtr()> router;
  std::shared_ptr<legProber> prober;
  legFlowsPtr flows;
  legCarriersPtr carriers;
  legAWGPtr awg;
  std::shared_ptr<legMemory> mem;
  std::shared_ptr<legHandoff> handoff;
  legClockPtr clock;  // the system clock when empty
  // The current network's key; "" = the device has no route.
  std::function<std::string()> netKey;
  std::function<bool(const base::Error&)> localNetErr;
  std::function<legPolicy()> policy;
  std::function<void(const std::string&)> onUDPRoute;
  std::function<void(const std::string&)> log;
  // The transport that runs the selector, which holds the selector: held
  // weakly, or the pair would keep each other after the session.
  std::weak_ptr<liveTransport> transport;
};

// ---- Words ----

inline constexpr std::string_view kPhaseRacing = "racing";
inline constexpr std::string_view kPhaseSteady = "steady";
inline constexpr std::string_view kPhaseSwitching = "switching";
inline constexpr std::string_view kPhaseNoLeg = "noLeg";
inline constexpr std::string_view kPhaseRequiredDown = "requiredDown";
inline constexpr std::string_view kPhaseStranded = "stranded";

inline constexpr std::string_view kLegUnknown = "unknown";
inline constexpr std::string_view kLegGood = "good";
inline constexpr std::string_view kLegSuspect = "suspect";
inline constexpr std::string_view kLegDead = "dead";
inline constexpr std::string_view kLegBroken = "broken";

inline constexpr std::string_view kHoleTag = "qx-hole";

// Probe kinds.
inline constexpr int kProbeLight = 0;
inline constexpr int kProbeUDP = 1;
inline constexpr int kProbeBulk = 2;

// Flags of `enter`: what is sampled before the lock is taken.
inline constexpr int kEnterNet = 1;
inline constexpr int kEnterPolicy = 2;
inline constexpr int kEnterFlows = 4;

// The gate's errors.
base::Error legSelClosedErr();  // "xray: the leg selector is closed"
base::Error legNoLegErr();      // "xray: no leg of the pool is available"
base::Error legReqDownErr();    // "xray: the required leg is unavailable"

// ---- Records ----

struct selEnv {
  base::TimePoint now{};
  std::string netKey;
  bool hasNet = false;
  bool active = false;
};

struct selTimer {
  legTimerPtr t;
  bool dead = false;
};
using selTimerPtr = std::shared_ptr<selTimer>;

struct selDecision {
  std::string why, note;
  int64_t ms = 0;
  bool race = false;
};

struct selWaiter {
  std::shared_ptr<base::Channel<base::Error>> ch;
  bool udp = false;
  // 0 waits for the race, 1 for a switch or pins, 2 for the UDP stage,
  // 3 for a demand probe.
  int kind = 0;
  selTimerPtr tm;
};
using selWaiterPtr = std::shared_ptr<selWaiter>;

struct selProbe;
using selProbePtr = std::shared_ptr<selProbe>;
struct selRace;
using selRacePtr = std::shared_ptr<selRace>;
struct selRound;
using selRoundPtr = std::shared_ptr<selRound>;

// Health records (health_types.h).
struct selStage;
struct selStageBal;
struct selSuspect;
struct selSwitch;
struct selFresh;
struct selStay;
struct selLook;
struct selDegrade;
struct selSusOpts;

// One family of bulk checks of a leg: hold-off, passes, unsettled count.
struct selBulkFam {
  base::TimePoint hold{};
  int passes = 0;
  int unsettled = 0;
  base::TimePoint passUntil{};  // kept by the freeze and deep families
};

struct selSample {
  double ms = 0;
  base::TimePoint at{};
};

struct selLeg {
  std::shared_ptr<const xrayLeg> x;
  std::string tag;
  // Verdict.
  std::string st{kLegUnknown};
  std::string cause;
  std::string why;
  base::TimePoint deadAt{};
  int64_t seq = 0;
  // Scores.
  double scoreMs = 0, udpMs = 0, degRefMs = 0;
  selSample s1, s2;
  // Times.
  base::TimePoint lastGood{}, lastProbe{}, staleAskAt{}, heardAt{}, localAt{};
  // Health: alarms.
  int alarms = 0;
  base::TimePoint holdoff{}, lastAlarm{}, streakFrom{};
  // Health: early confirms.
  selProbePtr early;
  std::shared_ptr<const legProbeResult> earlyRes;
  base::TimePoint earlyAt{};
  selProbePtr b0For;  // the early probe that already opened a suspicion
  int earlyMore = 0;
  // Health: bulk-check families (0 freeze, 1 deep, 2 fresh, 3 one, 4 wd,
  // 5 pair, 6 dns).
  selBulkFam freeze, deep, fresh, one, wd, pair, dns;
  bool alarmEscalated = false;
  selBulkFam& fam(int family);
  // Health: stalls.
  int stallAlarms = 0;
  base::TimePoint stallHold{}, stallAt{};
  // Health: fail-back.
  int fbStep = 0;
  selTimerPtr fbTimer;
  bool fbDue = false;
  bool fbBusy = false;
  int64_t fbGen = 0;
  base::TimePoint fbPassAt{};
  base::TimePoint bulkAt{};
  // Health: UDP.
  base::TimePoint udpDeadAt{}, udpHoldoff{};
  int udpAnyAlarms = 0;
  base::TimePoint udpAnyHold{}, udpAnyAt{};
  // Cooling from leg memory.
  bool memCooled = false;
  std::string memCause;
  base::TimePoint memAt{};
  legWallTime memUntil{};
  // Race marks.
  bool raceSilent = false, raceHard = false, raceOnly = false;

  const std::string& id() const;
  const std::string& kind() const;
  bool required() const;
};
using selLegPtr = std::shared_ptr<selLeg>;

class xrayLegSel;

// The only constructor.
std::shared_ptr<xrayLegSel> newXrayLegSel(std::shared_ptr<const xrayLegPlan> plan, legSelDeps deps);

// The last re-race of `s` was cut short by another procedure (false for
// any other kind of selector).
bool legReRaceWasCut(const legSelectorPtr& s);

class xrayLegSel final : public legSelector,
                         public legSnapshotSource,
                         public std::enable_shared_from_this<xrayLegSel> {
 public:
  xrayLegSel(std::shared_ptr<const xrayLegPlan> plan, legSelDeps deps);
  ~xrayLegSel() override;

  // ---- legSelector ----
  std::string activeTCP() override;
  std::string activeUDP() override { return ""; }
  bool blocked() override;
  std::pair<bool, std::string> redialHold(std::string_view tag) override;
  base::Error connectVerdict(base::Duration wait) override;
  std::shared_ptr<base::Channel<base::Error>> udpVerdict() override;
  base::Error gate(const base::Context& ctx, bool udp, bool internal) override;
  void close(std::string_view reason) override;
  int64_t badRTT(std::string_view tag) override;
  void onSample(std::string_view tag, int64_t rttMs, bool ok) override;
  void onSupervisorDead() override;
  void onReferenceAnswered() override;
  void onSameConfigAnswered() override;
  void onEarlySilence(std::string_view tag) override;
  void onSuspect(std::string_view tag, std::string_view kind, std::string_view why, base::TimePoint at) override;
  bool onDegraded(std::string_view tag, int64_t rttMs) override;
  bool onProbeMiss(std::string_view tag) override;
  void onNetworkChange() override {}
  void redialPassed() override {}
  bool reRace(std::string_view reason, bool release) override;
  bool requiredDown() override;
  std::vector<std::string> requiredTags() override;
  void start() override;
  // A fresh configuration of the same pool, built into a new instance.
  void adopt(std::shared_ptr<const xrayLegPlan> plan, legRouterPtr router);
  legSelSnapshot snapshot() override;

  // ---- The actor ----
  // Opens a step: samples what `flags` ask for, takes opMu.  nullopt (and
  // no lock held) when the selector is closed or its epoch moved.
  std::optional<selEnv> enter(int flags);
  void leave();
  void leaveAsync();
  void leaveContained(std::exception_ptr p);
  bool leaveForeign(std::exception_ptr p);
  void panicked(std::exception_ptr p);
  // Drops the queued effects of a faulted step.
  void dropEffects();
  void settle();
  // One step from a caller's task: effects go to a drainer task.  False
  // when the step did not open or its body faulted.
  bool stepPublic(int flags, const std::function<void(selEnv&)>& body);
  // One step on a selector-owned task (timer, probe): effects run here.
  bool stepOwned(int flags, const std::function<void(selEnv&)>& body);
  void fxq(std::function<void()> effect) { fx.push_back(std::move(effect)); }
  void logf(std::string line);
  void logRepeatf(std::string line);
  selTimerPtr after(base::Duration delay, int flags, std::function<void(selEnv&)> cb);
  void stop(const selTimerPtr& t);
  void loadPlan(std::shared_ptr<const xrayLegPlan> plan, const std::map<std::string, selLegPtr>* old);
  selLegPtr leg(const std::string& tag) const;

  // ---- Pins, holds, memory notes ----
  std::pair<std::vector<std::string>, bool> pinLeg(const std::string& tag,
                                                    const std::function<bool(const xrayLegBalancer&)>& filter);
  void applyPins(const std::vector<std::string>& balancers);
  void syncHold();
  void release(const std::string& tag);
  void retire(const std::string& tag);
  bool awgChance(const selLegPtr& l, bool force);
  void memGood(const selLegPtr& l, base::Duration ttfb);
  void memLight(const selLegPtr& l, base::Duration ttfb);
  void memBulk(const selLegPtr& l);
  void markDead(selEnv& env, const selLegPtr& l, const std::string& cause, const std::string& why);
  void commitPending(const std::string& except);
  void noteSwitch(selEnv& env, const std::string& from, const std::string& to, const std::string& why);
  void afterUDPPins(bool died);
  void publishPins(bool died);
  legSelSnapshot pinsSnapshot();
  bool isClosed();

  // ---- Network, self-check ----
  void netSeen(selEnv& env);
  void noteLocal(selEnv& env, const base::Error& err);
  void networkChanged(selEnv& env, const std::string& key);
  void staleAskCut(selEnv& env, const std::string& reason);
  void bulkStreaksIn(base::TimePoint now);
  std::string bulkStreakKey(const std::string& tag, int family) const;
  void selfCheck();

  // ---- Blocking and re-checks ----
  void cancelProcedures();
  void blockAs(selEnv& env, bool quiet, const std::string& tag, const std::string& cause, base::TimePoint since);
  void maybeStamp(selEnv& env);
  void clearDown(selEnv& env, const std::string& tag);
  void revive(selEnv& env, base::Duration rtt, const std::string& tag, const std::string& how);
  void armRecheck();
  void runRecheck(selEnv& env);
  void recheckIn(base::Duration d);
  std::vector<std::string> recheckPool() const;
  std::vector<std::string> uncovered(const std::vector<std::string>& pool) const;
  bool sweepSpent(const std::vector<std::string>& pool) const;
  void sweepOver(selEnv& env, const std::vector<std::string>& pool);
  void roundNext(selEnv& env, const selRoundPtr& r);
  void roundOver(selEnv& env, const selRoundPtr& r);
  void roundPass(selEnv& env, const selRoundPtr& r, const std::string& tag, base::Duration rtt);
  selWaiterPtr addWaiter(bool udp, int kind, base::Duration wait, base::Error onTimeout);
  void releaseWaiters(const std::function<bool(const selWaiter&)>& filter, base::Error err);
  void publishVerdict(bool alive, bool required, const std::string& tag, const std::string& cause);

  // ---- Probes ----
  using probeCb = std::function<void(selEnv&, const selProbePtr&, const legProbeResult&)>;
  selProbePtr probe(selEnv& env, int kind, const std::string& tag, base::Duration timeout, probeCb on);
  selProbePtr probeAt(selEnv& env, int kind, const std::string& tag, base::Duration timeout, int64_t attempt,
                      probeCb on);
  void runProbe(const base::Context& ctx, const selProbePtr& p);
  void finish(selEnv& env, const selProbePtr& p, legProbeResult res);
  void cancelProbe(const selProbePtr& p);
  void cutProbes(selEnv& env, const std::vector<selProbePtr>& ps);
  std::string fate(const selLegPtr& l) const;
  static bool usable(const selLegPtr& l);
  std::vector<selLegPtr> raceSet() const;

  // ---- Race ----
  void announce();
  std::string mode() const;
  std::string servers() const;
  std::pair<std::vector<std::string>, base::Duration> raceOrder(base::TimePoint now);
  selRacePtr beginRace(selEnv& env, bool refuse, const std::string& reason);
  void raceNext(selEnv& env, const selRacePtr& r);
  void raceAttempt(selEnv& env, const selRacePtr& r, const std::string& tag, bool local);
  void raceStep(selEnv& env, const selRacePtr& r);
  void raceResult(selEnv& env, const selRacePtr& r, const selProbePtr& p, const legProbeResult& res, bool local);
  void raceEnd(const selRacePtr& r);
  void raceWon(selEnv& env, const selRacePtr& r, const std::string& winner, base::Duration ttfb);
  void raceLost(selEnv& env, const selRacePtr& r);
  void putHandoff(selEnv& env);
  std::string raceLegsSuffix(selEnv& env, const selRacePtr& r);
  std::pair<std::string, std::string> legStageEntry(const std::string& tag, const std::string& word,
                                                    const std::vector<selProbePtr>& probes, base::TimePoint t0,
                                                    base::TimePoint end) const;
  std::pair<std::string, std::string> failoverLegsLine(selEnv& env, const selSwitch& sw);

  // ---- Re-race, adoption ----
  selRacePtr reRaceStart(std::string_view reason, bool release);

  // ---- Verdicts, snapshot, close ----
  std::string redialDeciding() const;
  legSelSnapshot snapshotLocked();
  std::pair<std::string, bool> raceRole(const selLegPtr& l) const;
  void closeLocked(const std::string& reason);

  // ---- Gate ----
  std::pair<selWaiterPtr, base::Error> gateEnter(bool udp, bool internal);
  std::pair<selWaiterPtr, base::Error> demandGate(selEnv& env);
  void demandSweep(selEnv& env, const selProbePtr& p);
  void userTraffic(selEnv& env);
  void resolveUDP(const base::Error& err);
  bool stageHoldsUDP() const;

  // ---- Health (health*.cpp) ----
  void armFailback(const selLegPtr& l);
  void armUDPBack(base::Duration delay);
  void beginStage(selEnv& env, const std::string& reason, const std::string& winner);
  void bulkCheck(selEnv& env, bool first, const std::string& tag);
  bool bulkTake(selEnv& env);
  void failbackDue(selEnv& env, bool force, const std::string& tag);
  void rankPass(selEnv& env);
  void armScan();
  void scanNow(selEnv& env);
  void udpBackFire(selEnv& env, bool forced);
  void stayLook(selEnv& env, const std::shared_ptr<selStay>& stay, bool forced);
  void stageOver(selEnv& env, const std::shared_ptr<selStage>& stage, int udpOnly);
  void stagePin(selStageBal& b, const std::string& tag);
  void stayIn(const std::shared_ptr<selStay>& stay, base::Duration delay);
  void stayOver(base::TimePoint now);
  bool staleOn(const selStageBal& b) const;
  // Evidence and suspicion (health_evidence.cpp).
  bool offline(const selEnv& env) const;
  bool uplinkTail(const selEnv& env, base::TimePoint upAt) const;
  void withUplink(const std::string& tag, std::function<void(base::TimePoint)> then);
  void earlyResult(selEnv& env, const selProbePtr& p, const legProbeResult& r);
  void earlyFailedLater(const std::string& tag, const selProbePtr& p, const legProbeResult& r);
  void earlySilent(selEnv& env, const selProbePtr& p, const std::string& tag, base::Duration w);
  void onEarlyFailed(const std::string& tag, const selProbePtr& p, base::TimePoint upAt, legProbeResult r);
  bool suspectFrom(selEnv& env, const std::string& tag, const std::string& cause, const std::string& why,
                   base::TimePoint at, const selSusOpts& o);
  void startConfirm(selEnv& env, const std::shared_ptr<selSuspect>& s);
  void confirmExpired(selEnv& env, const std::shared_ptr<selSuspect>& s);
  // Confirm results (health_confirm.cpp).
  void confirmResult(selEnv& env, const std::shared_ptr<selSuspect>& s, const selProbePtr& p,
                     const legProbeResult& r);
  bool bulkPaired(selEnv& env, const std::shared_ptr<selSuspect>& s, selProbePtr& p, legProbeResult& r);
  void bulkSilentFailed(selEnv& env, const std::shared_ptr<selSuspect>& s, const legProbeResult& r);
  std::tuple<base::Duration, std::string, bool> holdBulk(selEnv& env, const selLegPtr& l, int from);
  void bulkPassed(selEnv& env, const std::shared_ptr<selSuspect>& s);
  void bulkUnsettled(selEnv& env, const std::shared_ptr<selSuspect>& s, const std::string& reason);
  selStallStep stallLadder(selEnv& env, const selLegPtr& l);
  void endSuspect(const std::shared_ptr<selSuspect>& s);
  // Verdicts (health_dead.cpp).
  void falseAlarm(selEnv& env, const std::shared_ptr<selSuspect>& s, const selProbePtr& p, base::Duration ttfb);
  void stallAlarm(selEnv& env, const std::shared_ptr<selSuspect>& s, const selLegPtr& l, const selProbePtr& p,
                  base::Duration ttfb);
  std::pair<std::string, bool> freshCarrierBulk(selEnv& env, const std::shared_ptr<selSuspect>& s,
                                                const selLegPtr& l, const selProbePtr& p, base::Duration ttfb);
  void dnsCarrierCheck(selEnv& env, const selLegPtr& l, const std::string& text, base::TimePoint at);
  void onDNSCarrier(const std::string& tag, const std::string& text, base::TimePoint at, base::TimePoint upAt);
  void onWatchdog(const std::string& tag, const std::string& text, base::TimePoint at, base::TimePoint upAt);
  void freezeEvidence(selEnv& env, const std::string& tag, const std::string& text, base::TimePoint at,
                      base::TimePoint upAt, bool dns);
  void confirmFailed(selEnv& env, const std::shared_ptr<selSuspect>& s, const std::string& why);
  void declareDead(selEnv& env, const std::shared_ptr<selSuspect>& s, const std::string& why);
  // Failover (health_failover.cpp).
  selLegView legView(const selLegPtr& l) const;
  bool cooling(const selLegPtr& l, base::TimePoint t) const;
  std::vector<selLegView> servedViews(const std::vector<std::string>& set) const;
  std::vector<std::string> candidateSet(const selLegPtr& dead) const;
  std::vector<std::string> candidates(selEnv& env, const selLegPtr& dead);
  bool stepElapsed(selEnv& env, const selLegPtr& l);
  void candidateMissed(selEnv& env, const selLegPtr& l);
  bool sameServer(const std::string& a, const std::string& b) const;
  void switchMore(selEnv& env, const std::shared_ptr<selSwitch>& w, int n);
  void switchStep(selEnv& env, const std::shared_ptr<selSwitch>& w);
  void switchEnd(const std::shared_ptr<selSwitch>& w);
  void candidateResult(selEnv& env, const std::shared_ptr<selSwitch>& w, const selProbePtr& p,
                       const legProbeResult& r);
  void switchWon(selEnv& env, const std::shared_ptr<selSwitch>& w, const std::string& winner, base::Duration ttfb);
  void freshRecheck(const std::shared_ptr<selFresh>& f);
  void freshPass(selEnv& env, const std::shared_ptr<selFresh>& f);
  void freezeStood(const selSwitch& w);
  void switchFailed(selEnv& env, const std::shared_ptr<selSwitch>& w);
  std::string freezeStayLine(selEnv& env, const selSwitch& w);
  // Stay on a frozen leg (health_freeze.cpp).
  void stayBegin(selEnv& env, const selSwitch& w);
  std::pair<base::Duration, bool> stayNext(selEnv& env, const std::shared_ptr<selStay>& s);
  std::vector<std::string> stayCands(selEnv& env, const std::shared_ptr<selStay>& s, selSwitch& rec);
  void lookArm(const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk);
  void lookLight(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk, int n);
  void lookGoOn(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk);
  void lookBulk(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk);
  void lookPassed(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk,
                  const std::string& winner, base::Duration ttfb);
  void lookChecked(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk,
                   const legProbeResult& r);
  void stayWon(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk,
               const legProbeResult& r);
  void lookOver(selEnv& env, const std::shared_ptr<selStay>& s, const std::shared_ptr<selLook>& lk);
  std::string lookLegs(selEnv& env, const std::shared_ptr<selLook>& lk);
  void staySlowBackend(selEnv& env, const std::shared_ptr<selStay>& s, const std::string& text, bool same);
  void slowBackendKeep(selEnv& env, const selLegPtr& l, const std::string& tag, const std::string& text, bool same);
  std::vector<std::string> freezeNotAsked(const selSwitch& w);
  // Fail-back (health_failback.cpp).
  bool preferred(const selLegPtr& p, const selLegPtr& a) const;
  void failbackFailed(selEnv& env, const selLegPtr& l, const legProbeResult& r);
  void failbackSecond(selEnv& env, const std::string& tag, int64_t gen, bool bulk, const legProbeResult& r);
  void failbackReturnAt(selEnv& env, bool retry, const std::string& tag);
  std::vector<std::string> switchTo(selEnv& env, const std::string& tag, const std::string& reason, selDecision dec);
  // RTT and degradation (health_rtt.cpp).
  void takeSample(selEnv& env, const selLegPtr& l, int64_t ms);
  void degradeResult(selEnv& env, const std::shared_ptr<selDegrade>& g, const selProbePtr& p,
                     const legProbeResult& r);
  // Rank (health_rank.cpp).
  struct rankChoice {
    selLegPtr pick, active;
    std::map<std::string, double> scores;
    bool ok = false;
    double best = 0;
    int64_t tol = 0;
    double activeScore = 0;
  };
  bool rankMode() const;
  bool tunIdle(const selEnv& env) const;
  bool rankEligible(const selLegPtr& l, base::TimePoint now) const;
  bool rankRecheckDue(const selLegPtr& l, base::TimePoint now) const;
  bool rankMeasurable(const selLegPtr& l, base::TimePoint now) const;
  std::vector<selLegPtr> rankLegs() const;
  void armRankFirst();
  void rankStep(selEnv& env);
  void rankOne(selEnv& env);
  void rankProbe(selEnv& env, const std::string& tag);
  rankChoice rankPickWith(selEnv& env, bool failback, const std::string& extra);
  void rankEval(selEnv& env);
  // Bulk checks and scans (health_bulkscan.cpp).
  void bulkCheck(selEnv& env, bool cut, const std::string& tag, const std::string& prev, base::TimePoint slot);
  void bulkCheckResult(selEnv& env, bool cut, const std::string& tag, const std::string& prev, base::TimePoint slot,
                       const legProbeResult& r);
  bool stallQuiet(const selEnv& env) const;
  bool stallVoided(const selEnv& env, base::TimePoint t) const;
  std::string bandOneSkip(const selEnv& env, const selLegPtr& l) const;
  bool onBand(const std::string& tag, const std::string& text, base::TimePoint upAt);
  bool onBandOne(const std::string& tag, const std::string& text, base::TimePoint upAt);
  bool bandEvidence(const std::string& tag, const std::string& text, base::TimePoint upAt, bool one);
  bool onStall(const std::string& tag, const selStallReply& st);
  void armStallDue(selEnv& env, base::TimePoint due);
  void onBandSkipped(const std::string& tag, const std::string& text, const std::string& reason, bool one);
  void onDeepSkipped(const std::string& tag, int n, const std::string& reason);
  // UDP stage and suspicion (health_udp.cpp).
  void beginStageWith(selEnv& env, const std::string& reason, const std::string& to, const std::string& from,
                      const std::vector<std::string>& handed);
  bool stageCandidate(const xrayLegBalancer& b, const std::string& tag, const std::string& from,
                      const std::string& reason, base::TimePoint now) const;
  int udpBalancers() const;
  selStageBal* stageBalOf(const std::shared_ptr<selStage>& st, const std::string& tag);
  void stageFill(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag);
  void stageProbe(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag, bool solo);
  void stageAnswer(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag, const selProbePtr& p,
                   const legProbeResult& r);
  void stageAge(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag, const selProbePtr& p);
  void stageUnhold(selEnv& env, const std::shared_ptr<selStage>& st, const std::string& balTag);
  bool atNECap(const selStageBal& b) const;
  bool deadMayHaveLifted(const selEnv& env, const selLegPtr& l) const;
  std::pair<bool, bool> udpBackAsk(const selEnv& env, const xrayLegBalancer& b, const std::string& reason,
                                   const selLegPtr& l, const std::string& from) const;
  void verdictOnly();
  bool pinsUDPBal(const std::string& tag) const;
  void suspectUDP(selEnv& env, const std::string& tag, const std::string& why);
  void suspectUDPWith(selEnv& env, bool any, const std::string& tag, const std::string& why, base::TimePoint at);
  void suspectUDPAny(selEnv& env, const std::string& tag, const std::string& why, base::TimePoint at);
  std::vector<std::string> parkedUDP() const;
  void udpBackSync();
  // ---- end of the health section ----

  // ---- State (all under opMu but d) ----
  const legSelDeps d;
  std::mutex opMu;
  std::vector<std::function<void()>> fx;
  bool draining = false;
  bool drainer = false;
  int pinsPending = 0;
  bool closed = false;
  // `closed`, readable without the lock: a closed selector samples no
  // service any more (its owner may be gone).
  std::atomic<bool> closedSeen{false};
  bool started = false;
  std::string closeWhy;
  std::unordered_set<selTimerPtr> timers;
  // Clock timers of stopped selector timers, stopped by one effect after
  // the step (a stopped timer is dead at once: a late fire does nothing).
  std::vector<legTimerPtr> stopBatch;
  std::unordered_set<selProbePtr> probes;
  std::set<std::string> probed;
  std::unordered_set<selWaiterPtr> waiters;
  base::TimePoint lastNow{};
  legWallTime lastWall{};
  base::TimePoint stallVoid{};
  std::unique_ptr<logGate> repeatGate;

  // Plan and legs.
  std::shared_ptr<const xrayLegPlan> plan;
  std::map<std::string, selLegPtr> legs;
  std::vector<selLegPtr> served;
  std::vector<xrayLegBalancer> bals;
  std::vector<std::string> required;
  bool follow = false;
  legRouterPtr adopted;

  // Policy.
  legPolicy pol;
  bool polSeen = false;

  // Phase, pins, route.
  std::string phase{kPhaseRacing};
  std::map<std::string, std::string> pins;
  std::string active;
  std::string lastPinned;
  base::TimePoint pinnedAt{};
  base::TimePoint t0{};
  std::map<std::string, bool> held;
  std::vector<legSnapSwitch> switches;
  bool routeOwed = false;
  selDecision routeDec;
  bool udpRouted = false;

  // Network.
  std::string netKey;
  bool noRoute = false;
  base::TimePoint offlineUntil{};
  bool offlineSaid = false;
  base::TimePoint netOwedUntil{};

  // Leg memory.
  std::map<std::string, std::string> pending;

  // Verdicts.
  base::Error verdictErr;
  bool verdictTaken = false;
  bool udpDone = false;
  base::Error udpErr;
  std::vector<std::shared_ptr<base::Channel<base::Error>>> udpChans;
  selProbePtr verdictVP;

  // Race.
  selRacePtr race;
  int64_t raceMs = 0;
  std::set<std::string> touched;
  std::string racePrev;
  bool postBulk = false;
  bool reRaceCutLast = false;
  int mismatch = 0;

  // Blocking and re-check.
  int recheckStep = 0;
  selTimerPtr recheckTm;
  selRoundPtr round;
  selProbePtr reqConfirm;
  selProbePtr demand;
  bool supDead = false;
  base::TimePoint sweepAt{}, sweepEnd{};
  int sweepAsked = 0;
  base::TimePoint downAt{};
  std::string downCause, downTag;
  int reqFails = 0;
  bool refAns = false;
  bool reqStamped = false;
  selTimerPtr reqTm;
  bool deadPublished = false;

  // Re-dial hold.
  std::string holdTag;
  base::TimePoint holdFrom{}, holdLast{};
  bool holdSpent = false;

  // Health state (health*.cpp).
  std::shared_ptr<selStage> stage;
  std::shared_ptr<selSuspect> sus, udpSus;
  std::shared_ptr<selSwitch> sw;
  std::shared_ptr<selFresh> fresh;
  std::shared_ptr<selStay> stay;
  int stayStep = 0;
  base::TimePoint stayEnd{};
  std::shared_ptr<selDegrade> deg;
  int degN = 0;
  base::TimePoint degNext{};
  base::TimePoint degSwitched{};
  bool rankFirst = false;
  base::TimePoint lastUser{};
  std::vector<std::string> rankQueue;
  selTimerPtr rankTm;
  bool rankBusy = false;
  base::TimePoint rankNext{};
  int rankRot = 0;
  base::TimePoint rankSwitched{};
  selTimerPtr rankConfirmTm, dwellTm, scanTm;
  bool bulkSaid = false;
  selProbePtr postProbe;
  bool bulkCapSaid = false;
  base::TimePoint bandSkipAt{}, deepSkipAt{}, oneSkipAt{}, wdSkipAt{}, dnsSkipAt{};
  selTimerPtr udpBackTm;
  int udpBackStep = 0;
  bool udpBackDue = false;
  selTimerPtr stallTm;

  // Helpers.
  bool isPhase(std::string_view p) const { return phase == p; }
  bool blockedPhase() const { return phase == kPhaseNoLeg || phase == kPhaseRequiredDown; }
  bool raceRunning() const;
  base::TimePoint clockNow() const { return d.clock->Now(); }

 private:
  void drainStarted();
};
using xrayLegSelPtr = std::shared_ptr<xrayLegSel>;

// ---- Tunables ----

// The re-check ladder (the last delay repeats; empty = 60 s).
extern std::vector<base::Duration> legRecheckLadder;

}  // namespace config
