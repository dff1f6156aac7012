/*
 * Finds a backend host that still answers and fetches the configuration from it. A refetch
 * snapshots the reconnect policy, orders the candidate hosts and asks them one at a time under one
 * overall deadline, while a watcher task cancels it if the connection epoch moves on. The outcome
 * feeds shared state: an answer zeroes the failure count and settles which host goes first next
 * time, a failed hunt raises the count, and from two failures on the reserve list is consulted.
 * That list comes from a cache or from DNS TXT records joined with the stored one.
 */
#include "core/config/controlplane/mirror_hunt.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/config/controlplane/control_tls.h"
#include "core/config/controlplane/mirror_txt.h"
#include "core/config/controlplane/redact.h"
#include "core/config/controlplane/text.h"
#include "core/config/liveness/live_transport.h"
#include "core/config/supervision/epoch.h"
#include "core/config/supervision/reconnect_policy.h"
#include "core/useragent/useragent.h"
#include "platform/base/task.h"
#include "platform/http/transport.h"

namespace config {
namespace {

// The cap counts the remembered mirror and the usual host too, not just the policy's further
// hosts.
constexpr size_t kMaxCandidates = 5;
// Counts reserve hosts really asked in a hunt; entries skipped as unusable or already asked do not
// use it up.
constexpr int kReserveAsks = 3;

// Holds session state (failures, answered mirror, reserve cache) next to settings (timings,
// retired host, discovery hook). answeredFor is the usual host at the time of the answer, which
// ties the remembered mirror to that policy.
struct mirrorState {
  std::mutex mu;
  int failures = 0;
  std::string answered;
  std::string answeredFor;
  std::vector<std::string> reserve;
  base::TimePoint reserveAt{};
  bool reserveValid = false;
  mirrorHuntTimings timings;
  std::string retired;
  mirrorDiscoveryFn discovery;
};
mirrorState& st() {
  // Never deleted, so a task still running at process exit cannot find the state destroyed.
  static auto* s = new mirrorState();
  return *s;
}

std::string normHost(std::string_view h) { return lowerASCII(trimSpace(h)); }

bool equalFold(std::string_view a, std::string_view b) { return normHost(a) == normHost(b); }

// One hunt's bookkeeping.
struct hunt {
  refetchCtx rc;
  std::string token, location, usual, deviceID, productCode, liveKind;
  bool singboxForm = false;
  bool locked = false;
  std::vector<std::string> asked;
  int attempts = 0;
  bool reserveTried = false;

  // Asks one host; the result when it answered.
  std::optional<freshFetchResult> ask(const std::string& host, base::Duration limit) {
    asked.push_back(host);
    if (++attempts >= 2) reconnectVerdictRestamp();
    // The limit nests in the hunt's context, so a request ends at its own limit or with the hunt,
    // whichever comes first.
    auto [c, cancel] = base::WithTimeout(rc.ctx, limit);
    std::string url = reconnectBuildURL(host, token, productCode, location, "recovery");
    freshFetchResult r =
        reconnectFetchResultWith({c, rc.sink}, url, productCode, *refetchHTTPClient(), liveKind, singboxForm);
    cancel();
    r.mirror = host;
    // Having answered is what counts, not having a configuration: a verdict without one also
    // clears the failure count and ends the hunt.
    if (!r.answered) return std::nullopt;
    reconnectMirrorAnswered(host, usual);
    if (r.cfg.empty() && !r.otherCore) {
      fetchLog(rc.sink, "mirror hunt: {} answered without a config (a backend verdict) — not asking the other mirrors",
               sbRedactHost(host));
    }
    return r;
  }

  bool wasAsked(const std::string& h) const { return std::find(asked.begin(), asked.end(), h) != asked.end(); }

