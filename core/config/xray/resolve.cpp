/*
 * Replaces server domains in an engine configuration with IP addresses looked up beforehand, and
 * writes the domain into the TLS name or host fields so the far end still sees it.
 * xrayResolveServers picks the targets, starts the download-leg lookups, runs the server lookups
 * beside them, then edits the tree from the collected answers. Both kinds run on tasks that can
 * outlast the call, so their state is shared and not on the stack. Download results also go
 * through a process-wide memo, which spares later builds a wait on a name that just failed. A name
 * without an answer stays in place.
 */
#include "core/config/xray/resolve.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/routelog/routelog.h"
#include "core/config/xray/fold.h"
#include "core/config/xray/intake.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace config {

namespace {

// Lookups run on tasks that may outlive the build that started them, up to
// the process's exit: what they touch lives as long as the process (never
// destroyed, so a late answer at exit finds it whole).
std::mutex& hookMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Holds an empty function until a hook is set, in which case xrayResolveHost answers with an empty
// string. Access needs hookMu().
xrayResolveFn& hookSlot() {
  static auto* fn = new xrayResolveFn;
  return *fn;
}
// Limit in milliseconds for the server lookups of one build, 12 seconds unless set. The download
// lookups have a deadline of their own in the memo's timing.
std::atomic<int64_t> gDeadlineMs{12000};

// Runs job(0..n-1) on at most `workers` tasks that take the next job in
// turn, so at most that many lookups run at once and no more tasks exist
// than that.  Returns at once; the jobs report their own completion.
void runBounded(size_t n, size_t workers, const char* name, std::function<void(size_t)> job) {
  // The counter and the job are held by shared pointers because the tasks may still be running
  // after this function has returned.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto fn = std::make_shared<std::function<void(size_t)>>(std::move(job));
  // With 3 jobs and 8 workers, 3 tasks start; with 20 jobs, 8 do.
  for (size_t w = 0; w < std::min(n, workers); ++w) {
    base::spawn(name, [next, fn, n] {
      // The atomic increment claims an index, so no two tasks run the same job.
      for (size_t i = (*next)++; i < n; i = (*next)++) (*fn)(i);
    });
  }
}

// Applies per batch: server and download lookups each get 8 tasks, so one build may have 16
// lookups in flight.
constexpr int kLookupSlots = 8;

std::string ipOrEmpty(const std::string& answer) { return xrayIsIPLiteral(answer) ? answer : ""; }

// ---- The download memo ----
struct MemoEntry {
  std::string ip;  // empty: a remembered failure
  std::chrono::system_clock::time_point expires;
};
// The mutex guards everything here and also the result fields of the DownloadLookup objects, so
// that a finishing task and collect() agree on who came first.
struct Memo {
  std::mutex mu;
  // Goes up when the network changes or the memo is reset. A failure seen under an older number is
  // not stored.
  uint64_t gen = 0;
  std::unordered_map<std::string, MemoEntry> entries;
  xrayDownloadTiming timing;
};
Memo& memo() {
  static auto* m = new Memo;  // see hookMu()
  return *m;
}

// Stores one result, with an empty ip for a failure; the caller must hold m.mu. The memo stays
// within 64 entries: a new domain first pushes out expired entries, then the one closest to
// expiry. Refreshing a known domain evicts nothing.
void rememberLocked(Memo& m, const std::string& domain, const std::string& ip, std::chrono::system_clock::time_point now,
                    std::chrono::milliseconds ttl) {
  if (!m.entries.count(domain) && m.entries.size() >= 64) {
    for (auto it = m.entries.begin(); it != m.entries.end() && m.entries.size() >= 64;) {
      it = it->second.expires <= now ? m.entries.erase(it) : std::next(it);
    }
    while (m.entries.size() >= 64) {
      auto oldest = m.entries.begin();
      for (auto it = m.entries.begin(); it != m.entries.end(); ++it) {
        if (it->second.expires < oldest->second.expires) oldest = it;
      }
      m.entries.erase(oldest);
    }
  }
  m.entries[domain] = {ip, now + ttl};
}

void rememberMissLocked(Memo& m, const std::string& domain, uint64_t gen, std::chrono::system_clock::time_point now,
                        std::chrono::milliseconds ttl) {
  // A failure on the previous network says nothing about the present one.
  if (gen != m.gen) return;
  auto it = m.entries.find(domain);
  // A live entry wins, so a failure neither replaces a known address nor prolongs an earlier
  // failure.
  if (it != m.entries.end() && it->second.expires > now) return;
  rememberLocked(m, domain, "", now, ttl);
}

// One lookup shared by its task and the waiting batch. The ip, finished and late fields are read
// and written under the memo's mutex, and done fires once the result is stored.
struct DownloadLookup {
  std::string domain;
  base::SignalPtr done = base::Signal::Make();
  std::string ip;
  bool finished = false;
  bool late = false;
};

// What one build needs to gather its download answers: live addresses from the memo, the number of
// names skipped for a recent failure, and the lookups still running. Timing and generation are
// copied at the start, so later changes do not affect a batch under way.
struct DownloadBatch {
  base::TimePoint deadline;
  xrayDownloadTiming timing;
  uint64_t gen = 0;
  std::map<std::string, std::string> cached;
  int skipped = 0;
  std::vector<std::shared_ptr<DownloadLookup>> lookups;

