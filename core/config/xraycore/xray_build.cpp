#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/config/awg/awg_leg.h"
#include "core/config/legs/plan.h"
#include "core/config/legsvc/prober.h"
#include "core/config/legsvc/publication.h"
#include "core/config/liveness/core_switch.h"
#include "core/config/liveness/memguard.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/statefile.h"
#include "core/config/xray/intake.h"
#include "core/config/xray/pipeline.h"
#include "core/config/xray/resolve.h"
#include "core/config/xraycore/balancer_routes.h"
#include "core/config/xraycore/route_summary.h"
#include "core/config/xraycore/uplink_endpoints.h"
#include "core/config/xraycore/xray_carrier.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/config/legs/pool.h"
#include "core/config/liveness/waits.h"
#include "core/config/transport/tunneled_pair.h"
#include "core/configyaml/json.h"
#include "platform/engine/node_eof.h"
#include "platform/engine/pipe.h"
#include "platform/engine/tls_fork.h"
#include "platform/engine/xhttp/dialer_client.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace config {

using nlohmann::json;

std::atomic<int64_t> xraySilenceMs{6000};
std::atomic<int64_t> xrayWriteStallMs{30000};
std::atomic<int64_t> xrayErrLogEveryMs{30000};
std::atomic<int64_t> xrayPoolHealthMs{12000};
std::atomic<int32_t> xrayH2WindowSetting{0};
std::atomic<int64_t> xrayNodeEOFSettingMs{0};
std::atomic<int32_t> xrayCompactSetting{0};

namespace {
// Pools whose configuration asks for it run on the client's own leg
// selector.
constexpr bool kXrayLegSelectorBuilt = true;
}  // namespace

bool xrayLegSelectorBuilt() { return kXrayLegSelectorBuilt; }

// ---- Process globals ----

std::mutex& xrayEngineMu() {
  static std::mutex mu;
  return mu;
}

namespace {

struct utlsStamp {
  int applied = 0;
  std::vector<std::string> notes;
};
std::mutex stampMu;
std::shared_ptr<const utlsStamp> lastStamp;  // guarded by stampMu

}  // namespace

xrayUTLSExtras xrayUTLSExtrasFrom(const ConfigNode& node) { return utlsExtrasFrom(node); }

std::vector<std::string> applyXrayUTLSExtras(const xrayUTLSExtras& x) {
  engine::SetForkDisablePQ(x.disablePQ);
  auto warnings = engine::SetForkClientHelloRaw(x.raw);
  auto s = std::make_shared<utlsStamp>();
  if (!x.raw.empty()) {
    if (!warnings) {
      (void)engine::SetForkClientHelloRaw("");
      s->notes.push_back("clientHelloRaw REJECTED (" + warnings.error().Text() +
                         ") — falling back to the named fingerprint");
    } else {
      s->applied = 1;
    }
  }
  if (warnings) s->notes.insert(s->notes.end(), warnings->begin(), warnings->end());
  if (x.disablePQ) {
    s->notes.push_back(
        "allowPQ=false: X25519MLKEM768 stripped from the ClientHello (correct only for a server whose engine release "
        "predates 25.5.16)");
  }
  std::lock_guard lk(stampMu);
  lastStamp = s;
  return s->notes;
}

void logXrayUTLSStamp() {
  std::shared_ptr<const utlsStamp> s;
  {
    std::lock_guard lk(stampMu);
    s = lastStamp;
  }
  if (!s) return;
  if (s->applied > 0) appendRouteLog("[xray] TLS fingerprint: backend-shipped ClientHello applied (clientHelloRaw)");
  for (const auto& n : s->notes) appendRouteLog("[xray] TLS fingerprint: " + n);
}

void xrayRestoreLiveLocked() {
  auto t = std::dynamic_pointer_cast<xrayTransport>(liveTransportNow());
  if (!t) {
    applyXrayUTLSExtras({});
    return;
  }
  xrayUTLSExtras x;
  xrayInstancePtr inst;
  {
    std::shared_lock lk(t->mu);
    x = t->utlsExtras;
    inst = t->inst;
  }
  xrayAdoptGlobals(inst);
  applyXrayUTLSExtras(x);
}

void xrayRestoreLive() {
  std::lock_guard lk(xrayEngineMu());
  xrayRestoreLiveLocked();
}

std::string xraySetErrorLog(std::string_view text, std::string_view path) {
  if (path.empty()) return std::string(text);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::string(text);
  json log = j.contains("log") && j["log"].is_object() ? j["log"] : json::object();
  log["error"] = std::string(path);
  j["log"] = log;
  return j.dump();
}

