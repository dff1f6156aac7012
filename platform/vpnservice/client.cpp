/*
 * Keeps VPN profiles and sessions in a service reached over a Unix socket that speaks JSON lines.
 * Each request dials a connection of its own, while one lasting connection carries status events.
 * Profile and connection objects share ownership of the store and turn their calls into requests.
 * A watch thread, started on first need, records events in a status cache under `mu_` and calls
 * the observers without that lock. When its connection breaks, it reports the known sessions as
 * kInvalid and dials again after growing pauses.
 */
#include "platform/vpnservice/client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/vpnservice/protocol.h"

namespace vpnservice {

namespace {

// The form of every transport failure: no connection, a failed write or read, an unusable answer.
// Errors the service reports itself keep the domain and code it sent.
netext::NSErrorPtr serviceDown(const std::string& why) {
  return netext::NSError::Make("zephlin-vpnd", 1, {{netext::NSLocalizedDescriptionKey, "the VPN service cannot be reached: " + why}});
}

int dialService(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so strcpy below stays in bounds: Linux has 108 bytes
  // here, which allows paths of up to 107.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ServiceConnection;

// A profile as the service keeps it; `uuid` and `revision` name the stored
// copy this one was read from.
class ServiceProfile final : public vpnprofiles::Profile {
 public:
  ServiceProfile(std::shared_ptr<ServiceProfiles> store) : store_(std::move(store)) {}
  void assign(const nlohmann::json& p) {
    uuid = p.value("uuid", "");
    revision = p.value("revision", 0);
    localizedDescription = p.value("localizedDescription", "");
    enabled = p.value("enabled", false);
    onDemandEnabled = p.value("onDemandEnabled", false);
    // Cleared first, so that a profile whose stored copy has no protocol does not keep the one
    // from an earlier load.
    protocol.reset();
    if (auto it = p.find("protocol"); it != p.end() && it->is_object()) {
      vpnprofiles::TunnelProtocol t;
      t.serverAddress = it->value("serverAddress", "");
      t.providerBundleIdentifier = it->value("providerBundleIdentifier", "");
      t.includeAllNetworks = it->value("includeAllNetworks", false);
      t.excludeLocalNetworks = it->value("excludeLocalNetworks", false);
      t.providerConfiguration = it->value("providerConfiguration", nlohmann::json(nullptr));
      protocol = t;
    }
  }
  nlohmann::json toJson() const {
    nlohmann::json p = {{"localizedDescription", localizedDescription},
                        {"enabled", enabled},
                        {"onDemandEnabled", onDemandEnabled},
                        {"protocol", nullptr}};
    // A profile never saved has no uuid and is sent without uuid and revision.
    if (!uuid.empty()) {
      p["uuid"] = uuid;
      p["revision"] = revision;
    }
    if (protocol) {
      p["protocol"] = {{"serverAddress", protocol->serverAddress},
                       {"providerBundleIdentifier", protocol->providerBundleIdentifier},
                       {"includeAllNetworks", protocol->includeAllNetworks},
                       {"excludeLocalNetworks", protocol->excludeLocalNetworks},
                       {"providerConfiguration", protocol->providerConfiguration}};
    }
    return p;
  }

  vpnprofiles::ConnectionPtr connection() override;
  netext::NSErrorPtr saveToPreferences() override {
    nlohmann::json answer;
    if (auto err = store_->request({{"op", "save"}, {"profile", toJson()}}, answer)) return err;
    // Takes over the stored copy, with its uuid and revision, so the next save names the copy this
    // one produced.
    assign(answer["profile"]);
    return nullptr;
  }
  netext::NSErrorPtr loadFromPreferences() override {
    nlohmann::json answer;
    if (auto err = store_->request({{"op", "list"}}, answer)) return err;
    // Fetches the whole list and picks this profile by uuid. Unsaved local changes are overwritten
    // when it is found and kept when it is gone.
    for (auto& p : answer["profiles"]) {
      if (p.value("uuid", "") == uuid) {
        assign(p);
        return nullptr;
      }
    }
    return netext::NSError::Make(kErrorDomain, kConfigurationStale, {{netext::NSLocalizedDescriptionKey, "the profile was removed"}});
  }
  netext::NSErrorPtr removeFromPreferences() override {
    nlohmann::json answer;
    return store_->request({{"op", "remove"}, {"uuid", uuid}}, answer);
  }

  std::string uuid;
  int64_t revision = 0;

 private:
  std::shared_ptr<ServiceProfiles> store_;
};

class ServiceConnection final : public vpnprofiles::Connection {
 public:
  ServiceConnection(std::shared_ptr<ServiceProfiles> store, std::string uuid)
      : store_(std::move(store)), uuid_(std::move(uuid)) {}
  // The uuid is copied when the connection is made. One taken from a profile before its first save
  // stays kInvalid, so ask for the connection again after saving.
  int status() override { return uuid_.empty() ? vpnprofiles::kInvalid : store_->statusOf(uuid_); }
  netext::NSErrorPtr startTunnel(const nlohmann::json& options) override {
    nlohmann::json answer;
    return store_->request({{"op", "start"}, {"uuid", uuid_}, {"options", options}}, answer);
  }
  void stopVPNTunnel() override {
    // The interface has no way to return an error here, so the outcome is dropped.
    nlohmann::json answer;
    (void)store_->request({{"op", "stop"}, {"uuid", uuid_}}, answer);
  }
  netext::NSErrorPtr sendProviderMessage(const std::vector<uint8_t>& message,
                                         std::optional<std::vector<uint8_t>>& reply) override {
    nlohmann::json answer;
    // The bytes travel as Base64 because JSON strings hold text. On an error `reply` is left as it
    // was.
    if (auto err = store_->request({{"op", "message"}, {"uuid", uuid_}, {"data", Base64Encode(message)}}, answer)) {
      return err;
    }
    reply.reset();
    if (answer["reply"].is_string()) reply = Base64Decode(answer["reply"].get<std::string>());
    return nullptr;
  }
  uint64_t observeStatus(std::function<void()> fn) override { return store_->observe(uuid_, std::move(fn)); }
  void unobserve(uint64_t token) override { store_->unobserve(token); }

 private:
  std::shared_ptr<ServiceProfiles> store_;
  std::string uuid_;
};

vpnprofiles::ConnectionPtr ServiceProfile::connection() { return std::make_shared<ServiceConnection>(store_, uuid); }

}  // namespace

std::shared_ptr<ServiceProfiles> ServiceProfiles::Make(std::string socketPath) {
  // The object must belong to a shared_ptr from the start: shared_from_this and weak_from_this are
  // used throughout.
  return std::shared_ptr<ServiceProfiles>(new ServiceProfiles(std::move(socketPath)));
}

ServiceProfiles::~ServiceProfiles() { Close(); }

// Ends both waits of the watch thread: the notification its pause between dials, the shutdown its
// blocking read. The descriptor is only shut down here, because the watch loop still uses it and
// closes it itself. Dropping the observers also frees whatever they captured.
void ServiceProfiles::Close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    wake_.notify_all();
    if (watchFd_ >= 0) ::shutdown(watchFd_, SHUT_RDWR);
    all_ = nullptr;
    observers_.clear();
  }
  // Outside `mu_`, which the watch thread needs in order to finish.
  if (watchThread_.joinable()) {
    // Close can run on the watch thread itself, from an observer or when the loop drops the last
    // reference. A thread cannot join itself, so it is detached.
    if (watchThread_.get_id() == std::this_thread::get_id()) watchThread_.detach();
    else watchThread_.join();
  }
}

