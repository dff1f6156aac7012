/*
 * Runs sing-box inside the process as a transport of the core. The sub-parsers turn a config node
 * into a JSON document and hand it to sbBuild, which passes runCoreBuild the steps to start an
 * instance, wrap it in a transport and apply the traffic policy. The transport keeps the current
 * instance under mu; dials copy it out, and install swaps in a rebuilt one and closes the one
 * before. Once a transport is closed, it takes no further instance.
 */
#include "core/config/singbox/sb_core.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "core/config/singbox/sb_prepare.h"
#include "core/config/singbox/sb_stream.h"
#include "core/config/xraycore/xray_carrier.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/config/legs/meta.h"
#include "core/config/liveness/core_switch.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/statefile.h"
#include "core/config/supervision/route_report.h"
#include "core/config/transport/tunneled_pair.h"
#include "core/configyaml/json.h"
#include "platform/base/netaddr.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/singbox/registry.h"

namespace config {

namespace {

// The instance's own log: the core log file, at level "warn" with
// timestamps, so the platform's lines stand among the core's.  Off when the
// file cannot be opened (no log folder that takes it).
void sbInstanceLog(singbox::Options& opts, singbox::Context& ictx) {
  // Logging starts out disabled and is switched on only at the end, so every early return leaves
  // it off.
  opts.log = singbox::LogOptions{true, "warn", "", true};
  const std::string path = singboxLogPath();
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) return;
  auto f = openStateLogNoFollow(path, O_WRONLY | O_APPEND, true, stateFileMode);
  if (!f.ok()) return;
  // The file was opened only to learn whether that works. The handle is dropped at once, and the
  // instance gets the path instead.
  f->reset();
  opts.log->disabled = false;
  opts.log->output = path;
  // The file manager gets the log's folder: "/data/core.log" gives "/data". For a file directly
  // under the root the cut would leave an empty string, hence the "/".
  ictx.files = std::make_shared<singbox::ConfinedFileManager>(slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

// Parses the document, applies the typed gate, and starts an instance that is used only through
// its outbounds. Each failure after the instance was made and started closes it before the error
// is returned. The report may be null, as when no preparation went before.
base::Result<singBoxTransport::Snap> singboxStart(std::string_view document, const utlsStampResult* report,
                                                  bool ownLog) {
  auto opts = singbox::DecodeOptions(document, *singbox::DefaultRegistries());
  if (!opts) return base::Wrap("parse singbox options", opts.error());
  // A fresh document of a rebuild did not pass the preparation: the typed
  // gate holds the decisive rules for every document.
  const bool strippedDebug = singboxEnforceTypedOptions(&*opts);
  if (report) {
    // The report is read-only, so a copy takes in what the typed gate removed; the log line then
    // covers both stages.
    utlsStampResult r = *report;
    r.strippedDebug = r.strippedDebug || strippedDebug;
    logUTLSStamp(r);
  } else if (strippedDebug) {
    logReconnect("rebuild: experimental.debug / cache_file REMOVED from the config (typed gate)");
  }
  // Nothing listens and no rule picks a route here: the core dials through the outbounds itself.
  // The other route settings stay.
  opts->inbounds.clear();
  if (opts->route) {
    opts->route->rules = nullptr;
    opts->route->ruleSet = nullptr;
    opts->route->geoip = nullptr;
    opts->route->geosite = nullptr;
  }
  // The served document never names the log file: the "singbox" form logs
  // into the core log, the one-outbound forms not at all.
  singbox::Context ictx;
  if (ownLog) {
    sbInstanceLog(*opts, ictx);
  } else if (opts->log) {
    opts->log->output.clear();
  }
  auto inst = singbox::Instance::New(*opts, std::move(ictx));
  if (!inst) return base::Wrap("create singbox instance", inst.error());
  if (auto e = (*inst)->Start()) {
    (*inst)->Close();
    return base::Wrap("start singbox instance", e);
  }
  singBoxTransport::Snap s;
  s.out = (*inst)->Outbounds().Default();
  // Every dial needs a default outbound, so an instance without one is refused here and not at the
  // first connection.
  if (!s.out) {
    (*inst)->Close();
    return base::NewError("singbox: no final/default outbound found (set route.final)");
  }
  s.inst = std::make_shared<sbInstance>(*inst);
  // Keeps the text as it was passed in, not the reduced options. A rebuild from it goes through
  // the gate and the clearing above again.
  s.document = std::string(document);
  // Connections start on a tested member: a URL-test group of two or more
  // members is given its first result before the core goes live.
  if (maxURLTestGroupSize(&(*inst)->Outbounds()) > 1)
    waitForFirstAliveSelection(base::Context::Background(), &(*inst)->Outbounds(), (*inst)->History().get(), kFirstAliveWait);
  return s;
}

// Size of the largest URL-test group, or 0 without a manager or group. Below two there is nothing
// to choose between, which singboxStart and sbBuild both rely on.
size_t maxURLTestGroupSize(const singbox::OutboundManager* mgr) {
  if (!mgr) return 0;
  size_t most = 0;
  for (const auto& o : mgr->List())
    if (auto g = std::dynamic_pointer_cast<singbox::URLTestGroup>(o)) most = std::max(most, g->All().size());
  return most;
}

// Polls until one group has a selection or one member has a stored test result. One is enough; the
// groups are not all waited for. Running out of time is no error, the caller simply goes on.
void waitForFirstAliveSelection(const base::Context& ctx, const singbox::OutboundManager* mgr,
                                const singbox::HistoryStore* history, base::Duration timeout) {
  if (!mgr) return;
  std::vector<std::shared_ptr<singbox::URLTestGroup>> groups;
  for (const auto& o : mgr->List())
    if (auto g = std::dynamic_pointer_cast<singbox::URLTestGroup>(o)) groups.push_back(std::move(g));
  if (groups.empty()) return;
  const auto deadline = base::Now() + timeout;
  for (;;) {
    for (const auto& g : groups) {
      if (!g->Now().empty()) return;
      if (!history) continue;
      for (const auto& tag : g->All()) {
        // A member may be a group itself, so the history is asked under the tag it resolves to. A
        // member the manager does not know keeps its own tag.
        std::string real = tag;
        if (auto m = mgr->Get(tag)) real = sbRealTag(mgr, *m);
        if (!real.empty() && history->Load(real)) return;
      }
    }
    // Checked after the scan, so the groups are looked at once even with a zero timeout or a
    // context that is already done.
    if (base::Now() >= deadline || ctx.IsDone()) return;
    base::SleepFor(std::chrono::milliseconds(20));
  }
}

singBoxTransport::~singBoxTransport() {
  retiring.Close();
  if (cur.inst) cur.inst->Close();
}

// Returns a copy, so the caller's instance and outbound pointers stay valid after install puts
// others in their place.
singBoxTransport::Snap singBoxTransport::snap() const {
  std::shared_lock lk(mu);
  return cur;
}

std::string singBoxTransport::confirmedDocument() const {
  std::shared_lock lk(mu);
  return rebuildJSON;
}

std::string singBoxTransport::pendingDocument() const {
  std::shared_lock lk(mu);
  // The parked document counts only while its own instance is the current one; after a swap it
  // gives way to the confirmed text.
  return pendingInst && pendingInst == cur.inst ? pendingJSON : "";
}

// Makes a built instance the current one and its document the confirmed one, dropping any parked
// one.
void singBoxTransport::install(Snap s) {
  std::shared_ptr<sbInstance> old;
  {
    std::unique_lock lk(mu);
    // The session ended while this was built (the record was closed, or
    // the instance it held was): keep nothing, close what was built.
    if (closed || (cur.inst && cur.inst->inst->Closed())) {
      closed = true;
      old = s.inst;
      cur = Snap{};
    } else {
      old = std::move(cur.inst);
      // The text is copied before s is moved into cur, which would leave it empty.
      rebuildJSON = s.document;
      pendingJSON.clear();
      pendingInst.reset();
      cur = std::move(s);
    }
  }
  // Closed after mu is released, so readers of the current instance do not wait for the shutdown.
  if (old) old->Close();
}

void singBoxTransport::closeAll() {
  std::shared_ptr<sbInstance> old;
  {
    std::unique_lock lk(mu);
    // Stays set, so an install that finishes later closes what it brings and does not revive the
    // transport.
    closed = true;
    old = std::move(cur.inst);
    cur.out = nullptr;
    pendingInst.reset();
  }
  if (old) old->Close();
}

coreInstancePtr singBoxTransport::liveInstance() { return snap().inst; }

// The document of the instance that runs now: the parked fresh one while
// it runs, else the confirmed one.
std::string singBoxTransport::redialSeedConfig() {
  std::string document = pendingDocument();
  if (document.empty()) document = confirmedDocument();
  // With no document, or one that cannot be parsed or written again, the result is empty and there
  // is no seed.
  if (document.empty()) return "";
  auto doc = configyaml::ParseJSON(document);
  if (!doc) return "";
  // The stored text is a bare sing-box document; the type makes it a config node for the singbox
  // form.
  doc->Set("$type", "singbox");
  auto j = configyaml::WriteJSON(*doc);
  return j ? *j : "";
}

namespace {

// The carrier sockets a dial records go to `slot`, whatever outbound,
// member or fallback carries it.
base::Context sbRecordCarriers(const base::Context& ctx, const std::shared_ptr<xrayCarrierSlot>& slot) {
  singbox::ConnContextFn add = [slot](const base::Context& c) { return base::WithValue(c, &xrayCarrierSlotKey, slot); };
  return base::WithValue(ctx, &singbox::connContextKey, std::move(add));
}

// Returns 0 for anything that is not a port: no port, other characters, or a number too large. The
// limit of five digits keeps stoi from overflowing, and "99999" is then caught by the range check.
uint16_t sbPortOf(std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return 0;
  const std::string& p = hp->second;
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return 0;
  const int port = std::stoi(p);
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

// Wraps a raw connection with what draining needs: the epoch it was made in, the instance that
// owns it and the slot of its carrier sockets. Without an instance the owner is null.
std::shared_ptr<singBoxStreamConn> singBoxTransport::wrapStream(const base::StreamConnPtr& c,
                                                                const std::shared_ptr<sbInstance>& owner,
                                                                std::shared_ptr<xrayCarrierSlot> carriers) {
  auto sc = std::make_shared<singBoxStreamConn>(c);
  sc->setDrain(currentConnEpoch(), owner ? sbDrainOwnerOf(owner) : nullptr, weak_from_this(), std::move(carriers));
  return sc;
}

base::Result<base::StreamConnPtr> singBoxTransport::dialStream(const base::Context& ctx, std::string_view address) {
  // Read before the dial, so a swap during the dial does not change the instance this connection
  // is recorded under.
  auto owner = snap().inst;
  auto carriers = std::make_shared<xrayCarrierSlot>();
  auto c = dialOutbound(sbRecordCarriers(ctx, carriers), address);
  if (!c) return c.error();
  auto sc = wrapStream(*c, owner, std::move(carriers));
  const auto* silent = ctx.ValueAs<bool>(&btClientSilentKey);
  // A failure to arm fails the whole dial, although the outbound did connect. An address without a
  // usable port passes 0.
  if (base::Error e = sc->armEarlyWrite(sbPortOf(address), silent && *silent)) return e;
  return base::StreamConnPtr(sc);
}

// Differs from dialStream only in the context, which is marked as a background dial.
base::Result<base::StreamConnPtr> singBoxTransport::dialStreamNoSpread(const base::Context& ctx,
                                                                      std::string_view address) {
  return dialStream(asBackgroundDial(ctx), address);
}

// Gives a dialer through the outbound tagged "direct", or null if the running instance has none.
streamDialFn singBoxTransport::currentDirectDial() {
  auto s = snap();
  if (!s.inst || !s.inst->inst->Outbounds().Get("direct")) return nullptr;
  // Held weakly, so a stored dialer does not keep the transport alive; once that is gone, its
  // dials return an error.
  std::weak_ptr<singBoxTransport> weak = weak_from_this();
  // The running instance's direct outbound at each dial (a rebuild swaps it).
  return [weak](const base::Context& ctx, std::string_view address) -> base::Result<base::StreamConnPtr> {
    auto self = weak.lock();
    auto now = self ? self->snap() : Snap{};
    auto direct = now.inst ? now.inst->inst->Outbounds().Get("direct") : nullptr;
    if (!direct) return base::NewError("singbox: no direct outbound");
    auto carriers = std::make_shared<xrayCarrierSlot>();
    auto c = direct->DialContext(sbRecordCarriers(ctx, carriers), std::string(address));
    if (!c) return c.error();
    return base::StreamConnPtr(self->wrapStream(*c, now.inst, std::move(carriers)));
  };
}

// Both functions hold the transport, so it lives at least as long as the pair made from it.
TransportPairPtr singBoxTransport::pair(const std::string& firstHop) {
  auto self = shared_from_this();
  return tunneledPair(
    firstHop, [self](const base::Context& ctx, std::string_view addr) { return self->dialStream(ctx, addr); },
    [self](const base::Context& ctx) { return self->listenPacket(ctx); });
}

namespace {


// An empty routeBlock marks the full singbox form, which logs into the core log and reports its
// own route. A filled one marks a single-outbound form, whose ready-made block is logged instead.
base::Result<TransportPairPtr> sbBuild(const base::Context& ctx, const std::string& document, const std::string& hop,
                                       const std::string& reuseKey, const std::string& routeBlock,
                                       trafficPolicy policy, spreadStrategy spread = spreadStrategy::off,
                                       std::optional<utlsStampResult> report = std::nullopt) {
  coreBuildSteps steps;
  steps.reuseKey = reuseKey;
  // Captures copies, not references, because the step is run by runCoreBuild and must not depend
  // on the arguments of this call.
  steps.build = [document, hop, routeBlock, spread, report]() -> base::Result<builtCore> {
    auto s = singboxStart(document, report ? &*report : nullptr, routeBlock.empty());
    if (!s) return s.error();
    if (spread != spreadStrategy::off)
      appendRouteLog(fmt::format("[spread] per-connection route spreading: {} (engages once >= {} members are alive)",
                                 spreadStrategyName(spread), 2));
    auto t = std::make_shared<singBoxTransport>();
    t->spread = spread;
    t->reportsRoute = routeBlock.empty();
    if (t->reportsRoute) startRouteReport(document, s->inst->inst);
    t->install(*s);
    if (!routeBlock.empty()) appendRouteLog(routeBlock);
    builtCore bc;
    bc.t = t;
    bc.inst = s->inst;
    bc.firstHop = hop;
    // True when no URL-test group has two or more members, so there is no alternative route to
    // move to.
    bc.singleRoute = maxURLTestGroupSize(&s->inst->inst->Outbounds()) < 2;
    bc.makePair = [t, hop] { return t->pair(hop); };
    bc.directFn = [t] { return t->currentDirectDial(); };
    return bc;
  };
  // The lambda is mutable because it may switch bittorrentDirect off in its own copy of the
  // policy. That happens before the policy is logged and applied, so both see the corrected value.
  steps.wrapPair = [policy, document](TransportPairPtr p, std::function<streamDialFn()> direct) mutable {
    // BitTorrent goes direct only through the document's own direct outbound.
    if (std::string why = singboxBTOffWhy(policy, sbOutboundsByTag(document).first.count("direct") > 0, document);
        !why.empty()) {
      appendRouteLog("[singbox] bittorrentDirect ignored: " + why);
      policy.bittorrentDirect = false;
    }
    if (policy.active()) appendRouteLog(trafficPolicyLine(policy));
    return applyTrafficPolicy(std::move(p), policy, std::move(direct));
  };
  // A parse-only build keeps nothing: its instance is closed here, or it
  // would run with nothing left to close it.
  steps.parseOnlyDone = [](const builtCore& b, bool exact) {
    // A surely parse-only build closes at once; otherwise the instance
    // closes with the last holder of its transport (the pair).
    if (!exact) return;
    if (auto t = std::dynamic_pointer_cast<singBoxTransport>(b.t)) t->closeAll();
  };
  return runCoreBuild(ctx, steps);
}

// Builds the parser for a form with one outbound. It has no reuse key and a default policy, and
// its route text is fixed, as there is only one way to go.
ParseFunc<TransportPairPtr> sbSingleSubParser(std::string type) {
  return [type](const base::Context& ctx, const ConfigNode& node) -> base::Result<TransportPairPtr> {
    if (base::Error e = legRefuseRequired(node, type)) return e;
    std::string hop;
    auto doc = singleOutboundDocument(type, node, &hop);
    if (!doc) return doc.error();
    const std::string block = std::string(kRouteBlockOpen) + "\n✓ Connected via: " +
                              sbProtocolLabel(sbOutbound{{"type", type}}) + " → " + hop +
                              "\n  reason: single configured route (no alternatives offered)\n" +
                              std::string(kRouteBlockClose) + "\n";
    return sbBuild(ctx, *doc, hop, "", block, trafficPolicy{});
  };
}

}  // namespace

ParseFunc<TransportPairPtr> NewSingboxTransportSubParser() {
  return [](const base::Context& ctx, const ConfigNode& node) -> base::Result<TransportPairPtr> {
    if (base::Error e = legRefuseRequired(node, "singbox")) return e;
    trafficPolicy policy = readTrafficPolicy(node);
    utlsStampResult report;
    auto doc = singboxPipelineJSON(node, &report);
    if (!doc) return base::Wrap("invalid singbox config", doc.error());

    const std::string hop = singboxFirstHop(*doc);
    const spreadStrategy spread = readSpreadStrategy(node);
    // The reuse key joins the form, the spread strategy and the whole document, so a change in
    // either of the last two gives another key. The policy is not part of it: wrapPair applies
    // that to the pair, outside the build step.
    return sbBuild(ctx, *doc, hop, std::string("singbox\n") + spreadStrategyName(spread) + "\n" + *doc, "", policy,
                   spread, std::move(report));
  };
}

ParseFunc<TransportPairPtr> NewVLESSTransportSubParser() { return sbSingleSubParser("vless"); }
ParseFunc<TransportPairPtr> NewHysteria2TransportSubParser() { return sbSingleSubParser("hysteria2"); }

void installSingbox() {
  coreSubParserHooks().singbox = NewSingboxTransportSubParser();
  coreSubParserHooks().vless = NewVLESSTransportSubParser();
  coreSubParserHooks().hysteria2 = NewHysteria2TransportSubParser();
  // Takes the hooks as they are now, replaces one and stores the set again, so hooks set by others
  // survive.
  enginePolicyHooks h = enginePolicyHooksNow();
  h.singBoxUDPNeverCarried = [](const liveTransportPtr& t) -> std::string {
    // The cast is null for a transport of another kind, which then gets an empty answer.
    auto* sb = dynamic_cast<singBoxTransport*>(t.get());
    return sb ? sb->udpNeverCarried() : "";
  };
  setEnginePolicyHooks(std::move(h));
}

}  // namespace config
