// The "xray" core: tunnels whose transport node is "$type": "xray" run over
// one proxy-engine instance built from the normalised configuration.
//
//   config::installXray();   // at start: the "xray" sub-parser of the registry
//
// A build normalises the node, pre-resolves its servers, plans its legs,
// creates and starts the engine instance (isolating outbounds the engine
// refuses and retrying once) and publishes the transport through the core
// build protocol (reuse entry, live transport, new epoch, supervisor, core
// switch).  Every TCP connection and UDP flow then enters the engine's
// dispatcher; each TCP connection carries an error tracker that turns the
// first outbound failure (or a reply that never comes) into leg evidence.
//
// Thread-safety: an xrayTransport is shared by every connection dialled
// through it, the supervisor and the core switch.  `mu` guards the instance
// fields; counters and flags are atomics.  Lock order: xrayEngineMu, then
// the live-transport registry, then a transport's `mu`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/legs/meta.h"
#include "core/config/legs/model.h"
#include "core/config/legsvc/leg_text.h"
#include "core/config/legsvc/publication.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/selector/selector.h"
#include "core/config/transport/provider.h"
#include "core/config/xraycore/balancer_routes.h"
#include "core/config/xraycore/flow_table.h"
#include "core/config/xraycore/leg_health.h"
#include "core/config/xraycore/route_summary.h"
#include "platform/base/context.h"
#include "platform/base/errors.h"
#include "platform/engine/destination.h"
#include "platform/engine/instance.h"
#include "platform/engine/task_set.h"

namespace config {

class xrayAWGLeg;
class xrayUDPEvidence;
using xrayAWGLegMap = std::map<std::string, std::shared_ptr<xrayAWGLeg>>;

// ---- Settings (read at each use) ----

// Reply-silence period: a connection that hears nothing this long after its
// first write is evidence against its leg (6 s).
extern std::atomic<int64_t> xraySilenceMs;
// A write blocked this long drops the connection (30 s).
extern std::atomic<int64_t> xrayWriteStallMs;
// At most one "[xray] outbound error" line per transport in this span (30 s).
extern std::atomic<int64_t> xrayErrLogEveryMs;
// A pooled build reports its pool's health this long after it (12 s).
extern std::atomic<int64_t> xrayPoolHealthMs;
// An instance a rebuild swapped out during its session closes once its
// flows and held Mux.Cool workers are done, the session ended, or this
// long after its close began (300 s, the longest hold of a worker).
extern std::atomic<int64_t> xrayRetiredLingerMs;
// The HTTP/2 stream receive window of XHTTP carriers, in bytes, handed to
// the engine at every build (0: automatic; nothing else writes it).
extern std::atomic<int32_t> xrayH2WindowSetting;

// The engine's XHTTP HTTP/2 stream window for the next build: the setting
// when set (negative counts as 0), else 256 KiB under a memory ceiling of at
// most 40 MiB, else 0 (the engine's own default).
int32_t xrayH2StreamWindow();
// The node-EOF watch period, in ms, and the pipe write compaction switch
// handed to the engine at every build (0: the defaults; nothing else writes
// them).
extern std::atomic<int64_t> xrayNodeEOFSettingMs;
extern std::atomic<int32_t> xrayCompactSetting;
// The node-EOF watch period for the next build: the setting when above 0,
// 2 s when 0, off when negative.
base::Duration xrayNodeEOFPeriod();
// Write compaction for the next build: on above 0, off below 0, and at 0 on
// only under a memory ceiling of at most 40 MiB.
bool xrayCompactWrites();

// ---- Process globals and the engine log ----

// Serialises instance creation with the re-assertion of the live
// instance's process-wide engine state.
std::mutex& xrayEngineMu();

// xrayUTLSExtras {raw ClientHello, disablePQ} comes from the supervisor's
// header (it keeps the extras of a prefetched configuration).
// The node keys "clientHelloRaw", "allowPQ" and "disablePQ".
xrayUTLSExtras xrayUTLSExtrasFrom(const ConfigNode& node);
// Applies the extras for the next build and records the stamp; answers the
// stamp's notes.
std::vector<std::string> applyXrayUTLSExtras(const xrayUTLSExtras& x);
void logXrayUTLSStamp();
// Re-asserts the live instance's process-wide state (TLS fingerprint
// extras); with no live engine transport the extras are cleared.
void xrayRestoreLiveLocked();
void xrayRestoreLive();

// Points the engine's error log at `path` ("log"."error"); unchanged JSON
// when the path is empty or the JSON cannot be read.
std::string xraySetErrorLog(std::string_view json, std::string_view path);
// Refuses an access-log file and an error-log file other than `path`.
base::Error xrayCheckLogTargets(std::string_view json, std::string_view path);
// False for the routing note that only describes outbounds[0].
bool xrayNoteForLog(std::string_view note);
// The core log file when it can be opened safely, else "".
std::string xrayLogFilePath();

// The engine's lines as the core log keeps them: trailing line breaks cut,
// the start-up banner and deprecation notices dropped, ping errors (600 s)
// and multiplexer failures (10 s) through their repeat gates.  Answers the
// line to write and whether to write it.
std::pair<std::string, bool> xrayEngineLine(std::string_view line);
bool xrayDeprecationNotice(std::string_view text);

// The engine's error-log file: opened inside the state directory only,
// never through a link; each kept line goes out stamped "[hh:mm:ss] ".
class xrayStateLogWriter {
 public:
  ~xrayStateLogWriter();
  base::Error Write(std::string_view line);  // never fails
  base::Error Close();