base::Error xrayCheckLogTargets(std::string_view text, std::string_view path) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("log") || !j["log"].is_object()) return {};
  const json& log = j["log"];
  auto fileOf = [&](const char* key) -> std::string {
    if (!log.contains(key) || !log[key].is_string()) return "";
    std::string v = log[key].get<std::string>();
    return v == "none" ? "" : v;
  };
  if (!fileOf("access").empty()) {
    return base::NewError("xray config names an access-log file: refused, this client keeps the access log off");
  }
  std::string err = fileOf("error");
  if (!err.empty() && (path.empty() || err != path)) {
    return base::NewError("xray config names an error-log file other than the client's own Debug log: refused");
  }
  return {};
}

bool xrayNoteForLog(std::string_view note) {
  return !(note.starts_with("routing has ") && note.find("describe outbounds[0]") != std::string_view::npos);
}

std::string xrayLogFilePath() {
  std::string p = singboxLogPath();
  if (p.empty()) return "";
  auto f = openStateLogNoFollow(p, O_WRONLY | O_APPEND, true, 0644);
  return f.ok() ? p : "";
}

// ---- Instance ----

xrayInstance::xrayInstance(std::shared_ptr<engine::Instance> inst)
    : inst_(std::move(inst)), drains_(std::make_shared<xrayInstDrains>()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(muxCtx_, cancelMux_) = base::WithCancel(base::Context::Background());
  // Its Mux.Cool workers carry the engine instance as their owner.
  xrayRegisterInstDrains(inst_.get(), drains_);
}

xrayInstance::~xrayInstance() { Close(); }

std::atomic<int64_t> xrayRetiredLingerMs{300000};

void xrayInstance::Close() {
  std::call_once(once_, [this] {
    // First the drains: an instance swapped out during its session (a
    // rebuild) is marked retired before its engine shuts, so that each of
    // its Mux.Cool workers asks the hold hook as it empties, and what the
    // app wrote leaves the pipes first.
    drains_->Close();
    // The connections dialled through it end with it; those multiplexed
    // over its Mux.Cool workers only once the workers are done.
    cancel_();
    if (drains_->retired.load() && inst_) {
      // Its outbounds close: their Mux.Cool workers take no new session,
      // finish the ones they carry and close once empty (or once the hold
      // lets them go), bounded by the session and by the linger.
      inst_->Retire();
      const base::TimePoint end = base::Now() + std::chrono::milliseconds(xrayRetiredLingerMs.load());
      auto tick = base::Signal::Make();  // never fired: a wait of the task, not of its thread
      while (!inst_->Idle() && !drains_->ended() && base::Now() < end) tick->WaitFor(std::chrono::milliseconds(50));
    }
    cancelMux_();
    if (inst_) inst_->Close();
  });
}

xrayCreated xrayCreateInstanceLocked(std::string_view text, std::string_view logPath, const xrayLegPlan& plan) {
  xrayCreated c;
  json j = json::parse(text, nullptr, false, true);
  if (j.is_discarded()) {
    c.err = base::Wrap("parse xray config", base::NewError("not JSON"));
    return c;
  }
  if (base::Error e = xrayCheckLogTargets(text, logPath)) {
    c.err = e;
    return c;
  }
  auto inst = engine::Instance::New(text);
  if (!inst) {
    c.err = base::Wrap("create xray instance", inst.error());
    c.isolatable = true;
    return c;
  }
  // AmneziaWG outbounds were lifted out of the engine's configuration: each
  // becomes a leg handler under its tag.
  auto legs = xrayAttachAWGLegs(inst->get(), &plan, xrayOnAWGStall);
  if (!legs) {
    (*inst)->Close();
    c.err = base::Wrap("create xray instance", legs.error());
    return c;
  }
  c.awg = std::move(*legs);
  // A pool run by the client's own selector gives each dial one attempt and
  // wants its carrier failures reported.
  if (plan.engine) {
    for (const auto& leg : plan.legs) {
      auto h = (*inst)->outbounds().GetHandler(leg->tag);
      if (auto* ctl = dynamic_cast<engine::HandlerControls*>(h.get())) {
        ctl->SetSingleDialAttempt(true);
        ctl->SetReportCarrierFailures(true);
      }
    }
  }
  if (base::Error e = (*inst)->Start()) {
    (*inst)->Close();
    c.err = base::Wrap("start xray instance", e);
    c.isolatable = true;
    return c;
  }
  for (auto& [tag, leg] : c.awg) leg->Start();
  c.inst = *inst;
  return c;
}

