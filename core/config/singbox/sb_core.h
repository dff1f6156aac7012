// The singbox core: tunnels whose transport node is "$type" "singbox" (an
// options document of the proxy platform), "vless" or "hysteria2" (one
// server, made into a one-outbound document), run on a platform instance
// over our engine.
//
//   config::installSingbox();   // at start: the three sub-parsers
//
// The core is a liveTransport: connections dial the document's main
// outbound (route.final, else the first outbound); UDP flows open one
// datagram flow per destination through it; the supervisor rebuilds the
// instance in place from the same or a fresh document.
//
// Thread-safety: `mu` guards the instance, main outbound and document; it is
// held only to copy or swap them, never across a platform call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "core/config/liveness/live_transport.h"
#include "core/config/singbox/sb_spread.h"
#include "core/config/transport/provider.h"
#include "platform/engine/task_set.h"
#include "platform/singbox/instance.h"

namespace config {

// The running platform instance as the core switch holds it.
class sbInstance : public coreInstance {
 public:
  explicit sbInstance(std::shared_ptr<singbox::Instance> i) : inst(std::move(i)) {}
  void Close() override {
    if (inst) inst->Close();
  }
  const std::shared_ptr<singbox::Instance> inst;
};

class singBoxStreamConn;
class xrayCarrierSlot;

class singBoxTransport : public liveTransport,
                         public coreInstanceHolder,
                         public redialSeeder,
                         public routeNudger,
                         public udpRouteReader,
                         public std::enable_shared_from_this<singBoxTransport> {
 public:
  // The instance closes with its last holder: a transport that a rebuild
  // across cores or a parse-only build dropped leaves nothing running.
  ~singBoxTransport() override;
  // The route new connections go around ("" when none or expired).
  std::string avoided() override;
  std::string coreKind() override { return "singbox"; }
  base::Result<base::StreamConnPtr> dialStream(const base::Context& ctx, std::string_view address) override;
  // A probe dial: the main outbound, never spread.
  base::Result<base::StreamConnPtr> dialStreamNoSpread(const base::Context& ctx, std::string_view address) override;
  bool livenessVeto() override { return false; }
  // After a slow probe: when the best other alive member answers a probe in
  // well under half the degraded time, new connections avoid the selection
  // for 300 s.
  bool maybeSwitchRoute(int64_t degradedRttMs) override;
  // Builds a new instance and swaps it in (the old one is closed); true
  // once it answers a liveness probe.  `cfg` is a fresh document (or a
  // vless/hysteria2/singbox node); empty: the confirmed document again, or,
  // when a fresh one is parked and answers now, that one adopted without a
  // build.  A fresh document whose instance does not answer keeps running,
  // parked, and the next empty re-dial reverts to the confirmed one unless
  // it answers by then.  The supervisor passes what the service serves
  // whether it changed or not: the parked document again counts as an
  // empty re-dial, and one reverted from is not tried again.
  bool rebuild(std::string_view cfg, int64_t epoch) override;
  coreInstancePtr liveInstance() override;
  std::string redialSeedConfig() override;
  // A slow or failed probe: the main URL-test group tests its members again.
  void nudgeRoutes() override;
  // Why no UDP can be carried: every member of the main URL-test group is
  // TCP only ("" when that is not proven).
  std::string udpNeverCarried() override;

  base::Result<base::PacketSocketPtr> listenPacket(const base::Context& ctx);
  // A dialled platform connection as the packet path gets it, its graceful
  // close bound to this transport, the instance `owner` and the carrier
  // sockets its dial recorded.
  std::shared_ptr<singBoxStreamConn> wrapStream(const base::StreamConnPtr& c, const std::shared_ptr<sbInstance>& owner,
                                                std::shared_ptr<xrayCarrierSlot> carriers);
  TransportPairPtr pair(const std::string& firstHop);
  // A dial through the document's outbound tagged "direct" (the traffic
  // policy's direct path); none when the document has none.
  streamDialFn currentDirectDial();
  // The session ended: close the instance; a rebuild still running closes
  // what it built instead of installing it.
  void closeAll();

  struct Snap {
    std::shared_ptr<sbInstance> inst;
    singbox::OutboundPtr out;
    std::string document;  // the document `inst` runs
  };
  Snap snap() const;
  // The build's instance: its document is the confirmed one.
  void install(Snap s);
  // The confirmed document, and the parked fresh one ("" when none).
  std::string confirmedDocument() const;
  std::string pendingDocument() const;

  // The main outbound's dial: avoidance, spreading, the selection (a
  // background dial: its quiet leaf), and fallback over the alive members
  // when that fails (three in a row of one route: avoided 45 s).
  base::Result<base::StreamConnPtr> dialOutbound(const base::Context& ctx, std::string_view address);
  // The alive members by tested delay (equal delays in declared order).
  std::vector<singbox::OutboundPtr> aliveMembersSorted() const;
  // The first alive member (but `except`) that carries the connection; a
  // background dial tries fresh results first, staggered over its deadline.
  base::Result<base::StreamConnPtr> dialAliveMembersExcept(const base::Context& ctx, const std::string& address,
                                                           const std::string& except);
  std::string selectedRealTag() const;
  // The member new connections go through: the selection, or while it is
  // avoided the fastest alive member beside it ("" when none is known).
  std::string carryingRealTag() const;
  void setAvoid(const std::string& tag, base::Duration d);
  // The liveness probe through one dial (probeLiveness when empty; tests
  // answer it themselves).
  std::function<bool(const streamDialFn&)> probeVia;
  // The clock of the avoided route (base::Now; tests move it).
  std::function<base::TimePoint()> avoidClock = [] { return base::Now(); };

  // The "singbox" form reports its route after each build and rebuild (the
  // one-outbound forms write their fixed block at build).
  bool reportsRoute = false;
  // Spreading (fixed for the transport's life, kept across rebuilds).
  spreadStrategy spread = spreadStrategy::off;
  // The avoided route's real tag while its time runs, else empty.
  std::string avoidedNow() const;
  // The members of the main URL-test group with a test result, in their
  // declared order, the avoided route left out.
  std::vector<singbox::OutboundPtr> aliveMembersStable() const;
  // The member a new connection (udp: a new UDP socket) goes through, or
  // none: spreading off or fewer than two alive members.
  singbox::OutboundPtr pickSpreadMember(std::string_view destination, bool udp);

 private:
  // The streak of failed dials through the selected route `tag` that a
  // live alternative carried; true once it reaches three.
  bool noteSelectedDialFailure(const std::string& tag);
  void noteDialSuccess();
  base::Result<base::StreamConnPtr> dialBackgroundFallback(const base::Context& ctx, const std::string& address,
                                                           std::vector<singbox::OutboundPtr> candidates,
                                                           const std::string& except);
  mutable std::mutex avoidMu;
  std::string avoidTag;          // guarded by avoidMu
  base::TimePoint avoidUntil{};  // guarded by avoidMu
  std::mutex dialFailMu;
  std::string dialFailTag;  // guarded by dialFailMu
  int dialFailCount = 0;    // guarded by dialFailMu
  void noteSpreadMemberUsed(const singbox::OutboundManager* mgr, const singbox::OutboundPtr& m, size_t alive);
  std::atomic<uint64_t> spreadCounter{0}, spreadCounterUDP{0};
  std::mutex spreadSeenMu;
  std::set<std::string> spreadSeen;  // guarded by spreadSeenMu
  // The document a rebuild builds from (the fresh one converted), or an
  // error to log.
  base::Result<std::string> rebuildDocument(std::string_view cfg);
  // The parked fresh instance answers now: it becomes the confirmed one.
  bool adoptPending();
  mutable std::shared_mutex mu;
  Snap cur;             // guarded by mu
  bool closed = false;  // guarded by mu
  // The document of the last instance that answered a probe (or of the
  // build), and a fresh one whose running instance has not answered yet.
  std::string rebuildJSON;                 // guarded by mu
  std::string pendingJSON;                 // guarded by mu
  std::shared_ptr<sbInstance> pendingInst;  // guarded by mu
  // The last parked document whose exit still did not answer at the next
  // re-dial (served again, it is not tried again).
  std::string revertedJSON;  // guarded by mu
  // Closes of instances a rebuild retired or built in vain; the end of the
  // transport waits for them, bounded.
  engine::TaskSet retiring;
};

// The outbounds one UDP socket opens its flows through: a spread member
// when one was picked (a failed open falls back to the main outbound for
// that flow, and costs the member its test result unless the socket's
// context ended), else the main outbound.
struct sbUDPRoute {
  singbox::OutboundPtr main;
  singbox::OutboundPtr member;
  std::string memberTag;  // its real tag
  std::shared_ptr<singbox::HistoryStore> history;
};
// The packet path's UDP socket: a datagram flow per destination, opened on
// its first datagram.
base::PacketSocketPtr newSbPacketSocket(const base::Context& ctx, sbUDPRoute route);

// The identity a connection's graceful close is registered under: the
// instance that dialled it.
const void* sbDrainOwnerOf(const std::shared_ptr<sbInstance>& inst);

// Every "$type" "singbox" node's document: its "config" text (JSON as it
// is, YAML converted), or the node's own top-level option keys.
base::Result<std::string> singboxConfigToJSON(const ConfigNode& node);
struct utlsStampResult;
// The document the core starts, prepared from the node (sb_prepare.h);
// `report` (may be null) gets what the preparation changed and noticed.
base::Result<std::string> singboxPipelineJSON(const ConfigNode& node, utlsStampResult* report = nullptr);
// "host:port" of the main outbound's server (through groups to their first
// member); "" when it has none.
std::string singboxFirstHop(std::string_view document);
// The one-outbound document of a "vless" or "hysteria2" node; the server's
// name is resolved by `resolve` (empty: over DNS-over-HTTPS before the
// tunnel), whose "" keeps the name.
base::Result<std::string> singleOutboundDocument(std::string_view type, const ConfigNode& node, std::string* firstHop,
                                                 const std::function<std::string(const std::string&)>& resolve = {});

// Dials `candidates` in order, each next one started when the one before
// failed or when its share of the time left to ctx's deadline (never under
// `floor`) passed; the first connection wins, later ones are closed.
// Answers the connection (or none) and the real tags that failed.
struct sbStaggerResult {
  base::StreamConnPtr conn;
  std::vector<std::string> failed;
};
sbStaggerResult dialStaggered(const base::Context& ctx, const std::string& address,
                              const std::vector<singbox::OutboundPtr>& candidates, const singbox::OutboundManager* mgr,
                              base::Duration floor);
// The wait before the next of `remaining` attempts with `left` to go.
base::Duration sbStaggerGap(base::Duration left, size_t remaining, base::Duration floor);

// Writes the route block and decision of a running instance on a task of
// its own (after up to 7 s for its URL tests).
void startRouteReport(const std::string& document, const std::shared_ptr<singbox::Instance>& inst);

// Builds and starts an instance from a document: the instance and its main
// outbound.  The typed gate runs on the decoded options; `report` (the
// preparation's, when the document came through it) is logged once the
// document decodes.  A URL-test group of two or more members is waited for
// until it has a first selection (at most kFirstAliveWait).
// With `ownLog` (the "singbox" form) the instance writes its own lines into
// the core log.
base::Result<singBoxTransport::Snap> singboxStart(std::string_view document, const utlsStampResult* report = nullptr,
                                                  bool ownLog = false);

constexpr base::Duration kFirstAliveWait = std::chrono::seconds(15);
// The most members of any URL-test group of `mgr` (selectors not counted).
size_t maxURLTestGroupSize(const singbox::OutboundManager* mgr);
// Returns when a URL-test group of `mgr` has a selection, or one of its
// members a test result in `history`, or `timeout` passed, or ctx ended.
void waitForFirstAliveSelection(const base::Context& ctx, const singbox::OutboundManager* mgr,
                                const singbox::HistoryStore* history, base::Duration timeout);

ParseFunc<TransportPairPtr> NewSingboxTransportSubParser();
ParseFunc<TransportPairPtr> NewVLESSTransportSubParser();
ParseFunc<TransportPairPtr> NewHysteria2TransportSubParser();
void installSingbox();

}  // namespace config
