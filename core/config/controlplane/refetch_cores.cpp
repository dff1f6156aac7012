#include "core/config/controlplane/refetch_cores.h"

#include "core/config/awg/awg_uapi.h"
#include "core/config/controlplane/refetch.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/xray/pipeline.h"
#include "core/config/xraycore/xray_transport.h"

namespace config {
namespace {

std::string typeOf(const configyaml::ConfigNode& n) {
  return n.IsMap() && n["$type"].IsString() ? n["$type"].AsString() : "";
}

refetchConversion xrayConversion(const configyaml::ConfigNode& node, const refetchCtx& rc) {
  refetchConversion c;
  if (typeOf(node) != "xray") {
    c.notType = true;
    return c;
  }
  auto hop = XrayFirstHopForParse(node);
  if (!hop.isXray || hop.err) {
    c.notType = true;
    c.firstHopErr = hop.err;
    return c;
  }
  auto r = xrayPipelineJSON(node);
  if (r.err) {
    c.err = r.err;
    return c;
  }
  for (const auto& note : r.notes) {
    if (xrayNoteForLog(note)) fetchLog(rc.sink, "fresh xray config normalized: {}", note);
  }
  // The node's TLS fingerprint extras go with it to the next build (an empty
  // record when it has none, replacing an earlier fetch's).
  setFreshXrayUTLSExtras(std::make_shared<const xrayUTLSExtras>(xrayUTLSExtrasFrom(node)));
  c.cfg = std::move(r.json);
  return c;
}

refetchConversion awgConversion(const configyaml::ConfigNode& node, const refetchCtx&) {
  refetchConversion c;
  if (typeOf(node) != "awg") {
    c.notType = true;
    return c;
  }
  auto hop = AWGFirstHopForParse(node);
  if (!hop.isAWG || hop.err) {
    c.notType = true;
    c.firstHopErr = hop.err;
    return c;
  }
  c.cfg = configNodeJSON(node);
  if (c.cfg.empty()) c.err = base::NewError("the node has no JSON form");
  return c;
}

}  // namespace

void installRefetchCoreConverters() {
  setRefetchConverter("xray", xrayConversion);
  setRefetchConverter("awg", awgConversion);
}

}  // namespace config