void xrayOnAWGStall(const std::string& tag, const std::string& why) {
  // The legs are built before their transport exists: the report goes to
  // the live engine transport, whose selector takes it as evidence.
  if (auto t = std::dynamic_pointer_cast<xrayTransport>(liveTransportNow())) t->onAWGStall(tag, why);
}

int32_t xrayH2StreamWindow() {
  const int32_t setting = xrayH2WindowSetting.load();
  if (setting != 0) return std::max(setting, 0);
  const int64_t ceiling = memValveCeiling();
  return ceiling > 0 && ceiling <= (int64_t{40} << 20) ? 262144 : 0;
}

base::Duration xrayNodeEOFPeriod() {
  const int64_t ms = xrayNodeEOFSettingMs.load();
  if (ms < 0) return base::Duration::zero();
  return ms > 0 ? base::milliseconds(ms) : base::seconds(2);
}

bool xrayCompactWrites() {
  const int32_t setting = xrayCompactSetting.load();
  if (setting != 0) return setting > 0;
  const int64_t ceiling = memValveCeiling();
  return ceiling > 0 && ceiling <= (int64_t{40} << 20);
}

base::Result<xrayBuild> buildXrayInstanceOpts(std::string_view text, const std::string& logPath,
                                              const xrayUTLSExtras& fp, const legPolicy& policy, bool engineFlag) {
  std::string resolved = xraySetErrorLog(xrayResolveServers(text), logPath);
  xrayBuild b;
  b.pol = policy;
  b.firstHop = xrayFirstHop(resolved);
  auto planned = xrayBuildPlanNotes(resolved, engineFlag, policy);
  if (planned.err) return base::Wrap("parse xray config", planned.err);
  auto plan = std::make_shared<xrayLegPlan>(std::move(planned.plan));
  if (planned.json.empty()) planned.json = resolved;
  b.planNotes = std::move(planned.notes);
  std::string runJSON = planned.json;

  std::lock_guard lk(xrayEngineMu());
  applyXrayUTLSExtras(fp);
  engine::xhttp::xhttpH2StreamWindow.store(xrayH2StreamWindow());
  engine::SetNodeEOFWatchPeriod(xrayNodeEOFPeriod());
  engine::pipeCompactWrites.store(xrayCompactWrites());
  xrayCreated c = xrayCreateInstanceLocked(runJSON, logPath, *plan);
  if (c.err && c.isolatable) {
    std::map<std::string, bool> brokenBefore;
    for (const auto& leg : plan->legs) brokenBefore[leg->tag] = leg->broken;
    auto iso = xrayIsolateByInstance(runJSON, plan.get());
    if (iso.repaired) {
      for (const auto& leg : plan->legs) {
        if (leg->broken && !brokenBefore[leg->tag]) {
          b.planNotes.push_back(fmt::format("leg {} did not build: {} — blackholed", leg->tag, leg->brokenWhy));
        }
      }
      xrayCreated again = xrayCreateInstanceLocked(iso.json, logPath, *plan);
      if (!again.err) {
        c = std::move(again);
        runJSON = iso.json;
      }
    }
  }
  if (c.err) {
    xrayRestoreLiveLocked();
    return c.err;
  }
  b.inst = std::make_shared<xrayInstance>(c.inst);
  b.awg = std::move(c.awg);
  // The legs' connections drain under this instance's record: their
  // drain-closes end with its session.
  for (auto& [tag, leg] : b.awg) leg->setDrains(b.inst->drains());
  b.hasDirect = c.inst->outbounds().GetHandler("direct") != nullptr;
  b.muxed = xrayAnyMuxEnabled(runJSON);
  // An AmneziaWG leg's device carries every connection of the leg.
  b.shared = xrayAnySharedCarrier(runJSON) || !b.awg.empty();
  std::vector<std::string> awgTags;
  for (const auto& [tag, leg] : b.awg) awgTags.push_back(tag);
  b.obShapes = std::make_shared<const std::map<std::string, xrayObShape>>(xrayOutboundShapes(runJSON, awgTags));
  b.plan = plan;
  return b;
}

// ---- Transport ----

coreInstancePtr xrayTransport::liveInstance() {
  std::shared_lock lk(mu);
  return inst;
}

std::string xrayTransport::redialSeedConfig() {
  std::shared_lock lk(mu);
  return rebuildJSON;
}

xrayTransport::Snap xrayTransport::snap() {
  std::shared_lock lk(mu);
  return {inst, plan, hasDirect, muxed, shared, pooled, sel, obShapes};
}

