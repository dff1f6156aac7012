/*
 * Rewrites the subject list of the injected observatory so that prefix selection cannot reach an
 * AmneziaWG or Hysteria outbound. One function computes the new subjects and the notes without
 * touching the configuration; the other reads the list, calls it and stores a changed result.
 */
#include "core/config/legs/narrow.h"

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/legs/model.h"

namespace config {

// Returns the new subjects first and the notes second. With subject "px-", a vless px-a and a
// hysteria px-b, the result is "px-a". If no excluded outbound is reached, the subjects come back
// as given.
std::pair<std::vector<std::string>, std::vector<std::string>> xrayLegsObservatorySubjects(
    ConfigNode& cfg, const std::vector<std::string>& subjects) {
  std::vector<std::string> order;
  ConfigNode* obs = xrayOutbounds(cfg);
  ConfigNode empty = ConfigNode::List();
  xrayTagIndex idx = xrayLegsTagMap(obs ? *obs : empty, &order);
  std::vector<std::string> kept, excluded;
  for (const auto& t : order) {
    if (!xrayLegsMatchesAny(t, subjects)) continue;
    const ConfigNode& ob = *idx[t];
    if (xrayLegsIsAWG(ob) || xrayLower(xrayText(ob, "protocol")) == "hysteria") {
      excluded.push_back(t);
    } else {
      kept.push_back(t);
    }
  }
  if (excluded.empty()) return {subjects, {}};
  std::vector<std::string> next, notes;
  // An exact tag still acts as a prefix: kept "px" would select awg "px2", so "px" is dropped with
  // a note.
  for (const auto& k : kept) {
    const std::string* hit = nullptr;
    for (const auto& e : excluded) {
      if (xrayHasPrefix(e, k)) {
        hit = &e;
        break;
      }
    }
    if (hit) {
      notes.push_back(fmt::format("observatory: subject {} would also select the {} outbound {} (the engine selects "
                                  "by tag prefix) — left out of the observatory the client adds",
                                  goQuote(k), xrayLegsKind(*idx[*hit]), goQuote(*hit)));
    } else {
      next.push_back(k);
    }
  }
  return {next, notes};
}

std::vector<std::string> xrayLegsNarrowInjectedObservatory(ConfigNode& cfg) {
  ConfigNode* o = xrayMap(cfg, "observatory");
  if (!o) return {};
  auto subjects = xrayLegsSelectorEntries(o->Find("subjectSelector"));
  auto [next, notes] = xrayLegsObservatorySubjects(cfg, subjects);
  // Write only on a difference, so an unaffected value keeps its form, for example a plain string
  // instead of a list.
  if (next != subjects) {
    ConfigNode l = ConfigNode::List();
    for (const auto& s : next) l.Append(s);
    // The lookup again: the subject walk does not move the observatory.
    xrayMap(cfg, "observatory")->Set("subjectSelector", std::move(l));
  }
  return notes;
}

}  // namespace config
