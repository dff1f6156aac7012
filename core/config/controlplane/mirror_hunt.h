// The mirror hunt: when the supervisor needs a fresh configuration after a
// dead tunnel, ask the known mirror hosts outside the tunnel (the one that
// answered last time, the usual host, the policy's further hosts), and
// after repeated failures a reserve list discovered over signed DNS TXT
// records, until one backend answers (a configuration or a verdict).
//
//   freshFetchResult r = reconnectFetchFreshLog(epoch, "xray", false, sink);
//
// The background prefetch instead asks the usual host through the tunnel
// (reconnectFetchViaTunnelLog).
//
// The mirror state (failed hunts in a row, the answered mirror, the reserve
// list cache) lasts for one session and is cleared by reconnectMirrorReset.
// Every limit is a setting (mirrorHuntTimings) so tests can run short.
//
// Thread-safety: the mirror state has one mutex, held only to read or write
// its fields; a hunt runs on its caller's task plus one epoch watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/controlplane/doh.h"
#include "core/config/controlplane/refetch.h"

namespace config {

struct mirrorHuntTimings {
  base::Duration hunt = base::seconds(60);
  base::Duration first = base::seconds(10);
  base::Duration other = base::seconds(6);
  base::Duration watch = std::chrono::milliseconds(200);
  base::Duration discovery = base::seconds(15);
  base::Duration txtQuery = base::seconds(3);
  base::Duration cacheFull = base::seconds(600);
  base::Duration cacheEmpty = base::seconds(120);
};
void setMirrorHuntTimings(mirrorHuntTimings t);
mirrorHuntTimings curMirrorHuntTimings();

// The retired service host that is never a candidate (a setting; empty:
// none).
void setRetiredMirrorHost(std::string host);

bool reconnectMirrorUsable(std::string_view host);

struct mirrorCandidates {
  std::vector<std::string> hosts;
  bool locked = false;
};
mirrorCandidates reconnectMirrorCandidates();

void reconnectMirrorReset();
void reconnectMirrorFailed();
int reconnectMirrorFailures();
void reconnectMirrorAnswered(std::string_view mirror, std::string_view usual);

// The reserve list's discovery (replaceable; default: DNS TXT discovery).
using mirrorDiscoveryFn = std::function<std::vector<std::string>(const base::Context&, std::string_view deviceID)>;
void setMirrorDiscoveryHook(mirrorDiscoveryFn fn);
std::vector<std::string> reconnectMirrorsFromTXT(const base::Context& ctx, std::string_view deviceID);
std::vector<std::string> reconnectDiscoverMirrors(const base::Context& ctx, std::string_view deviceID);
std::vector<std::string> reconnectDiscoverMirrorsWith(const base::Context& ctx, std::string_view deviceID,
                                                      const dohTXTQueryFn& doh, const plainTXTLookupFn& plain);
txtLookup reconnectTXTDoH(const base::Context& ctx, std::string_view ip, std::string_view host, std::string_view name);

freshFetchResult reconnectFetchFreshLog(int64_t epoch, std::string_view liveKind, bool singboxForm,
                                        const fetchLogSinkPtr& sink);
std::string reconnectFetchViaTunnelLog(const liveTransportPtr& t, const fetchLogSinkPtr& sink);

}  // namespace config
