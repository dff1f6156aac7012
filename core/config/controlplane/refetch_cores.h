// The refetch's conversions of a served node for the live "xray" and "awg"
// cores, installed at start beside the cores themselves:
//
//   config::installRefetchCoreConverters();
//
// xray: the node's first hop must read, then the engine configuration
// pipeline makes the configuration; its notes go to the refetch log.
// awg: the node's first hop must read; the node goes on as JSON.
// singbox: a "vless" or "hysteria2" node becomes its one-outbound document;
// a "singbox" node the prepared document, refused when the platform would
// refuse it (the running document stays), with the preparation's notes.
#pragma once

namespace config {

void installRefetchCoreConverters();

}  // namespace config
