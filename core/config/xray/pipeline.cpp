/*
 * Turns a node into the JSON the engine starts with, plus notes on what was changed. Intake
 * produces bytes, and the normaliser decodes them into one tree that the steps edit in place in a
 * fixed order, adding their notes to one list. Sections are dropped and keys folded first, so
 * later steps can look keys up by their canonical names. Log, policy and probes are forced near
 * the end, on the outbounds that are left. Errors travel in the result's err field, with the JSON
 * left empty.
 */
#include "core/config/xray/pipeline.h"

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/legs/narrow.h"
#include "core/config/legs/prepare.h"
#include "core/config/xray/awg_detach.h"
#include "core/config/xray/dnsguard.h"
#include "core/config/xray/fold.h"
#include "core/config/xray/hysteria.h"
#include "core/config/xray/intake.h"
#include "core/config/xray/policy.h"
#include "core/config/xray/strip.h"
#include "core/config/xray/xhttp.h"

namespace config {

namespace {

// The top-level sections the client never hands to the engine.
bool droppedSection(std::string_view key) {
  // The comparison ignores letter case because this runs before the keys are folded: "INBOUNDS"
  // and "API" must go as well.
  static constexpr std::string_view kDropped[] = {"inbounds", "api",     "metrics",   "stats",
                                                  "reverse",  "fakedns", "transport", "services"};
  for (auto d : kDropped) {
    if (xrayKeyEqualFold(key, d)) return true;
  }
  return false;
}

bool nonEmptyOutbounds(const ConfigNode& cfg) {
  const ConfigNode* obs = xrayOutbounds(cfg);
  return obs && obs->size() > 0;
}

// The default stands for numbers only because the caller has already turned null into an empty
// object and let objects through.
const char* kindName(const ConfigNode& v) {
  switch (v.kind()) {
    case ConfigNode::Kind::List: return "array";
    case ConfigNode::Kind::String: return "string";
    case ConfigNode::Kind::Bool: return "bool";
    default: return "number";
  }
}

void append(std::vector<std::string>& notes, std::vector<std::string> more) {
  for (auto& n : more) notes.push_back(std::move(n));
}

// Starts from a copy of the served section, so its other keys survive. The level is trimmed and
// lowered for the comparison only: " Error " passes and keeps its spelling, while "debug" or a
// missing level becomes "warning".
void forceLog(ConfigNode& cfg) {
  ConfigNode log = ConfigNode::Map();
  if (const ConfigNode* l = xrayMap(cfg, "log")) log = *l;
  log.Set("access", "none");
  log.Set("dnsLog", false);
  log.Set("error", "none");
  std::string level = xrayLower(xrayTrim(xrayText(log, "loglevel")));
  if (level != "none" && level != "error" && level != "warning") log.Set("loglevel", "warning");
  cfg.Set("log", std::move(log));
}

}  // namespace

xrayPipelineResult xrayNormalizeJSONWith(std::string_view json, const xrayLegSiblings& siblings) {
  xrayPipelineResult r;
  std::string_view rest;
  auto decoded = xrayDecodeFirstJSON(json, &rest);
  if (!decoded.ok()) {
    r.err = base::Wrap("xray config is not a JSON object", decoded.error());
    return r;
  }
  ConfigNode cfg = std::move(*decoded);
  // A null document becomes an empty object, so it fails below for want of outbounds and not as a
  // wrong type.
  if (cfg.IsNull()) cfg = ConfigNode::Map();
  if (!cfg.IsMap()) {
    r.err = base::Wrap("xray config is not a JSON object",
                       base::NewError(fmt::format("json: cannot unmarshal {} into an object", kindName(cfg))));
    return r;
  }
  std::vector<std::string> notes;
  // The bytes are counted after trimming: two spaces and 20 letters are reported as 20, with the
  // first 16 quoted.
  std::string trailing = xrayTrim(rest);
  if (!trailing.empty()) {
    notes.push_back(fmt::format(
        "ignored {} trailing byte(s) after the JSON object ({}) — the engine's own loader ignores them too",
        trailing.size(), goQuote(cutText(trailing, 16))));
  }
  auto& m = cfg.AsMap();
  // erase() hands back the next position, so the iterator moves on only when the entry is kept.
  for (auto it = m.begin(); it != m.end();) {
    it = droppedSection(it->first) ? m.erase(it) : it + 1;
  }
  // The awg settings are detached while the keys are folded, and restore() must run before the
  // steps below read the configuration.
  auto restore = xrayDetachAWGSettings(cfg);
  auto records = xrayCanonicalizeKeys(cfg);
  restore();
  if (!nonEmptyOutbounds(cfg)) {
    r.err = base::NewError("xray config has no outbounds");
    return r;
  }
  if (!records.empty()) notes.push_back(xrayFoldNote(records));

  append(notes, xrayStripGeoAssets(cfg));
  append(notes, xrayStripHostRouting(cfg));
  append(notes, xrayGuardDNSDirect(cfg));
  append(notes, xrayStripRuleWebhooks(cfg));
  append(notes, xrayStripVLESSReverse(cfg));
  append(notes, xrayMigrateHysteriaSettings(cfg));
  // Read once so that both window steps act on the same value, even if the setting changes
  // meanwhile.
  const bool hy2Windows = xrayHysteriaWindowsOn();
  append(notes, xrayCapHysteriaQUICWindows(cfg, hy2Windows));
  append(notes, xrayGuardHysteria(cfg, hy2Windows));
  append(notes, xrayStripMasterKeyLog(cfg));
  append(notes, xrayDropAddresslessDownloadSettings(cfg));
  append(notes, xrayGuardXHTTP(cfg));
  append(notes, xrayGuardXHTTPMore(cfg));
  append(notes, xrayXHTTPStreamWindowNote(cfg, xrayXHTTPStreamWindow()));
  append(notes, xrayFingerprintNotes(cfg));
  append(notes, xrayLegsPrepare(cfg, siblings));

  // Checked again because the steps above edit the outbounds, and the policy step below
  // dereferences the list without a check of its own.
  if (!nonEmptyOutbounds(cfg)) {
    r.err = base::NewError("xray config has no outbounds");
    return r;
  }
  forceLog(cfg);
  {
    const ConfigNode* served = cfg.Find("policy");
    ConfigNode policy = xrayNormalizePolicy(served ? *served : configyaml::NullNode(), *xrayOutbounds(cfg));
    cfg.Set("policy", std::move(policy));
  }
  // The served probes are constrained before an observatory is added. The added one already
  // carries the check URL and interval, and only that one is narrowed.
  append(notes, xrayConstrainProbes(cfg));
  if (auto added = xrayEnsureObservatory(cfg); !added.empty()) {
    append(notes, std::move(added));
    append(notes, xrayLegsNarrowInjectedObservatory(cfg));
  }
  if (const ConfigNode* routing = xrayMap(cfg, "routing")) {
    const ConfigNode* rules = xrayList(*routing, "rules");
    const ConfigNode* bals = xrayList(*routing, "balancers");
    size_t nr = rules ? rules->size() : 0, nb = bals ? bals->size() : 0;
    if (nr > 0 || nb > 0) {
      notes.push_back(fmt::format(
          "routing has {} rule(s) and {} balancer(s): firstHop and the route line describe outbounds[0] — "
          "outbounds[0] is the engine's default route, which may not be the outbound a rule or balancer picks",
          nr, nb));
    }
  }
  // The default bind interface and the Linux routing mark are stamped only
  // on platforms that set them; this build sets neither.
  auto encoded = xrayEncode(cfg);
  // Unlike the earlier errors, an encoding failure still hands back the notes gathered so far.
  if (!encoded.ok()) {
    r.err = encoded.error();
    r.notes = std::move(notes);
    return r;
  }
  r.json = std::move(*encoded);
  r.notes = std::move(notes);
  return r;
}

// The sibling overrides are read from the node itself, since they are not part of the JSON that
// the intake returns.
xrayPipelineResult xrayPipelineJSON(const ConfigNode& node) {
  auto json = xrayConfigToJSON(node);
  if (!json.ok()) {
    xrayPipelineResult r;
    r.err = json.error();
    return r;
  }
  return xrayNormalizeJSONWith(*json, xrayLegSiblingsFrom(node));
}

// The type must match exactly: "Xray" gives isXray false and no error. A pipeline failure keeps
// isXray true, so a caller can tell a broken xray node from another kind of node.
xrayFirstHopResult XrayFirstHopForParse(const ConfigNode& node) {
  xrayFirstHopResult r;
  if (!node.IsMap() || !node["$type"].IsString() || node["$type"].AsString() != "xray") return r;
  r.isXray = true;
  auto p = xrayPipelineJSON(node);
  if (p.err) {
    r.err = p.err;
    return r;
  }
  r.firstHop = xrayFirstHop(p.json);
  return r;
}

}  // namespace config
