#include "core/startup/startup.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config/awg/awg_core.h"
#include "core/config/controlplane/doh.h"
#include "core/config/controlplane/install.h"
#include "core/config/controlplane/refetch_cores.h"
#include "core/config/controlplane/refetch.h"
#include "core/config/legs/engine_install.h"
#include "core/config/legsvc/publication.h"
#include "core/config/legs/plan.h"
#include "core/config/liveness/install.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/splitbypass/install.h"
#include "core/config/xray/pipeline.h"
#include "core/config/xray/resolve.h"
#include "core/config/singbox/sb_core.h"
#include "platform/singbox/registry.h"
#include "core/config/xraycore/xray_transport.h"
#include "core/methods/check.h"
#include "core/methods/parse_tunnel_config.h"
#include "platform/engine/instance.h"

namespace vestrel {

namespace {

// An outbound of the node's engine configuration that the engine would not
// build (a TLS certificate given as a file, an unknown protocol, ...).  The
// check then leaves the answer to a parse-only build, which refuses with the
// build's own text, or builds with that leg blackholed where the build
// would: the check and the start never disagree.  AmneziaWG outbounds are
// lifted out of the engine's configuration by the build and not asked here.
base::Error xrayOutboundRefused(const configyaml::ConfigNode& transport) {
  auto normalized = config::xrayPipelineJSON(transport);
  if (normalized.err) return normalized.err;
  auto doc = nlohmann::json::parse(normalized.json, nullptr, false);
  if (!doc.is_object() || !doc.contains("outbounds") || !doc["outbounds"].is_array()) return {};
  for (const auto& outbound : doc["outbounds"]) {
    if (outbound.is_object() && outbound.value("protocol", "") == "awg") continue;
    if (base::Error e = engine::CheckOutboundJSON(outbound.dump())) return e;
  }
  return {};
}

// The "xray" core's answers to the tunnel-configuration check, the engine
// behind its leg plan, the resolver of its server names (DNS over HTTPS
// outside the tunnel) and the network-change signal of its download-leg
// memo.
void installXrayLookups() {
  config::installXrayEngineOps();
  config::setXrayResolveHostHook(
      [](const std::string& host, bool) { return config::resolveServerDomainIfNeeded(host); });
  auto hooksNow = config::runtimeHooks();
  config::coreRuntimeHooks hooks = hooksNow ? *hooksNow : config::coreRuntimeHooks{};
  hooks.xrayDownloadLegNetworkChanged = config::xrayDownloadLegNetworkChanged;
  config::setCoreRuntimeHooks(std::move(hooks));
  // The configuration refetch refuses a fresh node of another core that
  // names required legs (the fresh "xray" node's conversion is registered
  // with the other cores' by installRefetchCoreConverters).
  config::setLegRefuseRequired(config::legRefuseRequired);
  ParseLookups l = CurrentParseLookups();
  l.xrayFirstHop = [](const configyaml::ConfigNode& transport) {
    auto r = config::XrayFirstHopForParse(transport);
    if (r.isXray && !r.err) r.err = xrayOutboundRefused(transport);
    return FirstHopLookup{r.firstHop, r.isXray, r.err};
  };
  l.xrayRequired = [](const configyaml::ConfigNode& transport) { return config::XrayRequiredForParse(transport); };
  // A "singbox" node's first hop is read from its document without
  // starting an instance.
  l.singboxFirstHop = [](const configyaml::ConfigNode& transport) {
    const auto* type = transport.IsMap() ? transport.Find("$type") : nullptr;
    if (!type || !type->IsString() || type->AsString() != "singbox") return FirstHopLookup{};
    auto doc = config::singboxPipelineJSON(transport);
    if (!doc) return FirstHopLookup{"", true, doc.error()};
    // A document the platform refuses goes on to the build, which names
    // the refusal.
    auto o = singbox::DecodeOptions(std::string_view(*doc), *singbox::DefaultRegistries());
    if (!o) return FirstHopLookup{"", true, o.error()};
    // A cycle of groups anywhere in the document, not only on the way to
    // the first hop, is refused as the build would refuse it.
    if (base::Error e = singbox::CheckOutboundGraph(*o)) return FirstHopLookup{"", true, e};
    return FirstHopLookup{config::singboxFirstHop(*doc), true, {}};
  };
  SetParseLookups(std::move(l));
}

}  // namespace

void StartCore() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Supervision first: the root package's hooks refine the UDP path
    // identity that supervision installs a plain form of.
    config::installSupervision();
    InstallCoreHooks();
    config::InstallSplitBypass();
    config::installControlPlane();
    // After the control plane: the refetch's leg values come from here.
    config::installLegPublication();
    config::installRefetchCoreConverters();
    installXrayLookups();
    config::installAWG();
    config::installXray();
    config::installSingbox();
  });
}

}  // namespace vestrel
