// Stopping a session: the stop counters, the stop of one tunnel or of
// whatever is up, and stopSession with its bounded wait for disconnected
// and the prune that leaves one profile.
#include <fmt/format.h>


#include "app/tunnel/vestrel_vpn.h"
#include "platform/base/sync.h"

namespace apptunnel {

// Counts a stop in two ways: a counter that only grows, per id or for all ids, and the number of
// stops now running. Each call needs a matching _sasStopEnd, or the stop counts as running for
// good.
void VestrelVpn::_sasStopBegin(const std::optional<std::string>& id) {
  std::lock_guard<std::mutex> g(sasLock_);
  if (id) sasStopCountById_[*id] += 1;
  else sasStopCountAll_ += 1;
  sasStopsInFlight_ += 1;
}

void VestrelVpn::_sasStopEnd() {
  std::lock_guard<std::mutex> g(sasLock_);
  sasStopsInFlight_ = std::max<int64_t>(sasStopsInFlight_ - 1, 0);
}

// A caller keeps this value and compares it later; a difference means that a stop came in between,
// even one already over. After a stop of t1 and a stop of all, t1 reads 2 and any other id reads
// 1.
int64_t VestrelVpn::_sasGen(const std::string& id) {
  std::lock_guard<std::mutex> g(sasLock_);
  auto it = sasStopCountById_.find(id);
  return sasStopCountAll_ + (it == sasStopCountById_.end() ? 0 : it->second);
}

int64_t VestrelVpn::sasStopsInFlight() {
  std::lock_guard<std::mutex> g(sasLock_);
  return sasStopsInFlight_;
}

// The stop is counted before the profile is looked up, so a start that waits for this id notices
// it even when nothing is running.
void VestrelVpn::stop(const std::string& id) {
  _sasStopBegin(id);
  auto profile = getTunnelManager(id);
  ConnectionPtr conn = profile ? profile->connection() : nullptr;
  if (profile && tunnelIdOf(*profile) == id && conn && isUpStatus(conn->status())) {
    stopSession(profile);
  } else {
    log(slog::Level::Warn, fmt::format("Trying to stop tunnel {} that is not running", id));
  }
  _sasStopEnd();
}

void VestrelVpn::stopActiveVpn() {
  _sasStopBegin(std::nullopt);
  if (auto profile = getTunnelManager(std::nullopt)) stopSession(profile);
  _sasStopEnd();
}

void VestrelVpn::stopSession(const ProfilePtr& profile) {
  if (profile->loadFromPreferences()) {
    log(slog::Level::Warn, "Failed to stop VPN");
    return;
  }
  // On-demand goes off before the stop, since the system could otherwise bring the tunnel up
  // again. If the usual way fails, the profile is loaded afresh and saved with it off.
  if (profile->onDemandEnabled && !setConnectVpnOnDemand(profile, false)) {
    netext::NSErrorPtr err = profile->loadFromPreferences();
    if (!err) {
      profile->onDemandEnabled = false;
      profile->onDemandRules = false;
      err = profile->saveToPreferences();
    }
    if (err) log(slog::Level::Warn, fmt::format("stopSession: force-disable on-demand also failed: {}", err->localizedDescription()));
  }
  auto conn = profile->connection();
  if (conn) {
    conn->stopVPNTunnel();
    // Wait for disconnected, at most stopWaitMs.
    struct Wait {
      std::mutex mu;
      base::CondVar cv;
      bool resumed = false;
    };
    // Shared with the handler, so the state outlives this call if a change is still being
    // delivered.
    auto wait = std::make_shared<Wait>();
    std::weak_ptr<Connection> weakConn = conn;
    auto logFn = deps_.log;
    uint64_t token = conn->observeStatus([wait, weakConn, logFn] {
      auto c = weakConn.lock();
      if (!c || c->status() != kDisconnected) return;
      std::lock_guard<std::mutex> g(wait->mu);
      if (wait->resumed) return;
      logFn(slog::Level::Debug, "Tunnel stopped. Ready to start again.");
      wait->resumed = true;
      wait->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lk(wait->mu);
      deps_.clock->waitFor(lk, wait->cv, times_.stopWaitMs, [&] { return wait->resumed; });
      if (!wait->resumed) {
        log(slog::Level::Debug, "stopSession: .disconnected wait timed out after 3s \u2014 proceeding.");
        // Keeps a late change from logging that the tunnel has stopped.
        wait->resumed = true;
      }
    }
    conn->unobserve(token);
  }

  std::vector<ProfilePtr> all;
  if (auto err = deps_.store->loadAllFromPreferences(all)) {
    log(slog::Level::Warn, fmt::format("stopSession orphan prune: load failed {}", err->localizedDescription()));
    return;
  }
  if (all.size() <= 1) return;
  const auto keepId = tunnelIdOf(*profile);
  // Matched by id because the list was loaded anew. With t1 to keep, the list t2, t1, t1 retains
  // its second entry and loses the others; if the id is not found, the first entry stays.
  ProfilePtr keeper = all[0];
  for (auto& p : all) {
    if (tunnelIdOf(*p) == keepId) {
      keeper = p;
      break;
    }
  }
  for (auto& p : all) {
    if (p == keeper) continue;
    if (auto err = p->removeFromPreferences()) {
      log(slog::Level::Warn, fmt::format("stopSession orphan prune: remove failed {}", err->localizedDescription()));
    }
  }
}

}  // namespace apptunnel