// Uses no lock and no shared connection, so requests may run side by side. It waits for the
// service, so callers make it before they take `mu_`.
netext::NSErrorPtr ServiceProfiles::request(const nlohmann::json& req, nlohmann::json& answer) {
  int fd = dialService(path_);
  if (fd < 0) return serviceDown(path_);
  std::string buffer;
  netext::NSErrorPtr result;
  if (WriteLine(fd, req)) {
    result = serviceDown("write failed");
  } else if (auto line = ReadLine(fd, buffer, 120000); !line.ok()) {
    result = serviceDown(line.error().Text());
  } else {
    // Parsing without exceptions: malformed text gives a value that is not an object and ends as
    // "bad answer".
    answer = nlohmann::json::parse(*line, nullptr, false);
    if (!answer.is_object()) {
      result = serviceDown("bad answer");
    } else if (auto e = answer.find("error"); e != answer.end() && e->is_object()) {
      result = netext::NSError::Make(e->value("domain", kErrorDomain), e->value("code", 0),
                                     {{netext::NSLocalizedDescriptionKey, e->value("message", "")}});
    }
  }
  ::close(fd);
  return result;
}

netext::NSErrorPtr ServiceProfiles::loadAllFromPreferences(std::vector<vpnprofiles::ProfilePtr>& out) {
  ensureWatch();
  nlohmann::json answer;
  if (auto err = request({{"op", "list"}}, answer)) return err;
  out.clear();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& p : answer["profiles"]) {
    auto sp = std::make_shared<ServiceProfile>(shared_from_this());
    sp->assign(p);
    const auto& st = answer["statuses"];
    // Only fills gaps. An event may have arrived while the list was on its way, and its status
    // must not be replaced by an older one.
    if (st.contains(sp->uuid) && !statuses_.count(sp->uuid)) statuses_[sp->uuid] = st[sp->uuid].get<int>();
    out.push_back(sp);
  }
  return nullptr;
}

