// A test bed for Wendrow running an "xray" pool of three legs, end to end:
//
//   app namespace                               server namespace (44.87.N.1 on lo)
//   Wendrow (TUN wplN, routes, DNS) --veth-->   px-a  v2ray, VLESS over TLS
//   curl / dig through the TUN                  px-b  v2ray, VMess over WebSocket (/vm)
//                                               px-c  ss-server (runs as nobody)
//                                               web :8080 (page.txt; the light probe's
//                                               target) and :80 (the liveness probe),
//                                               dnsmasq :53, a STUN responder, a
//                                               listener that accepts and never answers
//
// Each leg can be made refusing (TCP reset), unreachable (dropped) or put
// back, and the Shadowsocks leg's datagrams over 1,100 bytes can be dropped
// (nftables rules of the server namespace; the rule matches ss-server's
// user, so the other legs' datagrams pass).  The profile points every probe
// of the leg selector at these servers.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/engine/peers.h"
#include "tests/support/netbed.h"
#include "tests/support/support.h"

namespace wendrowpool {

inline const std::vector<std::string> kLegs = {"px-a", "px-b", "px-c"};

// silenced: its server port dropped both ways, so even connections already
// open hear nothing more.  slow: its new connections are turned (nftables
// redirect) to a relay in front of its server that holds every chunk
// 400 ms each way.
enum class LegState { up, refusing, unreachable, silenced, slow };

// Where the pool's node sends a leg instead of its server.
enum class LegAim { server, silent, closed };

struct PoolPlan {
  std::vector<std::string> order = kLegs;  // the outbounds' order in the node
  std::map<std::string, LegAim> aim;       // legs not named aim at their server
  // TCP through "pool", UDP through "udp-pool" (the same legs), so UDP
  // may be pinned to another leg than TCP.
  bool udpBalancer = false;
  // px-b multiplexes its connections over Mux.Cool carriers.
  bool muxB = false;
};

class PoolBed {
 public:
  ~PoolBed();
  // Builds the namespaces and starts every server; empty when done, else
  // what failed.  Tests skip when Missing() names something.
  static std::string Missing();
  std::string Start();

  // ---- The servers ----
  std::string server() const { return bed_.server(); }
  // The server namespace's name, for servers a test adds to it.
  std::string serverNetns() const { return bed_.srv->name(); }
  uint16_t legPort(const std::string& leg) const;
  // The nftables verdict for a leg's server port.
  bool SetLeg(const std::string& leg, LegState st);
  // Ends a leg's server process (its port closes; it stays down).
  void StopLeg(const std::string& leg);
  // New TCP connections to a leg's server since the bed started (-1 when
  // unreadable).
  int64_t LegConnections(const std::string& leg) const;
  // Datagrams over 1,100 bytes that the Shadowsocks leg's server sends are
  // dropped (true) or pass again.
  bool DropLargeDatagramsOfSs(bool on);
  // Every datagram the Shadowsocks leg's server sends is dropped (true): the
  // leg carries TCP but no UDP.
  bool DropDatagramsOfSs(bool on);
  // The liveness probe's server (port 80) stops answering (false) or
  // answers again; the legs' probe target (port 8080) stays.
  bool SetLivenessServer(bool answering);
  // The "xray" transport node (JSON) of the pool.
  std::string PoolNode(const PoolPlan& plan = {}) const;
  // The service's backend in the server namespace (HTTPS on the server's
  // address, a certificate of the bed's CA, which Wendrow's next start
  // trusts): a config request of the user's token answers `node` as the
  // fresh configuration.  BackendPolicy is the profile's "reconnectPolicy"
  // that names it; BackendAnswers counts the config requests answered.
  std::string StartBackend(const std::string& node);
  nlohmann::json BackendPolicy() const;
  int BackendAnswers() const;
  // The backend also serves the bulk probe's download (with "bulkProbe" on,
  // the policy's notify host is its server): 32 KiB, or, frozen, the
  // headers and 8 KiB and then nothing.
  bool FreezeBulk(bool frozen);
  // The app namespace reaches the servers from another network (an address
  // in another /16, the route to the servers through it) or from its own
  // again; the tunnel's interface and routes stay.
  bool MoveAppNetwork(bool away);
  // A TCP connection from the app namespace through the tunnel to the
  // listener that never answers, sending a byte a second; its log says
  // "connected", then "ended" once the tunnel ends it.
  std::unique_ptr<testsupport::Process> HoldConnection() const;
  // The port of the listener that accepts and never answers.
  uint16_t silentPort() const { return silentPort_; }
  // The VLESS leg's user id and the Shadowsocks leg's password, for nodes of
  // other kinds on the same servers.
  static const std::string& vlessUser();
  static const std::string& ssPassword();
  // The server namespace, for more servers in it.
  std::string srvNetns() const;

