/*
 * Settles which outbounds may be used as legs and what the metadata says about them.
 * xrayLegsPrepare takes the served metadata out, lays the sibling modes over it, and then goes
 * over the outbounds for marks, for awg settings and for required tags. The order matters: the
 * required set is read before the marks are erased, the outbounds go back into the configuration
 * before the mandate runs, and costs are pruned after it. Problems are collected as notes in the
 * order they are found.
 */
#include "core/config/legs/prepare.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/awg/awg_config.h"
#include "core/config/awg/awg_uapi.h"
#include "core/config/legs/mandate.h"
#include "core/config/legs/readers.h"
#include "core/config/xray/fold.h"

namespace config {

namespace {

// Just the text is lowered, so the needle must be given in lower case.
bool containsFold(const std::string& hay, std::string_view needle) {
  return xrayLower(hay).find(needle) != std::string::npos;
}

// An outbound without a tag is named by its place counted from 0, such as #3.
std::string placeName(const std::string& tag, size_t place) {
  return tag.empty() ? "#" + std::to_string(place) : tag;
}

}  // namespace

std::string xrayLegsReason(const base::Error& err) {
  if (!err) return "";
  std::string text = err.Text();
  // "unsupported config" itself contains "unsupported", so without the second test such a text
  // would get the prefix twice.
  if ((containsFold(text, "unknown") || containsFold(text, "unsupported") || containsFold(text, "not supported")) &&
      !containsFold(text, "unsupported config")) {
    text = "unsupported config: " + text;
  }
  // The cut comes after the prefix is added, so the prefix uses up part of the 200 bytes.
  return cutText(text, 200);
}

// A cost has three outcomes: absent leaves both flags false, readable sets costOK, and unreadable
// sets costBad with cost 0. Callers must look at costOK before they use the value.
xrayLegsMark xrayLegsMarks(ConfigNode& ob, bool take) {
  xrayLegsMark m;
  std::optional<ConfigNode> req, cost;
  if (take) {
    req = xrayTakeFold(ob, "required");
    cost = xrayTakeFold(ob, "cost");
  } else {
    if (const ConfigNode* v = xrayGetFold(ob, "required")) req = *v;
    if (const ConfigNode* v = xrayGetFold(ob, "cost")) cost = *v;
  }
  m.required = req && xrayLegsTruthy(*req);
  if (cost) {
    auto c = xrayLegsCost(*cost);
    m.costOK = c.has_value();
    m.costBad = !m.costOK;
    m.cost = c.value_or(0);
  }
  return m;
}

std::vector<std::string> xrayLegsRequiredSet(const ConfigNode& cfg, const qxLegs& served,
                                             const xrayLegSiblings& siblings) {
  std::vector<std::string> all = served.required;
  all.insert(all.end(), siblings.requiredLegs.begin(), siblings.requiredLegs.end());
  if (const ConfigNode* obs = xrayOutbounds(cfg)) {
    const auto& list = obs->AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (!list[i].IsMap()) continue;
      const ConfigNode* r = xrayGetFold(list[i], "required");
      if (!r || !xrayLegsTruthy(*r)) continue;
      const std::string& tag = xrayText(list[i], "tag");
      // The index counts all list entries, even those that are not maps. xrayLegsPrepare builds
      // the same name from the same index when it tags the outbound, and the two must stay equal
      // or the required tag would name nothing.
      all.push_back(tag.empty() ? "qx-required-" + std::to_string(i) : tag);
    }
  }
  return xrayLegsSortedSet(all);
}

std::string xrayLegsDropAWGChain(ConfigNode& ob) {
  // The hop has to be read before the keys that hold it are erased.
  std::string hop = xrayLegsNextHop(ob);
  ob.Erase("proxySettings");
  if (ConfigNode* ss = xrayMap(ob, "streamSettings")) {
    // Other sockopt settings are kept.
    if (ConfigNode* so = xrayMap(*ss, "sockopt")) so->Erase("dialerProxy");
  }
  return hop;
}