vpnprofiles::ProfilePtr ServiceProfiles::makeProfile() {
  ensureWatch();
  return std::make_shared<ServiceProfile>(shared_from_this());
}

void ServiceProfiles::observeAllStatus(std::function<void(const vpnprofiles::ProfilePtr&)> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    all_ = std::move(fn);
  }
  ensureWatch();
}

int ServiceProfiles::statusOf(const std::string& uuid) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // The cache is trusted only while the watch connection stands. Otherwise, or for an unknown
    // uuid, the service is asked, and a failure reads as kInvalid.
    if (auto it = statuses_.find(uuid); watching_ && it != statuses_.end()) return it->second;
  }
  nlohmann::json answer;
  if (request({{"op", "list"}}, answer)) return vpnprofiles::kInvalid;
  auto st = answer["statuses"];
  return st.contains(uuid) ? st[uuid].get<int>() : vpnprofiles::kInvalid;
}

uint64_t ServiceProfiles::observe(const std::string& uuid, std::function<void()> fn) {
  ensureWatch();
  std::lock_guard<std::mutex> g(mu_);
  observers_[++nextToken_] = {uuid, std::move(fn)};
  return nextToken_;
}

void ServiceProfiles::unobserve(uint64_t token) {
  std::lock_guard<std::mutex> g(mu_);
  observers_.erase(token);
}

// `watchStartMu_` lets one caller at a time dial, without holding `mu_` during the exchange. It is
// taken before `mu_`; callers must hold neither.
void ServiceProfiles::ensureWatch() {
  std::lock_guard<std::mutex> g(watchStartMu_);
  {
    std::lock_guard<std::mutex> g2(mu_);
    if (closed_ || watchThread_.joinable()) return;
  }
  // The first try is made here, so the statuses that follow this call are
  // all seen.
  std::string rest;
  int fd = openWatch(rest);
  std::lock_guard<std::mutex> g2(mu_);
  // Close may have run while `mu_` was free. A thread started now would have nobody left to stop
  // it.
  if (closed_) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd >= 0) {
    watchFd_ = fd;
    watching_ = true;
  }
  // Started even when the dial failed, as the loop then does the retries. The weak pointer keeps
  // the thread from holding the store alive.
  watchThread_ = std::thread([weak = weak_from_this(), fd, rest] { watchLoop(weak, fd, rest); });
}

