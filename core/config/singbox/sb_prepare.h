// Preparing a served options document before an instance starts.
//
//   utlsStampResult report;
//   auto doc = singboxPipelineJSON(node, &report);   // the document to start
//   ... decode, singboxEnforceTypedOptions(&opts) ...
//   logUTLSStamp(report);                             // its notes, in order
//
// The steps, in the pipeline's order: the node's ClientHello extras
// stamped into the outbounds' uTLS blocks (QUIC outbounds lose theirs), the
// hysteria2 wire settings pinned, experimental debug/cache settings removed,
// unsupported components noted, DNS routing that the core ignores noted,
// and the DNS block replaced by the core's own resolver with routing marks
// dropped.  Only the last step can fail (a document that is not a JSON
// object); every other step passes what it cannot read on unchanged.
//
// The typed gate repeats the decisive rules on decoded options, for
// documents that reach an instance without the pipeline (the rebuild).
//
// Thread-safety: pure functions apart from reading the memory ceiling.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/config/liveness/supervisor.h"
#include "core/configyaml/node.h"
#include "platform/base/result.h"
#include "platform/singbox/options.h"

namespace config {

// What the preparation changed and noticed, for the route log.
struct utlsStampResult {
  int applied = 0;                      // outbounds stamped with the ClientHello extras
  int stripped = 0;                     // QUIC outbounds whose uTLS/REALITY block went
  std::vector<std::string> notes;       // logged with "[utls] "
  std::vector<std::string> unsupported; // logged with "[singbox] "
  bool strippedDebug = false;           // experimental debug/cache settings went
  std::vector<std::string> routeNotes;  // logged as they are
};

std::pair<std::string, utlsStampResult> stampUTLSExtras(std::string document, std::string raw, bool disablePQ);
// The hysteria2 wire pin; windows are pinned only under a small memory
// ceiling (pinSingboxWireDefaults decides).
std::pair<std::string, std::vector<std::string>> pinSingboxWireDefaultsFor(std::string document, bool pinWindows);
std::pair<std::string, std::vector<std::string>> pinSingboxWireDefaults(std::string document);
bool singboxPinsHy2Windows();
// A receive window counts as served when present and unreadable or not 0.
bool singboxHy2WindowServed(const nlohmann::json& value);
std::pair<std::string, bool> singboxSanitizeExperimental(std::string document);
std::vector<std::string> singboxUnsupportedFeatures(std::string_view document);

// DNS routing the core does not follow.
std::vector<std::string> singboxDNSDirectNotes(std::string_view document);
bool sbRuleTargetsDirect(const nlohmann::json& rule, const std::set<std::string>& directTags);
bool sbRuleCarriesDNS(const nlohmann::json& rule, int depth);

// The DNS block replaced, the route's domain resolver pinned, routing marks
// dropped (each drop goes to `note`, which may be empty).
base::Result<std::string> injectDefaultDNSNotes(std::string_view document,
                                                const std::function<void(std::string)>& note);
void dropRouteDefaultMark(nlohmann::json& route, const std::function<void(std::string)>& note);
void stripOutboundRoutingMarks(nlohmann::json& document, const std::function<void(std::string)>& note);

// The typed gate: true when experimental debug/cache settings were cleared.
bool singboxEnforceTypedOptions(singbox::Options* options);
bool singboxCapHy2QUICWindows(singbox::Hysteria2Outbound& o, bool pinWindows);

void logUTLSStamp(const utlsStampResult& report);

}  // namespace config