 private:
  friend std::unique_ptr<xrayStateLogWriter> xrayOpenStateLog(const std::string& path);
  explicit xrayStateLogWriter(int fd);
  std::mutex mu_;
  int fd_;  // guarded by mu_
};
std::unique_ptr<xrayStateLogWriter> xrayOpenStateLog(const std::string& path);

// Standard error without the engine's deprecation notices.
void xrayQuietStdout(std::string_view line);
// The instance's error-log handler becomes the engine's process-wide one.
class xrayInstance;
void xrayAdoptGlobals(const std::shared_ptr<xrayInstance>& inst);
// At program start: the quiet standard error and the error-log file's
// handler.
void installXrayEngineLog();

// ---- Instance and transport ----

// One running engine instance with the context its connections derive from.
struct xrayInstDrains;

class xrayInstance : public coreInstance {
 public:
  xrayInstance(std::shared_ptr<engine::Instance> inst);
  ~xrayInstance() override;
  void Close() override;
  bool isEngineInstance() const override { return true; }
  const std::shared_ptr<engine::Instance>& engine() const { return inst_; }
  const base::Context& ctx() const { return ctx_; }
  // The context of connections multiplexed over the instance's Mux.Cool
  // workers: it ends only when the instance has closed, so that a retired
  // instance's workers finish the sessions they carry.
  const base::Context& muxCtx() const { return muxCtx_; }
  // The drains of the flows this instance carries.
  const std::shared_ptr<xrayInstDrains>& drains() const { return drains_; }