TransportPairPtr xrayTransport::pair(const std::string& firstHop) {
  auto self = shared_from_this();
  return tunneledPair(
      firstHop, [self](const base::Context& ctx, std::string_view addr) { return self->dialStream(ctx, addr); },
      std::make_shared<xrayPacketListener>(self));
}

base::Result<base::PacketSocketPtr> xrayTransport::listenPacket(const base::Context&) {
  return newXrayPacketConn(shared_from_this());
}

DialFunc<base::StreamConnPtr> xrayTransport::directDial() {
  if (!snap().hasDirect) return nullptr;
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  return [weak](const base::Context& ctx, std::string_view addr) -> base::Result<base::StreamConnPtr> {
    auto t = weak.lock();
    if (!t) return base::NewError("xray: transport closed");
    return t->dialAs(ctx, addr, "direct", false);
  };
}

namespace {

bool xrayHasBalancers(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("routing") || !j["routing"].is_object()) return false;
  const json& r = j["routing"];
  return r.contains("balancers") && r["balancers"].is_array() && !r["balancers"].empty();
}

// The route reports of a build on the engine's own routing: the summary
// line (pools), the pool line, the selection block (single routes) or the
// delayed pool-health report, and the route decision.
void xrayLogRoutes(const xrayTransportPtr& t, const std::string& json, const std::string& firstHop,
                   const xrayLegPlan& plan, const legPolicy& pol, bool parseOnly) {
  const bool hasBalancers = t->pooled;
  if (hasBalancers) appendRouteLog(xraySummarize(json).line(firstHop));
  if (plan.legs.size() > 1) {
    if (std::string line = xrayLegsPoolLine(&plan, pol); !line.empty()) appendRouteLog("[xray] " + line);
  }
  // A pool run by the leg selector reports its route with the selector's
  // pins publication.
  if (plan.engine) return;
  if (!hasBalancers) {
    appendRouteLog(t->xrayRouteSelectionBlock(json));
  } else if (!parseOnly) {
    const int64_t gen = routeLogGeneration();
    std::weak_ptr<xrayTransport> weak = t;
    base::Timer::After(std::chrono::milliseconds(xrayPoolHealthMs.load()), [weak, json, gen] {
      auto self = weak.lock();
      if (!self || routeLogGeneration() != gen) return;
      base::spawn("xray-pool-health", [self, json] {
        containPanic("xray pool health report", [&] {
          std::string text = self->xrayRouteSelectionBlock(json);
          if (text.empty()) text = self->xrayRouteSummaryLine();
          if (!text.empty()) appendRouteLog(text);
        });
      }).Detach();
    });
  }
  base::spawn("xray-route-decision", [json, firstHop] {
    containPanic("xray route decision", [&] { xrayReportRouteDecision(json, firstHop); });
  }).Detach();
}

std::string xrayReuseKey(std::string_view json, const xrayUTLSExtras& fp) {
  std::string key = "xray";
  key.push_back('\0');
  key.append(json);
  key.push_back('\0');
  key += "chraw=" + fp.raw;
  key.push_back('\0');
  key += std::string("pq=") + (fp.disablePQ ? "false" : "true");
  return key;
}

}  // namespace

