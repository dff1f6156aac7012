/*
 * Turns a configuration node into a running tunnel and keeps the state its connections share. The
 * sub-parser validates the node and derives a reuse key, then hands runCoreBuild the steps that
 * claim a device, fill an awgTransport and produce the pair that dials through it. Device fields
 * are copied out under `mu` and used after the lock is released, so a rebuild can replace them
 * while calls are under way. Connections report their start and end to the transport, which
 * shrinks or restores the TCP buffer cap as the flow count crosses a threshold.
 */
#include "core/config/awg/awg_core.h"

#include <sodium.h>

#include "core/config/awg/awg_registry.h"
#include "core/config/awg/awg_uapi.h"
#include "core/config/legs/meta.h"
#include "core/config/liveness/core_switch.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/route_decision.h"
#include "core/config/transport/tunneled_pair.h"
#include "core/configyaml/json.h"
#include "platform/base/task.h"

namespace config {
namespace {

using namespace std::chrono_literals;

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace

// Equal settings give equal keys, which is what reuse relies on. The NUL bytes keep neighbouring
// fields apart: without them a DNS entry ending in 1 before MTU 280 would read the same as one
// without it before MTU 1280. A new setting that changes the device has to be added here too.
std::string awgReuseKey(const awgConfig& c, std::string_view uapi) {
  // The key's fields include the private key; only their digest is kept.
  std::string raw = "awg";
  raw.push_back('\0');
  raw.append(uapi);
  raw.push_back('\0');
  raw += join(c.Address, ",");
  raw.push_back('\0');
  raw += join(c.DNS, ",");
  raw.push_back('\0');
  raw += std::to_string(c.MTU);
  raw.push_back('\0');
  raw += awgExtraUAPI(c);
  std::string key = "awg:" + awgKeyDigest(raw);
  // Wipes the local copy only; the caller still has to wipe the uapi text it passed in.
  sodium_memzero(raw.data(), raw.size());
  return key;
}

std::string awgRouteSelectionBlock(const std::string& firstHop, const std::string& resolvedHost, const awgSummary& s) {
  std::string route = "AmneziaWG " + s.Version;
  if (!firstHop.empty()) route += " → " + firstHop;
  if (!resolvedHost.empty()) route += "  (resolved from " + resolvedHost + ")";
  route += fmt::format("  [peer]  ({}, mtu {})", s.features(), s.MTU > 0 ? s.MTU : kAWGDefaultMTU);
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string, 31 times.
  for (int i = 0; i < 31; i++) rule += "━";
  return "━━━━━ VPN route selection ━━━━━\n✓ Connected via: " + route +
         "\n  reason: single configured route (no alternatives offered — this core dials exactly one peer)\n" + rule +
         "\n";
}

void awgReportRouteDecision(const std::string& firstHop, const awgSummary& s) {
  routeDecision d;
  d.chosen.protocol = "amneziawg/" + s.Version;
  d.chosen.name = "awg";
  d.chosen.server = firstHop;
  d.chosen.reason = "single peer, " + s.features();
  SetLastRouteDecision(d);
}

// Both pointers are copied under one lock, so they belong to the same device. The copies keep the
// network and configuration alive for the caller even if a rebuild replaces them.
awgTransport::Snap awgTransport::snap() {
  std::shared_lock lk(mu);
  return {tnet, cfg};
}

std::vector<base::IPAddr> awgTransport::locals() {
  std::shared_ptr<awgConfig> c = snap().cfg;
  std::vector<base::IPAddr> out;
  if (!c) return out;
  for (const auto& a : c->Address) {
    // Entries that do not parse are skipped, so the result may be shorter than the configured
    // list, or empty.
    if (auto ip = awgParseLocalAddr(a)) out.push_back(*ip);
  }
  return out;
}

// Gives a reason and true only if the uplink note holds a local failure from the last 10 s and the
// device has no handshake. Once there has been a handshake, the uplink is not reported as refused.
std::pair<std::string, bool> awgTransport::uplinkRefused() {
  awgUplinkNotePtr note;
  std::shared_ptr<awg::Device> d;
  {
    std::shared_lock lk(mu);
    note = uplink;
    d = dev;
  }
  if (!note || !d) return {"", false};
  auto [why, ok] = note->localSince(std::chrono::system_clock::now() - 10s);
  if (!ok || awgLastHandshake(d.get())) return {"", false};
  return {why, true};
}

// Vetoes only when the last dial failed at name resolution while the tunnel itself looks alive. A
// handshake 140 s ago still vetoes, one 160 s ago does not, and neither does a device without any.
bool awgTransport::livenessVeto() {
  if (!lastDialResolveFail.load()) return false;
  std::shared_ptr<awg::Device> d;
  {
    std::shared_lock lk(mu);
    d = dev;
  }
  auto hs = awgLastHandshake(d.get());
  return hs && std::chrono::system_clock::now() - *hs <= 150s;
}

coreInstancePtr awgTransport::liveInstance() {
  std::shared_lock lk(mu);
  return closer;
}

bool awgTransport::retirableBeforeSwap() {
  std::shared_lock lk(mu);
  return rebuildCfg.has_value();
}

// Works on a copy, so setting the type leaves the stored configuration as it was. An empty string
// means there is no configuration to redial from, or it could not be written as JSON.
std::string awgTransport::redialSeedConfig() {
  std::shared_lock lk(mu);
  if (!rebuildCfg) return "";
  ConfigNode n = *rebuildCfg;
  n.Set("$type", "awg");
  auto j = configyaml::WriteJSON(n);
  return j ? *j : "";
}

// Counts first, then adjusts the cap, so the new flow is part of the decision. Pairs with
// retireFlow, which a stream calls on its first Close.
void awgTransport::admitFlow() {
  flows_.fetch_add(1);
  if (auto n = snap().tnet) recap(n.get());
}

void awgTransport::retireFlow() {
  // fetch_sub returns the value before the subtraction, so 0 or less means the count has just gone
  // negative and is put back to 0.
  if (flows_.fetch_sub(1) <= 0) flows_.store(0);
  if (auto n = snap().tnet) recap(n.get());
}

// Two classes: up to 16 flows get 512 KiB per connection, from the 17th on 128 KiB. The network is
// touched only when the class changes. The lock joins the comparison and the change, so two flows
// crossing the threshold together cannot leave `bucket` and the applied cap in disagreement.
void awgTransport::recap(awg::Net* net) {
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lk(capMu);
    count = std::max<int64_t>(0, flows_.load());
    int32_t cls = count > 16 ? 1 : 0;
    if (cls == bucket.load()) return;
    int kb = cls == 1 ? 128 : 512;
    // On failure `bucket` keeps its old value, so the next flow that opens or closes tries again.
    if (net->SetTCPBufferCap({4, kb, kb, 128})) return;
    bucket.store(cls);
  }
  if (count > 16 && !bucketLogged.exchange(true)) {
    appendRouteLog(fmt::format("[{}] [awg] {} flows open → per-connection buffer cap {} KiB (logged once per session)",
                               logStampOf(logClock()), count, 128));
  }
}

// The closures hold the transport itself, not a device, so the pair keeps it alive and each dial
// uses whatever device is current then.
TransportPairPtr awgTransport::pair(const std::string& firstHop) {
  auto self = shared_from_this();
  return tunneledPair(
      firstHop, [self](const base::Context& ctx, std::string_view addr) { return self->dialStream(ctx, addr); },
      [self](const base::Context& ctx) { return self->listenPacket(ctx); });
}

base::Result<base::PacketSocketPtr> awgTransport::listenPacket(const base::Context&) {
  auto s = snap();
  if (!s.tnet || !s.cfg) return base::NewError("awg: transport closed");
  return newAWGPacketConn(*s.tnet, locals());
}

// Refusals and configuration errors surface before any device is claimed; the claim happens in the
// build step. Parse errors pass through awgMaskErr before they are returned.
ParseFunc<TransportPairPtr> NewAWGTransportSubParser() {
  return [](const base::Context& ctx, const ConfigNode& node) -> base::Result<TransportPairPtr> {
    if (base::Error e = legRefuseRequired(node, "awg")) return e;
    trafficPolicy policy = readTrafficPolicy(node);
    auto parsed = parseAWGConfig(node);
    if (!parsed) return base::Wrap("invalid awg config", awgMaskErr(parsed.error()));
    auto cfg = std::make_shared<awgConfig>(std::move(*parsed));
    auto uapi = awgIPC(*cfg, "");
    if (!uapi) return uapi.error();
    std::string reuseKey = awgReuseKey(*cfg, *uapi);
    // The key now stands in for this text, which contains the private key, so it is wiped as soon
    // as the digest exists.
    sodium_memzero(uapi->data(), uapi->size());
    ConfigNode nodeCopy = node;

    coreBuildSteps steps;
    steps.reuseKey = reuseKey;
    // Captures by value, so the step does not depend on the parser's locals.
    steps.build = [cfg, nodeCopy, reuseKey, ctx]() -> base::Result<builtCore> {
      if (auto unknown = awgUnknownKeys(nodeCopy); !unknown.empty()) {
        appendRouteLog("[awg] ignored unrecognised config keys: " + join(unknown, ", ") +
                       " (if one of these is an obfuscation parameter it is NOT reaching the device, and the tunnel "
                       "will fail silently)");
      }
      auto b = awgClaimStandalone(*cfg, reuseKey);
      if (!b) return b.error();
      auto t = std::make_shared<awgTransport>();
      // The same instance goes into the transport and into the result, so liveInstance returns the
      // owner that the build handed out.
      auto inst = std::make_shared<awgInstance>(b->closer);
      t->closer = inst;
      t->dev = b->dev;
      t->tnet = b->tnet;
      t->uplink = b->uplink;
      t->cfg = cfg;
      // Kept for later: without it redialSeedConfig returns nothing and retirableBeforeSwap says
      // no.
      t->rebuildCfg = nodeCopy;
      t->resolvedEndpoint = b->resolvedEndpoint;
      t->resolvedFromHost = b->resolvedHost;
      appendRouteLog(awgRouteSelectionBlock(b->firstHop, b->resolvedHost, b->summary));
      // Detached with its own copies, so the build does not wait for the report.
      base::spawn("awg-route", [hop = b->firstHop, s = b->summary] { awgReportRouteDecision(hop, s); }).Detach();
      if (!classifyBuild().parseOnly) {
        // Waits up to 3 s for the first handshake, and only if one could be kicked off. A miss is
        // logged but does not fail the build. A parse-only build skips this altogether.
        if (awgKickHandshake(b->tnet.get(), cfg.get(), t->locals()) &&
            !awgWaitHandshake(b->dev.get(), std::chrono::seconds(3), std::chrono::milliseconds(150))) {
          appendRouteLog("[awg] no peer handshake within " + awgDurationText(std::chrono::seconds(3)) +
                         " of the first build - continuing anyway, but the connect-time UDP probe may run against a "
                         "cold device and latch UDP off for the whole session");
        }
      }
      builtCore bc;
      bc.t = t;
      bc.inst = inst;
      bc.firstHop = b->firstHop;
      std::string hop = b->firstHop;
      bc.makePair = [t, hop] { return t->pair(hop); };
      bc.directFn = [t] { return t->directDial(); };
      return bc;
    };
    steps.wrapPair = [policy](TransportPairPtr p, std::function<streamDialFn()> direct) {
      if (policy.active()) appendRouteLog(trafficPolicyLine(policy));
      return applyTrafficPolicy(std::move(p), policy, std::move(direct));
    };
    // Closes the instance only for an exact match, and only if the build produced one.
    steps.parseOnlyDone = [](const builtCore& b, bool exact) {
      if (exact && b.inst) b.inst->Close();
    };
    return runCoreBuild(ctx, steps);
  };
}

void installAWG() { coreSubParserHooks().awg = NewAWGTransportSubParser(); }

}  // namespace config