 private:
  std::shared_ptr<engine::Instance> inst_;
  std::shared_ptr<xrayInstDrains> drains_;
  base::Context ctx_, muxCtx_;
  base::CancelFunc cancel_, cancelMux_;
  std::once_flag once_;
};
using xrayInstancePtr = std::shared_ptr<xrayInstance>;

struct xrayBuild {
  xrayInstancePtr inst;
  bool hasDirect = false;
  bool muxed = false;
  bool shared = false;
  std::string firstHop;
  std::shared_ptr<const xrayLegPlan> plan;
  std::vector<std::string> planNotes;
  legPolicy pol;
  xrayAWGLegMap awg;  // the AmneziaWG legs by tag
  std::shared_ptr<const std::map<std::string, xrayObShape>> obShapes;  // per outbound tag
};

// Pre-resolution, plan, instance creation (one isolation retry).  A failure
// leaves no instance running.
base::Result<xrayBuild> buildXrayInstanceOpts(std::string_view json, const std::string& logPath,
                                              const xrayUTLSExtras& fp, const legPolicy& policy, bool engineFlag);

// Creates and starts one instance (caller holds xrayEngineMu).  `isolatable`
// says whether blackholing refused outbounds may help.
struct xrayCreated {
  std::shared_ptr<engine::Instance> inst;
  bool isolatable = false;
  base::Error err;
  xrayAWGLegMap awg;
};
xrayCreated xrayCreateInstanceLocked(std::string_view json, std::string_view logPath, const xrayLegPlan& plan);

// Whether the client's own leg selector is part of this build (it is not:
// pools run on the engine's balancers and observatory).
bool xrayLegSelectorBuilt();

// The stall callback of every AmneziaWG leg.
void xrayOnAWGStall(const std::string& tag, const std::string& why);

class xrayErrTracker;

class xrayTransport : public liveTransport,
                      public coreInstanceHolder,
                      public redialSeeder,
                      public deadRouteEvader,
                      public legSelHolder,
                      public requiredRoute,
                      public udpRouteReader,
                      public legRouteInfo,
                      public std::enable_shared_from_this<xrayTransport> {
 public:
  // Waits, bounded, until the instances the re-dials retired have closed.
  ~xrayTransport() override;

  // ---- liveTransport ----
  // The members pinned by a route switch while the pin lasts.
  std::string avoided() override;
  std::string coreKind() override { return "xray"; }
  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view address) override {
    return dialAs(ctx, address, "", false);
  }
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx, std::string_view address) override {
    return dialAs(ctx, address, "", true);
  }
  // After a failed liveness probe: an AmneziaWG leg whose endpoint name
  // did not resolve while its device still shakes hands vetoes the verdict.
  bool livenessVeto() override;
  // The seamless route switch (balancer_routes.cpp).
  bool maybeSwitchRoute(int64_t rttMs) override;
  // The supervisor's in-place re-dial (xray_rebuild.cpp): a new instance
  // from `fresh` (normalised engine JSON) or the last-known-good
  // configuration, swapped in and proved by a liveness probe.
  bool rebuild(std::string_view fresh, int64_t epoch) override;
  coreInstancePtr liveInstance() override;
  std::string redialSeedConfig() override;
  // ---- udpRouteReader ----
  std::string udpNeverCarried() override;

  base::Result<base::StreamConnPtr> dialAs(const base::Context& ctx, std::string_view address,
                                           const std::string& forcedTag, bool probe);
  base::Result<base::PacketSocketPtr> listenPacket(const base::Context& ctx);
  // A datagram socket whose every link leaves through outbound `tag` (the
  // leg prober's UDP probes); the context's error when it is done.
  base::Result<base::PacketSocketPtr> listenAs(const base::Context& ctx, std::string_view tag);
  // A dial through the "direct" outbound, or none without one.
  DialFunc<base::StreamConnPtr> directDial();
  TransportPairPtr pair(const std::string& firstHop);

  // At most one "[xray] outbound error" line per transport per period.
  // `from` is the instance the failing connection went through (null:
  // unknown).  An instance a rebuild retired may still be closing its
  // connections: their errors neither log nor take the period's slot, so
  // the live instance's first error is always logged.
  void noteOutboundError(const base::Error& err, const std::weak_ptr<xrayInstance>* from = nullptr);
  // ---- Leg health and the dead-leg failover (leg_health.cpp) ----
  bool isLiveInst(const xrayInstancePtr& i);
  // Once per connection when its first data arrives.
  void noteLegSuccess(const xrayInstancePtr& i, const std::string& tag);
  // Once per connection that failed before any data; `kind` is "rst" or
  // "hello", `since` its first write (else its dial).
  void noteLegFailure(const xrayInstancePtr& i, const std::string& tag, std::string_view dest, std::string_view why,
                      bool background, std::string_view kind, base::TimePoint since);
  // After a failed liveness probe: leave the leg it ran on (15 s).
  bool evadeDeadRoute() override;
  // True when at least one balancer was pinned away from `dead`.
  bool failoverDeadLeg(const std::string& dead, const std::string& why);
  static void watchDeadLegPin(const std::weak_ptr<xrayTransport>& t, uint64_t gen, const std::string& dead,
                              const std::map<std::string, std::string>& table, const xrayDeadLegTiming& timing,
                              bool blind);
  xrayLegHealth legs;

  // ---- Balancer routes (balancer_routes.cpp) and route reports ----
  // The observatory's verdicts (or `membersFn`'s), in member order.
  std::vector<xrayMember> members();
  std::vector<xrayMember> xrayAliveMembers();
  // The current engine instance, whose router the switch steers; or none.
  std::shared_ptr<engine::Instance> xrayRouter();
  std::string runningConfigJSON();
  // Ends a pin set when `gen` is still the current generation.
  void releaseRouteSwitch(const std::map<std::string, std::string>& pins, uint64_t gen);
  std::string xrayRouteSummaryLine();
  std::string xrayRouteSelectionBlock(std::string_view json);
  // A replacement source of the member list (tests).
  std::function<std::vector<xrayMember>()> membersFn;
  xraySwitchState sw;

  // The pool's flow table, made on first use.
  xrayFlowTablePtr flowTable();
  // The no-reply evidence of the pool's UDP sessions (xray_udp.cpp).
  xrayUDPEvidence& udpEvidence();
  // The plan marks the leg as refusing UDP to port 443.
  bool legRefusesUDP443(const std::string& leg);

  struct Snap {
    xrayInstancePtr inst;
    std::shared_ptr<const xrayLegPlan> plan;
    bool hasDirect = false, muxed = false, shared = false, pooled = false;
    legSelectorPtr sel;
    std::shared_ptr<const std::map<std::string, xrayObShape>> obShapes;
  };
  Snap snap();

  // Instance fields, guarded by mu (written before publication).
  std::shared_mutex mu;
  xrayInstancePtr inst;
  bool hasDirect = false;
  bool muxed = false;
  bool shared = false;
  std::string rebuildJSON;
  xrayUTLSExtras utlsExtras, rebuildFP;
  // A fresh configuration swapped in whose exit did not answer the probe.
  std::string pendingJSON;
  xrayUTLSExtras pendingFP;
  xrayInstancePtr pendingInst;
  std::shared_ptr<const xrayLegPlan> plan;
  // Each outbound's own muxed and shared flags (forced-tag dials read them).
  std::shared_ptr<const std::map<std::string, xrayObShape>> obShapes;
  xrayAWGLegMap awg;  // the AmneziaWG legs of the instance by tag
  // Connections are routed by the engine's router per dial (balancers).
  bool pooled = false;
  trafficPolicy tp;

  // ---- XHTTP first-response watchdog (xhttp_watchdog.cpp) ----
  // The engine's watchdog closed a silent pooled XHTTP connection of `leg`
  // whose request began at `requestTime`: watchdog evidence for the pool's
  // leg selector, dropped when `i` is no longer the live instance or no
  // selector runs the pool.
  void xhttpWatchdogFired(const xrayInstancePtr& i, const std::string& leg, base::TimePoint requestTime,
                          base::TimePoint now);
  // The pool's leg selector while one runs it (guarded by mu).  No build
  // starts one yet (pools run on the engine's balancers): connections then
  // hand their evidence to leg health and keep no flow-table entry.
  legSelectorPtr sel;
  // Why the selector found no leg that carries UDP, or "" (guarded by mu).
  std::string selUDPHole;

  // ---- The leg selector (xray_selector.cpp) ----
  // Makes, publishes, registers and starts the pool's selector.
  legSelectorPtr startSelector(std::shared_ptr<const xrayLegPlan> plan, int64_t epoch);
  legSelDeps selDeps(std::shared_ptr<const xrayLegPlan> plan, int64_t epoch);
  void noteSelUDPRoute(int64_t epoch, const std::string& why);
  // The plan leg's kind, or "".
  std::string legKind(const std::string& tag);
  // (label, first hop) of a leg for the route decision and block:
  // "<protocol>/<network>/xray" and the plan leg's address (else the
  // outbound's server); two empty texts for an unknown tag.
  std::pair<std::string, std::string> legRoute(std::string_view tag) override;
  legSelectorPtr legSel() override;
  bool requiredDown() override;
  std::vector<std::string> requiredTags() override;
  // Asks the current selector's gate; passes without one.
  std::function<base::Error(const base::Context&)> gateFn();
  // The stall callback of every AmneziaWG leg: evidence for the selector.
  void onAWGStall(const std::string& tag, const std::string& why);
  // A connection of `tag` heard nothing for `period` while the leg
  // answered others: the leg's shared carriers are retired (at most once
  // per 30 s per leg), which is no evidence against the leg.  Only with a
  // selector and a leg whose carriers are shared.
  void drainSilentCarrier(const std::string& tag, base::Duration period);

  std::atomic<int64_t> lastErrLog{0};
  // Same-configuration re-dials in a row answered by a re-race; a probe
  // that hears its server clears it.
  std::atomic<int> redials{0};
  std::atomic<uint64_t> logOwner{0};
  // The tasks that close the instances a re-dial retired or built in vain.
  engine::TaskSet retiring;

 private:
  std::once_flag flowsOnce_;
  xrayFlowTablePtr flows_;
  std::once_flag udpEvOnce_;
  std::shared_ptr<xrayUDPEvidence> udpEv_;
  std::mutex silentDrainMu_;
  std::map<std::string, base::TimePoint> silentDrain_;  // guarded by silentDrainMu_
};
using xrayTransportPtr = std::shared_ptr<xrayTransport>;

