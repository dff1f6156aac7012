/*
 * Turns loosely typed leg settings into checked records and back, and picks the modes that follow
 * from them. Text, tag list, cost and tolerance readers form the base; qxLegsRead applies them to
 * the qxLegs object, and meta() reduces the result to the form its consumers use. Bad values are
 * dropped or become "unset" instead of raising an error, so defaults are chosen late, in the mode
 * choosers. The outbound predicates at the end depend only on the protocol text.
 */
#include "core/config/legs/meta.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xray/fold.h"
#include "core/config/xray/intake.h"

namespace config {

// Null, lists and maps give an empty text, which the callers treat as "no value". Floats are
// written without an exponent, so 1e21 becomes a 1 followed by 21 zeros.
std::string xrayLegsText(const ConfigNode& v) {
  switch (v.kind()) {
    case ConfigNode::Kind::String: return xrayTrim(v.AsString());
    case ConfigNode::Kind::Int: return std::to_string(v.AsInt());
    case ConfigNode::Kind::Float: return goFloatPlain(v.AsFloat());
    case ConfigNode::Kind::Bool: return v.AsBool() ? "true" : "false";
    default: return "";
  }
}

std::vector<std::string> xrayLegsTagList(const ConfigNode& v) {
  std::vector<std::string> texts;
  if (v.IsList()) {
    for (const auto& e : v.AsList()) texts.push_back(xrayLegsText(e));
  } else {
    texts.push_back(xrayLegsText(v));
  }
  std::vector<std::string> out;
  for (const auto& t : texts) {
    // List elements are split at commas too, so ["a,b","c"] and "a, b,,c" both give a, b, c. Order
    // and duplicates are kept; xrayLegsSortedSet removes the duplicates where that matters.
    for (const auto& part : xraySplit(t, ',')) {
      std::string p = xrayTrim(part);
      if (!p.empty()) out.push_back(p);
    }
  }
  return out;
}

bool xrayLegsTruthy(const ConfigNode& v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsFloat()) return v.AsFloat() != 0;
  if (v.IsString()) {
    std::string t = xrayLower(xrayTrim(v.AsString()));
    return t == "1" || t == "yes" || t == "true";
  }
  // Integers end up here: 2 is true and 0 is false. Null, lists and maps have an empty text and
  // are false.
  std::string t = xrayLegsText(v);
  return !(t.empty() || t == "0" || t == "false");
}

namespace {

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double d = 0;
  const char* b = s.data();
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), d);
  // The number must use up the whole text; "2.5x" is refused and not read as 2.5.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

std::optional<double> xrayLegsCost(const ConfigNode& v) {
  std::optional<double> d;
  if (v.IsFloat()) {
    d = v.AsFloat();
  } else if (v.IsString()) {
    d = parseFloat(xrayTrim(v.AsString()));
  } else {
    std::string t = xrayLegsText(v);
    // Booleans are no costs, and an empty text means null, a list or a map. What remains is an
    // integer, parsed from its digits.
    if (t.empty() || t == "true" || t == "false") return std::nullopt;
    d = parseFloat(t);
  }
  // std::from_chars also reads "inf" and "nan", hence the finite check. A cost below 1, such as
  // 0.5, counts as not given.
  if (!d || !std::isfinite(*d) || *d < 1) return std::nullopt;
  return d;
}

std::optional<int64_t> xrayLegsParseTolerance(std::string_view text) {
  std::string t = xrayTrim(text);
  if (t.empty()) return std::nullopt;
  const char* b = t.data();
  const char* e = t.data() + t.size();
  if (*b == '+') ++b;
  int64_t v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  // Accepts -1 for "unset" and 0 to kLegToleranceMaxMs, both ends included. 5001 and -2 are
  // refused, and so is "300.5", because parsing stops at the point.
  if (v == -1 || (v >= 0 && v <= kLegToleranceMaxMs)) return v;
  return std::nullopt;
}

std::vector<std::string> xrayLegsSortedSet(const std::vector<std::string>& tags) {
  std::set<std::string> s;
  for (const auto& t : tags) {
    if (!t.empty()) s.insert(t);
  }
  return {s.begin(), s.end()};
}

qxLegs qxLegsRead(const ConfigNode& v) {
  qxLegs r;
  if (!v.IsMap()) return r;
  auto pick = [&](std::string_view key, std::string_view a, std::string_view b) -> std::string {
    const ConfigNode* x = v.Find(key);
    if (!x) return "";
    std::string t = xrayLower(xrayLegsText(*x));
    // An unknown word becomes empty, just like a missing key, so the mode choosers fall through to
    // their next source.
    return t == a || t == b ? t : "";
  };
  r.select = pick("select", "glue", "xray");
  r.probe = pick("probe", "lazy", "rank");
  r.udp = pick("udp", "search", "follow");
  if (const ConfigNode* t = v.Find("tolerance")) {
    auto ms = xrayLegsParseTolerance(xrayLegsText(*t));
    // Zero is a real setting and must stay distinct from -1, which stands for missing, malformed
    // and out-of-range values alike.
    r.tolerance = ms && *ms >= 0 ? *ms : -1;
  }
  if (const ConfigNode* req = v.Find("required")) r.required = xrayLegsTagList(*req);
  if (const ConfigNode* costs = xrayMap(v, "costs")) {
    for (const auto& [k, c] : costs->AsMap()) {
      if (k.empty()) continue;
      // A bad cost drops only its own entry; the other tags keep theirs.
      if (auto d = xrayLegsCost(c)) r.costs[k] = *d;
    }
  }
  if (const ConfigNode* dropped = xrayList(v, "dropped")) {
    for (const auto& e : dropped->AsList()) {
      if (!e.IsMap()) continue;
      r.dropped.push_back({xrayText(e, "tag"), xrayText(e, "why"), xrayText(e, "kind")});
    }
  }
  return r;
}