std::vector<std::string> xrayLegsPrepare(ConfigNode& cfg, const xrayLegSiblings& sib) {
  std::vector<std::string> notes;
  const qxLegs served = qxLegsTake(cfg);
  qxLegs work = served;

  auto quoted = [](const std::string& v) { return goQuote(cutText(v, 200)); };
  // A sibling mode replaces the served one when it is one of its two words.
  auto mode = [&](const char* key, const std::string& v, std::string& into, const char* a, const char* b) {
    // An empty sibling value leaves the served mode as it is, without a note.
    if (v.empty()) return;
    if (v == a || v == b) {
      into = v;
    } else {
      notes.push_back(fmt::format("{} {} is neither {} nor {} — ignored", key, quoted(v), a, b));
    }
  };
  mode("legSelect", sib.legSelect, work.select, "glue", "xray");
  mode("legProbe", sib.legProbe, work.probe, "rank", "lazy");
  mode("legUdp", sib.legUdp, work.udp, "search", "follow");
  if (!sib.legTolerance.empty()) {
    if (auto ms = xrayLegsParseTolerance(sib.legTolerance)) {
      work.tolerance = *ms;
    } else {
      notes.push_back(fmt::format("legTolerance {} is not an integer in 0..{} ms (or -1) — the default {} ms is used",
                                  quoted(sib.legTolerance), kLegToleranceMaxMs, kLegToleranceDefaultMs));
    }
  }

  std::set<std::string> droppedIdx;
  for (const auto& d : served.dropped) droppedIdx.insert(d.tag);
  auto addDropped = [&](const std::string& tag, std::string why, std::string kind) {
    // The first reason recorded for a tag wins, and served entries were indexed beforehand, so a
    // later finding does not replace them.
    if (droppedIdx.insert(tag).second) work.dropped.push_back({tag, std::move(why), std::move(kind)});
  };

  // Must run before the loop below, which removes the required marks this call reads.
  const std::vector<std::string> required = xrayLegsRequiredSet(cfg, served, sib);

  ConfigNode outbounds = ConfigNode::List();
  bool hadList = false;
  if (ConfigNode* obs = xrayOutbounds(cfg)) {
    // The list is moved out of cfg, so nothing may read the outbounds through cfg until they are
    // set back further down.
    outbounds = std::move(*obs);
    hadList = true;
  }
  auto& list = outbounds.AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    ConfigNode& ob = list[i];
    if (!ob.IsMap()) continue;
    xrayLegsMark mark = xrayLegsMarks(ob, true);
    std::string tag = xrayText(ob, "tag");
    if (mark.required && tag.empty()) {
      tag = "qx-required-" + std::to_string(i);
      ob.Set("tag", tag);
      notes.push_back(fmt::format("outbound #{} is marked required and has no tag: named {}", i, tag));
    }
    if (mark.costBad) {
      notes.push_back(fmt::format("cost of outbound {} is not a number >= 1 — ignored", placeName(tag, i)));
    }
    if (mark.costOK && !tag.empty()) {
      // A mark of 1 removes a served cost instead of being stored: b served with 3 and marked 1
      // ends up without an entry.
      if (mark.cost == 1) {
        work.costs.erase(tag);
      } else {
        work.costs[tag] = mark.cost;
      }
    } else if (mark.costOK) {
      notes.push_back(fmt::format("cost of outbound #{} ignored: the outbound has no tag", i));
    }
  }

  for (size_t i = 0; i < list.size(); ++i) {
    ConfigNode& ob = list[i];
    if (!ob.IsMap() || !xrayLegsIsAWG(ob)) continue;
    const std::string tag = xrayText(ob, "tag");
    std::string reason;
    // The checks build on each other: settings must be a map before they can be parsed, and the
    // first failure supplies the reason.
    if (tag.empty()) {
      reason = "the awg outbound has no tag";
    } else if (!xrayMap(ob, "settings")) {
      reason = "the awg outbound has no settings";
    } else if (auto parsed = parseAWGConfig(*xrayMap(ob, "settings")); !parsed.ok()) {
      reason = xrayLegsReason(parsed.error());
    }
    if (!reason.empty()) {
      std::string name = placeName(tag, i);
      std::string masked = awgMaskObfsValues(reason);
      // Overwriting in place keeps the positions of later outbounds, and with them their #n names.
      // The tag was copied above, because ob no longer holds the old node after this.
      ob = xrayBlackhole(tag);
      addDropped(name, masked, "awg");
      notes.push_back(fmt::format("awg leg {} dropped: {}", name, masked));
      continue;
    }
    // Unknown keys lead to a note, but the leg is kept.
    auto unknown = awgUnknownKeys(*xrayMap(ob, "settings"));
    if (!unknown.empty()) {
      notes.push_back(fmt::format("awg leg {}: unrecognised key(s) {} are NOT reaching the device — if one is an "
                                  "obfuscation parameter the leg will fail silently",
                                  tag, xrayJoin(unknown, ", ")));
    }
    std::string hop = xrayLegsDropAWGChain(ob);
    if (!hop.empty()) {
      notes.push_back(fmt::format("awg leg {}: its own chain (proxySettings / sockopt.dialerProxy → {}) dropped — an "
                                  "AWG leg dials only through its own device",
                                  tag, hop));
    }
  }

  xrayTagIndex idx = xrayLegsTagMap(outbounds);
  for (const auto& t : required) {
    auto it = idx.find(t);
    // A required tag that names a proxy needs nothing more.
    if (it != idx.end() && xrayLegsIsProxy(it->second)) continue;
    // A tag the preparation already dropped is a blackhole with its reason.
    if (it != idx.end() && droppedIdx.count(t)) continue;
    if (it != idx.end()) {
      std::string proto = xrayLower(xrayText(*it->second, "protocol"));
      // The protocol was read first because the note needs it after the node is replaced. An
      // outbound that is a blackhole already stays as it is but is still recorded as dropped.
      if (!xrayLegsIsBlackhole(*it->second)) *it->second = xrayBlackhole(t);
      addDropped(t, fmt::format("the required tag names a {} outbound, not a proxy leg", proto), "");
      notes.push_back(fmt::format("required: {} is a {} outbound, not a leg — the tunnel blocks", t, proto));
    } else {
      list.push_back(xrayBlackhole(t));
      // The index points into the list, and push_back may move its elements, so it is rebuilt
      // before the next lookup.
      idx = xrayLegsTagMap(outbounds);
      addDropped(t, "required leg missing from the config", "");
      notes.push_back(fmt::format("requiredLegs: {} is not in the config", t));
    }
  }
  cfg.Set("outbounds", hadList ? std::move(outbounds) : ConfigNode());
  work.required = required;
  if (!required.empty()) {
    for (auto& n : xrayLegsApplyMandate(cfg, required)) notes.push_back(std::move(n));
  }
  // The mandate may have removed outbounds. Costs of tags that are gone, or that were served for
  // unknown tags, are dropped here.
  if (!work.costs.empty()) {
    std::set<std::string> tags;
    if (const ConfigNode* obs = xrayOutbounds(cfg)) {
      for (const auto& ob : obs->AsList()) {
        if (ob.IsMap() && !xrayText(ob, "tag").empty()) tags.insert(xrayText(ob, "tag"));
      }
    }
    for (auto it = work.costs.begin(); it != work.costs.end();) {
      it = tags.count(it->first) ? std::next(it) : work.costs.erase(it);
    }
  }
  // With nothing to record, no qxLegs key is written back.
  if (auto m = work.asMap()) cfg.Set("qxLegs", std::move(*m));
  for (auto& n : xrayLegsPrefixNotes(cfg)) notes.push_back(std::move(n));
  return notes;
}

}  // namespace config
