// The configuration refetch: one request to one backend host for a fresh
// tunnel configuration of the user's location, and the judgement of its
// reply (a configuration for the live core, one for another core, or a
// verdict of the backend).  Every step writes one line to the refetch log;
// every failure ends with no fresh configuration ("SAME config").
//
//   auto url = reconnectBuildURL(host, token, "QUOLT", location, "recovery");
//   freshFetchResult r = reconnectFetchResultWith({ctx, sink}, url, code, refetchHTTPClient(), "xray", false);
//
// Requests of the sealed API are sealed and never sent in the clear; the
// reply is read up to 1 MiB; redirects to another host, or from https to
// http, are refused (the config URL carries the access token).
//
// The conversion of a served node for the live core is a registry per core
// kind (setRefetchConverter); the default converter checks the node's
// "$type" and hands the node on as JSON.
//
// Thread-safety: any number of refetches may run at once; the converters and
// hooks are installed at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/config/liveness/supervisor.h"
#include "core/config/supervision/reconnect_log.h"
#include "core/configyaml/node.h"
#include "platform/base/context.h"
#include "platform/http/client.h"

namespace config {

// The context of one refetch: the caller's deadline and its log sink.
struct refetchCtx {
  base::Context ctx;
  fetchLogSinkPtr sink;
};

// A refetch log line: into the sink when there is one, else at once.
void fetchLogText(const fetchLogSinkPtr& sink, std::string_view text);
template <typename... Args>
void fetchLog(const fetchLogSinkPtr& sink, fmt::format_string<Args...> f, Args&&... args) {
  fetchLogText(sink, fmt::format(f, std::forward<Args>(args)...));
}

// Letters, digits and "-_.~" kept, space as "+", every other byte %XX.
std::string queryEscape(std::string_view s);

// The leg values of the refetch query ("core", "sel", "dead", "req").
struct legRefetchValues {
  std::string core, sel, dead, req;
};
// Installed by the leg services; the default answers the live transport's
// core kind as "core" and nothing else.
void setLegRefetchQuery(std::function<legRefetchValues()> fn);

std::string reconnectBuildURL(std::string_view mirror, std::string_view token, std::string_view brand,
                              std::string_view location, std::string_view type);
std::string appendLegParams(std::string url, const legRefetchValues& leg);

// Redirect policy: none to follow; an error wrapping
// http::ErrUseLastResponse to stop and answer the redirect itself.
base::Error reconnectNoCrossHostRedirect(const http::Request& next,
                                         const std::vector<std::shared_ptr<const http::Request>>& via);
std::string effectiveHostPort(const http::URL& u);

// The direct-dialer slot: a platform may install a dialer that reaches the
// physical network; with one installed, mirror host names are resolved over
// the DoH resolvers and the address is dialled through it.  Empty here
// unless a test installs one.
void setReconnectDirectDialer(http::DialFunc fn);
http::DialFunc reconnectDirectDialerLoad();

// The dial outside the tunnel (10-second connect limit).
base::Result<base::StreamConnPtr> reconnectFetchDialContext(const base::Context& ctx, std::string_view address);
// A mirror host's address over the DoH resolvers, or "".
std::string reconnectResolveHost(const refetchCtx& rc, std::string_view host);

// A client whose connections go through the live transport (the default
// TLS settings, the refetch's redirect policy, 10 s per request).
http::Client tunnelHTTPClient(const liveTransportPtr& t);

// The process's refetch client (10 s per request).
std::shared_ptr<const http::Client> refetchHTTPClient();

// ---- Judging ----

bool reconnectBackendVerdict(const configyaml::ConfigNode& doc);
int reconnectAccountVerdict(int status, const configyaml::ConfigNode& doc);
std::pair<std::string, bool> reconnectRequiredVerdict(const configyaml::ConfigNode& doc);
std::string sbMapKeys(const configyaml::ConfigNode& m);
std::string refetchBodySize(size_t got, int64_t announced);
std::string refetchReadErrClass(const base::Error& err, bool overCap);
std::string refetchBodyClass(std::string_view body);
// "awg", "xray", "singbox" for a known "$type", else "".
std::string refetchKindOf(std::string_view type);

// What a converter answers for a node.
struct refetchConversion {
  std::string cfg;      // the configuration for the live core
  bool notType = false;  // the node is not of the live core's type
  base::Error firstHopErr;  // why, when it was of the type but unreadable
  base::Error err;          // a conversion error
};
using refetchConverter = std::function<refetchConversion(const configyaml::ConfigNode& node, const refetchCtx& rc)>;
void setRefetchConverter(std::string kind, refetchConverter fn);
// The required-legs check of a non-xray live core (none: no refusal).
void setLegRefuseRequired(std::function<base::Error(const configyaml::ConfigNode& node, std::string_view type)> fn);

freshFetchResult reconnectJudgeReply(const refetchCtx& rc, int status, std::string_view body, bool answered,
                                     std::string_view liveKind);

freshFetchResult reconnectFetchResultWith(const refetchCtx& rc, std::string url, std::string_view productCode,
                                          const http::Client& client, std::string_view liveKind, bool singboxForm);
std::string reconnectFetchWith(const refetchCtx& rc, std::string url, std::string_view productCode,
                               const http::Client& client, std::string_view liveKind);

}  // namespace config
