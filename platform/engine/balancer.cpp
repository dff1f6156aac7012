/*
 * Chooses an outbound tag for a routing rule from the outbounds whose tags match configured
 * prefixes. Build() turns one JSON entry into a balancer or an error that names the faulty key.
 * Each pick recomputes the members from the outbound manager, drops those the observatory does not
 * report alive, and then applies the strategy. The override, the observatory pointer and the
 * round-robin counter are shared state under mu_.
 */
#include "platform/engine/balancer.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/engine/observatory.h"
#include "platform/engine/outbound.h"
#include "platform/engine/random.h"

namespace engine {

using nlohmann::json;

base::Result<std::unique_ptr<Balancer>> Balancer::Build(const json& j, size_t index,
                                                        std::shared_ptr<OutboundManager> om) {
  // The index tells entries apart even when the tag itself is at fault, as in
  // "routing.balancers[2].tag: must be a non-empty text".
  auto fail = [&](std::string_view key, std::string_view what) {
    return base::Errorf("routing.balancers[{}].{}: {}", index, key, what);
  };
  if (!j.is_object()) return base::Errorf("routing.balancers[{}]: must be an object", index);
  auto b = std::unique_ptr<Balancer>(new Balancer());
  b->om_ = std::move(om);
  if (auto it = j.find("tag"); it != j.end() && it->is_string()) b->tag_ = it->get<std::string>();
  if (b->tag_.empty()) return fail("tag", "must be a non-empty text");
  if (auto it = j.find("selector"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("selector", "must be a list of texts");
    for (const auto& s : *it) {
      if (!s.is_string()) return fail("selector", "must be a list of texts");
      b->selectors_.push_back(s.get<std::string>());
    }
  }
  if (auto it = j.find("fallbackTag"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("fallbackTag", "must be a text");
    b->fallback_ = it->get<std::string>();
  }
  if (auto it = j.find("strategy"); it != j.end() && it->is_object()) {
    std::string type = it->value("type", std::string("random"));
    if (type == "random" || type.empty()) b->strategy_ = Strategy::kRandom;
    else if (type == "roundRobin") b->strategy_ = Strategy::kRoundRobin;
    else if (type == "leastPing") b->strategy_ = Strategy::kLeastPing;
    else if (type == "leastLoad") b->strategy_ = Strategy::kLeastLoad;
    else return fail("strategy.type", "unknown strategy \"" + type + "\"");
    if (auto s = it->find("settings"); s != it->end() && s->is_object()) {
      // At least one target is kept, so an expected of 0 or -3 becomes 1 and the later cut cannot
      // empty the list.
      if (auto e = s->find("expected"); e != s->end() && e->is_number()) b->expected_ = std::max(1, e->get<int>());
      if (auto m = s->find("maxRTT"); m != s->end() && m->is_string()) {
        // "1s", "500ms"
        std::string v = m->get<std::string>();
        try {
          // "ms" is tested first because "500ms" also ends with "s"; stoll reads the leading
          // digits and stops at the unit. A text with neither ending leaves maxRTT_ as it was.
          if (v.ends_with("ms")) b->maxRTT_ = base::milliseconds(std::stoll(v));
          else if (v.ends_with("s")) b->maxRTT_ = base::seconds(std::stoll(v));
        } catch (...) {
          return fail("strategy.settings.maxRTT", "must be a duration such as \"1s\"");
        }
      }
    }
  }
  return b;
}

std::vector<std::string> Balancer::Members() const {
  std::vector<std::string> out;
  for (const auto& t : om_->Tags()) {
    // Selectors are prefixes: "proxy" matches "proxy-1" and "proxy-2". A tag that matches several
    // selectors is still added once, and an empty selector list matches nothing.
    if (std::any_of(selectors_.begin(), selectors_.end(), [&](const std::string& p) { return t.starts_with(p); })) {
      out.push_back(t);
    }
  }
  return out;
}

void Balancer::SetObservatory(std::shared_ptr<Observatory> obs) {
  std::lock_guard lk(mu_);
  obs_ = std::move(obs);
}

void Balancer::SetOverride(const std::string& target) {
  std::lock_guard lk(mu_);
  override_ = target;
}

std::string Balancer::Override() const {
  std::lock_guard lk(mu_);
  return override_;
}

std::vector<Balancer::Candidate> Balancer::liveMembers() const {
  std::shared_ptr<Observatory> obs;
  {
    // The pointer is copied under the lock and used after it, so a concurrent SetObservatory()
    // cannot free the observatory during the loop, and mu_ is not held while Status() runs.
    std::lock_guard lk(mu_);
    obs = obs_;
  }
  std::vector<Candidate> out;
  for (auto& t : Members()) {
    if (!obs) {
      // Without an observatory every member counts as live, and the equal maximal delays leave the
      // sort in ranked() nothing to reorder.
      out.push_back({t, base::Duration::max()});
      continue;
    }
    auto st = obs->Status(t);
    if (st && st->alive) out.push_back({t, st->delay});
  }
  return out;
}

std::vector<std::string> Balancer::ranked() const {
  auto live = liveMembers();
  // The stable sort keeps members with equal delays in the order Tags() gave them.
  std::stable_sort(live.begin(), live.end(), [](const Candidate& a, const Candidate& b) { return a.delay < b.delay; });
  std::vector<std::string> out;
  for (auto& c : live) {
    if (strategy_ == Strategy::kLeastLoad && maxRTT_ > base::Duration::zero() && c.delay > maxRTT_) continue;
    out.push_back(c.tag);
  }
  return out;
}

std::vector<std::string> Balancer::PrincipalTargets() const {
  auto r = ranked();
  if (strategy_ == Strategy::kLeastPing && r.size() > 1) r.resize(1);
  // With expected_ 2 and ranked delays of 40, 60 and 90 ms, the first two remain. Random and round
  // robin are not cut here, so they report all ranked members.
  if (strategy_ == Strategy::kLeastLoad && r.size() > static_cast<size_t>(expected_)) r.resize(expected_);
  return r;
}

base::Result<std::string> Balancer::PickOutbound() {
  // An override wins over strategy and liveness, and is returned without a check that it names a
  // member.
  if (std::string o = Override(); !o.empty()) return o;
  std::vector<std::string> pool;
  switch (strategy_) {
    case Strategy::kRandom:
    case Strategy::kRoundRobin:
      for (auto& c : liveMembers()) pool.push_back(c.tag);
      break;
    case Strategy::kLeastPing:
    case Strategy::kLeastLoad:
      pool = PrincipalTargets();
      break;
  }
  if (pool.empty()) {
    if (!fallback_.empty()) return fallback_;
    return base::Errorf("balancer \"{}\": no outbound available", tag_);
  }
  if (strategy_ == Strategy::kRoundRobin) {
    std::lock_guard lk(mu_);
    // The counter runs on across calls while the pool may change size; the remainder keeps the
    // index in range, so a count of 4 with three members picks index 1.
    return pool[rr_++ % pool.size()];
  }
  // Least ping has a single entry by now, so the remainder is 0; least load spreads its picks at
  // random over the targets it kept.
  return pool[RandomUint64() % pool.size()];
}

}  // namespace engine
