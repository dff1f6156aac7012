// The app's side of the VPN service: the controller's ProfileStore, backed
// by zephlin-vpnd over its socket.
//
//   vpnservice::ServiceProfiles store("/run/wendrow/vpnd.sock");
//   apptunnel::VestrelVpn vpn({.store = &store, ...});
//
// Each operation is one request on its own connection; status changes come
// over one watch connection, kept by a task of the store.  When the service
// goes away (a restart, a crash) every known session's observers hear
// status 0 (nothing known), and the watch is opened again, after 0.25 s and
// then twice as long each time up to 5 s; the statuses the service sends
// then reach the observers as changes.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/vpnprofiles/profiles.h"

namespace vpnservice {

class ServiceProfiles;

class ServiceProfiles final : public vpnprofiles::ProfileStore, public std::enable_shared_from_this<ServiceProfiles> {
 public:
  static std::shared_ptr<ServiceProfiles> Make(std::string socketPath);
  ~ServiceProfiles() override;
  // Ends the watch and waits for a status delivery in progress; call it
  // before the observers' owners go away.
  void Close();

  netext::NSErrorPtr loadAllFromPreferences(std::vector<vpnprofiles::ProfilePtr>& out) override;
  vpnprofiles::ProfilePtr makeProfile() override;
  void observeAllStatus(std::function<void(const vpnprofiles::ProfilePtr&)> fn) override;

  // One request; the answer or the service's error.
  netext::NSErrorPtr request(const nlohmann::json& req, nlohmann::json& answer);
  int statusOf(const std::string& uuid);
  uint64_t observe(const std::string& uuid, std::function<void()> fn);
  void unobserve(uint64_t token);

 private:
  explicit ServiceProfiles(std::string socketPath) : path_(std::move(socketPath)) {}
  void ensureWatch();
  // Follows the watch on `fd` (-1: none yet), opening it again whenever it
  // ends; `buffer` holds what was read past its answer.
  static void watchLoop(std::weak_ptr<ServiceProfiles> weak, int fd, std::string buffer);
  // A watch connection after its answer (-1: the service cannot be
  // reached); `rest` gets what was read past the answer.
  int openWatch(std::string& rest);
  // Records `status` of `uuid` and tells the observers.
  void deliver(const std::string& uuid, int status);

  static constexpr std::chrono::milliseconds kWatchRetryFirst{250};
  static constexpr std::chrono::milliseconds kWatchRetryLast{5000};

  std::string path_;
  std::mutex mu_;
  std::map<std::string, int> statuses_;  // from the watch; guarded by mu_
  struct Observer {
    std::string uuid;
    std::function<void()> fn;
  };
  std::map<uint64_t, Observer> observers_;  // guarded by mu_
  uint64_t nextToken_ = 0;                  // guarded by mu_
  std::function<void(const vpnprofiles::ProfilePtr&)> all_;  // guarded by mu_
  bool watching_ = false;                   // guarded by mu_
  int watchFd_ = -1;                        // guarded by mu_
  bool closed_ = false;                     // guarded by mu_
  std::condition_variable wake_;            // Close() ends the wait between tries
  std::mutex watchStartMu_;  // one first try at a time
  std::thread watchThread_;
};

}  // namespace vpnservice