// ---- The leg selector (xray_selector.cpp) ----

// Non-zero keeps the memory valve unarmed at selector start (0; nothing
// writes it: the valve itself arms only under a 40 MiB memory ceiling).
extern std::atomic<int32_t> xrayValveOff;
// The selector's handle on an instance's router, or none.
legRouterPtr xrayLegRouterOf(const xrayInstancePtr& inst);
// The error says the device's own network is unreachable.
bool xrayLocalNetErr(const base::Error& err);
// The gate of the live transport's selector when `inst` is that
// transport's instance and a selector runs it; else none.
std::function<base::Error(const base::Context&)> xrayGateOfInstance(const coreInstancePtr& inst);

// ---- Dialling (xray_dial.cpp) ----

// "host:port" with a port 1..65535 and a non-empty host, as a TCP
// destination; else "xray: invalid address %q".
base::Result<engine::Destination> xrayTCPDestination(std::string_view address);
// "hello" for time-outs, "rst" for everything else.
std::string xrayErrCause(const base::Error& err);

// The receiver of one connection's outbound errors: the first one becomes
// leg evidence, at most once per connection.
class xrayErrTracker {
 public:
  // `origin`: the instance the connection is dialled through (null: unknown).
  xrayErrTracker(std::weak_ptr<xrayTransport> t, base::TimePoint dialAt, const xrayInstancePtr& origin = nullptr)
      : t_(std::move(t)), dialAt_(dialAt), origin_(origin), originKnown_(origin != nullptr) {}

