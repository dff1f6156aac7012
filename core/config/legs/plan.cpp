/*
 * Turns a served configuration into the JSON the engine loads plus a plan describing its legs. The
 * builder takes the leg record out, classifies the routable outbounds, tests each proxy and
 * replaces the unusable ones with blackholes, then resolves balancers and ranks and lifts
 * AmneziaWG outbounds out. The numbered steps depend on their order, since later ones rewrite
 * nodes that earlier ones read. If building an instance fails afterwards, the isolation repeats
 * the checks at instance level and updates both JSON and plan. Two smaller entry points decide
 * whether the leg engine is wanted and which tags are required.
 */
#include "core/config/legs/plan.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "core/config/awg/awg_uapi.h"
#include "core/config/gofmt/gofmt.h"
#include "core/config/legs/engine_ops.h"
#include "core/config/legs/fallback.h"
#include "core/config/legs/pool.h"
#include "core/config/legs/prepare.h"
#include "core/config/xray/awg_detach.h"
#include "core/config/xray/dnsguard.h"
#include "core/config/xray/fold.h"
#include "core/config/xray/intake.h"
#include "core/config/xray/policy.h"

namespace config {

namespace {

// If a tag was dropped twice, emplace keeps the first record.
std::map<std::string, qxLegsDrop> droppedMap(const qxLegs& rec) {
  std::map<std::string, qxLegsDrop> m;
  for (const auto& d : rec.dropped) m.emplace(d.tag, d);
  return m;
}

// Uses find, not the index operator, so asking for a tag that is no leg returns null and does not
// add an empty entry to byTag.
std::shared_ptr<xrayLeg> legOf(xrayLegPlan& plan, const std::string& tag) {
  auto it = plan.byTag.find(tag);
  return it == plan.byTag.end() ? nullptr : it->second;
}

bool startsWithAny(const std::string& tag, const std::vector<std::string>& entries) {
  return xrayLegsMatchesAny(tag, entries);
}

// The state of one plan build.
struct Builder {
  // list and tagMap point into this tree. Copying or moving the builder once they are set would
  // leave them pointing at the wrong nodes.
  ConfigNode cfg;
  ConfigNode* list = nullptr;  // "outbounds" of cfg
  xrayLegPlan plan;
  std::vector<std::string> notes;
  xrayTagIndex tagMap;
  std::vector<std::string> tagOrder;
  // Reason by tag for every held outbound blackholed through this builder, leg or not. Step 9
  // looks hops up here to break the legs that dial through them.
  std::map<std::string, std::string> holeReasons;
  // While this stays false the caller gets its own input text back instead of a re-encoded one.
  bool changed = false;

  // Untagged outbounds are named by position, such as "outbound #3". The word leg is used only for
  // the node the tag map holds, so a duplicate with the same tag is called an outbound.
  std::string label(size_t pos) {
    ConfigNode& ob = list->AsList()[pos];
    const std::string& tag = xrayText(ob, "tag");
    std::string name = tag.empty() ? "#" + std::to_string(pos) : tag;
    bool isLeg = !tag.empty() && tagMap.count(tag) && tagMap[tag] == &ob && plan.byTag.count(tag);
    return (isLeg ? "leg " : "outbound ") + name;
  }

