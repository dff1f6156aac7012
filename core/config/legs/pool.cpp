/*
 * Feeds legs, balancers and settings in stored order through an FNV-1a 64 hasher to get the pool's
 * identity, and joins leg kinds and tags in that order for the log line.
 */
#include "core/config/legs/pool.h"

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"

namespace config {

namespace {

class Hasher {
 public:
  // The closing 0x00 keeps neighbours apart: ab then c feeds other bytes than a then bc.
  void field(std::string_view s) {
    for (unsigned char c : s) byte(c);
    byte(0x00);
  }
  void endLine() { byte(0x01); }
  uint64_t sum() const { return h_; }

 private:
  void byte(unsigned char c) {
    h_ ^= c;
    h_ *= 0x100000001B3ULL;
  }
  uint64_t h_ = 0xCBF29CE484222325ULL;
};

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

uint64_t xrayLegsPoolHash(const xrayLegPlan& plan) {
  Hasher h;
  // The broken flag is left out, so a failing leg does not change the hash.
  for (const auto& leg : plan.legs) {
    h.field("leg");
    h.field(leg->tag);
    h.field(leg->kind);
    h.field(leg->addr);
    h.field(flag(leg->required));
    h.field(goFloat(leg->cost));
    h.endLine();
  }
  for (const auto& b : plan.balancers) {
    h.field("bal");
    h.field(b.tag);
    h.field(flag(b.tcp));
    h.field(flag(b.udp));
    // Member lists vary in length; the 0x01 of endLine marks where one stops.
    for (const auto& m : b.members) h.field(m);
    h.endLine();
  }
  h.field("meta");
  h.field(plan.meta.Select);
  h.field(plan.meta.Probe);
  h.field(plan.meta.UDP);
  h.field(std::to_string(plan.meta.ToleranceMs));
  h.field(plan.defaultTag);
  h.endLine();
  h.field("req");
  for (const auto& t : plan.meta.Required) h.field(t);
  h.endLine();
  return h.sum();
}

std::string xrayLegsPoolLine(const xrayLegPlan* plan, const legPolicy& policy) {
  if (!plan || plan->legs.empty()) return "";
  std::vector<std::string> kinds, tags;
  for (const auto& leg : plan->legs) {
    // A working vless leg and a broken hy2 leg print as "vless hy2!".
    kinds.push_back(leg->kind + (leg->broken ? "!" : ""));
    tags.push_back(leg->tag);
  }
  std::string engine = plan->engine ? "glue/" + xrayLegsProbeModeIn(plan->meta, policy) : "xray";
  return fmt::format("pool: {} legs ({}), engine {}, order {}", plan->legs.size(), xrayJoin(kinds, " "), engine,
                     xrayJoin(tags, " > "));
}

}  // namespace config