  // Waits for the lookups, merges their addresses and the cached ones into answers, and returns
  // the skipped and late counts. Failed lookups add no entry.
  std::pair<int, int> collect(std::map<std::string, std::string>& answers) {
    for (auto& l : lookups) {
      // The deadline is one fixed point in time, set when the lookups started. All the waits
      // together stay within it, and time already spent on the server lookups counts.
      if (base::Now() >= deadline) break;
      l->done->WaitUntil(deadline);
    }
    for (auto& [d, ip] : cached) answers[d] = ip;
    Memo& m = memo();
    // Under this lock a lookup is either finished or marked late, with nothing in between. One
    // that finished after the deadline but before this point is still used.
    std::lock_guard lk(m.mu);
    int late = 0;
    auto now = std::chrono::system_clock::now();
    for (auto& l : lookups) {
      if (l->finished) {
        if (!l->ip.empty()) answers[l->domain] = l->ip;
      } else {
        l->late = true;
        // The name is remembered as failed, so the next build does not wait for it again until the
        // entry expires or the late address arrives.
        rememberMissLocked(m, l->domain, gen, now, timing.ttl);
        ++late;
      }
    }
    return {skipped, late};
  }
};

// Sorts the names into live addresses, recent failures and names to look up, then starts the
// lookups and returns without waiting. The memo stays locked until the return, so results are
// stored only once the batch is set up.
std::shared_ptr<DownloadBatch> startDownloadLookups(const std::vector<std::string>& names) {
  auto batch = std::make_shared<DownloadBatch>();
  Memo& m = memo();
  std::lock_guard lk(m.mu);
  batch->timing = m.timing;
  batch->deadline = base::Now() + batch->timing.deadline;
  batch->gen = m.gen;
  auto now = std::chrono::system_clock::now();
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (name.empty() || !seen.insert(name).second) continue;
    auto it = m.entries.find(name);
    // A live address is reused and a live failure is skipped. An expired entry is erased and
    // looked up afresh.
    if (it != m.entries.end()) {
      if (it->second.expires > now) {
        if (it->second.ip.empty()) {
          ++batch->skipped;
        } else {
          batch->cached[name] = it->second.ip;
        }
        continue;
      }
      m.entries.erase(it);
    }
    auto l = std::make_shared<DownloadLookup>();
    l->domain = name;
    batch->lookups.push_back(l);
  }
  const uint64_t gen = batch->gen;
  const xrayDownloadTiming timing = batch->timing;
  auto lookups = batch->lookups;
  // The job captures the lookups themselves and not the batch, so they stay alive if the build is
  // done before the answer comes.
  runBounded(lookups.size(), kLookupSlots, "xray-dl-lookup", [lookups, gen, timing](size_t i) {
    const auto& l = lookups[i];
    auto start = std::chrono::steady_clock::now();
    std::string ip;
    // An exception counts as an empty answer. Letting it out would skip the signal below and make
    // collect() wait until the deadline.
    try {
      ip = ipOrEmpty(xrayResolveHost(l->domain, false));
    } catch (...) {
      ip.clear();
    }
    auto took = std::chrono::steady_clock::now() - start;
    Memo& mm = memo();
    {
      std::lock_guard lk2(mm.mu);
      l->ip = ip;
      l->finished = true;
      auto wall = std::chrono::system_clock::now();
      // The late address replaces the failure that collect() stored, ready for the next build. The
      // generation is not compared, in line with a network change, which keeps known addresses
      // too.
      if (l->late && !ip.empty()) {
        rememberLocked(mm, l->domain, ip, wall, timing.ttl);
      } else if (!l->late && ip.empty() && took >= timing.costly) {
        // Only failures that took at least timing.costly are remembered. A quick failure costs
        // little, so it is tried again on the next build.
        rememberMissLocked(mm, l->domain, gen, wall, timing.ttl);
      }
    }
    // Fired after the lock is released and the result is stored, so a woken collect() finds the
    // lookup finished.
    l->done->Fire();
  });
  return batch;
}