  void blackhole(size_t pos, const std::string& reason) {
    ConfigNode& ob = list->AsList()[pos];
    // A copy, because the assignment below replaces the node the tag was read from.
    const std::string tag = xrayText(ob, "tag");
    bool held = !tag.empty() && tagMap.count(tag) && tagMap[tag] == &ob;
    // The node is replaced in its own slot, so positions and the pointers in tagMap stay valid and
    // the tag can still be routed to.
    ob = xrayBlackhole(tag);
    changed = true;
    // A duplicate that the tag map does not hold must not mark the leg of the same name as broken.
    if (!held) return;
    holeReasons[tag] = reason;
    if (auto leg = legOf(plan, tag)) {
      leg->broken = true;
      leg->brokenWhy = reason;
      leg->awg.reset();
    }
  }
};

// Produces the error for a configuration with nothing usable. It loads the served outbounds again,
// with AmneziaWG ones as blackholes, so the text comes from the engine's own load of the whole
// configuration. If encoding fails or the load succeeds, it falls back to the tag and the error of
// the single build.
base::Error originalError(const ConfigNode& cfg, const ConfigNode& servedList, const std::string& tag,
                          const base::Error& err) {
  ConfigNode copy = cfg;
  ConfigNode list = servedList;
  for (auto& ob : list.AsList()) {
    if (ob.IsMap() && xrayLegsIsAWG(ob)) ob = xrayBlackhole(xrayText(ob, "tag"));
  }
  copy.Set("outbounds", std::move(list));
  auto json = xrayEncode(copy);
  if (json.ok()) {
    if (base::Error loadErr = xrayEngineLoadConfig(*json)) {
      return base::NewError(xrayLegsRedactSecrets(loadErr.Text(), servedList));
    }
  }
  return base::NewError(fmt::format("failed to build outbound config with tag {}: {}", tag, err.Text()));
}

}  // namespace

// Input that does not decode is handed back unchanged with an empty plan and no error. On an error
// return the notes are still filled in, but the plan carries nothing except the engine flag.
xrayPlanResult xrayBuildPlanNotes(std::string_view json, bool engine, const legPolicy& policy) {
  xrayPlanResult res;
  res.plan.engine = engine;
  auto decoded = xrayDecodeObject(json);
  if (!decoded) {
    res.json = std::string(json);
    return res;
  }
  Builder b;
  b.cfg = std::move(*decoded);
  b.plan.engine = engine;

  // 1. Leg metadata.
  qxLegs rec;
  if (xrayGetFold(b.cfg, "qxLegs")) {
    // Taking the record removes it from the configuration, so its presence alone forces a
    // re-encode.
    rec = qxLegsTake(b.cfg);
    b.changed = true;
  }
  b.plan.meta = rec.meta();
  const auto dropped = droppedMap(rec);
  const std::set<std::string> required(b.plan.meta.Required.begin(), b.plan.meta.Required.end());

  // This must come before list is taken, since setting a key may replace the node that list would
  // point to.
  if (!b.cfg.Find("outbounds") || !b.cfg.Find("outbounds")->IsList()) b.cfg.Set("outbounds", ConfigNode::List());
  b.list = b.cfg.Find("outbounds");
  auto& list = b.list->AsList();

  // 2. Leg marks.
  for (auto& ob : list) {
    if (!ob.IsMap()) continue;
    // The marks are only stripped here; the required tags and costs used below come from the leg
    // record.
    if (xrayTakeFold(ob, "required")) b.changed = true;
    if (xrayTakeFold(ob, "cost")) b.changed = true;
  }
  // 3. Tag map and order.
  b.tagMap = xrayLegsTagMap(*b.list, &b.tagOrder);
  std::map<std::string, int64_t> position;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& t = xrayText(list[i], "tag");
    // With duplicate tags, only the entry the tag map holds gives the position, so leg->order and
    // tagMap name the same node.
    if (!t.empty() && list[i].IsMap() && b.tagMap[t] == &list[i]) position[t] = static_cast<int64_t>(i);
  }
  // 4. First hop.
  b.plan.firstHopAddr = xrayLegsFirstHop(*b.list, b.tagMap);
  const std::string firstHopHost = xrayLegsHost(b.plan.firstHopAddr);
  // 5, 6. Routable tags and legs.
  auto routable = xrayLegsRoutable(b.cfg, *b.list, engine, b.plan.meta.Required);
  for (const auto& tag : b.tagOrder) {
    if (!routable.count(tag)) continue;
    auto d = dropped.find(tag);
    const ConfigNode& ob = *b.tagMap[tag];
    // A dropped tag becomes a leg even if its outbound is no longer a proxy, so that the plan can
    // say why it is unusable.
    if (d == dropped.end() && !xrayLegsIsProxy(&ob)) continue;
    auto leg = std::make_shared<xrayLeg>();
    leg->tag = tag;
    leg->order = position[tag];
    leg->required = required.count(tag) > 0;
    auto c = b.plan.meta.Costs.find(tag);
    // A missing cost or one below 1 becomes 1: 0.5 gives 1, while 2.5 stays 2.5.
    leg->cost = c != b.plan.meta.Costs.end() && c->second >= 1 ? c->second : 1;
    if (d != dropped.end()) {
      bool awg = d->second.kind == "awg";
      leg->kind = awg ? "awg" : "other";
      leg->klass = awg ? "awg" : "tcp";
      leg->broken = true;
      leg->brokenWhy = awg ? awgMaskObfsValues(d->second.why) : d->second.why;
      if (leg->brokenWhy.empty()) leg->brokenWhy = "dropped by the normaliser";
    } else {
      auto chain = xrayLegsChainOf(b.tagMap, ob);
      leg->carrierShared = xrayLegsCarrierShared(ob);
      // A leg shares its carrier if it or any hop it dials through does.
      for (const auto& h : chain.hops) leg->carrierShared = leg->carrierShared || xrayLegsCarrierShared(*b.tagMap[h]);
      leg->kind = xrayLegsKind(ob);
      // The last hop is the one that meets the network, so it supplies the wire class and server
      // address. Kind, mux and the UDP 443 refusal stay those of the leg itself.
      const ConfigNode& last = chain.hops.empty() ? ob : *b.tagMap[chain.hops.back()];
      leg->klass = xrayLegsWireClass(last);
      leg->addr = xrayLegsServer(last);
      leg->muxTCP = xrayLegsMuxTCP(ob);
      leg->udp443Refused = xrayLegsRefusesUDP443(ob);
    }
    // The port is left out, so legs with the same class and host get the same fate. For example,
    // tls legs to h.test:443 and h.test:8443 both get "tls|h.test".
    leg->fate = leg->klass + "|" + xrayLegsHost(leg->addr);
    leg->id = xrayLegsID(tag, leg->addr);
    b.plan.legs.push_back(leg);
    b.plan.byTag[tag] = leg;
  }
  // 7. Default tag.
  if (!list.empty() && list[0].IsMap()) {
    const std::string& t = xrayText(list[0], "tag");
    if (!t.empty() && b.plan.byTag.count(t) && b.tagMap[t] == &list[0]) b.plan.defaultTag = t;
  }
  // 8. Per-outbound checks.
  const ConfigNode servedList = *b.list;
  int usablePaths = 0;
  bool failed = false;
  std::string failedTag;
  base::Error failedErr;
  for (size_t i = 0; i < list.size(); ++i) {
    ConfigNode& ob = list[i];
    if (!ob.IsMap() || !xrayLegsIsProxy(&ob)) continue;
    const std::string kind = xrayLegsKind(ob);
    const std::string tag = xrayText(ob, "tag");
    // Policy is checked before parsing or building, so a switched-off outbound reports the policy
    // and not some fault in its settings.
    if ((kind == "awg" && policy.awgOff) || (kind == "hy2" && policy.hy2Off)) {
      std::string lbl = b.label(i);
      b.blackhole(i, "disabled by policy");
      b.notes.push_back(fmt::format("{} ({}) is {} — not used", lbl, kind, "disabled by policy"));
      continue;
    }
    if (auto leg = legOf(b.plan, tag); leg && b.tagMap[tag] == &ob) {
      legEscape esc = legEscapeOK(*leg, firstHopHost);
      if (!esc.allowed) {
        std::string lbl = b.label(i);
        b.blackhole(i, esc.reason);
        b.notes.push_back(fmt::format("{} did not build: {} — blackholed", lbl, esc.reason));
        continue;
      }
    }
    // AmneziaWG outbounds are parsed here and skip the engine's test build, as they are lifted out
    // in step 14. The parsed settings are attached only to the leg that the tag map holds for this
    // node.
    if (kind == "awg") {
      base::Error err;
      awgConfigPtr parsed;
      if (tag.empty()) {
        err = base::NewError("the awg outbound has no tag");
      } else if (!xrayMap(ob, "settings")) {
        err = base::NewError("the awg outbound has no settings");
      } else {
        auto r = parseAWGConfig(*xrayMap(ob, "settings"));
        if (r.ok()) {
          parsed = std::make_shared<const awgConfig>(std::move(*r));
        } else {
          err = r.error();
        }
      }
      if (err) {
        std::string reason = awgMaskObfsValues(xrayLegsReason(err));
        std::string lbl = b.label(i);
        b.blackhole(i, reason);
        b.notes.push_back(fmt::format("awg {} did not build: {} — blackholed", lbl, reason));
      } else if (auto leg = legOf(b.plan, tag); leg && b.tagMap[tag] == &ob) {
        leg->awg = parsed;
      }
      continue;
    }
    if (base::Error err = xrayLegsTestBuild(ob)) {
      std::string reason = xrayLegsReason(err);
      std::string lbl = b.label(i);
      b.blackhole(i, reason);
      b.notes.push_back(fmt::format("{} did not build: {} — blackholed", lbl, reason));
      // Only the first failed test build is kept for the final error. Policy and AmneziaWG
      // failures do not set it, so they lead to the "no usable leg" text of step 10.
      if (!failed) {
        failed = true;
        failedTag = tag;
        failedErr = err;
      }
    } else if (tag.empty() && i == 0) {
      ++usablePaths;
    }
  }
  // 9. Unusable hops.
  for (bool again = true; again;) {
    again = false;
    for (const auto& leg : b.plan.legs) {
      if (leg->broken) continue;
      ConfigNode* ob = b.tagMap.count(leg->tag) ? b.tagMap[leg->tag] : nullptr;
      if (!ob) continue;
      auto chain = xrayLegsChainOf(b.tagMap, *ob);
      std::string reason;
      for (const auto& h : chain.hops) {
        auto hr = b.holeReasons.find(h);
        if (hr != b.holeReasons.end()) {
          reason = fmt::format("its hop {} cannot be used ({})", h, hr->second);
          break;
        }
        // Such a hop has no entry in byTag and would vanish in step 14, leaving the leg to dial
        // through a tag that is gone.
        if (xrayLegsIsAWG(*b.tagMap[h]) && !b.plan.byTag.count(h)) {
          reason = fmt::format("its hop {} is an awg outbound no route reaches: only an awg leg gets a handler", h);
          break;
        }
      }
      if (reason.empty() && !chain.missing.empty()) {
        reason = fmt::format("its hop {} is not in the config", chain.missing);
      }
      if (reason.empty()) continue;
      b.blackhole(static_cast<size_t>(leg->order), reason);
      b.notes.push_back(fmt::format("leg {} did not build: {} — blackholed", leg->tag, reason));
      again = true;
    }
  }
  // 10. Usability.
  for (const auto& leg : b.plan.legs) usablePaths += leg->broken ? 0 : 1;
  // Required legs suppress this error: the plan is then returned even if all its legs are broken.
  // A configuration with no legs and no failed build also passes, for example one with only a
  // freedom outbound.
  if (usablePaths == 0 && required.empty() && (failed || !b.plan.legs.empty())) {
    res.notes = std::move(b.notes);
    if (failed) {
      res.err = originalError(b.cfg, servedList, failedTag, failedErr);
    } else {
      const auto& first = b.plan.legs.front();
      res.err = base::NewError(fmt::format("xray config has no usable leg: leg {} cannot be used: {}", first->tag,
                                           first->brokenWhy));
    }
    return res;
  }
  // 11. Balancers.
  std::vector<std::string> legTags;
  for (const auto& t : b.tagOrder) {
    if (b.plan.byTag.count(t)) legTags.push_back(t);
  }
  for (const auto& bal : xrayLegsBalancers(b.cfg)) {
    if (!bal.referenced) continue;
    xrayLegBalancer pb{bal.tag, bal.tcp, bal.udp, {}};
    for (const auto& t : legTags) {
      // Members follow configuration order, and broken legs stay among them. A non-empty required
      // set limits every balancer to those tags.
      if (startsWithAny(t, bal.selector) && (required.empty() || required.count(t))) pb.members.push_back(t);
    }
    if (pb.udp) {
      for (const auto& m : pb.members) b.plan.byTag[m]->udp = true;
    }
    b.plan.balancers.push_back(std::move(pb));
  }
  // 12. Rank marks.
  bool anyRank = false;
  // This must run before step 18, which replaces the subject selector with an empty list.
  if (const ConfigNode* burst = xrayMap(b.cfg, "burstObservatory")) {
    std::vector<std::string> sel;
    for (const auto& s : xrayLegsSelectorEntries(burst->Find("subjectSelector"))) {
      // An empty entry is a prefix of every tag and would rank every leg.
      if (!s.empty()) sel.push_back(s);
    }
    for (const auto& leg : b.plan.legs) {
      if (leg->broken || !startsWithAny(leg->tag, sel)) continue;
      if (!required.empty() && !required.count(leg->tag)) continue;
      leg->rank = true;
      anyRank = true;
    }
  }
  // If the burst observatory ranked nothing, the unbroken members of the TCP balancers are ranked
  // instead.
  if (!anyRank) {
    for (const auto& pb : b.plan.balancers) {
      if (!pb.tcp) continue;
      for (const auto& m : pb.members) {
        if (!b.plan.byTag[m]->broken) b.plan.byTag[m]->rank = true;
      }
    }
  }
  // 13. AmneziaWG default outbound.
  std::string awgDefault;
  // Read before the lift, which takes this outbound off the front. If it was blackholed earlier,
  // it is no longer awg and no default is recorded.
  if (!list.empty() && list[0].IsMap() && xrayLegsIsAWG(list[0]) && !xrayText(list[0], "tag").empty()) {
    awgDefault = xrayText(list[0], "tag");
  }
  // 14. Lift AmneziaWG outbounds out.
  int lifted = 0, unreached = 0;
  {
    ConfigNode::ListType kept;
    for (const auto& ob : list) {
      if (ob.IsMap() && xrayLegsIsAWG(ob)) {
        (b.plan.byTag.count(xrayText(ob, "tag")) ? lifted : unreached)++;
      } else {
        kept.push_back(ob);
      }
    }
    // Replacing the list invalidates the pointers in tagMap and the positions in leg->order, so
    // the steps after this one must not use them to reach outbounds.
    if (lifted + unreached > 0) {
      list = std::move(kept);
      b.changed = true;
    }
  }
  // 15. The client's blackhole.
  if (engine || !required.empty() || !awgDefault.empty()) {
    size_t hole = list.size();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].IsMap() && xrayText(list[i], "tag") == kXrayHoleTag) {
        hole = i;
        break;
      }
    }
    // A served outbound under the reserved tag is overwritten, so routes to that tag cannot send
    // traffic out through it.
    if (hole < list.size() && !xrayLegsIsBlackhole(list[hole])) {
      list[hole] = xrayBlackhole(kXrayHoleTag);
      b.notes.push_back(fmt::format("outbound {} is reserved for the client's blackhole: the served one is not used",
                                    kXrayHoleTag));
      b.changed = true;
    } else if (hole == list.size()) {
      list.push_back(xrayBlackhole(kXrayHoleTag));
      b.changed = true;
    }
    // The engine sends unrouted traffic to its first outbound, so the blackhole takes the place of
    // the lifted default. For example, [awg, freedom] becomes [freedom] after the lift, then
    // [freedom, hole], then [hole, freedom].
    if (!awgDefault.empty() && hole != 0) {
      size_t at = hole < list.size() ? hole : list.size() - 1;
      ConfigNode h = std::move(list[at]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      list.insert(list.begin(), std::move(h));
      b.changed = true;
    }
  }
  // 16. Catch-all to the AmneziaWG default.
  if (!awgDefault.empty()) {
    ConfigNode& routing = xrayEnsureMap(b.cfg, "routing");
    if (!xrayList(routing, "rules")) routing.Set("rules", ConfigNode::List());
    ConfigNode& rules = *xrayList(routing, "rules");
    // Only the last rule is inspected. If it already sends everything to the blackhole or to the
    // default, nothing is added; otherwise the new rule goes last, so the served rules still match
    // first.
    bool catchAll = rules.size() > 0 && (xrayLegsIsCatchAll(rules.AsList().back(), kXrayHoleTag) ||
                                         xrayLegsIsCatchAll(rules.AsList().back(), awgDefault));
    if (!catchAll) {
      rules.Append(ConfigNode::Map({{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", awgDefault}}));
      b.changed = true;
    }
  }
  // 17. Notes of the lift.
  if (lifted > 0) {
    b.notes.push_back(
        fmt::format("{} awg leg(s) lifted out of the config: served by the client's own outbound handler", lifted));
  }
  if (unreached > 0) {
    b.notes.push_back(
        fmt::format("{} awg outbound(s) that no route reaches lifted out of the config: not used", unreached));
  }
  // 18. The observatory of the client's selector.
  if (engine) {
    // With the engine on, the served observatories do not survive. A burst observatory with no
    // subjects is put in if some balancer has a tag; otherwise the key is removed.
    if (b.cfg.Erase("observatory")) b.changed = true;
    bool tagged = false;
    if (const ConfigNode* bals = xrayPath(b.cfg, {"routing", "balancers"}); bals && bals->IsList()) {
      for (const auto& bal : bals->AsList()) tagged = tagged || (bal.IsMap() && !xrayText(bal, "tag").empty());
    }
    if (tagged) {
      b.cfg.Set("burstObservatory",
                ConfigNode::Map({{"subjectSelector", ConfigNode::List()},
                                 {"pingConfig", ConfigNode::Map({{"destination", xrayCheckURL()},
                                                                 {"interval", "24h"},
                                                                 {"sampling", 1},
                                                                 {"timeout", "5s"}})}}));
      b.changed = true;
    } else if (b.cfg.Erase("burstObservatory")) {
      b.changed = true;
    }
  }
  // 19. Fallbacks.
  if (xrayLegsFixFallbacks(b.cfg, b.plan, &b.notes)) b.changed = true;
  // 20. DNS guard of balancers the engine chooses for.
  if (!engine) {
    auto dns = xrayGuardDNSBalancers(b.cfg);
    if (!dns.empty()) {
      b.changed = true;
      for (auto& n : dns) b.notes.push_back(std::move(n));
    }
  }
  // 21, 22.
  b.plan.poolHash = xrayLegsPoolHash(b.plan);
  // An unchanged configuration is returned as the exact input text, which keeps its formatting and
  // key order.
  if (b.changed) {
    auto enc = xrayEncode(b.cfg);
    if (!enc.ok()) {
      res.notes = std::move(b.notes);
      res.err = enc.error();
      return res;
    }
    res.json = std::move(*enc);
  } else {
    res.json = std::string(json);
  }
  res.plan = std::move(b.plan);
  res.notes = std::move(b.notes);
  return res;
}

// A false flag means the JSON is the input text unchanged. That covers a null plan, undecodable
// input, a missing outbound list, no failed build, and a failure that would leave nothing usable
// while no leg is required.
xrayIsolateResult xrayIsolateByInstance(std::string_view json, xrayLegPlan* plan) {
  xrayIsolateResult res{std::string(json), false};
  if (!plan) return res;
  auto decoded = xrayDecodeObject(json);
  if (!decoded) return res;
  ConfigNode cfg = std::move(*decoded);
  ConfigNode* listNode = xrayOutbounds(cfg);
  if (!listNode) return res;
  auto& list = listNode->AsList();
  struct Failure {
    size_t pos;
    std::string tag, reason;
  };
  std::vector<Failure> failures;
  for (size_t i = 0; i < list.size(); ++i) {
    const ConfigNode& ob = list[i];
    if (!ob.IsMap() || !xrayLegsIsProxy(&ob) || xrayLegsIsAWG(ob)) continue;
    // Position is stored beside the tag because an untagged outbound can fail as well and can only
    // be found again by index.
    if (base::Error err = xrayLegsInstanceBuild(ob)) failures.push_back({i, xrayText(ob, "tag"), xrayLegsReason(err)});
  }
  if (failures.empty()) return res;
  std::map<std::string, std::string> reasons;
  std::set<size_t> failedPos;
  for (const auto& f : failures) {
    failedPos.insert(f.pos);
    // Outbounds sharing a tag keep the first failure's reason.
    if (!f.tag.empty()) reasons.emplace(f.tag, f.reason);
  }
  xrayTagIndex tagMap = xrayLegsTagMap(*listNode);
  // Spreads failures along dialer chains as step 9 does, but collects them in reasons; nodes and
  // plan stay untouched until it is known that something usable remains.
  for (bool again = true; again;) {
    again = false;
    for (const auto& leg : plan->legs) {
      if (leg->broken || reasons.count(leg->tag) || leg->kind == "awg") continue;
      auto it = tagMap.find(leg->tag);
      if (it == tagMap.end()) continue;
      for (const auto& h : xrayLegsChainOf(tagMap, *it->second).hops) {
        auto r = reasons.find(h);
        if (r == reasons.end()) continue;
        reasons[leg->tag] = fmt::format("its hop {} cannot be used ({})", h, r->second);
        again = true;
        break;
      }
    }
  }
  int usable = 0;
  for (const auto& leg : plan->legs) usable += (!leg->broken && !reasons.count(leg->tag)) ? 1 : 0;
  // As in the build, a working untagged first outbound counts as a path although the plan has no
  // leg for it.
  if (!list.empty() && list[0].IsMap() && xrayText(list[0], "tag").empty() && xrayLegsIsProxy(&list[0]) &&
      !xrayLegsIsAWG(list[0]) && !failedPos.count(0)) {
    ++usable;
  }
  if (usable == 0 && plan->meta.Required.empty()) return res;
  for (size_t i = 0; i < list.size(); ++i) {
    ConfigNode& ob = list[i];
    if (!ob.IsMap() || !xrayLegsIsProxy(&ob)) continue;
    const std::string tag = xrayText(ob, "tag");
    // The tag match covers legs lost through a hop, and the position match covers untagged
    // failures.
    if (reasons.count(tag) || failedPos.count(i)) ob = xrayBlackhole(tag);
  }
  for (const auto& leg : plan->legs) {
    auto r = reasons.find(leg->tag);
    if (r == reasons.end()) continue;
    leg->broken = true;
    leg->brokenWhy = r->second;
    // A leg ranked by the build must lose its rank once broken, as the build ranks unbroken legs
    // only.
    leg->rank = false;
    leg->awg.reset();
  }
  // Fallbacks were chosen before these legs broke, so they are worked out again; no notes are
  // collected here.
  xrayLegsFixFallbacks(cfg, *plan, nullptr);
  auto enc = xrayEncode(cfg);
  if (!enc.ok()) return res;
  return {std::move(*enc), true};
}

// Required legs decide first, whatever the select mode. After that, mode "xray" refuses the
// engine, and otherwise it takes a referenced balancer whose selector matches at least two legs,
// since a single leg leaves nothing to choose.
bool xrayEngineWanted(std::string_view json, std::string_view policySelect) {
  auto decoded = xrayDecodeObject(json);
  if (!decoded) return false;
  ConfigNode cfg = std::move(*decoded);
  const ConfigNode* q = cfg.Find("qxLegs");
  qxLegs rec = q ? qxLegsRead(*q) : qxLegs{};
  xrayLegsMeta meta = rec.meta();
  if (!meta.Required.empty()) return true;
  if (xrayLegsSelectMode(policySelect, meta) == "xray") return false;
  ConfigNode* listNode = xrayOutbounds(cfg);
  if (!listNode) return false;
  std::vector<std::string> order;
  xrayTagIndex tagMap = xrayLegsTagMap(*listNode, &order);
  auto legSet = xrayLegsLegSet(tagMap, order, droppedMap(rec));
  for (const auto& bal : xrayLegsBalancers(cfg)) {
    if (!bal.referenced) continue;
    int n = 0;
    for (const auto& t : order) {
      if (legSet.count(t) && startsWithAny(t, bal.selector)) ++n;
    }
    if (n > 1) return true;
  }
  return false;
}

// The flag tells whether the node is an xray configuration at all, so a conversion or decoding
// failure returns no tags with true.
std::pair<std::vector<std::string>, bool> XrayRequiredForParse(const ConfigNode& node) {
  if (!node.IsMap() || !node["$type"].IsString() || node["$type"].AsString() != "xray") return {{}, false};
  auto json = xrayConfigToJSON(node);
  if (!json.ok()) return {{}, true};
  auto decoded = xrayDecodeObject(*json);
  if (!decoded) return {{}, true};
  ConfigNode cfg = std::move(*decoded);
  // AmneziaWG settings are detached while keys are canonicalised, which keeps their own keys out
  // of that pass, and are put back before the required set is computed.
  auto restore = xrayDetachAWGSettings(cfg);
  xrayCanonicalizeKeys(cfg);
  restore();
  const ConfigNode* q = xrayGetFold(cfg, "qxLegs");
  qxLegs rec = q ? qxLegsRead(*q) : qxLegs{};
  auto tags = xrayLegsRequiredSet(cfg, rec, xrayLegSiblingsFrom(node));
  return {tags, true};
}

}  // namespace config