  void SubmitError(const base::Error& err);
  void noteLegFailureAs(std::string_view why, std::string_view cause);
  void noteData();
  base::Error get();

  void setLeg(std::string leg, std::string dest, bool bg, std::weak_ptr<xrayInstance> inst) {
    leg_ = std::move(leg);
    dest_ = std::move(dest);
    bg_ = bg;
    inst_ = std::move(inst);
  }
  const std::string& leg() const { return leg_; }
  bool bg() const { return bg_; }
  bool gotData() const { return gotData_.load(); }
  void markAbandoned() { abandoned_.store(true); }
  bool abandoned() const { return abandoned_.load(); }
  std::shared_ptr<xrayTransport> transport() const { return t_.lock(); }
  std::shared_ptr<xrayInstance> instance() const { return inst_.lock(); }
  // The first error has been handled.
  bool errDone() const { return errDone_.load(); }
  // Called once the first error has been handled (nullptr removes it).
  void setOnErr(std::function<void()> fn);
  void noteWrite();
  // The first write, else the dial.
  base::TimePoint since() const;
  // Hands `err` to the transport's error line as an error of the origin.
  void noteOutboundError(xrayTransport& t, const base::Error& err) const {
    t.noteOutboundError(err, originKnown_ ? &origin_ : nullptr);
  }
  // The connection's leg delivered a first byte (on any connection) at or
  // after `t`.
  bool legAnsweredSince(base::TimePoint t);

 private:
  std::weak_ptr<xrayTransport> t_;
  base::TimePoint dialAt_;
  const std::weak_ptr<xrayInstance> origin_;  // never locked: compared by owner only
  const bool originKnown_;
  std::mutex mu_;
  base::Error err_;  // guarded by mu_
  std::string leg_, dest_;
  bool bg_ = false;
  std::atomic<bool> gotData_{false};
  std::atomic<bool> judged_{false};
  std::atomic<bool> abandoned_{false};
  std::weak_ptr<xrayInstance> inst_;
  std::atomic<int64_t> wroteAt_{0};  // steady-clock nanoseconds of the first write
  std::atomic<bool> errDone_{false};
  std::function<void()> onErr_;  // guarded by mu_
  void errSettled();
};
using xrayErrTrackerPtr = std::shared_ptr<xrayErrTracker>;

