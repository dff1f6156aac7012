/*
 * Picks the carrier for each dial from a process-wide map of managers and takes carriers out of
 * use again. getHTTPClient finds or makes the manager under the lock, then takes either a carrier
 * outside the pool or one from GetXmuxClient, which drops worn-out carriers before it adds or
 * picks one. Leaving the pool does not cut proxied connections: the carrier is marked retired, and
 * closeIfRetiredAndIdle acts only once its use count is zero. The manager's methods take no lock
 * themselves, so callers must hold xhttpDialerLock.
 */
#include "platform/engine/xhttp/xmux.h"

#include <map>

#include "platform/base/log.h"
#include "platform/engine/flow.h"
#include "platform/engine/random.h"

namespace engine::xhttp {

namespace {

struct CacheKey {
  Destination dest;
  const StreamSettings* settings;
  bool operator<(const CacheKey& o) const {
    return std::tie(dest.network, dest.host, dest.port, settings) <
           std::tie(o.dest.network, o.dest.host, o.dest.port, o.settings);
  }
};

// The map is never deleted, so it stays usable while other static objects are destroyed at exit.
std::map<CacheKey, std::shared_ptr<XmuxManager>>& cache() {
  static auto* c = new std::map<CacheKey, std::shared_ptr<XmuxManager>>();
  return *c;
}

}  // namespace

std::mutex& xhttpDialerLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

void XmuxClient::closeIfRetiredAndIdle() {
  if (retired.load() && OpenUsage.load() <= 0 && XmuxConn) XmuxConn->closeIdle();
}

// Both pool limits are drawn once and hold for the manager's life, while newClient draws the
// limits of each carrier afresh.
XmuxManager::XmuxManager(const XmuxConfig& cfg, Factory newConn)
    : cfg_(cfg),
      concurrency_(cfg.maxConcurrency.Draw()),
      connections_(cfg.maxConnections.Draw()),
      newConnFunc_(std::move(newConn)) {}

XmuxClientPtr XmuxManager::newClient() {
  auto c = std::make_shared<XmuxClient>();
  c->XmuxConn = newConnFunc_();
  int32_t reuse = cfg_.cMaxReuseTimes.Draw();
  // Creating the carrier already counts as its first pick. A draw of 3 leaves 2 further picks, and
  // at 0 the next selection drops it; -1 never reaches 0.
  c->leftUsage = reuse > 0 ? reuse - 1 : -1;
  int32_t reqs = cfg_.hMaxRequestTimes.Draw();
  c->LeftRequests.store(reqs > 0 ? reqs : INT32_MAX);
  int32_t secs = cfg_.hMaxReusableSecs.Draw();
  if (secs > 0) c->UnreusableAt = base::Now() + base::seconds(secs);
  return c;
}

XmuxClientPtr XmuxManager::GetXmuxClient(const base::Context&) {
  const base::TimePoint now = base::Now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    XmuxClient& c = **it;
    const char* why = nullptr;
    if (c.XmuxConn->IsClosed()) {
      why = "its dialer client is closed";
    } else if (c.leftUsage == 0) {
      why = "it was picked as often as allowed";
    } else if (c.LeftRequests.load() <= 0) {
      why = "it carried as many requests as allowed";
    } else if (c.UnreusableAt && now >= *c.UnreusableAt) {
      why = "it is older than allowed";
    }
    if (!why) {
      ++it;
      continue;
    }
    slog::Debug(std::string("XHTTP: carrier removed from the pool: ") + why);
    // The flag must be set first, because closeIfRetiredAndIdle does nothing for a carrier that is
    // not retired.
    c.retired.store(true);
    c.closeIfRetiredAndIdle();
    it = clients_.erase(it);
  }
  // The pool is filled before anything is shared: with connections_ = 4, the first four dials each
  // get a new carrier.
  if (clients_.empty() || (connections_ > 0 && static_cast<int32_t>(clients_.size()) < connections_)) {
    clients_.push_back(newClient());
    return clients_.back();
  }
  std::vector<XmuxClientPtr> open;
  for (auto& c : clients_) {
    if (concurrency_ <= 0 || c->OpenUsage.load() < concurrency_) open.push_back(c);
  }
  // With every carrier at concurrency_, one more is added even when connections_ is already
  // reached.
  if (open.empty()) {
    clients_.push_back(newClient());
    return clients_.back();
  }
  XmuxClientPtr pick = open[RandomUint64() % open.size()];
  if (pick->leftUsage > 0) --pick->leftUsage;
  return pick;
}

XmuxClientPtr XmuxManager::newOwnXmuxClient() {
  auto c = std::make_shared<XmuxClient>();
  c->XmuxConn = newConnFunc_();
  c->own = true;
  // Retired from birth and never put in clients_, so no other dial can pick it.
  c->retired.store(true);
  return c;
}

std::vector<XmuxClientPtr> XmuxManager::takeAll() {
  std::vector<XmuxClientPtr> out;
  out.swap(clients_);
  return out;
}

Selected getHTTPClient(const base::Context& ctx, const Destination& dest, const StreamSettings* settings,
                       bool ownerClosed, const XmuxConfig& xmux, XmuxManager::Factory factory) {
  std::lock_guard lk(xhttpDialerLock());
  const CacheKey key{dest, settings};
  std::shared_ptr<XmuxManager> m;
  auto it = cache().find(key);
  if (it != cache().end()) {
    m = it->second;
  } else {
    m = std::make_shared<XmuxManager>(xmux, std::move(factory));
    // For a closed owner the manager is not stored, so a late dial cannot bring back a forgotten
    // cache entry.
    if (!ownerClosed) cache()[key] = m;
  }
  XmuxClientPtr c;
  if (OwnCarrier(ctx)) {
    c = m->newOwnXmuxClient();
  } else {
    c = m->GetXmuxClient(ctx);
    if (ownerClosed) c->retired.store(true);
  }
  return {c->XmuxConn, c};
}

void releaseDialers(StreamSettings* settings, StreamSettings* download, bool final) {
  std::vector<XmuxClientPtr> moved;
  {
    std::lock_guard lk(xhttpDialerLock());
    if (final && download) download->MarkOwnerClosed();
    for (auto it = cache().begin(); it != cache().end();) {
      if (it->first.settings != settings && (!download || it->first.settings != download)) {
        ++it;
        continue;
      }
      auto all = it->second->takeAll();
      moved.insert(moved.end(), all.begin(), all.end());
      // A release that is not final keeps the emptied manager, so later dials go on with the same
      // drawn limits.
      it = final ? cache().erase(it) : std::next(it);
    }
  }
  // The carriers were gathered under the lock but are closed after it is freed, so closing does
  // not hold up other dials.
  for (auto& c : moved) {
    c->retired.store(true);
    c->closeIfRetiredAndIdle();
  }
}

size_t xhttpDialerCacheSize() {
  std::lock_guard lk(xhttpDialerLock());
  return cache().size();
}

}  // namespace engine::xhttp
