/*
 * Rebuilds a decoded configuration in place around the required tags, the outbounds they dial
 * through and the blackhole. The order of the steps matters: the outbound list is rebuilt first,
 * the balancers are then narrowed to the required outbounds found there, and the rules are judged
 * by which balancers were kept. One changed flag runs through all steps and decides whether the
 * summary note is written, so a configuration that already conforms comes back without notes.
 */
#include "core/config/legs/mandate.h"

#include <set>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/legs/meta.h"
#include "core/config/legs/readers.h"
#include "core/config/xray/fold.h"

namespace config {

namespace {

ConfigNode textList(const std::vector<std::string>& items) {
  ConfigNode l = ConfigNode::List();
  for (const auto& i : items) l.Append(i);
  return l;
}

// A missing value, a single string in place of a list, or the same tags in another order counts as
// a difference, which makes the caller write the plain list. An empty want matches only an empty
// list.
bool isTextList(const ConfigNode* v, const std::vector<std::string>& want) {
  if (!v || !v->IsList() || v->size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (!v->AsList()[i].IsString() || v->AsList()[i].AsString() != want[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> xrayLegsApplyMandate(ConfigNode& cfg, const std::vector<std::string>& required) {
  const std::set<std::string> q(required.begin(), required.end());
  ConfigNode* obsNode = xrayOutbounds(cfg);
  // The incoming list stays whole while the new one is put together, so
  // outbounds are compared by their place in it.
  ConfigNode incomingList = obsNode ? *obsNode : ConfigNode::List();
  const auto& incoming = incomingList.AsList();
  std::vector<std::string> order;
  // The index points into incomingList, and so do the kept pointers built from it. That copy must
  // therefore stay unmodified until the last comparison by address is done.
  xrayTagIndex idx = xrayLegsTagMap(incomingList, &order);

  // Keeps the incoming order, not the sorted order of required. The first tag here that a balancer
  // selects later becomes its fallback. A required tag without an outbound simply does not appear.
  std::vector<std::string> present;
  for (const auto& t : order) {
    if (q.count(t)) present.push_back(t);
  }
  std::vector<std::string> hopList;
  std::set<std::string> hops;
  for (const auto& t : present) {
    // Required tags are kept already and the hole gets its own place at the end, so neither may
    // enter hops; otherwise it would be listed twice.
    for (const auto& h : xrayLegsChainOf(idx, *idx[t]).hops) {
      if (!q.count(h) && h != kXrayHoleTag && hops.insert(h).second) hopList.push_back(h);
    }
  }
  // New list: required outbounds, their hops in incoming order, the hole.
  std::vector<const ConfigNode*> kept;
  // With outbounds a, hop, b, direct, where only b is required and b dials through hop, the new
  // list is b, hop, qx-hole.
  for (const auto& t : present) kept.push_back(idx[t]);
  for (const auto& t : order) {
    if (hops.count(t)) kept.push_back(idx[t]);
  }
  ConfigNode::ListType next;
  for (const ConfigNode* k : kept) next.push_back(*k);
  bool addHole = !q.count(std::string(kXrayHoleTag));
  const ConfigNode* servedHole = nullptr;
  if (addHole) {
    auto it = idx.find(std::string(kXrayHoleTag));
    // An outbound that merely carries the hole's tag is not reused unless it is a blackhole.
    // Reusing a proxy here would let traffic out that the rules below mean to block.
    if (it != idx.end() && xrayLegsIsBlackhole(*it->second)) servedHole = it->second;
    // A null pointer stands for a newly made blackhole. It equals no incoming address, so the
    // comparison below reports a change.
    kept.push_back(servedHole);
    next.push_back(servedHole ? *servedHole : xrayBlackhole(kXrayHoleTag));
  }
  size_t removed = 0;
  bool directRemoved = false;
  for (const auto& ob : incomingList.AsList()) {
    bool in = false;
    // Matching is by address, not by tag: a second outbound that shares a kept tag is still
    // counted as removed.
    for (const ConfigNode* k : kept) in = in || (k == &ob);
    if (in && ob.IsMap()) continue;
    ++removed;
    std::string p = xrayLower(xrayText(ob, "protocol"));
    if (p == "freedom" || p == "direct") directRemoved = true;
  }
  bool changed = kept.size() != incoming.size();
  // Equal length is not enough, since a mere reordering must also count as a change.
  for (size_t i = 0; !changed && i < kept.size(); ++i) changed = kept[i] != &incomingList.AsList()[i];
  cfg.Set("outbounds", ConfigNode::List(std::move(next)));

  std::vector<std::string> balNotes;
  std::set<std::string> keptBalancers;
  ConfigNode* routing = xrayMap(cfg, "routing");
  if (routing) {
    if (ConfigNode* bals = xrayList(*routing, "balancers")) {
      ConfigNode::ListType keptBals;
      for (auto& b : bals->AsList()) {
        if (!b.IsMap()) {
          changed = true;
          continue;
        }
        auto entries = xrayLegsSelectorEntries(b.Find("selector"));
        std::vector<std::string> members;
        // Only present is searched, so an outbound kept just as a hop never becomes a balancer
        // member, even when the old selector matches it.
        for (const auto& t : present) {
          if (xrayLegsMatchesAny(t, entries)) members.push_back(t);
        }
        if (members.empty()) {
          balNotes.push_back(
              fmt::format("balancer {} has no required member: removed, its traffic is blocked", goQuote(xrayText(b, "tag"))));
          changed = true;
          continue;
        }
        keptBalancers.insert(xrayText(b, "tag"));
        if (!isTextList(b.Find("selector"), members)) {
          b.Set("selector", textList(members));
          changed = true;
        }
        // The empty case has left the loop above, so members[0] exists.
        const ConfigNode* fb = b.Find("fallbackTag");
        bool fbOK = fb && fb->IsString() && fb->AsString() == members[0];
        // Another spelling beside the exact one also counts as a change.
        bool otherSpelling = xrayKeyVariants(b, "fallbackTag").size() > (b.Has("fallbackTag") ? 1u : 0u);
        if (!fbOK || otherSpelling) {
          xrayTakeFold(b, "fallbackTag");
          b.Set("fallbackTag", members[0]);
          changed = true;
        }
        keptBals.push_back(std::move(b));
      }
      // The surviving balancers were moved out of the old list, so it has to be replaced or erased
      // here and cannot be left as it is.
      if (keptBals.empty()) {
        routing->Erase("balancers");
      } else {
        bals->AsList() = std::move(keptBals);
      }
    }
  }

  std::string ruleNote;
  if (routing) {
    if (ConfigNode* rules = xrayList(*routing, "rules")) {
      bool usedBalancer = false, usedKept = false, direct = false;
      for (auto& r : rules->AsList()) {
        if (!r.IsMap()) continue;
        const std::string ot = xrayText(r, "outboundTag");
        // A rule with an outboundTag is judged by that tag alone; a balancerTag beside it is
        // erased, so the rule keeps one target.
        if (!ot.empty()) {
          if (r.Has("balancerTag")) {
            r.Erase("balancerTag");
            changed = true;
          }
          if (q.count(ot)) {
            direct = true;
          } else if (ot != kXrayHoleTag) {
            r.Set("outboundTag", std::string(kXrayHoleTag));
            changed = true;
          }
          continue;
        }
        const std::string bt = xrayText(r, "balancerTag");
        if (bt.empty()) continue;
        usedBalancer = true;
        if (keptBalancers.count(bt)) {
          usedKept = true;
        } else {
          // The rule is turned into a blocking one instead of being deleted, because its
          // connections would otherwise fall through to later rules.
          r.Erase("balancerTag");
          r.Set("outboundTag", std::string(kXrayHoleTag));
          changed = true;
        }
      }
      if (usedBalancer && !usedKept && !direct) {
        ruleNote = fmt::format(
            "required leg(s) [{}] are in no balancer the routing rules use: the connections those rules match are "
            "blocked",
            xrayJoin(required, " "));
      }
      // Xray sends a connection that no rule matches to the first outbound, past the balancer. A
      // closing rule to the hole prevents that, and it must come last because rules are tried in
      // order.
      if (usedKept && (rules->size() == 0 || !xrayLegsIsCatchAll(rules->AsList().back(), kXrayHoleTag))) {
        rules->Append(ConfigNode::Map(
            {{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", std::string(kXrayHoleTag)}}));
        changed = true;
      }
    }
  }

  for (auto key : {"observatory", "burstObservatory"}) {
    ConfigNode* o = xrayMap(cfg, key);
    if (!o) continue;
    // An observatory whose selector matches no required outbound keeps its place but gets an empty
    // subject list.
    auto entries = xrayLegsSelectorEntries(o->Find("subjectSelector"));
    std::vector<std::string> subjects;
    for (const auto& t : present) {
      if (xrayLegsMatchesAny(t, entries)) subjects.push_back(t);
    }
    if (!isTextList(o->Find("subjectSelector"), subjects)) {
      o->Set("subjectSelector", textList(subjects));
      changed = true;
    }
  }

  std::vector<std::string> notes;
  if (changed) {
    std::string removedText = directRemoved ? fmt::format("{} other outbound(s) and direct removed", removed)
                                            : fmt::format("{} other outbound(s) removed", removed);
    notes.push_back(fmt::format("REQUIRED leg(s) [{}]: {}; every other route goes to the blackhole {}; "
                                "bittorrentDirect off",
                                xrayJoin(required, " "), removedText, kXrayHoleTag));
  }
  for (auto& n : balNotes) notes.push_back(std::move(n));
  if (!ruleNote.empty()) notes.push_back(std::move(ruleNote));
  return notes;
}

}  // namespace config
