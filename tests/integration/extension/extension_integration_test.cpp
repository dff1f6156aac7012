// Wendrow end to end, in network namespaces the test makes:
//
//   app namespace                                   server namespace
//   Wendrow (TUN wdrN, routes, rules, DNS) --veth-->  44.88.N.1: ss-server, http, dnsmasq
//   curl / dig / curl --interface (direct)           (10.88.N.1 on the link)
//
// The server's address is not on the link, so only the app namespace's
// route to it (via the link) and the tunnel reach it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/netext/app_messages.h"
#include "platform/netext/defaults.h"
#include "platform/base/base64.h"
#include "tests/support/netbed.h"
#include "tests/support/support.h"
#include "tests/support/text.h"

namespace {

using testsupport::CmdResult;

constexpr const char* kPassword = "wendrow-secret";

std::string base64(const std::string& in) { return base::EncodeBase64(in); }

class Wendrow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* bin : {"ss-server", "curl", "nft", "dnsmasq", "dig", "python3"}) {
      if (testsupport::FindBinary(bin).empty()) {
        GTEST_SKIP() << bin << " is not installed (scripts/install-deps.sh)";
      }
    }
    ASSERT_NE(lease_.index(), 0) << "no free test network index";
    n_ = std::to_string(lease_.index());
    const std::string err = bed_.Start({.tag = "wdr",
                                        .net = 88,
                                        .index = lease_.index(),
                                        .www = dir_.path() + "/www",
                                        .page = "hello through Wendrow\n",
                                        .dnsmasqPid = dir_.File("dnsmasq.pid"),
                                        .ssPassword = kPassword,
                                        .waitDns = true});
    ASSERT_TRUE(err.empty()) << err;
    testsupport::Run("mkdir -p " + dir_.path() + "/run && chmod 755 " + dir_.path() + " " + dir_.path() + "/run");
    rulesBefore_ = App("ip rule show").output;
  }

  void TearDown() override {
    if (wendrow_) wendrow_->Stop();
    wendrow_.reset();
    bed_.Reset();
  }

  std::string server() const { return bed_.server(); }
  std::string veth() const { return "wdra" + n_; }
  std::string tun() const { return "wdr" + n_; }
  std::string socket() const { return dir_.path() + "/run/app.sock"; }
  std::string runtimeDir() const { return dir_.path() + "/run"; }
  // `Wendrow status` in the app namespace.
  CmdResult Status(const std::string& extra = "") const {
    return App(std::string(WENDROW_BINARY) + " status --runtime-dir " + runtimeDir() + " --state-dir " +
               dir_.File("state") + " " + extra);
  }
  std::string resolvConf() const { return "/etc/netns/" + bed_.app->name() + "/resolv.conf"; }
  CmdResult App(const std::string& cmd, int timeoutSec = 30) const {
    return testsupport::Run("timeout " + std::to_string(timeoutSec) + " ip netns exec " + bed_.app->name() + " " + cmd + " 2>&1");
  }

  std::string profile(bool killSwitch, uint16_t ssPort) {
    const std::string ssLink = "transport: ss://" + base64(std::string("chacha20-ietf-poly1305:") + kPassword) + "@" +
                               server() + ":" + std::to_string(ssPort) + "\n";
    nlohmann::json p = {
        {"id", "itest"},
        {"transport", transport_.empty() ? ssLink : transport_},
        {"includeAllNetworks", killSwitch},
        {"excludeLocalNetworks", killSwitch},
        {"dnsServers", {server()}},
        {"connectivityTestURLs", {"http://" + server() + ":8080/page.txt"}},
        {"udpCheckResolver", server() + ":53"},
    };
    p.update(extraProfile_);
    dir_.Write("profile.json", p.dump());
    testsupport::Run("chmod 600 " + dir_.File("profile.json"));
    return dir_.File("profile.json");
  }

  std::vector<std::string> runArgs(bool killSwitch, uint16_t ssPort, const std::string& sock) {
    // Started as a service manager would, with the usual soft limit of 1,024 open files.
    return {"prlimit", "--nofile=1024:", "--", program_, "run", "--profile", profile(killSwitch, ssPort),
            "--state-dir", dir_.File(state_), "--runtime-dir", runtimeDir(),
            "--socket", sock, "--log-folder", dir_.File("logs"), "--tun", tun()};
  }

  // Starts Wendrow; true once it reports the tunnel up.
  bool StartWendrow(bool killSwitch, uint16_t ssPort) {
    wendrow_ = std::make_unique<testsupport::Process>(runArgs(killSwitch, ssPort, socket()), bed_.app->name());
    for (int i = 0; i < 1200; ++i) {
      const std::string log = wendrow_->Log();
      if (log.find("tunnel up") != std::string::npos) return true;
      if (!wendrow_->Running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // SIGTERM, then wait for the clean exit.
  bool StopWendrow() {
    ::kill(wendrow_->pid(), SIGTERM);
    for (int i = 0; i < 300 && wendrow_->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !wendrow_->Running() && wendrow_->Log().find("Wendrow: tunnel stopped") != std::string::npos;
  }

  std::string Message(const std::string& text) { return MessageStatus(text).output; }
  CmdResult MessageStatus(const std::string& text) {
    return testsupport::Run(std::string(WENDROW_BINARY) + " message --socket " + socket() + " '" + text + "' 2>&1");
  }
  // Waits for the run to end by itself.
  bool WaitExit(std::chrono::seconds limit = std::chrono::seconds(30)) {
    for (int i = 0; i < limit.count() * 20 && wendrow_->Running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !wendrow_->Running();
  }

  testsupport::NetLease lease_{"ext"};
  std::string n_;
  testsupport::TempDir dir_;
  testsupport::ServerBed bed_;
  std::unique_ptr<testsupport::Process> wendrow_;
  std::string rulesBefore_;
  // What the next StartWendrow runs: the program, its state folder (under
  // the test's folder) and the profile's transport text (empty: the
  // Shadowsocks link to the server).
  std::string program_ = WENDROW_BINARY;
  std::string state_ = "state";
  std::string transport_;
  nlohmann::json extraProfile_ = nlohmann::json::object();  // keys the next profile adds or replaces
};

// An "xray" transport whose one outbound is the bed's ss-server.
std::string xrayToShadowsocks(const std::string& server, uint16_t port) {
  return "{\"transport\": {\"$type\": \"xray\", \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": "
         "\"shadowsocks\", \"settings\": {\"servers\": [{\"address\": \"" + server + "\", \"port\": " +
         std::to_string(port) + ", \"method\": \"chacha20-ietf-poly1305\", \"password\": \"" + kPassword +
         "\"}]}}]}}";
}

TEST_F(Wendrow, CarriesTrafficAppliesRoutesAndRestoresEverything) {
  const bool hadResolv = ::access(resolvConf().c_str(), F_OK) == 0;
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();

  // A page and a name through the tunnel.
  CmdResult page = App("curl -s -m 15 http://" + server() + ":8080/page.txt");
  EXPECT_EQ(page.output, "hello through Wendrow\n");
  CmdResult name = App("dig +short +time=3 +tries=2 example.test");
  EXPECT_EQ(name.output, server() + "\n");
  auto resolv = testsupport::Run("cat " + resolvConf()).output;
  EXPECT_NE(resolv.find("nameserver " + server()), std::string::npos) << resolv;

  // Routes and rules as the settings build them.
  const std::string rules = App("ip rule show").output;
  EXPECT_NE(rules.find("5250:\tfrom all fwmark 0x5a57 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("5251:\tfrom all lookup 5257"), std::string::npos) << rules;
  const std::string table = App("ip route show table 5257").output;
  EXPECT_NE(table.find("default dev " + tun()), std::string::npos) << table;
  for (const char* cidr : {"10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12", "192.0.0.0/24",
                           "192.0.2.0/24", "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24", "192.168.0.0/16",
                           "192.175.48.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4"}) {
    EXPECT_NE(table.find(std::string("throw ") + cidr + " "), std::string::npos) << cidr << "\n" << table;
  }
  EXPECT_NE(App("ip -6 route show table 5257").output.find("default dev " + tun()), std::string::npos);
  const std::string addr = App("ip addr show " + tun()).output;
  EXPECT_NE(addr.find("/24"), std::string::npos) << addr;
  EXPECT_NE(addr.find("fd00::1/128"), std::string::npos) << addr;

  // A split-tunnel message keeps the server out of the tunnel.
  EXPECT_EQ(Message(R"({"splitTunnel":{"mode":"manual","userIps":[")" + server() + R"("]}})"), "(no reply)\n");
  bool excluded = false;
  for (int i = 0; i < 50 && !excluded; ++i) {
    excluded = App("ip route show table 5257").output.find("throw " + server() + " ") != std::string::npos;
    if (!excluded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(excluded) << App("ip route show table 5257").output;
  EXPECT_EQ(Message("fetchLastDisconnectDetailedJsonError"), "no last error\n");

  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  EXPECT_EQ(App("ip route show table 5257").output, "");
  EXPECT_EQ(App("ip -6 route show table 5257").output, "");
  EXPECT_EQ(::access(resolvConf().c_str(), F_OK) == 0, hadResolv) << "the resolver file is as it was";
  EXPECT_NE(App("ip link show " + tun()).output.find("does not exist"), std::string::npos);

  // The packet path's counters at the stop go to the log files, not to
  // standard error; the files are named after the program, without a space.
  EXPECT_EQ(wendrow_->Log().find("T2SGUARD"), std::string::npos) << wendrow_->Log();
  EXPECT_EQ(wendrow_->Log().find("level=INFO"), std::string::npos) << wendrow_->Log();
  // The build's note that backend requests go out unsealed is for the log
  // files (at debug level), not for the terminal.
  EXPECT_EQ(wendrow_->Log().find("backend sealing"), std::string::npos) << wendrow_->Log();
  EXPECT_EQ(wendrow_->Log().find("level=DEBUG"), std::string::npos) << wendrow_->Log();
  const std::string files = testsupport::Run("ls " + dir_.File("logs")).output;
  EXPECT_TRUE(files.starts_with("wendrow-")) << files;
  EXPECT_EQ(files.find(' '), std::string::npos) << files;
  EXPECT_EQ(files.find("macos"), std::string::npos) << files;
  const std::string logFiles = testsupport::Run("cat " + dir_.File("logs") + "/*.log").output;
  EXPECT_NE(logFiles.find("T2SGUARD tcpconn guards: "), std::string::npos);
  EXPECT_NE(logFiles.find("level=DEBUG msg=\"backend sealing is off"), std::string::npos);
}

// The README's debugging commands read the core folder that Wendrow's core
// writes (under its state folder), while it runs and after it stopped.
TEST_F(Wendrow, TheCoreFolderAnswersTheDebuggingCommands) {
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  ASSERT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  const std::string core = dir_.File("state") + "/core";
  auto invoke = [&](const std::string& method) {
    CmdResult r = testsupport::Run(std::string(ZEPHLIN_INVOKE_BINARY) + " --state-dir " + core + " " + method);
    EXPECT_TRUE(r.ok()) << method << ": " << r.output;
    auto doc = nlohmann::json::parse(r.output, nullptr, false);
    EXPECT_TRUE(doc.is_object() && doc["error"].is_null()) << method << ": " << r.output;
    return doc.is_object() && doc["value"].is_string() ? doc["value"].get<std::string>() : std::string();
  };
  struct stat st{};
  ASSERT_EQ(::stat(core.c_str(), &st), 0) << "the running tunnel made its core folder";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // In a fresh state folder, as in the installed one, every user may read it.
  CmdResult asUser = testsupport::Run("setpriv --reuid=65534 --regid=65534 --clear-groups ls " + core + " 2>&1");
  EXPECT_TRUE(asUser.ok()) << asUser.output;
  ASSERT_EQ(::stat(dir_.File("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(invoke("GetReconnectState"), "") << "no reconnect verdict in a healthy session";

  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  auto traffic = nlohmann::json::parse(invoke("GetLastSessionTraffic"), nullptr, false);
  ASSERT_TRUE(traffic.is_object()) << traffic.dump();
  EXPECT_GT(traffic.value("down", 0), 0) << traffic.dump();
  EXPECT_GT(traffic.value("up", 0), 0) << traffic.dump();
  EXPECT_EQ(traffic.value("total", 0), traffic.value("up", 0) + traffic.value("down", 0)) << traffic.dump();
}

// The program named Wendrow is the system extension; the same program under
// another name runs as the app's own tunnel.  An "xray" transport starts the
// memory guard, which shows the mode: the extension's memory ceiling and
// heap trimming, its process kind in the health record, and after a run that
// was killed, the next run's record of that unclean end.
TEST_F(Wendrow, TheProgramNamedWendrowRunsInSystemExtensionMode) {
  const std::string appCopy = dir_.File("Wendrow-app");
  ASSERT_TRUE(testsupport::Run("cp " + std::string(WENDROW_BINARY) + " " + appCopy).ok());
  transport_ = xrayToShadowsocks(server(), bed_.ss->port());
  struct Mode {
    std::string program, state;
    bool extension;
  } modes[] = {{WENDROW_BINARY, "state-ext", true}, {appCopy, "state-app", false}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.program);
    program_ = m.program;
    state_ = m.state;
    const std::string core = dir_.File(m.state) + "/core";
    auto exitInfo = [&] {
      CmdResult r = testsupport::Run(std::string(ZEPHLIN_INVOKE_BINARY) + " --state-dir " + core + " GetTunnelExitInfo");
      auto doc = nlohmann::json::parse(r.output, nullptr, false);
      if (!doc.is_object() || !doc["value"].is_string()) return nlohmann::json();
      return nlohmann::json::parse(doc["value"].get<std::string>(), nullptr, false);
    };
    ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
    EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
    const std::string routeLog = testsupport::ReadFile(core + "/roska-singbox.log");
    if (m.extension) {
      EXPECT_NE(routeLog.find("[mem] guard "), std::string::npos) << routeLog;
    } else {
      EXPECT_NE(routeLog.find("[mem] sampler on, no ceiling"), std::string::npos) << routeLog;
    }
    auto first = exitInfo();
    ASSERT_TRUE(first.is_object() && first.contains("health")) << first.dump();
    EXPECT_EQ(first["health"].value("proc", ""), m.extension ? "sysext" : "darwin") << first.dump();
    const int64_t limitMB = first["health"].value("limMB", int64_t{-1});
    if (m.extension) {
      EXPECT_GT(limitMB, 0) << "the extension's memory ceiling: " << first.dump();
    } else {
      EXPECT_EQ(limitMB, 0) << "no ceiling in the app: " << first.dump();
    }
    EXPECT_FALSE(first.contains("lastExit")) << first.dump();

    ::kill(wendrow_->pid(), SIGKILL);
    for (int i = 0; i < 100 && wendrow_->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(wendrow_->Running());
    ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
    auto second = exitInfo();
    if (m.extension) {
      ASSERT_TRUE(second.contains("lastExit")) << "the killed run is recorded: " << second.dump();
      EXPECT_EQ(second["lastExit"].value("sid", int64_t{0}), first["health"].value("sid", int64_t{-1})) << second.dump();
    } else {
      EXPECT_FALSE(second.contains("lastExit")) << "the app's tunnel keeps no such record: " << second.dump();
    }
    ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  }
}

TEST_F(Wendrow, KillSwitchBlocksTrafficOutsideTheTunnelUntilTheStop) {
  const std::string direct = "curl -s -m 4 --interface " + veth() + " http://" + server() + ":8080/page.txt";
  // A server on the link itself: the local network.
  bed_.procs.push_back(std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", "-m", "http.server", "8081", "--bind", "10.88." + n_ + ".1", "--directory",
                               dir_.path() + "/www"},
      bed_.srv->name()));
  ASSERT_TRUE(testsupport::WaitTCP("10.88." + n_ + ".1:8081", std::chrono::seconds(60), bed_.srv->name()));
  ASSERT_EQ(App(direct).output, "hello through Wendrow\n") << "reachable directly before the start";
  ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  EXPECT_NE(App(direct).output, "hello through Wendrow\n") << "a socket outside the core got out";
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  // The local network passes (excludeLocalNetworks).
  CmdResult local = App("curl -s -m 5 http://10.88." + n_ + ".1:8081/page.txt");
  EXPECT_EQ(local.output, "hello through Wendrow\n");
  EXPECT_NE(App("nft list tables").output.find("inet wendrow"), std::string::npos);

  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  EXPECT_EQ(App("nft list tables").output, "");
  EXPECT_EQ(App(direct).output, "hello through Wendrow\n") << "reachable again after the stop";
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
}

TEST_F(Wendrow, TheNextRunMendsAnUncleanEnd) {
  const bool hadResolv = ::access(resolvConf().c_str(), F_OK) == 0;
  ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  ::kill(wendrow_->pid(), SIGKILL);
  for (int i = 0; i < 100 && wendrow_->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(wendrow_->Running());
  ASSERT_NE(App("ip rule show").output, rulesBefore_) << "the killed run left its rules";

  ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  const std::string table = App("ip route show table 5257").output;
  EXPECT_EQ(table.find("throw"), std::string::npos) << table;
  EXPECT_EQ(App("nft list tables").output, "");
  EXPECT_EQ(::access(resolvConf().c_str(), F_OK) == 0, hadResolv) << "the resolver file is as it was";
}

TEST_F(Wendrow, FailedStartLeavesTheLastErrorAndNoRoutes) {
  // Nothing listens on this port of the server.
  ASSERT_FALSE(StartWendrow(false, 9)) << wendrow_->Log();
  EXPECT_NE(wendrow_->Log().find("the tunnel did not start"), std::string::npos) << wendrow_->Log();
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  const std::string table = App("ip route show table 5257").output;
  EXPECT_EQ(table.find("default"), std::string::npos) << table;
  EXPECT_EQ(table.find("throw"), std::string::npos) << table;
  EXPECT_NE(App("ip link show " + tun()).output.find("does not exist"), std::string::npos);

  CmdResult last =
      testsupport::Run(std::string(WENDROW_BINARY) + " last-error --state-dir " + dir_.File("state") + " 2>&1");
  ASSERT_TRUE(last.ok()) << last.output;
  const auto codeAt = last.output.find("errorCode: ");
  const auto jsonAt = last.output.find("errorJson: ");
  ASSERT_NE(codeAt, std::string::npos) << last.output;
  ASSERT_NE(jsonAt, std::string::npos) << last.output;
  const std::string code = last.output.substr(codeAt + 11, last.output.find('\n', codeAt) - codeAt - 11);
  const std::string json = last.output.substr(jsonAt + 11, last.output.find('\n', jsonAt) - jsonAt - 11);
  EXPECT_EQ(code, "ERR_PROXY_SERVER_UNREACHABLE") << last.output;
  auto doc = nlohmann::json::parse(json, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json;
  EXPECT_EQ(doc["code"], code);
  EXPECT_TRUE(doc["message"].is_string());

  // A user cannot read the stored error (root's alone), and is told so
  // instead of "none"; the state folder itself is every user's to pass.
  CmdResult asUser = App("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(WENDROW_BINARY) +
                         " status --runtime-dir " + runtimeDir() + " --state-dir " + dir_.File("state"));
  EXPECT_NE(asUser.output.find("  last error:  cannot read the state ("), std::string::npos) << asUser.output;
  CmdResult lastAsUser = App("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(WENDROW_BINARY) +
                             " last-error --state-dir " + dir_.File("state"));
  EXPECT_EQ(lastAsUser.status, 1) << lastAsUser.output;
  EXPECT_NE(lastAsUser.output.find("Wendrow: cannot read the state ("), std::string::npos) << lastAsUser.output;
  EXPECT_EQ(lastAsUser.output.find("no last error"), std::string::npos) << lastAsUser.output;
  EXPECT_EQ(lastAsUser.output.find("macos"), std::string::npos) << "the path names no macOS bundle:\n" << lastAsUser.output;
}

// A start that fails names its likely cause on its first line: a wrong
// password (the server stays silent), a check URL nothing answers at (the
// server closes).  The route log, whose block was written at the build,
// ends saying that the tunnel did not start.
TEST_F(Wendrow, AFailedStartNamesItsLikelyCauseFirst) {
  const std::string closedURL = "http://" + server() + ":8081/none";
  struct Case {
    std::string transport;
    nlohmann::json extra;
    std::string first;
  } cases[] = {
      {"transport: ss://" + base64(std::string("chacha20-ietf-poly1305:not-the-password")) + "@" + server() + ":" +
           std::to_string(bed_.ss->port()) + "\n",
       nlohmann::json::object(),
       "Wendrow: the tunnel did not start: no answer through the server in time: a wrong password, key or user id"},
      {"", {{"connectivityTestURLs", {closedURL}}},
       "Wendrow: the tunnel did not start: the server closed the connection without an answer: it refused the "
       "authentication (a wrong password, key or user id?) or could not reach the check URL " + closedURL + "\n"},
  };
  for (const auto& c : cases) {
    transport_ = c.transport;
    extraProfile_ = c.extra;
    ASSERT_FALSE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
    const std::string log = wendrow_->Log();
    const auto at = log.find("Wendrow: the tunnel did not start");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, c.first.size()), c.first) << log;
    EXPECT_NE(log.find("\n  ERR_PROXY_SERVER_", at), std::string::npos) << "the core's error follows:\n" << log;
    const std::string route = testsupport::ReadFile(dir_.File("state") + "/core/roska-singbox.log");
    const auto connected = route.rfind("✓ Connected via: ");
    const auto failed = route.rfind("✗ The tunnel did not start: ");
    ASSERT_NE(failed, std::string::npos) << route;
    EXPECT_TRUE(connected == std::string::npos || connected < failed) << route;
  }
}

// An "awg" profile to a plain WireGuard server (wireguard-go in the server
// namespace): without obfuscation values the tunnel comes up and carries a
// page; with them the server never answers the handshake, and the start
// fails with a first line that names the obfuscation values.
TEST_F(Wendrow, AmneziaWGObfuscationAgainstAPlainWireGuardPeerIsNamedFirst) {
  for (const char* bin : {"wireguard-go", "wg"}) {
    if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed (scripts/install-deps.sh)";
  }
  auto key = [](const std::string& cmd) {
    const CmdResult r = testsupport::Run("timeout 5 sh -c '" + cmd + "'");
    return r.ok() && r.output.size() > 1 ? r.output.substr(0, r.output.size() - 1) : std::string();
  };
  const std::string serverPriv = key("wg genkey"), clientPriv = key("wg genkey");
  const std::string serverPub = key("echo " + serverPriv + " | wg pubkey");
  const std::string clientPub = key("echo " + clientPriv + " | wg pubkey");
  ASSERT_FALSE(serverPub.empty() || clientPub.empty()) << "wg could not make keys";
  dir_.Write("wg-server.key", serverPriv + "\n");
  const std::string srv = bed_.srv->name(), wgIf = "wdg" + n_;
  // The tunnel's far end: wireguard-go on 10.9.0.1, the page server and
  // dnsmasq on the server's own address behind it.
  testsupport::Process wg({"timeout", "180", "env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "wireguard-go",
                           "-f", wgIf},
                          srv);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return testsupport::Run("timeout 5 ip netns exec " + srv + " wg set " + wgIf + " private-key " +
                                dir_.File("wg-server.key") + " listen-port 51820 peer " + clientPub +
                                " allowed-ips 10.9.0.2/32 >/dev/null 2>&1")
            .ok();
      },
      std::chrono::seconds(10)))
      << wg.Log();
  ASSERT_TRUE(testsupport::Run("timeout 5 ip -n " + srv + " addr replace 10.9.0.1/24 dev " + wgIf +
                               " && timeout 5 ip -n " + srv + " link set " + wgIf + " up")
                  .ok());

  const std::string plain = "transport:\n  $type: awg\n  privateKey: " + clientPriv +
                            "\n  address: [10.9.0.2/32]\n  mtu: 1420\n";
  const std::string obfuscation =
      "  jc: 4\n  jmin: 40\n  jmax: 70\n  s1: 15\n  s2: 22\n"
      "  h1: 1350453091\n  h2: 972604302\n  h3: 1830247397\n  h4: 409573422\n";
  const std::string peers = "  peers:\n    - publicKey: " + serverPub + "\n      endpoint: " + server() +
                            ":51820\n      allowedIps: [0.0.0.0/0]\n      persistentKeepalive: 25\n";

  transport_ = plain + peers;
  ASSERT_TRUE(StartWendrow(false, 0)) << wendrow_->Log() << wg.Log()
                                      << testsupport::Run("timeout 5 ip netns exec " + srv + " wg show").output
                                      << testsupport::ReadFile(dir_.File("state") + "/core/roska-singbox.log");
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();

  transport_ = plain + obfuscation + peers;
  ASSERT_FALSE(StartWendrow(false, 0)) << wendrow_->Log();
  ASSERT_TRUE(WaitExit(std::chrono::seconds(60))) << wendrow_->Log();
  const std::string log = wendrow_->Log();
  const auto at = log.find("Wendrow: the tunnel did not start: ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string first = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(first.starts_with("Wendrow: the tunnel did not start: no answer through the server in time: AmneziaWG "
                                "obfuscation values the server does not use (a plain WireGuard server takes none"))
      << log;
  EXPECT_EQ(log.find(clientPriv), std::string::npos) << "no key on the terminal";
}

TEST_F(Wendrow, ASecondRunInTheSameNamespaceIsRefused) {
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  const std::string rules = App("ip rule show").output;
  const std::string routes = App("ip route show table 5257").output;
  const std::string resolver = netext::ReadFile(resolvConf()).value_or("");
  // Other folders do not make another namespace: the second run is refused
  // before its start-up clean-up could touch the first one's routing.
  std::vector<std::string> args = runArgs(false, bed_.ss->port(), dir_.path() + "/run2/second.sock");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--runtime-dir") args[i + 1] = dir_.path() + "/run2";
    if (args[i] == "--state-dir") args[i + 1] = dir_.File("state2");
  }
  testsupport::Process second(args, bed_.app->name());
  for (int i = 0; i < 200 && second.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(second.Running()) << second.Log();
  EXPECT_NE(second.Log().find("another Wendrow (pid " + std::to_string(wendrow_->pid()) + ") runs in this network namespace"),
            std::string::npos)
      << second.Log();
  // The first run's routing is untouched and still carries traffic.
  EXPECT_EQ(App("ip rule show").output, rules);
  EXPECT_EQ(App("ip route show table 5257").output, routes);
  EXPECT_EQ(netext::ReadFile(resolvConf()).value_or(""), resolver);
  // It raised its open-file soft limit to the hard one.
  const std::string limits = netext::ReadFile("/proc/" + std::to_string(wendrow_->pid()) + "/limits").value_or("");
  const auto at = limits.find("Max open files");
  ASSERT_NE(at, std::string::npos) << limits;
  std::istringstream row(limits.substr(at + 14));
  std::string soft, hard;
  row >> soft >> hard;
  EXPECT_EQ(soft, hard) << limits.substr(at, 80);
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  EXPECT_EQ(Message("fetchLastDisconnectDetailedJsonError"), "no last error\n");
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
}

// Any user's process may bind Wendrow's instance name in the namespace; it
// locks root out of neither `run` nor `down`, so a kill switch a crash left
// is cleared.
TEST_F(Wendrow, AUsersHoldOfTheInstanceNameLocksRootOutOfNothing) {
  if (testsupport::FindBinary("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed";
  testsupport::Process squatter({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                                 "import socket, time\n"
                                 "s = socket.socket(socket.AF_UNIX)\n"
                                 "s.bind('\\0wendrow/instance')\n"
                                 "s.listen(1)\n"
                                 "print('bound', flush=True)\n"
                                 "time.sleep(600)\n"},
                                bed_.app->name());
  ASSERT_TRUE(testsupport::Eventually([&] { return squatter.Log().find("bound") != std::string::npos; }))
      << squatter.Log();
  ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  EXPECT_NE(wendrow_->Log().find("Wendrow: warning: the instance name @wendrow/instance is held by pid "),
            std::string::npos)
      << wendrow_->Log();
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  // A crash leaves the kill switch; `down` clears it past the holder.
  ::kill(wendrow_->pid(), SIGKILL);
  ASSERT_TRUE(WaitExit());
  ASSERT_NE(App("nft list tables").output.find("inet wendrow"), std::string::npos);
  CmdResult down = App(std::string(WENDROW_BINARY) + " down --runtime-dir " + runtimeDir() + " --state-dir " +
                       dir_.File("state"));
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_NE(down.output.find("nothing of Wendrow's is left"), std::string::npos) << down.output;
  EXPECT_EQ(App("nft list tables").output, "");
  EXPECT_EQ(App("curl -s -m 4 --interface " + veth() + " http://" + server() + ":8080/page.txt").output,
            "hello through Wendrow\n");
  EXPECT_TRUE(squatter.Running()) << squatter.Log();
}

TEST_F(Wendrow, SighupEndsTheRunCleanly) {
  const bool hadResolv = ::access(resolvConf().c_str(), F_OK) == 0;
  ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  ::kill(wendrow_->pid(), SIGHUP);
  ASSERT_TRUE(WaitExit()) << wendrow_->Log();
  EXPECT_NE(wendrow_->Log().find("Wendrow: tunnel stopped"), std::string::npos) << wendrow_->Log();
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  EXPECT_EQ(App("nft list tables").output, "");
  EXPECT_EQ(::access(resolvConf().c_str(), F_OK) == 0, hadResolv) << "the resolver file is as it was";
}

TEST_F(Wendrow, AFailedStartAfterACrashKeepsTheMachineClosed) {
  const bool hadResolv = ::access(resolvConf().c_str(), F_OK) == 0;
  const std::string direct = "curl -s -m 4 --interface " + veth() + " http://" + server() + ":8080/page.txt";
  ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  ::kill(wendrow_->pid(), SIGKILL);
  ASSERT_TRUE(WaitExit());

  // Nothing listens on port 9: this start fails, and must not open the
  // machine nor leave the crashed run's routes and resolver file.
  ASSERT_FALSE(StartWendrow(false, 9)) << wendrow_->Log();
  EXPECT_NE(App("nft list tables").output.find("inet wendrow"), std::string::npos) << "the kill switch stays";
  EXPECT_NE(App(direct).output, "hello through Wendrow\n") << "traffic got out after a failed start";
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  EXPECT_EQ(App("ip route show table 5257 2>/dev/null").output, "");
  EXPECT_EQ(::access(resolvConf().c_str(), F_OK) == 0, hadResolv) << "the crashed run's resolver file was put back";

  // A run without the kill switch opens the machine once it is up.
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  EXPECT_EQ(App("nft list tables").output, "");
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  EXPECT_EQ(App(direct).output, "hello through Wendrow\n");
}

// A stop during a start whose connectivity check hangs (the server takes
// the connection and never answers) ends the run at once, and the user's
// stop removes everything, the kill switch included.
TEST_F(Wendrow, ASigtermDuringAHangingStartEndsTheRunAtOnce) {
  const bool hadResolv = ::access(resolvConf().c_str(), F_OK) == 0;
  auto silent = testsupport::StartSilentListener(bed_.srv->name(), server(), 8444, dir_);
  ASSERT_TRUE(silent);
  wendrow_ = std::make_unique<testsupport::Process>(runArgs(true, 8444, socket()), bed_.app->name());
  // The kill switch is in place as the system tunnel opens; the check runs
  // right after.
  ASSERT_TRUE(testsupport::Eventually([&] { return App("nft list tables").output.find("inet wendrow") != std::string::npos; },
                                      std::chrono::seconds(30)))
      << wendrow_->Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(wendrow_->Running()) << wendrow_->Log();
  ASSERT_EQ(wendrow_->Log().find("tunnel up"), std::string::npos) << wendrow_->Log();
  const auto asked = std::chrono::steady_clock::now();
  ::kill(wendrow_->pid(), SIGTERM);
  ASSERT_TRUE(WaitExit(std::chrono::seconds(40))) << wendrow_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << wendrow_->Log();
  EXPECT_NE(wendrow_->Log().find("Wendrow: the tunnel was stopped while it was starting"), std::string::npos)
      << wendrow_->Log();
  // Nothing of the run is left, and the machine is open.
  EXPECT_EQ(App("nft list tables").output, "");
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  EXPECT_EQ(::access(resolvConf().c_str(), F_OK) == 0, hadResolv);
  EXPECT_EQ(App("curl -s -m 4 --interface " + veth() + " http://" + server() + ":8080/page.txt").output,
            "hello through Wendrow\n");
  EXPECT_EQ(Status().output.find("kill switch: ON"), std::string::npos) << Status().output;
}

// While the server is a black hole, apps that give up on their connection
// (curl -m 2: its FIN while the dial waits) take their dials with them:
// Wendrow's open files do not grow with the attempts.
TEST_F(Wendrow, DialsEndWithTheAppsThatGaveUpDuringABlackHole) {
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  ASSERT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  const std::string fdDir = "/proc/" + std::to_string(wendrow_->pid()) + "/fd";
  auto openFiles = [&] {
    auto r = testsupport::Run("ls " + fdDir + " | wc -l");
    return r.ok() ? std::stoi(r.output) : -1;
  };
  const int before = openFiles();
  ASSERT_GT(before, 0);
  // Everything to the server's Shadowsocks port vanishes.
  const std::string srv = "ip netns exec " + bed_.srv->name() + " ";
  ASSERT_TRUE(testsupport::Run(srv + "nft add table inet blackhole").ok());
  ASSERT_TRUE(testsupport::Run(srv + "nft add chain inet blackhole in '{ type filter hook input priority 0; }'").ok());
  ASSERT_TRUE(testsupport::Run(srv + "nft add rule inet blackhole in tcp dport " + std::to_string(bed_.ss->port()) +
                               " drop")
                  .ok());
  // Five attempts a second for 20 s, each giving up after 2 s.
  std::atomic<bool> done{false};
  int most = before;
  std::thread watch([&] {
    while (!done) {
      most = std::max(most, openFiles());
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  App("sh -c 'for i in $(seq 100); do curl -s -m 2 -o /dev/null http://" + server() +
          ":8080/page.txt & sleep 0.2; done; wait'",
      60);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int after = openFiles();
  done = true;
  watch.join();
  (void)testsupport::Run(srv + "nft delete table inet blackhole");
  // Without the apps' dials ending, 100 attempts leave about 100 dials
  // (sockets) open; a few in flight at a time are all there may be.
  EXPECT_LT(most - before, 40) << "open files went from " << before << " to " << most;
  EXPECT_LT(most, 100);
  EXPECT_LT(after - before, 10) << "open files went from " << before << " to " << after;
  EXPECT_TRUE(wendrow_->Running()) << wendrow_->Log();
}

TEST_F(Wendrow, SplitEntriesTheRoutingCannotTakeKeepTheTunnelWhole) {
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  // The settings line names the server, not its password.
  EXPECT_NE(wendrow_->Log().find("Wendrow: settings: server " + server() + ":" + std::to_string(bed_.ss->port()) +
                                 ", TUN " + tun() + ", DNS " + server() + ", kill switch off"),
            std::string::npos)
      << wendrow_->Log();
  EXPECT_EQ(wendrow_->Log().find(kPassword), std::string::npos);
  for (const char* list : {R"(["2001:db8::/32"])", R"(["::/0", "44.88.250.0/24"])"}) {
    CmdResult r = MessageStatus(std::string(R"({"splitTunnel":{"mode":"server","serverIps":)") + list + "}}");
    EXPECT_TRUE(r.ok()) << list << ": " << r.output;
    EXPECT_EQ(r.output, "(no reply)\n") << list;
    const std::string table = App("ip route show table 5257").output;
    EXPECT_NE(table.find("default dev " + tun()), std::string::npos) << list << "\n" << table;
    EXPECT_NE(App("ip rule show").output, rulesBefore_) << list;
    EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n") << list;
  }
  EXPECT_NE(App("ip route show table 5257").output.find("throw 44.88.250.0/24"), std::string::npos);
  // An invalid message is answered with an error and a failing status.
  CmdResult bad = MessageStatus("no such command");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.output.find("invalid message"), std::string::npos) << bad.output;
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
  // The next run starts with the stored list.
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
}

// A split list near the message limit (57,000 networks, about 1 MiB) is
// applied and answered, and emptying it takes its routes away.  Comparing the
// old and new routes one by one used to take minutes at this size, and the
// sender heard nothing.
TEST_F(Wendrow, ALongSplitListIsAppliedAndAnswered) {
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  nlohmann::json nets = nlohmann::json::array();
  for (int i = 0; i < 57000; ++i) {
    nets.push_back("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  auto send = [&](const nlohmann::json& split) {
    const std::string text = nlohmann::json{{"splitTunnel", split}}.dump();
    return netext::SendAppMessage(socket(), netext::Bytes(text.begin(), text.end()), std::chrono::seconds(25));
  };
  auto countRoutes = [&] {
    const std::string table = App("ip route show table 5257").output;
    return std::count(table.begin(), table.end(), '\n');
  };
  auto on = send({{"mode", "manual"}, {"userIps", nets}});
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_GE(countRoutes(), 57000);
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  auto off = send({{"mode", "off"}});
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_LT(countRoutes(), 100);
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
}

// A profile that is not what it should be stops the run before anything
// changes, with the reason; a FIFO does not hang it.
TEST(WendrowProfile, RefusedWithTheReason) {
  testsupport::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  dir.Write("typo.json", R"({"id":"a","transport":"t","includeAllNetwork":true})");
  ::chmod(dir.File("typo.json").c_str(), 0600);
  struct Case {
    std::string profile;
    std::string message;
  } cases[] = {
      {dir.File("fifo"), "the profile " + dir.File("fifo") + ": not a regular file"},
      {dir.File("typo.json"), R"(unknown key "includeAllNetwork")"},
  };
  for (const auto& c : cases) {
    CmdResult r = testsupport::Run("timeout 10 " + std::string(WENDROW_BINARY) + " run --profile " + c.profile +
                                   " --state-dir " + dir.File("state") + " 2>&1");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
  }
}

// `status` tells up and down with the tunnel's facts (no secret); `down`
// opens a machine a killed run left closed; systemd hears of the start.
TEST_F(Wendrow, StatusAndDownFromTheCommandLine) {
  CmdResult before = Status("--json");
  EXPECT_EQ(before.status, 3) << before.output;
  EXPECT_EQ(nlohmann::json::parse(before.output, nullptr, false)["state"], "down") << before.output;

  // The service manager's socket, as systemd would give it.
  const std::string notifyPath = dir_.File("notify.sock");
  const int notifyFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", notifyPath.c_str());
  ASSERT_EQ(::bind(notifyFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  ::setsockopt(notifyFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  {
    testsupport::ScopedEnv env("NOTIFY_SOCKET", notifyPath.c_str());
    ASSERT_TRUE(StartWendrow(true, bed_.ss->port())) << wendrow_->Log();
  }
  char buf[256];
  const ssize_t n = ::recv(notifyFd, buf, sizeof buf, 0);
  ::close(notifyFd);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "READY=1\nSTATUS=tunnel up on " + tun());

  ASSERT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  nlohmann::json up;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        CmdResult r = Status("--json");
        up = nlohmann::json::parse(r.output, nullptr, false);
        return r.ok() && up.is_object() && up.value("bytesDown", 0) > 0;
      },
      std::chrono::seconds(10)))
      << up.dump();
  EXPECT_EQ(up["state"], "up");
  EXPECT_EQ(up["pid"], wendrow_->pid());
  EXPECT_EQ(up["server"], server() + ":" + std::to_string(bed_.ss->port()));
  EXPECT_EQ(up["tun"], tun());
  EXPECT_EQ(up["killSwitch"], true);
  EXPECT_TRUE(up["lastError"].is_null());
  CmdResult text = Status();
  EXPECT_TRUE(text.ok());
  EXPECT_NE(text.output.find("Wendrow: up (pid " + std::to_string(wendrow_->pid())), std::string::npos) << text.output;
  EXPECT_EQ(text.output.find(kPassword), std::string::npos) << "no secret in the status";
  // Any user may ask.
  CmdResult asUser = App("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(WENDROW_BINARY) +
                         " status --runtime-dir " + runtimeDir() + " --state-dir " + dir_.File("state"));
  EXPECT_TRUE(asUser.ok()) << asUser.output;
  EXPECT_NE(asUser.output.find("Wendrow: up (pid "), std::string::npos) << asUser.output;

  // `down` is refused while the tunnel runs.
  CmdResult refused = App(std::string(WENDROW_BINARY) + " down --runtime-dir " + runtimeDir() + " --state-dir " +
                          dir_.File("state"));
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(App("nft list tables").output.find("inet wendrow"), std::string::npos);

  // Killed: the machine stays closed, and the status says so and what
  // clears it.
  ::kill(wendrow_->pid(), SIGKILL);
  ASSERT_TRUE(WaitExit());
  CmdResult blocked = Status();
  EXPECT_EQ(blocked.status, 3);
  EXPECT_NE(blocked.output.find("kill switch: ON, left by a run that did not end cleanly: the network is blocked; "
                                "`sudo Wendrow down` clears it"),
            std::string::npos)
      << blocked.output;
  EXPECT_NE(App("nft list tables").output.find("inet wendrow"), std::string::npos);
  CmdResult down = App(std::string(WENDROW_BINARY) + " down --runtime-dir " + runtimeDir() + " --state-dir " +
                       dir_.File("state"));
  EXPECT_TRUE(down.ok()) << down.output;
  EXPECT_EQ(App("nft list tables").output, "");
  EXPECT_EQ(Status().output.find("kill switch: ON"), std::string::npos) << Status().output;
  EXPECT_EQ(App("ip rule show").output, rulesBefore_);
  EXPECT_EQ(App("ip route show table 5257 2>/dev/null").output, "");
}

// A server that dies under a running tunnel shows in `status` and in the
// log within the profile's reconnect policy: the supervisor's failed probes,
// the outage and its re-dials, then the server answering again.
TEST_F(Wendrow, ADeadServerShowsInTheStatusAndTheLog) {
  // The liveness probe's host answers on port 80.
  bed_.procs.push_back(std::make_unique<testsupport::Process>(
      std::vector<std::string>{"python3", "-m", "http.server", "80", "--bind", server(), "--directory",
                               dir_.path() + "/www"},
      bed_.srv->name()));
  ASSERT_TRUE(testsupport::WaitTCP(server() + ":80", std::chrono::seconds(60), bed_.srv->name()));
  transport_ = xrayToShadowsocks(server(), bed_.ss->port());
  extraProfile_ = {{"livenessCheckHost", server()},
                   {"reconnectPolicy", {{"reconnectEnabled", true}, {"probeIntervalSec", 10}}}};
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  // Before its first probe the supervisor is said to wait for it, not to be off.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Status().output.find("  supervisor:  probing every 10 s, waiting for its first probe\n") != std::string::npos; },
      std::chrono::seconds(5)))
      << Status().output;
  // Traffic keeps the probes at the policy's interval (an idle tunnel is
  // probed less often).
  testsupport::Process traffic({"sh", "-c", "while :; do curl -s -m 2 -o /dev/null http://" + server() +
                                                ":8080/page.txt; sleep 1; done"},
                               bed_.app->name());
  nlohmann::json sup;
  auto supervision = [&] {
    sup = nlohmann::json::parse(Status("--json").output, nullptr, false).value("supervision", nlohmann::json());
    return sup.is_object();
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return supervision() && sup.value("lastProbeAlive", false); },
                                      std::chrono::seconds(40)))
      << sup.dump() << wendrow_->Log();
  EXPECT_EQ(sup["probeIntervalSec"], 10);
  EXPECT_TRUE(sup["probing"].get<bool>());
  EXPECT_FALSE(sup["reconnecting"].get<bool>()) << "a healthy tunnel is not reconnecting";

  const uint16_t port = bed_.ss->port();
  bed_.ss->Stop();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return supervision() && sup.value("outageSince", int64_t{0}) > 0 && sup.value("redials", 0) >= 1; },
      std::chrono::seconds(60)))
      << sup.dump() << wendrow_->Log();
  CmdResult text = Status();
  EXPECT_NE(text.output.find(", but the server has not answered since "), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("  outage:      since "), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("got NO ANSWER"), std::string::npos) << text.output;
  const std::string log = testsupport::Run("cat " + dir_.File("logs") + "/*.log").output;
  EXPECT_NE(log.find("the tunnel's server does not answer"), std::string::npos) << log;
  EXPECT_NE(log.find("): re-dial #1"), std::string::npos) << log;
  EXPECT_TRUE(sup["reconnecting"].get<bool>());
  // In the foreground the outage's warnings are on standard error as well.
  EXPECT_NE(wendrow_->Log().find("Wendrow: warning: the tunnel's server does not answer"), std::string::npos)
      << wendrow_->Log();

  // The server back on its port: the next probe answers and the outage ends.
  testsupport::Process again({testsupport::FindBinary("ss-server"), "-s", server(), "-p", std::to_string(port), "-k",
                              kPassword, "-m", "chacha20-ietf-poly1305", "-u", "-t", "60"},
                             bed_.srv->name());
  ASSERT_TRUE(testsupport::WaitTCP(server() + ":" + std::to_string(port), std::chrono::seconds(10), bed_.srv->name()));
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return supervision() && sup.value("outageSince", int64_t{-1}) == 0 && sup.value("lastProbeAlive", false); },
      std::chrono::seconds(60)))
      << sup.dump();
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return testsupport::Run("cat " + dir_.File("logs") + "/*.log").output.find("the tunnel's server answers again") !=
               std::string::npos;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(Status().output.find("has not answered"), std::string::npos);
  traffic.Stop();
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
}