  // Asks the reserve mirrors at most once per hunt, though the hunt can reach this call at two
  // places. It needs an unlocked policy, a device ID and two failures in a row, the current hunt
  // included if it has already been counted.
  std::optional<freshFetchResult> tryReserve() {
    if (reserveTried || locked || deviceID.empty() || rc.ctx.IsDone() || reconnectMirrorFailures() < 2) {
      return std::nullopt;
    }
    reserveTried = true;
    auto list = reconnectMirrorsFromTXT(rc.ctx, deviceID);
    int tried = 0;
    for (const auto& e : list) {
      if (tried >= kReserveAsks || rc.ctx.IsDone()) break;
      std::string h = normHost(e);
      // The list may come from a replaced discovery hook, so its entries are checked here again.
      if (wasAsked(h) || !reconnectMirrorUsable(h)) continue;
      ++tried;
      if (auto r = ask(h, curMirrorHuntTimings().other)) {
        fetchLog(rc.sink, "mirror hunt: {} (reserve list) answered", sbRedactHost(h));
        return r;
      }
    }
    if (list.empty()) fetchLog(rc.sink, "mirror hunt: the reserve list gave no mirror");
    return std::nullopt;
  }
};

std::vector<std::string> usableUnique(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& e : in) {
    std::string h = normHost(e);
    if (reconnectMirrorUsable(h) && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

// The best valid record among TXT answers, or none.
std::optional<std::pair<std::string, mirrorRecord>> bestRecord(const std::vector<std::string>& vals) {
  std::optional<std::pair<std::string, mirrorRecord>> best;
  for (const auto& v : vals) {
    std::string t = mirrorRecordTrim(v);
    auto r = parseMirrorRecord(kMirrorMarker, t);
    // The strict comparison keeps the first of equals: epochs 4, 7, 7 yield the first 7. The
    // trimmed text travels with the parsed record so that exactly what was parsed can be stored.
    if (r.valid && (!best || r.epoch > best->second.epoch)) best = std::make_pair(t, r);
  }
  return best;
}

}  // namespace

void setMirrorHuntTimings(mirrorHuntTimings t) {
  std::lock_guard lk(st().mu);
  st().timings = t;
}

mirrorHuntTimings curMirrorHuntTimings() {
  std::lock_guard lk(st().mu);
  return st().timings;
}

void setRetiredMirrorHost(std::string host) {
  std::lock_guard lk(st().mu);
  st().retired = normHost(host);
}

// Accepts a lower-case dotted host with an optional port of one to five digits: "m.test:8443"
// passes, "M.test" and "m.test:" do not. Callers normalise first. It takes the state mutex, so it
// must not be called with that mutex held.
bool reconnectMirrorUsable(std::string_view text) {
  if (text.size() >= 256) return false;
  auto colon = text.find(':');
  std::string_view host = text.substr(0, colon);
  if (host.empty() || host.find('.') == std::string_view::npos) return false;
  if (!std::all_of(host.begin(), host.end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; })) {
    return false;
  }
  {
    std::lock_guard lk(st().mu);
    // Compares the host without its port, so a retired host is refused on any port.
    if (!st().retired.empty() && host == st().retired) return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return true;
}

mirrorCandidates reconnectMirrorCandidates() {
  reconnectPolicy p = reconnectPolicySnapshot();
  mirrorCandidates out;
  out.locked = p.mirrorLocked;
  auto add = [&](std::string_view e) {
    std::string h = normHost(e);
    if (reconnectMirrorUsable(h) && out.hosts.size() < kMaxCandidates &&
        std::find(out.hosts.begin(), out.hosts.end(), h) == out.hosts.end()) {
      out.hosts.push_back(h);
    }
  };
  if (p.mirrorLocked) {
    add(p.notifyHost);
    return out;
  }
  {
    // Copied out under the lock and used after it is released, because add reaches
    // reconnectMirrorUsable, which locks the same non-recursive mutex.
    std::string answered, answeredFor;
    {
      std::lock_guard lk(st().mu);
      answered = st().answered;
      answeredFor = st().answeredFor;
    }
    // A mirror remembered for another usual host is ignored: one that answered for main.test gets
    // no priority once the policy names other.test.
    if (!answered.empty() && equalFold(answeredFor, p.notifyHost)) add(answered);
  }
  add(p.notifyHost);
  for (const auto& h : p.notifyHosts) add(h);
  return out;
}

// Clears only what belongs to the session; timings, the retired host and the discovery hook are
// settings and stay.
void reconnectMirrorReset() {
  std::lock_guard lk(st().mu);
  st().failures = 0;
  st().answered.clear();
  st().answeredFor.clear();
  st().reserve.clear();
  st().reserveValid = false;
}

void reconnectMirrorFailed() {
  std::lock_guard lk(st().mu);
  ++st().failures;
}

int reconnectMirrorFailures() {
  std::lock_guard lk(st().mu);
  return st().failures;
}

void reconnectMirrorAnswered(std::string_view mirror, std::string_view usual) {
  std::lock_guard lk(st().mu);
  st().failures = 0;
  // When the usual host answers, the remembered mirror is dropped and the policy's own order
  // applies again.
  if (equalFold(mirror, usual)) {
    st().answered.clear();
    st().answeredFor.clear();
  } else {
    st().answered = std::string(mirror);
    st().answeredFor = std::string(usual);
  }
}

void setMirrorDiscoveryHook(mirrorDiscoveryFn fn) {
  std::lock_guard lk(st().mu);
  st().discovery = std::move(fn);
}

std::vector<std::string> reconnectMirrorsFromTXT(const base::Context& ctx, std::string_view deviceID) {
  mirrorDiscoveryFn discovery;
  mirrorHuntTimings tm;
  int failures;
  {
    std::lock_guard lk(st().mu);
    tm = st().timings;
    if (st().reserveValid) {
      auto age = base::Now() - st().reserveAt;
      // An empty list is cached as well but expires sooner, by default after 120 seconds instead
      // of 600, so a failed discovery is repeated earlier without running on each hunt.
      if (age < (st().reserve.empty() ? tm.cacheEmpty : tm.cacheFull)) return st().reserve;
    }
    discovery = st().discovery;
    failures = st().failures;
  }
  logReconnect("mirror hunt: {} refetches failed in a row → asking for the reserve mirror list", failures);
  auto [c, cancel] = base::WithTimeout(ctx, tm.discovery);
  // Runs without the mutex: discovery can take seconds, and the default one calls functions that
  // lock it themselves.
  std::vector<std::string> list = discovery ? discovery(c, deviceID) : reconnectDiscoverMirrors(c, deviceID);
  cancel();
  {
    std::lock_guard lk(st().mu);
    st().reserve = list;
    st().reserveAt = base::Now();
    st().reserveValid = true;
  }
  logReconnect("mirror hunt: reserve list → {} mirror(s)", list.size());
  return list;
}

txtLookup reconnectTXTDoH(const base::Context& ctx, std::string_view ip, std::string_view host, std::string_view name) {
  // Each query has its own limit, by default 3 of the discovery's 15 seconds, so one silent
  // resolver leaves time for the next.
  auto [c, cancel] = base::WithTimeout(ctx, curMirrorHuntTimings().txtQuery);
  auto r = dohLookupTXTVia(c, ip, host, name, reconnectFetchDialContext);
  cancel();
  return r;
}

std::vector<std::string> reconnectDiscoverMirrorsWith(const base::Context& ctx, std::string_view deviceID,
                                                      const dohTXTQueryFn& doh, const plainTXTLookupFn& plain) {
  std::string name = mirrorDeviceName(deviceID);
  // Without a device name or record keys it returns before any query, and the stored record is not
  // read either.
  if (name.empty() || !mirrorRecordKeysPresent()) return {};
  std::optional<std::pair<std::string, mirrorRecord>> found;
  std::string source = "device";
  for (const auto& r : dohResolvers()) {
    if (ctx.IsDone()) break;
    // Resolvers are asked in table order up to the first that yields a valid record; plain DNS is
    // the fallback when none does.
    found = bestRecord(doh(ctx, r.ip, r.host, name).values);
    if (found) break;
  }
  if (!found && !ctx.IsDone()) {
    found = bestRecord(plain(ctx, name));
    source = "device-plain";
  }
  std::vector<std::string> hosts;
  if (found) {
    saveMirrorLKG(kMirrorMarker, found->first, found->second.epoch, source);
    hosts = found->second.hosts;
  }
  // Read even when nothing was found, so an earlier record can still supply mirrors. Its hosts
  // follow the fresh ones, and usableUnique removes the repeats.
  std::string stored = loadMirrorLKG();
  if (!stored.empty()) {
    auto r = parseMirrorRecord(kMirrorMarker, stored);
    if (r.valid) hosts.insert(hosts.end(), r.hosts.begin(), r.hosts.end());
  }
  return usableUnique(hosts);
}

std::vector<std::string> reconnectDiscoverMirrors(const base::Context& ctx, std::string_view deviceID) {
  return reconnectDiscoverMirrorsWith(ctx, deviceID, reconnectTXTDoH,
                                      [](const base::Context& c, std::string_view name) {
                                        return lookupTXTPlain(c, name, mirrorTXTValidStop(kMirrorMarker));
                                      });
}

freshFetchResult reconnectFetchFreshLog(int64_t epoch, std::string_view liveKind, bool singboxForm,
                                        const fetchLogSinkPtr& sink) {
  reconnectPolicy p = reconnectPolicySnapshot();
  hunt h;
  h.token = p.uuid;
  h.location = p.location;
  h.usual = normHost(p.notifyHost);
  h.deviceID = p.deviceUUID;
  h.productCode = useragent::currentClientIdentity(p.productCode).productCode;
  h.liveKind = std::string(liveKind);
  h.singboxForm = singboxForm;
  auto cands = reconnectMirrorCandidates();
  h.locked = cands.locked;
  // Leaves before the watcher starts, so there is nothing to join, asked stays unset and no
  // failure is counted.
  if (cands.hosts.empty() || h.token.empty() || epoch != currentConnEpoch()) return {};

  const auto tm = curMirrorHuntTimings();
  // Named, not bound: lambdas below capture them.
  auto [ctxBound, cancelBound] = base::WithTimeout(base::Context::Background(), tm.hunt);
  base::Context ctx = ctxBound;
  base::CancelFunc cancel = cancelBound;
  h.rc = {ctx, sink};
  // Polls the epoch, since nothing signals its change here. The loop also ends once the hunt's
  // context is done.
  base::Task watcher = base::spawn("mirror-hunt-epoch", [ctx = ctx, cancel = cancel, epoch, every = tm.watch] {
    while (!ctx.WaitFor(every)) {
      if (currentConnEpoch() != epoch) {
        cancel();
        return;
      }
    }
  });
  // Every return after the watcher starts goes through here. Cancelling must precede the join, or
  // the join could wait for the hunt's whole time limit.
  auto finish = [&](freshFetchResult r) {
    r.asked = h.attempts > 0;
    cancel();
    watcher.Join();
    return r;
  };

  const int m = reconnectMirrorFailures();
  const size_t n = cands.hosts.size();
  for (size_t i = 0; i < n && !ctx.IsDone(); ++i) {
    // After two failed hunts the reserve list moves up to second place, right after the first
    // candidate. With a single candidate this is never reached, and the call after the loop does
    // the work.
    if (i == 1 && m >= 2) {
      if (auto r = h.tryReserve()) return finish(*r);
    }
    const std::string& host = cands.hosts[i];
    // The reserve round may already have asked this host.
    if (h.wasAsked(host)) continue;
    if (auto r = h.ask(host, i == 0 ? tm.first : tm.other)) {
      if (i > 0) fetchLog(sink, "mirror hunt: {} answered (known mirror #{} of {})", sbRedactHost(host), i + 1, n);
      return finish(*r);
    }
    if (i == 0 && n > 1 && !h.locked) {
      fetchLog(sink, "mirror {} did not answer the refetch → trying {} other known mirror(s)", sbRedactHost(host),
               n - 1);
    }
  }
  if (ctx.IsDone()) {
    // A hunt that ran out of time counts as failed; one cancelled because the epoch moved on does
    // not, as it says nothing about the mirrors.
    if (currentConnEpoch() == epoch) reconnectMirrorFailed();
    return finish({});
  }
  // Counted before the reserve attempt on purpose: the second failed hunt in a row raises the
  // count from 1 to 2 and may use the reserve list at once.
  if (currentConnEpoch() == epoch) reconnectMirrorFailed();
  if (!h.locked) {
    if (auto r = h.tryReserve()) return finish(*r);
  }
  return finish({});
}

// Returns an empty string when the transport, token or usual host is missing. It asks one host
// only and leaves the failure count and the remembered mirror untouched.
std::string reconnectFetchViaTunnelLog(const liveTransportPtr& t, const fetchLogSinkPtr& sink) {
  reconnectPolicy p = reconnectPolicySnapshot();
  if (!t || p.uuid.empty() || p.notifyHost.empty()) return "";
  std::string productCode = useragent::currentClientIdentity(p.productCode).productCode;
  std::string url = reconnectBuildURL(p.notifyHost, p.uuid, productCode, "", "warm");
  http::Client client = tunnelHTTPClient(t);
  return reconnectFetchWith({base::Context::Background(), sink}, url, productCode, client, t->coreKind());
}

}  // namespace config
