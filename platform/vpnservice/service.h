// zephlin-vpnd: the root service that keeps the app's VPN profiles and runs
// Wendrow for them.
//
// - Every connection's sender is checked (SO_PEERCRED) before anything is
//   read: root and the one desktop user the service serves; others are
//   closed unread.
// - Profiles live in <stateDir>/profiles.json, root-owned 0600 in a 0700
//   folder: they carry the tunnel configuration and its secrets.
// - The first profile is added only with the user's consent, asked through
//   polkit (pkcheck); without a running polkit a setting decides (default:
//   refused).
// - A start runs `Wendrow run` for the profile (its includeAllNetworks and
//   excludeLocalNetworks drive Wendrow's kill switch); statuses 1 to 5 are
//   broadcast to every watching client.  When Wendrow dies without being
//   asked, its kill-switch table stays (nothing leaks) until the user
//   disconnects, which runs `Wendrow down`.
// - The running Wendrow is recorded in <stateDir>/session.json: a service
//   that restarts takes over a tunnel that is up (stop stops it) and stops
//   one whose start was in flight.
// - At most 32 connections of the desktop user and 32 of root's are served
//   at once; refused connects are logged at most once every 10 s.
// - Every request field is read with its type checked: a wrong one gets an
//   error answer naming it.  A request nested deeper than 16 arrays and
//   objects is refused as it is read (copying or storing it would recurse
//   once per level).
// - A stop the user asked for whose Wendrow did not end cleanly runs
//   `Wendrow down` before the profile is reported disconnected: the network
//   is open again by then.
//
// Thread-safety: one accept task and one task per connection; `mu_` guards
// the profiles, the session and the watchers.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/errors.h"
#include "platform/base/sync.h"

namespace vpnservice {

struct ServiceConfig {
  std::string socketPath;  // the service socket
  std::string stateDir;    // profiles.json and the profiles handed to Wendrow
  std::optional<uid_t> allowUid;  // the desktop user served, besides root
  bool consentWithoutPolkit = false;  // the answer when polkit cannot be asked
  std::string pkcheck = "/usr/bin/pkcheck";
  std::string wendrow = "Wendrow";
  std::vector<std::string> runArgs;   // extra `Wendrow run` options
  std::vector<std::string> downArgs;  // extra `Wendrow down` options
  std::string wendrowStateDir;        // where Wendrow keeps its last error
  nlohmann::json profileExtras = nlohmann::json::object();  // merged into Wendrow's profile
};

// The consent to add a VPN configuration for the process `pid`.
enum class Consent { granted, denied, unavailable };
Consent AskPolkit(const std::string& pkcheck, pid_t pid);

class Service {
 public:
  explicit Service(ServiceConfig cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Binds the socket (0666: the peer check decides) and starts serving.
  base::Error Start();
  // Stops serving and stops a running session cleanly.
  void Shutdown();

 private:
  struct Session {
    std::string uuid;
    pid_t pid = -1;
    int status = 1;
    bool stopRequested = false;
    std::string profileFile;
    std::string appSocket;
  };

  void acceptLoop();
  void refuse(int fd, const char* why, const ucred& cred);
  void serve(int fd, pid_t pid, uid_t uid);
  nlohmann::json handle(const nlohmann::json& req, pid_t pid, int fd, bool& watching);
  nlohmann::json opSave(const nlohmann::json& req, pid_t pid);
  nlohmann::json opStart(const nlohmann::json& req);
  nlohmann::json opStop(const nlohmann::json& req);
  nlohmann::json opMessage(const nlohmann::json& req);
  nlohmann::json listLocked();
  base::Error loadProfiles();
  base::Error storeProfilesLocked();
  void setStatusLocked(const std::string& uuid, int status);
  void followWendrow(std::string uuid, pid_t pid, int outFd);
  // The session's end: `signal` is the one that ended Wendrow (0: none or
  // not known).
  void sessionEnded(const std::string& uuid, int signal);
  // The running Wendrow's record (session.json), by which a restarted
  // service finds it again.
  std::string sessionRecordPath() const;
  void recordSessionLocked();
  // At start: takes over the Wendrow the record names when it still runs
  // for us (up), or stops it (its start was in flight).
  void adoptSession();
  // Runs `Wendrow down`: its exit status, -1 when it could not be run.
  int runDown();

  ServiceConfig cfg_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  std::mutex mu_;
  base::CondVar cv_;
  nlohmann::json profiles_ = nlohmann::json::array();  // guarded by mu_
  std::map<std::string, int> statuses_;                 // last status per uuid; guarded by mu_
  std::optional<Session> session_;                      // the running Wendrow; guarded by mu_
  std::vector<int> watchers_;                           // guarded by mu_
  int connections_ = 0;                                 // served now; guarded by mu_
  int rootConnections_ = 0;                             // of them root's; guarded by mu_
  int userConnections_ = 0;                             // the desktop user's; guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLog_;  // guarded by mu_
  int unloggedRefusals_ = 0;                            // since then; guarded by mu_
  uint64_t version_ = 0;                                // bumped by every profile change; guarded by mu_
};

}  // namespace vpnservice
