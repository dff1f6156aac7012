/*
 * Turns a node served by the backend into configuration text for the live core, with one converter
 * per core kind and a common result type. A converter tests the node's type first and returns at
 * the first failure. A wrong type or an unreadable node sets notType, a failure while building the
 * text sets err, and cfg stays empty in both cases.
 */
#include "core/config/controlplane/refetch_cores.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/config/awg/awg_uapi.h"
#include "core/config/controlplane/refetch.h"
#include "core/config/liveness/supervisor.h"
#include "core/config/singbox/sb_core.h"
#include "core/config/singbox/sb_prepare.h"
#include "core/config/xray/pipeline.h"
#include "core/config/xraycore/xray_transport.h"
#include "platform/singbox/options.h"
#include "platform/singbox/registry.h"

namespace config {
namespace {

// A node that is not a map, or whose "$type" is not a string, gives "", which matches no
// converter's type and so ends as notType.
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
    // An unreadable first hop counts as notType too, but firstHopErr keeps the reason, which a
    // plain type mismatch leaves unset.
    c.notType = true;
    c.firstHopErr = hop.err;
    return c;
  }
  // A pipeline error returns before the fingerprint extras are stored below, so a node that fails
  // leaves the record of an earlier fetch in place.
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

// The live singbox core takes a one-server node as its one-outbound
// document (its server resolved outside the tunnel) and a "singbox" node as
// the document the build would start, refused here when the platform would
// refuse it: the running document stays.
refetchConversion singboxConversion(const configyaml::ConfigNode& node, const refetchCtx& rc) {
  refetchConversion c;
  const std::string type = typeOf(node);
  if (type == "vless" || type == "hysteria2") {
    auto doc = singleOutboundDocument(type, node, nullptr,
                                      [&rc](const std::string& host) { return reconnectResolveHost(rc, host); });
    if (!doc) {
      c.err = doc.error();
      return c;
    }
    c.cfg = std::move(*doc);
    return c;
  }
  if (type != "singbox") {
    c.notType = true;
    return c;
  }
  // Only success or failure of this intake matters; its output is dropped and the pipeline below
  // starts again from the node.
  if (auto intake = singboxConfigToJSON(node); !intake) {
    c.notType = true;
    c.firstHopErr = intake.error();
    return c;
  }
  utlsStampResult report;
  auto doc = singboxPipelineJSON(node, &report);
  if (!doc) {
    c.err = doc.error();
    return c;
  }
  // The checks run on the prepared text, not on the served node. The decoded options serve only to
  // find errors; the text itself becomes cfg.
  auto opts = singbox::DecodeOptions(std::string_view(*doc), *singbox::DefaultRegistries());
  if (!opts) {
    c.err = base::Wrap("parse singbox options", opts.error());
    return c;
  }
  if (base::Error e = singbox::CheckOutboundGraph(*opts)) {
    c.err = base::Wrap("parse singbox options", e);
    return c;
  }
  if (report.applied > 0 || report.stripped > 0 || !report.notes.empty()) {
    fetchLog(rc.sink, "fresh config uTLS stamp: applied={} stripped={} notes=[{}]", report.applied, report.stripped,
             fmt::join(report.notes, " "));
  }
  // The notes are logged after both checks, so a refused document reports its error without them.
  for (const auto& n : report.routeNotes) fetchLog(rc.sink, "fresh config: {}", n);
  if (report.strippedDebug) fetchLog(rc.sink, "fresh config: experimental.debug / cache_file REMOVED from the served config");
  c.cfg = std::move(*doc);
  return c;
}

}  // namespace

// The key is the kind of the live core, not the node's "$type": a "vless" node reaches
// singboxConversion under "singbox".
void installRefetchCoreConverters() {
  setRefetchConverter("xray", xrayConversion);
  setRefetchConverter("awg", awgConversion);
  setRefetchConverter("singbox", singboxConversion);
}

}  // namespace config