int ServiceProfiles::openWatch(std::string& rest) {
  int fd = dialService(path_);
  if (fd < 0) return -1;
  // Leftovers of a broken connection would spoil the first line of the new one. What is in `rest`
  // afterwards goes on to the loop's reads.
  rest.clear();
  if (WriteLine(fd, {{"op", "watch"}}) || !ReadLine(fd, rest, 10000).ok()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs on the watch thread. Callbacks are copied under `mu_` and called without it, since they may
// call back into the store, and `mu_` is not recursive.
void ServiceProfiles::deliver(const std::string& uuid, int status) {
  std::vector<std::function<void()>> fns;
  std::function<void(const vpnprofiles::ProfilePtr&)> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Before any callback, so that one asking for the status sees the new value.
    statuses_[uuid] = status;
    all = all_;
  }
  // The app's dispatcher hears of the change before the waits on it do.
  if (all) {
    nlohmann::json answer;
    if (!request({{"op", "list"}}, answer) && answer["profiles"].is_array()) {
      for (auto& p : answer["profiles"]) {
        if (!p.is_object() || p.value("uuid", "") != uuid) continue;
        auto sp = std::make_shared<ServiceProfile>(shared_from_this());
        sp->assign(p);
        all(sp);
      }
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // Collected after `all` has run, so an observer it added is called too and one it removed is
    // not.
    for (auto& [t, o] : observers_) {
      if (o.uuid == uuid) fns.push_back(o.fn);
    }
  }
  // These are copies: an observer removed while this loop runs may still be called once.
  for (auto& fn : fns) fn();
}

void ServiceProfiles::watchLoop(std::weak_ptr<ServiceProfiles> weak, int fd, std::string buffer) {
  auto backoff = kWatchRetryFirst;
  for (;;) {
    while (fd < 0) {
      auto self = weak.lock();
      if (!self) return;
      {
        // The service is not there (yet, or again): try later, less often
        // each time.
        std::unique_lock<std::mutex> lk(self->mu_);
        // True only when Close ended the wait. After a timeout the loop dials again, with pauses
        // of 1, 2, 4 times kWatchRetryFirst and so on up to kWatchRetryLast.
        if (self->wake_.wait_for(lk, backoff, [&] { return self->closed_; })) return;
      }
      backoff = std::min(backoff * 2, kWatchRetryLast);
      fd = self->openWatch(buffer);
      std::lock_guard<std::mutex> g(self->mu_);
      // Close could not shut this descriptor down, as `watchFd_` did not hold it yet, so the loop
      // must notice here or block in the next read.
      if (fd >= 0 && self->closed_) {
        ::close(fd);
        return;
      }
      if (fd >= 0) {
        self->watchFd_ = fd;
        self->watching_ = true;
      }
    }
    backoff = kWatchRetryFirst;
    // The service sends the current statuses right after its answer: after
    // a restart they tell what changed while it was away.
    for (;;) {
      auto line = ReadLine(fd, buffer, -1);
      // Locked only after the read: while the thread blocks it owns no reference, so the last
      // owner can destroy the store, whose shutdown then ends the read.
      auto self = weak.lock();
      if (!self) {
        ::close(fd);
        return;
      }
      if (!line.ok()) {
        std::vector<std::string> known;
        {
          // Clearing `watchFd_` and closing happen under one lock, so Close cannot shut down a
          // number that has since been given to another file.
          std::lock_guard<std::mutex> g(self->mu_);
          self->watching_ = false;
          self->watchFd_ = -1;
          ::close(fd);
          if (self->closed_) return;
          // Copied out because deliver takes `mu_` itself and writes to `statuses_`.
          for (auto& [uuid, st] : self->statuses_) known.push_back(uuid);
          self->statuses_.clear();
        }
        // Until the service is back, nothing is known of any session.
        for (auto& uuid : known) self->deliver(uuid, vpnprofiles::kInvalid);
        fd = -1;
        break;
      }
      auto ev = nlohmann::json::parse(*line, nullptr, false);
      // A line that is not an object with a text uuid is skipped and the connection kept. A
      // missing or non-integer status counts as kInvalid.
      if (!ev.is_object() || !ev.value("uuid", nlohmann::json()).is_string()) continue;
      const auto st = ev.value("status", nlohmann::json());
      self->deliver(ev["uuid"].get<std::string>(), st.is_number_integer() ? st.get<int>() : vpnprofiles::kInvalid);
    }
  }
}

}  // namespace vpnservice