ParseFunc<TransportPairPtr> NewXrayTransportSubParser() {
  return [](const base::Context& ctx, const ConfigNode& node) -> base::Result<TransportPairPtr> {
    trafficPolicy policy = readTrafficPolicy(node);
    xrayUTLSExtras fp = xrayUTLSExtrasFrom(node);
    auto norm = xrayPipelineJSON(node);
    if (norm.err) return base::Wrap("invalid xray config", norm.err);
    std::string normJSON = norm.json;
    std::vector<std::string> notes = norm.notes;
    const bool crossCore = crossCoreBuildFrom(ctx) != nullptr;

    coreBuildSteps steps;
    steps.reuseKey = xrayReuseKey(normJSON, fp);
    auto hasDirect = std::make_shared<std::atomic<bool>>(false);
    // The transport this build made (none when the build reuses an entry).
    auto built = std::make_shared<std::weak_ptr<xrayTransport>>();
    steps.build = [normJSON, notes, fp, policy, crossCore, hasDirect, built]() -> base::Result<builtCore> {
      for (const auto& n : notes) {
        if (xrayNoteForLog(n)) appendRouteLog("[xray] config normalized: " + n);
      }
      legPolicy pol = legPolicyNow();
      // A pool is planned for the client's own leg selector only where one
      // runs; without it the plan keeps the engine's balancers and
      // observatory, which then choose the legs.
      bool engineFlag = kXrayLegSelectorBuilt && (crossCore || !classifyBuild().parseOnly) &&
                        xrayEngineWanted(normJSON, pol.legSelect);
      auto b = buildXrayInstanceOpts(normJSON, xrayLogFilePath(), fp, pol, engineFlag);
      if (!b) return b.error();
      logXrayUTLSStamp();
      for (const auto& n : b->planNotes) appendRouteLog("[xray] " + n);
      auto t = std::make_shared<xrayTransport>();
      *built = t;
      t->inst = b->inst;
      t->hasDirect = b->hasDirect;
      t->muxed = b->muxed;
      t->obShapes = b->obShapes;
      t->shared = b->shared;
      t->plan = b->plan;
      t->awg = b->awg;
      t->rebuildJSON = normJSON;
      t->utlsExtras = t->rebuildFP = fp;
      t->tp = policy;
      t->pooled = xrayHasBalancers(normJSON);
      t->legs.reset(t->pooled);
      xrayLogRoutes(t, normJSON, b->firstHop, *b->plan, pol, classifyBuild().parseOnly && !crossCore);
      hasDirect->store(b->hasDirect);
      if (policy.bittorrentDirect && !b->hasDirect && b->plan->meta.Required.empty()) {
        appendRouteLog(
            "[xray] bittorrentDirect ignored: the config has no outbound tagged \"direct\", so BitTorrent stays on "
            "the proxy");
      }
      // A cross-core build in selector mode starts its selector now; an
      // ordinary build does once it has its epoch.
      if (crossCore && b->plan->engine) t->startSelector(b->plan, currentConnEpoch());
      builtCore bc;
      bc.t = t;
      bc.inst = b->inst;
      bc.firstHop = b->firstHop;
      // Under the client's leg selector the race is the one answer; an
      // engine balancer still has other legs to try.
      bc.singleRoute = engineFlag || xrayBalancerTags(normJSON).empty();
      std::string hop = b->firstHop;
      bc.makePair = [t, hop] { return t->pair(hop); };
      bc.directFn = [t] { return t->directDial(); };
      return bc;
    };
    steps.wrapPair = [policy, hasDirect, built](TransportPairPtr p, std::function<streamDialFn()> direct) {
      trafficPolicy eff = policy;
      if (!hasDirect->load()) eff.bittorrentDirect = false;
      if (eff.active()) appendRouteLog(trafficPolicyLine(eff));
      // New connections of the policy's own dialers wait at the selector's
      // gate too: this build's transport's, or on a reuse the live one's
      // when it runs the reused instance.
      gateFnT gate;
      if (auto t = built->lock()) {
        gate = t->gateFn();
      } else if (auto live = liveTransportNow()) {
        if (auto* h = dynamic_cast<coreInstanceHolder*>(live.get())) gate = xrayGateOfInstance(h->liveInstance());
      }
      return applyTrafficPolicyGated(std::move(p), eff, std::move(direct), std::move(gate));
    };
    steps.bindEpoch = [](const builtCore& b, int64_t epoch) {
      if (auto h = runtimeHooks(); h && h->xrayInstDrainsBind) h->xrayInstDrainsBind(b.inst, epoch);
      legSelCloseStale(epoch);
      auto t = std::dynamic_pointer_cast<xrayTransport>(b.t);
      if (!t) return;
      std::shared_ptr<const xrayLegPlan> plan;
      {
        std::shared_lock lk(t->mu);
        plan = t->plan;
      }
      if (plan && plan->engine) t->startSelector(plan, epoch);
    };
    steps.parseOnlyDone = [](const builtCore& b, bool exact) {
      if (exact && b.inst) {
        b.inst->Close();
        xrayRestoreLive();
      }
    };
    return runCoreBuild(ctx, steps);
  };
}

void installXray() {
  coreSubParserHooks().xray = NewXrayTransportSubParser();
  installXrayEngineLog();
  installUplinkEndpoints();
  installXrayCarriers();
  installXrayXHTTPWatchdog();
  auto now = runtimeHooks();
  coreRuntimeHooks h = now ? *now : coreRuntimeHooks{};
  h.xrayRestoreLive = xrayRestoreLive;
  h.isEngineTransport = [](const liveTransportPtr& t) { return dynamic_cast<xrayTransport*>(t.get()) != nullptr; };
  setCoreRuntimeHooks(std::move(h));
  installXrayPolicyHooks();
  // The prober asks the engine's clients which errors say nothing about a
  // leg's path.
  setLegNotEvidence(xrayErrNotLegEvidence);
}

}  // namespace config
