// In-memory VPN profiles and sessions for the controller's tests.  Status
// changes are scripted on a ManualClock and delivered on the thread that
// advances it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/tunnel/clock.h"
#include "app/tunnel/profiles.h"

namespace apptunnel::testing {

// Stands in for the system's VPN profiles, with hooks and error fields that let a test script each
// outcome. A FakeStore makes or adds profiles, each profile owns one FakeConnection, and a profile
// enters the store's saved list through `add` or its first successful save. A status change goes
// to the connection's observers and then, through the hook the store wires in, to the store's
// dispatcher. The hooks run synchronously on the calling thread.
class FakeConnection : public Connection {
 public:
  std::function<void()> onAllStatus;  // the store's dispatcher hook
  // Runs on startTunnel; may script the session's statuses.
  std::function<netext::NSErrorPtr(const nlohmann::json&)> onStart;
  std::function<void()> onStop;
  // The provider's reply to a message; `sendError` fails the send.
  std::optional<std::vector<uint8_t>> reply;
  netext::NSErrorPtr sendError;
  std::function<void()> onSend;
  int starts = 0, stops = 0;
  nlohmann::json lastOptions;

  int status() override {
    std::lock_guard<std::mutex> g(mu_);
    return status_;
  }
  void setStatus(int s) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> g(mu_);
      status_ = s;
      // The callbacks are copied so that they run without mu_, which is not recursive; an observer
      // can then call status() or unobserve() itself. One removed during the round is still called
      // if it was already copied.
      for (auto& [k, fn] : observers_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn();
    if (onAllStatus) onAllStatus();
  }
  netext::NSErrorPtr startTunnel(const nlohmann::json& options) override {
    ++starts;
    lastOptions = options;
    return onStart ? onStart(options) : nullptr;
  }
  void stopVPNTunnel() override {
    ++stops;
    if (onStop) onStop();
  }
  netext::NSErrorPtr sendProviderMessage(const std::vector<uint8_t>&, std::optional<std::vector<uint8_t>>& out) override {
    if (onSend) onSend();
    if (sendError) return sendError;
    // With no reply set, the send succeeds and `out` is empty; on sendError `out` is left
    // untouched.
    out = reply;
    return nullptr;
  }
  uint64_t observeStatus(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    // Tokens start at 1 and are not reused, so 0 never names an observer.
    observers_[++next_] = std::move(fn);
    return next_;
  }
  void unobserve(uint64_t token) override {
    std::lock_guard<std::mutex> g(mu_);
    observers_.erase(token);
  }
  size_t observerCount() {
    std::lock_guard<std::mutex> g(mu_);
    return observers_.size();
  }

 private:
  std::mutex mu_;
  int status_ = kDisconnected;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> observers_;
};

class FakeStore;

class FakeProfile : public Profile, public std::enable_shared_from_this<FakeProfile> {
 public:
  // The store is held by plain pointer and must outlive any save or removal on the profile.
  FakeProfile(FakeStore* store) : store_(store), conn_(std::make_shared<FakeConnection>()) {}
  ConnectionPtr connection() override { return conn_; }
  std::shared_ptr<FakeConnection> fake() { return conn_; }
  netext::NSErrorPtr saveToPreferences() override;
  netext::NSErrorPtr loadFromPreferences() override {
    ++loads;
    // Runs even when loadError is set, so a test can combine a changed profile with a failed load.
    if (onLoad) onLoad(*this);
    return loadError;
  }
  netext::NSErrorPtr removeFromPreferences() override;

  netext::NSErrorPtr saveError, loadError, removeError;
  std::function<void(FakeProfile&)> onLoad;  // the system changing the saved profile
  int saves = 0, loads = 0;

 private:
  FakeStore* store_;
  std::shared_ptr<FakeConnection> conn_;
};

class FakeStore : public ProfileStore {
 public:
  std::vector<std::shared_ptr<FakeProfile>> saved;
  netext::NSErrorPtr loadAllError;
  // Errors for the saves of new profiles, taken in turn.
  std::vector<netext::NSErrorPtr> newSaveErrors;
  int loadAlls = 0;
  std::function<void(const ProfilePtr&)> dispatcher;

  netext::NSErrorPtr loadAllFromPreferences(std::vector<ProfilePtr>& out) override {
    ++loadAlls;
    if (loadAllError) return loadAllError;
    // Hands out the saved objects themselves, not copies: a change made to a loaded profile shows
    // in `saved` even before it is saved.
    out.assign(saved.begin(), saved.end());
    return nullptr;
  }
  // Runs on every profile the controller makes.
  std::function<void(const std::shared_ptr<FakeProfile>&)> onMake;
  ProfilePtr makeProfile() override {
    auto p = wire(std::make_shared<FakeProfile>(this));
    if (onMake) onMake(p);
    return p;
  }
  // There is one dispatcher; a later call replaces it.
  void observeAllStatus(std::function<void(const ProfilePtr&)> fn) override { dispatcher = std::move(fn); }

  // A saved profile with the tunnel id `id` (none for nullopt) at `status`.
  std::shared_ptr<FakeProfile> add(std::optional<std::string> id, int status = kDisconnected, bool ks = false) {
    auto p = wire(std::make_shared<FakeProfile>(this));
    TunnelProtocol proto;
    proto.providerConfiguration = nlohmann::json::object();
    if (id) proto.providerConfiguration["id"] = *id;
    proto.providerConfiguration["transport"] = "cfg";
    proto.includeAllNetworks = proto.excludeLocalNetworks = ks;
    p->protocol = proto;
    p->enabled = true;
    // If a dispatcher is set, it hears of this status before the profile is in `saved`.
    p->fake()->setStatus(status);
    saved.push_back(p);
    return p;
  }

 private:
  friend class FakeProfile;
  std::shared_ptr<FakeProfile> wire(std::shared_ptr<FakeProfile> p) {
    // The profile owns the connection and the connection owns this hook, so a shared pointer here
    // would form a cycle and the profile would never be freed.
    std::weak_ptr<FakeProfile> weak = p;
    p->fake()->onAllStatus = [this, weak] {
      if (auto self = weak.lock(); self && dispatcher) dispatcher(self);
    };
    return p;
  }
};

inline netext::NSErrorPtr FakeProfile::saveToPreferences() {
  ++saves;
  bool isSaved = false;
  for (auto& s : store_->saved) isSaved = isSaved || s.get() == this;
  if (!isSaved) {
    netext::NSErrorPtr err;
    // A null entry lets that save succeed: with {e, nullptr} the first new save fails with e and
    // the second is stored. An empty list means success. saveError counts only for profiles
    // already saved.
    if (!store_->newSaveErrors.empty()) {
      err = store_->newSaveErrors.front();
      store_->newSaveErrors.erase(store_->newSaveErrors.begin());
    }
    if (err) return err;
    // Needs a profile held by a shared_ptr, as makeProfile and add create it.
    store_->saved.push_back(shared_from_this());
    return nullptr;
  }
  return saveError;
}

inline netext::NSErrorPtr FakeProfile::removeFromPreferences() {
  if (removeError) return removeError;
  // Removing a profile that was not saved changes nothing and still succeeds.
  std::erase_if(store_->saved, [this](const auto& p) { return p.get() == this; });
  return nullptr;
}

}  // namespace apptunnel::testing
