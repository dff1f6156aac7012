// Server-name pre-resolution: before an engine instance is built, the server
// names of its outbounds and of XHTTP download legs are resolved outside the
// tunnel and written into the configuration as IP addresses, while the names
// stay where TLS and the transports still need them (TLS and REALITY server
// name, WebSocket, HTTPUpgrade and XHTTP Host, gRPC authority).
//
// Only answers that parse as IP addresses are pinned.  No lookup can hold a
// build: server lookups run in parallel (8 at a time) under an overall
// deadline, download lookups under their own 4 s limit with a small memo of
// recent answers and failures.
//
// Thread-safety: xrayResolveServers may run on any task; the download memo
// is guarded by its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/values.h"

namespace config {

// The resolver: host -> IPv4 address text found outside the tunnel, or
// empty.  Installed at start by the control plane (DNS over HTTPS); until
// then nothing is resolved and the engine resolves names itself.
using xrayResolveFn = std::function<std::string(const std::string& host, bool flag)>;
void setXrayResolveHostHook(xrayResolveFn fn);
std::string xrayResolveHost(const std::string& host, bool flag);

// The longest the server lookups of one pass may take together (default
// 12 s); names without an answer by then keep their domain.
void setXrayResolveDeadline(std::chrono::milliseconds d);

std::string xrayResolveServers(std::string_view json);

// Answers of `domains` (distinct, non-empty), resolved in parallel at most 8
// at a time when `parallel`; `limit` 0 waits for every answer.
std::map<std::string, std::string> xrayResolveDomainsWithin(const std::vector<std::string>& domains, bool parallel,
                                                            std::chrono::milliseconds limit,
                                                            const std::function<std::string(const std::string&)>& resolve);

void xrayPinDomain(ConfigNode& streamSettings, const std::string& domain);
std::string xrayPinHostKey(std::string_view host);

// ---- XHTTP download legs ----
ConfigNode* xrayDirectDownloadSettings(ConfigNode& outbound);
bool xrayDownloadDomainPinnable(const ConfigNode& download);
void xrayPinDownloadDomain(ConfigNode& download, const std::string& domain);
// A network change: remembered failures are forgotten.
void xrayDownloadLegNetworkChanged();

// Timing of the download lookups (tests shorten them).
struct xrayDownloadTiming {
  std::chrono::milliseconds deadline{4000};
  std::chrono::milliseconds ttl{60000};
  std::chrono::milliseconds costly{1000};
};
void setXrayDownloadTiming(xrayDownloadTiming t);
// Forgets every remembered answer and failure (tests).
void xrayDownloadLegMemoReset();

}  // namespace config