// Expects the name in lower case.
bool isXHTTP(const std::string& net) { return net == "xhttp" || net == "splithttp"; }

}  // namespace

void setXrayResolveHostHook(xrayResolveFn fn) {
  std::lock_guard lk(hookMu());
  hookSlot() = std::move(fn);
}

std::string xrayResolveHost(const std::string& host, bool flag) {
  xrayResolveFn fn;
  {
    // The hook is copied under the lock and called outside it, so a slow lookup holds up neither
    // other lookups nor a change of hook.
    std::lock_guard lk(hookMu());
    fn = hookSlot();
  }
  // Empty hosts and IP literals are answered here and do not reach the hook.
  if (host.empty()) return "";
  if (xrayIsIPLiteral(host)) return host;
  return fn ? fn(host, flag) : "";
}

// A value of 0 removes the limit: the server lookups are then waited for until they have all
// ended.
void setXrayResolveDeadline(std::chrono::milliseconds d) { gDeadlineMs.store(d.count()); }

// Gives one spelling for comparing names: " Example.COM. " becomes "example.com". Only one
// trailing dot is removed.
std::string xrayPinHostKey(std::string_view host) {
  std::string h = xrayLower(xrayTrim(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// Looks up each distinct non-empty domain once and returns the answers that are in by the limit. A
// domain whose lookup is late or threw is missing from the map, which differs from an empty
// answer. A limit of 0 means no limit.
std::map<std::string, std::string> xrayResolveDomainsWithin(const std::vector<std::string>& domains, bool parallel,
                                                            std::chrono::milliseconds limit,
                                                            const std::function<std::string(const std::string&)>& resolve) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& d : domains) {
    if (!d.empty() && seen.insert(d).second) distinct.push_back(d);
  }
  // Kept on the heap and shared with the tasks, which may go on writing after the limit has passed
  // and this function has returned.
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::string> answers;
    std::atomic<size_t> left{0};
    base::SignalPtr done = base::Signal::Make();
  };
  auto shared = std::make_shared<Shared>();
  if (!parallel || distinct.size() <= 1) {
    if (limit.count() == 0) {
      for (const auto& d : distinct) shared->answers[d] = resolve(d);
      return shared->answers;
    }
    // Even one lookup runs on its own task when there is a limit, so the
    // limit holds against a resolver that never answers.
  }
  // Set before the tasks start, since they count it down and the one that reaches zero fires the
  // signal.
  shared->left = distinct.size();
  // Without a job nobody would fire the signal, and the wait below would not end.
  if (distinct.empty()) return {};
  runBounded(distinct.size(), parallel ? kLookupSlots : 1, "xray-resolve", [shared, distinct, resolve](size_t i) {
    try {
      std::string a = resolve(distinct[i]);
      std::lock_guard lk(shared->mu);
      shared->answers[distinct[i]] = a;
    } catch (...) {
    }
    // Counted down after a failure as well, otherwise one exception would hold the caller up to
    // the limit.
    if (--shared->left == 0) shared->done->Fire();
  });
  if (limit.count() == 0) {
    shared->done->Wait();
  } else {
    shared->done->WaitFor(limit);
  }
  // A copy is returned under the lock because late tasks may still be adding to the shared map.
  std::lock_guard lk(shared->mu);
  return shared->answers;
}