// A DNS server inside a range that always bypasses the tunnel (10.0.0.0/8),
// reachable only behind the server, as WireGuard-style servers hand out:
// routed into the tunnel by a host route over the exclusion.
TEST_F(Wendrow, DNSServersBehindTheServerAreReachedThroughTheTunnel) {
  const std::string behind = "10.89." + n_ + ".53";
  ASSERT_TRUE(testsupport::Run("ip netns exec " + bed_.srv->name() + " ip addr add " + behind + "/32 dev lo").ok());
  bed_.procs.push_back(
      testsupport::StartDnsmasq(bed_.srv->name(), behind, "behind.test", server(), dir_.File("dnsmasq-behind.pid")));
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return testsupport::Run("ip netns exec " + bed_.srv->name() + " dig +short +time=1 +tries=1 @" + behind +
                                " behind.test")
                   .output == server() + "\n";
      },
      std::chrono::seconds(20)));
  extraProfile_ = {{"dnsServers", {behind}}};
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  const std::string table = App("ip route show table 5257").output;
  EXPECT_NE(table.find(behind + " dev " + tun()), std::string::npos) << table;
  EXPECT_NE(table.find("throw 10.0.0.0/8"), std::string::npos) << table;
  EXPECT_EQ(App("dig +short +time=3 +tries=2 behind.test").output, server() + "\n");
  ASSERT_TRUE(StopWendrow()) << wendrow_->Log();
}

}  // namespace

