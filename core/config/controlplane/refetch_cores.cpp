#include "core/config/controlplane/refetch_cores.h"

#include "core/config/awg/awg_uapi.h"
#include "core/config/controlplane/refetch.h"
#include "core/config/xray/pipeline.h"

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
  for (const auto& note : r.notes) fetchLog(rc.sink, "fresh xray config normalized: {}", note);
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