// Keeps the domain visible to the server after the address has become an IP: as serverName for tls
// and reality, and as host or authority for the transports that send one. Fields that already have
// text are left alone.
void xrayPinDomain(ConfigNode& ss, const std::string& domain) {
  std::string name = domain;
  std::string sec = xrayLower(xrayText(ss, "security"));
  auto setIfEmpty = [](ConfigNode& obj, const char* key, const std::string& v) {
    if (xrayText(obj, key).empty()) obj.Set(key, v);
  };
  if (sec == "tls") setIfEmpty(xrayEnsureMap(ss, "tlsSettings"), "serverName", domain);
  if (sec == "reality") setIfEmpty(xrayEnsureMap(ss, "realitySettings"), "serverName", domain);
  if (sec == "tls") {
    // With tls the host follows the server name. For domain a.test and a served serverName
    // cdn.test, an empty host becomes cdn.test.
    const std::string& sn = xrayPathText(ss, {"tlsSettings", "serverName"});
    if (!sn.empty()) name = sn;
  }
  std::string net = xrayLower(xrayText(ss, "network"));
  if (net == "ws" || net == "websocket") {
    if (const ConfigNode* headers = xrayPath(ss, {"wsSettings", "headers"}); headers && headers->IsMap()) {
      for (const auto& [k, v] : headers->AsMap()) {
        // A Host header in any letter case already names the host, so the host field is not filled
        // as well.
        if (xrayEqualFoldASCII(k, "host") && v.IsString() && !v.AsString().empty()) return;
      }
    }
    setIfEmpty(xrayEnsureMap(ss, "wsSettings"), "host", name);
  } else if (net == "grpc" || net == "gun") {
    setIfEmpty(xrayEnsureMap(ss, "grpcSettings"), "authority", name);
  } else if (net == "httpupgrade") {
    setIfEmpty(xrayEnsureMap(ss, "httpupgradeSettings"), "host", name);
  } else if (isXHTTP(net)) {
    // Under reality just the xhttp transports take the host from serverName; ws, grpc and
    // httpupgrade use the domain.
    if (sec == "reality") {
      const std::string& sn = xrayPathText(ss, {"realitySettings", "serverName"});
      if (!sn.empty()) name = sn;
    }
    // Writes into the block that is there, so a configuration using the older key does not gain a
    // second one.
    if (ss.Has("splithttpSettings")) {
      setIfEmpty(xrayEnsureMap(ss, "splithttpSettings"), "host", name);
    } else {
      setIfEmpty(xrayEnsureMap(ss, "xhttpSettings"), "host", name);
    }
  }
}

// Finds the download leg of an xhttp outbound if that leg dials its own address, else returns
// nullptr. The pointer leads into ob, so it should not be kept across edits of the outbound.
ConfigNode* xrayDirectDownloadSettings(ConfigNode& ob) {
  ConfigNode* ss = xrayMap(ob, "streamSettings");
  if (!ss || !isXHTTP(xrayLower(xrayTrim(xrayText(*ss, "network"))))) return nullptr;
  const ConfigNode* ps = xrayMap(ob, "proxySettings");
  bool chainTag = ps && !xrayText(*ps, "tag").empty();
  if (chainTag) {
    const ConfigNode* tl = xrayGetFold(*ps, "transportLayer");
    // With a proxySettings tag the search goes on only if transportLayer is true.
    if (!tl || !tl->IsBool() || !tl->AsBool()) return nullptr;
  }
  ConfigNode* block = xrayMap(*ss, "xhttpSettings");
  if (!block) block = xrayMap(*ss, "splithttpSettings");
  if (!block) return nullptr;
  // Once "extra" exists it is the only place searched. If it is not an object, there is no
  // download leg to return.
  if (block->Has("extra")) block = xrayMap(*block, "extra");
  if (!block) return nullptr;
  ConfigNode* dl = xrayMap(*block, "downloadSettings");
  if (!dl) return nullptr;
  const ConfigNode* opts = xrayMap(*dl, "sockopt");
  const ConfigNode* outerSockopt = xrayMap(*ss, "sockopt");
  if (outerSockopt) {
    // With penetrate true the outer sockopt stands in for the leg's own, so its dialerProxy
    // decides below. Together with a chain tag the leg is not direct.
    const ConfigNode* pen = xrayGetFold(*outerSockopt, "penetrate");
    if (pen && pen->IsBool() && pen->AsBool()) {
      if (chainTag) return nullptr;
      opts = outerSockopt;
    }
  }
  if (opts && !xrayText(*opts, "dialerProxy").empty()) return nullptr;
  return dl;
}

