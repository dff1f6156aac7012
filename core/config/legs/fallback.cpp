/*
 * Makes sure that balancers fall back to a leg that can be used. xrayLegsFixFallbacks goes through
 * the referenced balancers and edits their nodes in place, looking up leg state in the plan by
 * tag. With plan.engine set it imposes both fallback and strategy; otherwise it only fills in a
 * missing or broken fallback and can leave a note about it.
 */
#include "core/config/legs/fallback.h"

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xray/fold.h"

namespace config {

namespace {

// The pointer belongs to the plan and is valid only as long as the plan keeps that leg.
const xrayLeg* legOf(const xrayLegPlan& plan, std::string_view tag) {
  auto it = plan.byTag.find(std::string(tag));
  return it == plan.byTag.end() ? nullptr : it->second.get();
}

bool usable(const xrayLegPlan& plan, std::string_view tag) {
  const xrayLeg* l = legOf(plan, tag);
  // A tag that the plan does not know counts as unusable, just like a broken leg.
  return l && !l->broken;
}

std::vector<std::string> membersOf(const xrayLegPlan& plan, const std::string& tag) {
  for (const auto& b : plan.balancers) {
    if (b.tag == tag) return b.members;
  }
  return {};
}

bool fixedStrategy(const ConfigNode& b) {
  const ConfigNode* s = b.Find("strategy");
  // The sizes are compared too, so a strategy with any additional setting is not accepted and gets
  // rewritten.
  if (!s || !s->IsMap() || s->size() != 2) return false;
  const ConfigNode* t = s->Find("type");
  const ConfigNode* st = s->Find("settings");
  if (!t || !t->IsString() || t->AsString() != "leastLoad" || !st || !st->IsMap() || st->size() != 1) return false;
  const ConfigNode* e = st->Find("expected");
  return e && e->IsNumber() && e->AsNumber() == 1;
}

void replaceKey(ConfigNode& m, std::string_view key, ConfigNode v) {
  xrayTakeFold(m, key);
  m.Set(std::string(key), std::move(v));
}

}  // namespace

std::string xrayLegsPickFallback(const xrayLegPlan& plan, const std::vector<std::string>& members,
                                 std::string_view current) {
  // Three passes in falling preference, each in member order: the current tag, a tls or tcp leg,
  // then any usable leg. With a broken, b usable of another class and c tcp, a current tag of a
  // gives c. The hole tag remains when no member is usable, which includes an empty list.
  for (const auto& m : members) {
    if (m == current && usable(plan, m)) return m;
  }
  for (const auto& m : members) {
    const xrayLeg* l = legOf(plan, m);
    if (l && !l->broken && (l->klass == "tls" || l->klass == "tcp")) return m;
  }
  for (const auto& m : members) {
    if (usable(plan, m)) return m;
  }
  return std::string(kXrayHoleTag);
}

bool xrayLegsFixFallbacks(ConfigNode& cfg, const xrayLegPlan& plan, std::vector<std::string>* notes) {
  bool changed = false;
  for (auto& b : xrayLegsBalancers(cfg)) {
    if (!b.referenced) continue;
    ConfigNode& m = *b.m;
    auto members = membersOf(plan, b.tag);
    if (plan.engine) {
      std::string fb = xrayLegsPickFallback(plan, members, b.fallback);
      const ConfigNode* exact = m.Find("fallbackTag");
      // Compares the value under the exact key, so a missing or non-string entry is rewritten too.
      // An equal one is left alone, which keeps changed false on a repeated run.
      if (!exact || !exact->IsString() || exact->AsString() != fb) {
        replaceKey(m, "fallbackTag", fb);
        changed = true;
      }
      if (!fixedStrategy(m)) {
        replaceKey(m, "strategy",
                   ConfigNode::Map({{"type", "leastLoad"}, {"settings", ConfigNode::Map({{"expected", 1}})}}));
        changed = true;
      }
      continue;
    }
    if (!b.fallback.empty()) {
      const xrayLeg* l = legOf(plan, b.fallback);
      // Only a fallback known to be broken is replaced; a tag outside the plan stays as
      // configured.
      if (!l || !l->broken) continue;
    }
    std::string st = xrayLegsStrategyType(m);
    // Balancers with other strategies keep their configuration, even with a broken fallback.
    if (st != "leastload" && st != "leastping") continue;
    std::string next;
    for (const auto& mem : members) {
      if (usable(plan, mem)) {
        next = mem;
        break;
      }
    }
    // Without a usable member there is nothing better to name, so the balancer stays as it is.
    if (next.empty()) continue;
    replaceKey(m, "fallbackTag", next);
    changed = true;
    if (!notes) continue;
    // A fallback that is not empty must be a broken leg of the plan at this point, as the others
    // were skipped above, so the lookup for brokenWhy cannot give null.
    if (!b.fallback.empty()) {
      notes->push_back(fmt::format(
          "balancer {}: its fallbackTag {} cannot be used ({}) — {} is used when its strategy has no alive member",
          goQuote(b.tag), b.fallback, legOf(plan, b.fallback)->brokenWhy, next));
    } else {
      notes->push_back(fmt::format("balancer {} has no fallbackTag: {} is used when its strategy has no alive member "
                                   "(it would be the default outbound otherwise)",
                                   goQuote(b.tag), next));
    }
  }
  return changed;
}

}  // namespace config