namespace {

// The app may ask for the tunnel settings again at any time; a reapply that
// changes nothing must not disturb the traffic that runs meanwhile (each one
// moved the tunnel to another address, and connections made from the old
// one failed: 6 of 72 fetches, the slowest 5.4 s).
TEST_F(Wendrow, ReappliesLeaveTrafficFlowing) {
  ASSERT_TRUE(StartWendrow(false, bed_.ss->port())) << wendrow_->Log();
  ASSERT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through Wendrow\n");
  std::atomic<bool> stop{false};
  std::atomic<int> fetched{0}, failed{0};
  std::atomic<int64_t> slowestMs{0};
  std::thread fetcher([&] {
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      CmdResult r = App("curl -s -m 5 http://" + server() + ":8080/page.txt", 10);
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      if (r.output == "hello through Wendrow\n") {
        fetched++;
      } else {
        failed++;
      }
      int64_t prev = slowestMs.load();
      while (ms > prev && !slowestMs.compare_exchange_weak(prev, ms)) {
      }
    }
  });
  int answered = 0;
  const std::string text = "reapplyTunnelSettings";
  // At least 300 reapplies, and on until 20 fetches ran among them.
  int sent = 0;
  for (; sent < 300 || (sent < 5000 && fetched + failed < 20); ++sent) {
    auto r = netext::SendAppMessage(socket(), netext::Bytes(text.begin(), text.end()));
    answered += r.ok() && !r->has_value();
  }
  stop = true;
  fetcher.join();
  std::printf("reapplies: %d answered; fetches: %d whole, %d failed, slowest %lld ms\n", answered, fetched.load(),
              failed.load(), static_cast<long long>(slowestMs.load()));
  EXPECT_EQ(answered, sent);
  EXPECT_GE(fetched.load(), 20);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