std::optional<ConfigNode> qxLegs::asMap() const {
  ConfigNode m = ConfigNode::Map();
  if (!select.empty()) m.Set("select", select);
  if (!probe.empty()) m.Set("probe", probe);
  if (!udp.empty()) m.Set("udp", udp);
  // Zero is written out and -1 is left out, so reading the object back gives the same tolerance.
  if (tolerance >= 0) m.Set("tolerance", tolerance);
  if (!required.empty()) {
    ConfigNode l = ConfigNode::List();
    for (const auto& t : required) l.Append(t);
    m.Set("required", std::move(l));
  }
  if (!costs.empty()) {
    ConfigNode c = ConfigNode::Map();
    for (const auto& [k, v] : costs) c.Set(k, v);
    m.Set("costs", std::move(c));
  }
  if (!dropped.empty()) {
    ConfigNode l = ConfigNode::List();
    for (const auto& d : dropped) {
      ConfigNode e = ConfigNode::Map({{"tag", d.tag}, {"why", d.why}});
      if (!d.kind.empty()) e.Set("kind", d.kind);
      l.Append(std::move(e));
    }
    m.Set("dropped", std::move(l));
  }
  if (m.size() == 0) return std::nullopt;
  return m;
}

xrayLegsMeta qxLegs::meta() const {
  xrayLegsMeta m;
  m.Select = select;
  m.Probe = probe;
  m.UDP = udp;
  // The record holds required tags as served, possibly repeated or empty; consumers rely on the
  // sorted set made here.
  m.Required = xrayLegsSortedSet(required);
  m.Costs = costs;
  for (const auto& d : dropped) m.Dropped.push_back({d.tag, d.why});
  // The range is checked again because a record can be filled without qxLegsRead: a tolerance of
  // 7000 set directly becomes -1.
  m.ToleranceMs = tolerance >= 0 && tolerance <= kLegToleranceMaxMs ? tolerance : -1;
  return m;
}

qxLegs qxLegsTake(ConfigNode& cfg) {
  auto v = xrayTakeFold(cfg, "qxLegs");
  if (!v) return {};
  return qxLegsRead(*v);
}

qxLegs qxLegsOfJSON(std::string_view json) {
  auto cfg = xrayDecodeObject(json);
  if (!cfg) return {};
  // Unlike qxLegsTake, this finds the key in its exact spelling only. Text that does not decode to
  // an object gives the empty record.
  const ConfigNode* v = cfg->Find("qxLegs");
  return v ? qxLegsRead(*v) : qxLegs{};
}

xrayLegsMeta xrayLegsMetaOf(std::string_view json) { return qxLegsOfJSON(json).meta(); }

xrayLegSiblings xrayLegSiblingsFrom(const ConfigNode& node) {
  xrayLegSiblings s;
  if (!node.IsMap()) return s;
  // The words are lower-cased but not checked, so "auto" passes through; the mode choosers skip
  // words they do not know.
  if (const ConfigNode* v = xrayGetFold(node, "legSelect")) s.legSelect = xrayLower(xrayLegsText(*v));
  if (const ConfigNode* v = xrayGetFold(node, "legProbe")) s.legProbe = xrayLower(xrayLegsText(*v));
  if (const ConfigNode* v = xrayGetFold(node, "legUdp")) s.legUdp = xrayLower(xrayLegsText(*v));
  if (const ConfigNode* v = xrayGetFold(node, "requiredLegs")) s.requiredLegs = xrayLegsTagList(*v);
  if (const ConfigNode* v = xrayGetFold(node, "legTolerance")) s.legTolerance = xrayLegsText(*v);
  return s;
}

// The override wins over the metadata, and "glue" is the last resort. An unknown override such as
// "other" is skipped and does not hide a valid metadata value.
std::string xrayLegsSelectMode(std::string_view override, const xrayLegsMeta& m) {
  std::string o = xrayLower(xrayTrim(override));
  if (o == "glue" || o == "xray") return o;
  if (m.Select == "glue" || m.Select == "xray") return m.Select;
  return "glue";
}

std::string xrayLegsProbeModeIn(const xrayLegsMeta& m, const legPolicy& p) {
  std::string o = xrayLower(xrayTrim(p.legProbe));
  if (o == "lazy" || o == "rank") return o;
  if (m.Probe == "lazy" || m.Probe == "rank") return m.Probe;
  return "rank";
}

base::Error legRefuseRequired(const ConfigNode& node, std::string_view form) {
  const ConfigNode* v = node.IsMap() ? xrayGetFold(node, "requiredLegs") : nullptr;
  // A value such as " , ," holds no tag and is not refused. The empty error means the form may be
  // used.
  if (!v || xrayLegsTagList(*v).empty()) return {};
  return base::Errorf("required legs cannot be honoured by the {} form", form);
}

bool xrayLegsIsAWG(const ConfigNode& outbound) {
  return outbound.IsMap() && xrayKeyEqualFold(xrayTrim(xrayText(outbound, "protocol")), "awg");
}

bool xrayLegsIsBlackhole(const ConfigNode& outbound) {
  std::string p = xrayLower(xrayText(outbound, "protocol"));
  return p == "blackhole" || p == "block";
}

bool xrayLegsIsProxy(const ConfigNode* outbound) {
  if (!outbound) return false;
  std::string p = xrayLower(xrayText(*outbound, "protocol"));
  // Works by exclusion: a protocol not listed here, or none at all, counts as a proxy.
  return !(p == "freedom" || p == "direct" || p == "blackhole" || p == "block" || p == "dns" || p == "loopback");
}

}  // namespace config