// Errors that are no evidence against the leg that carried them: the
// Hysteria client's stream limit and its server's refusal of a target, an
// AmneziaWG leg's own abort.
// A connection's read or write error also carries its outbound's error
// when one came first; this answers the outbound's error also through such
// a connection error.
bool xrayErrNotLegEvidence(const base::Error& err);
// The outbound's error a connection error carries, or none.
base::Error xrayOutboundErrOf(const base::Error& err);

// Holds the connection's xrayErrTrackerPtr in the dial context of an XHTTP
// leg's connection, where the XHTTP watchdog hook finds it.
extern const base::ContextKey xrayLegTrackerKey;

// ---- XHTTP first-response watchdog (xhttp_watchdog.cpp) ----

// legDur (leg_text.h) writes its durations.
// The selector's evidence text for a watchdog that fired `since` after its
// request (rounded to the second).
std::string xrayXHTTPWatchdogEvidence(base::Duration since);
// The engine's XHTTP first-response hook: reports the leg of the request's
// connection (its tracker under xrayLegTrackerKey) to its transport.  Never
// blocks; a fault inside is contained.
void xrayXHTTPWatchdogHook(const base::Context& requestCtx, base::TimePoint requestTime);
// Installs the hook in the engine (once at start).
void installXrayXHTTPWatchdog();

// ---- Stream connections (xray_conn.cpp) ----

// True for the error that makes the relay reset the app's flow (an outbound
// failure closed the engine's pipe under the connection).
bool xrayFlowIsBroken(const base::Error& err);
struct xrayStreamConnArgs;
base::StreamConnPtr newXrayStreamConn(xrayStreamConnArgs a);
base::StreamConnPtr newXrayStreamConn(engine::Link link, base::Context ctx, base::CancelFunc cancel,
                                      xrayErrTrackerPtr tracker, engine::Destination dest, bool probe);

// ---- UDP (xray_udp.cpp) ----
// `forcedTag`: every datagram leaves through that outbound ("" = the
// router's pick).  WriteTo queues (32 datagrams; a full queue drops, and
// the write still reports success) and the socket's send task sends.  A
// socket opened while a selector runs the pool is a session: its first
// datagram waits at the gate on the send task and binds it to the leg the
// router picks (its flow-table entry and no-reply evidence follow that
// leg, xray_udp_evidence.h); a refused gate drops that datagram and the
// next one asks again.
base::Result<base::PacketSocketPtr> newXrayPacketConn(const xrayTransportPtr& t, std::string forcedTag = "");
// Engine UDP links (destinations) one packet socket keeps open at most (64);
// a new destination beyond them closes the one used least recently.  A
// closed link holds its place until the engine's flow behind it has ended,
// and while as many are closing the socket opens no new one.
extern std::atomic<int64_t> xrayUDPLinkCap;
// The links a packet socket of newXrayPacketConn holds now.
size_t xrayUDPLinksOf(const base::PacketSocketPtr& s);
// The leg a packet socket's session is bound to ("" while unbound, without
// a session, or when the router named none).
std::string xrayUDPSessionLeg(const base::PacketSocketPtr& s);
// What became of the datagrams written to a packet socket: waiting for its
// send task, dropped because that queue (32) was full, dropped because the
// selector's gate refused the session's first datagram, handed to a link.
struct xrayUDPSendStats {
  int32_t queued = 0;
  int64_t dropped = 0, refused = 0, sent = 0;
};
xrayUDPSendStats xrayUDPSendStatsOf(const base::PacketSocketPtr& s);
// Why a running engine configuration can never carry UDP (every UDP rule
// or the default outbound is a blackhole), or "" when it may.
std::string xrayUDPNeverCarried(std::string_view json);
// The engine's packet listener: the traffic policy finds the transport (its
// leg selector's verdicts and why UDP has no route) behind a client's
// listener through it.
class xrayPacketListener : public PacketSocketListener {
 public:
  explicit xrayPacketListener(xrayTransportPtr t) : t(std::move(t)) {}
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override {
    return t->listenPacket(ctx);
  }
  const xrayTransportPtr t;
};
// Why UDP has no route through the transport: the selector's UDP-hole note
// while a selector runs it and the note is set, else the configuration's
// own reason ("" = UDP may be carried).
std::string xrayUDPHoleOf(xrayTransport& t);
// Installs the traffic policy's view of the engine's packet listener.
void installXrayPolicyHooks();

// ---- The sub-parser ----
ParseFunc<TransportPairPtr> NewXrayTransportSubParser();
void installXray();

}  // namespace config