// Tells whether there is a place to keep the domain. For tls the settings block can be created,
// but reality needs its existing block, and without security an xhttp block must be there to carry
// the host.
bool xrayDownloadDomainPinnable(const ConfigNode& dl) {
  std::string sec = xrayLower(xrayTrim(xrayText(dl, "security")));
  if (sec == "tls") return true;
  if (sec == "reality") return xrayMap(dl, "realitySettings") != nullptr;
  if (sec == "none" || sec.empty()) return xrayMap(dl, "xhttpSettings") || xrayMap(dl, "splithttpSettings");
  return false;
}

// Uses the same order of cases as xrayDownloadDomainPinnable, which must have returned true.
// Otherwise nothing is written and the domain is lost once the address is replaced.
void xrayPinDownloadDomain(ConfigNode& dl, const std::string& domain) {
  std::string sec = xrayLower(xrayTrim(xrayText(dl, "security")));
  auto setIfEmpty = [&](ConfigNode& obj, const char* key) {
    if (xrayText(obj, key).empty()) obj.Set(key, domain);
  };
  if (sec == "tls") {
    setIfEmpty(xrayEnsureMap(dl, "tlsSettings"), "serverName");
  } else if (sec == "reality") {
    setIfEmpty(xrayEnsureMap(dl, "realitySettings"), "serverName");
  } else if (ConfigNode* b = xrayMap(dl, "xhttpSettings")) {
    setIfEmpty(*b, "host");
  } else if (ConfigNode* b2 = xrayMap(dl, "splithttpSettings")) {
    setIfEmpty(*b2, "host");
  }
}

// Forgets the failures but keeps the addresses. The new generation stops lookups begun on the old
// network from storing their failures afterwards.
void xrayDownloadLegNetworkChanged() {
  Memo& m = memo();
  std::lock_guard lk(m.mu);
  ++m.gen;
  for (auto it = m.entries.begin(); it != m.entries.end();) {
    it = it->second.ip.empty() ? m.entries.erase(it) : std::next(it);
  }
}

void setXrayDownloadTiming(xrayDownloadTiming t) {
  Memo& m = memo();
  std::lock_guard lk(m.mu);
  m.timing = t;
}

void xrayDownloadLegMemoReset() {
  Memo& m = memo();
  std::lock_guard lk(m.mu);
  m.entries.clear();
  ++m.gen;
}