  // ---- Wendrow ----
  // Starts Wendrow with a profile whose transport is `node`; true once it
  // reports the tunnel up.  The state folder stays across runs (leg memory).
  bool StartWendrow(const std::string& node, const nlohmann::json& extraProfile = nlohmann::json::object());
  // SIGTERM and the clean exit.
  bool StopWendrow();
  testsupport::Process* wendrow() { return wendrow_.get(); }
  std::string WendrowLog() const { return wendrow_ ? wendrow_->Log() : ""; }

  // A command in the app namespace (through the tunnel), output and status.
  testsupport::CmdResult App(const std::string& cmd, int timeoutSec = 30) const;
  const std::string& appNetns() const { return bed_.app->name(); }
  // A user fetching page.txt once a second, until the process ends.
  std::unique_ptr<testsupport::Process> StartTraffic() const;
  // page.txt fetched through the tunnel.
  bool PageThrough(int timeoutSec = 5) const;
  static constexpr const char* kPage = "hello through the pool\n";

  // ---- What Wendrow's core leaves in its folder ----
  std::string coreDir() const;
  // The route log (the rolled-over file first).
  std::string RouteLog() const;
  // Waits (bounded) until the route log holds `needle`, counting from
  // `from` (a size of the log read earlier).
  bool LogShows(const std::string& needle, int seconds = 20, size_t from = 0) const;
  // The winner the route log names in its first race line after `from`
  // (waits up to `seconds`; empty when none).
  std::string RaceWinner(int seconds = 20, size_t from = 0) const;
  // The route decision ("roska-route") and leg memory ("roska-legmem"), as
  // stored; null when absent or not JSON.
  nlohmann::json RouteDecision() const;
  nlohmann::json LegMemory() const;
  // The answer of a core method through zephlin-invoke ("" on an error).
  std::string Invoke(const std::string& method) const;
  // `Wendrow status --json`, parsed (null when it does not parse).
  nlohmann::json Status() const;

  // The app namespace's address on the link, and the network key of the
  // IPv4 /16 it lies in, computed here from its definition.
  std::string appAddress() const;
  std::string expectedNetKey() const;

  testsupport::TempDir dir;
  enginetest::TestCert cert;
  // NAME=value settings Wendrow's next start runs with.
  std::vector<std::string> wendrowEnv;
  // How long a slow leg's relay holds each chunk, in seconds (read when the
  // leg first turns slow).
  double slowHoldSec = 0.4;

 private:
  testsupport::NetLease lease_{"wpool"};
  testsupport::ServerBed bed_;
  std::unique_ptr<enginetest::V2ray> vless_, vmess_;
  std::unique_ptr<testsupport::Process> ss_, silent_, stun_, web80_, backend_;
  uint16_t backendPort_ = 0;
  uint16_t ssPort_ = 0, silentPort_ = 0, closedPort_ = 0, stunPort_ = 0;
  std::unique_ptr<testsupport::Process> wendrow_;
  std::map<std::string, LegState> legState_;
  std::map<std::string, std::unique_ptr<testsupport::Process>> slowRelay_;
  std::map<std::string, uint16_t> slowPort_;
  bool dropLarge_ = false;
  bool dropUDP_ = false;
  bool livenessDown_ = false;
  bool applyRules();
};

// A test on a bed of its own: skipped when a tool is missing, the route log
// and Wendrow's log shown when it failed or when the environment variable
// `showLog` names is set.
class PoolBedTest : public ::testing::Test {
 protected:
  explicit PoolBedTest(const char* showLog) : showLog_(showLog) {}
  void SetUp() override;
  void TearDown() override;
  PoolBed bed;

 private:
  const char* showLog_;
};

}  // namespace wendrowpool