// Returns the configuration with the looked-up addresses filled in. Input that does not decode or
// has no outbounds list comes back as it was, and so does input in which nothing changed.
std::string xrayResolveServers(std::string_view json) {
  auto decoded = xrayDecodeObject(json);
  if (!decoded) return std::string(json);
  ConfigNode cfg = std::move(*decoded);
  ConfigNode* obs = xrayOutbounds(cfg);
  if (!obs) return std::string(json);
  auto& list = obs->AsList();
  std::set<std::string> tags;
  for (const auto& ob : list) {
    if (ob.IsMap() && !xrayText(ob, "tag").empty()) tags.insert(xrayText(ob, "tag"));
  }
  struct Target {
    size_t pos;
    std::string domain;
  };
  std::vector<Target> servers;
  std::vector<std::string> serverDomains;
  for (size_t i = 0; i < list.size(); ++i) {
    ConfigNode& ob = list[i];
    if (!ob.IsMap()) continue;
    ConfigNode* entry = xrayServerEntry(ob);
    if (!entry) continue;
    const std::string& addr = xrayText(*entry, "address");
    if (addr.empty() || xrayIsIPLiteral(addr)) continue;
    std::string chain = xrayPathText(ob, {"streamSettings", "sockopt", "dialerProxy"});
    if (chain.empty()) chain = xrayPathText(ob, {"proxySettings", "tag"});
    // A chain through a known tag leaves the name unresolved here, except for a transport chain
    // whose sockopt sets a domain strategy. A tag that matches no outbound does not count as a
    // chain.
    if (!chain.empty() && tags.count(chain) &&
        !(xrayChainViaDialerProxy(ob) && xraySockoptHasDomainStrategy(ob))) {
      continue;
    }
    servers.push_back({i, addr});
    serverDomains.push_back(addr);
  }
  // Download legs.
  struct DownloadTarget {
    size_t pos;
    std::string domain;
  };
  std::vector<DownloadTarget> downloads;
  std::vector<std::string> downloadOnly;
  int leftToEngine = 0;
  std::set<std::string> serverSet(serverDomains.begin(), serverDomains.end());
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].IsMap()) continue;
    ConfigNode* dl = xrayDirectDownloadSettings(list[i]);
    if (!dl) continue;
    const std::string& addr = xrayText(*dl, "address");
    if (addr.empty() || xrayIsIPLiteral(addr)) continue;
    if (!xrayDownloadDomainPinnable(*dl)) {
      // Counted for the route log only; replacing this address would leave nowhere to keep the
      // domain.
      ++leftToEngine;
      continue;
    }
    downloads.push_back({i, addr});
    // A domain that is also a server's address is looked up once, and the download leg takes the
    // server's answer.
    if (!serverSet.count(addr)) downloadOnly.push_back(addr);
  }
  // The download lookups start first and do not block, so they run while the server lookups are
  // waited for. collect() then waits only for what is left of their deadline.
  auto batch = startDownloadLookups(downloadOnly);
  auto answers = xrayResolveDomainsWithin(serverDomains, true, std::chrono::milliseconds(gDeadlineMs.load()),
                                          [](const std::string& h) { return xrayResolveHost(h, false); });
  int refused = 0;
  // An answer that is not an IP is blanked, so the loops below keep the domain. Download answers
  // need no such check, as ipOrEmpty has already filtered them.
  for (auto& [d, a] : answers) {
    if (!a.empty() && !xrayIsIPLiteral(a)) {
      a.clear();
      ++refused;
    }
  }
  auto [skipped, late] = batch->collect(answers);
  bool changed = false;
  for (const auto& t : servers) {
    auto it = answers.find(t.domain);
    if (it == answers.end() || it->second.empty() || it->second == t.domain) continue;
    ConfigNode& ob = list[t.pos];
    // The target keeps its own copy of the domain, so the name is still at hand for pinning after
    // the address is overwritten.
    xrayServerEntry(ob)->Set("address", it->second);
    xrayPinDomain(xrayEnsureMap(ob, "streamSettings"), t.domain);
    changed = true;
  }
  int pinnedDownloads = 0;
  for (const auto& t : downloads) {
    auto it = answers.find(t.domain);
    if (it == answers.end() || it->second.empty() || it->second == t.domain) continue;
    // Searched for again by position because pinning the servers may have added keys and moved the
    // nodes.
    ConfigNode* dl = xrayDirectDownloadSettings(list[t.pos]);
    if (!dl) continue;
    dl->Set("address", it->second);
    xrayPinDownloadDomain(*dl, t.domain);
    ++pinnedDownloads;
    changed = true;
  }
  if (refused > 0) {
    appendRouteLog(fmt::format("[xray] {} server lookup answer(s) were not IP addresses: those servers are left for "
                               "the engine's own resolver",
                               refused));
  }
  if (pinnedDownloads > 0) {
    appendRouteLog(fmt::format(
        "[xray] pre-resolved {} XHTTP downloadSettings address(es): the download leg dials its own address",
        pinnedDownloads));
  }
  if (leftToEngine > 0) {
    appendRouteLog(fmt::format("[xray] {} XHTTP downloadSettings domain(s) left for the engine's own resolver: "
                               "security none and no xhttpSettings block to keep the Host header on",
                               leftToEngine));
  }
  if (late > 0) {
    appendRouteLog(fmt::format("[xray] {} XHTTP downloadSettings lookup(s) did not answer within {}: left for the "
                               "engine's own resolver on this build",
                               late, goDuration(batch->timing.deadline)));
  }
  if (skipped > 0) {
    appendRouteLog(fmt::format("[xray] {} XHTTP downloadSettings domain(s) left for the engine's own resolver "
                               "without a lookup: it failed or timed out less than {} ago",
                               skipped, goDuration(batch->timing.ttl)));
  }
  // Returning the input avoids re-encoding, so an untouched configuration stays the same byte for
  // byte.
  if (!changed) return std::string(json);
  auto enc = xrayEncode(cfg);
  return enc.ok() ? *enc : std::string(json);
}

}  // namespace config
