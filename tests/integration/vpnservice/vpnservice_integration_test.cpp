// The VPN service end to end, in network namespaces the test makes:
//
//   app namespace                                      server namespace
//   zephlin-vpnd -> Wendrow (TUN) --veth-->             44.89.N.1: ss-server, http, dnsmasq
//   zephlin-vpn (the controller), curl
//
// zephlin-vpnd is started directly (polkit does not run here: the consent
// setting answers), the controller's command line drives it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/vpnservice/protocol.h"
#include "tests/support/netbed.h"
#include "tests/support/support.h"

namespace {

using testsupport::CmdResult;

constexpr const char* kPassword = "vpnd-secret";

std::string base64Text(const std::string& in) { return vpnservice::Base64Encode(std::vector<uint8_t>(in.begin(), in.end())); }

class VpnService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* bin : {"ss-server", "curl", "nft", "dnsmasq", "python3"}) {
      if (testsupport::FindBinary(bin).empty()) GTEST_SKIP() << bin << " is not installed (scripts/install-deps.sh)";
    }
    ASSERT_NE(net_.index(), 0) << "no free test network index";
    n_ = std::to_string(net_.index());
    const std::string err = bed_.Start({.tag = "vpd",
                                        .net = 89,
                                        .index = net_.index(),
                                        .www = dir_.path() + "/www",
                                        .page = "hello through the service\n",
                                        .dnsmasqPid = dir_.File("dnsmasq.pid"),
                                        .ssPassword = kPassword});
    ASSERT_TRUE(err.empty()) << err;
    testsupport::Run("mkdir -p " + dir_.path() + "/run && chmod 755 " + dir_.path() + " " + dir_.path() + "/run");
    nlohmann::json extras = {{"dnsServers", {server()}},
                             {"connectivityTestURLs", {"http://" + server() + ":8080/page.txt"}},
                             {"udpCheckResolver", server() + ":53"},
                             {"livenessCheckHost", server()}};
    dir_.Write("extras.json", extras.dump());
  }

  void TearDown() override {
    vpnd_.reset();
    bed_.Reset();
  }

  std::string server() const { return bed_.server(); }
  std::string tun() const { return "vpdt" + n_; }
  std::string sock() const { return dir_.File("run/vpnd.sock"); }

  void StartService(bool consent) {
    std::vector<std::string> common = {"--runtime-dir", dir_.File("run"), "--state-dir", dir_.File("state"), "--no-dns"};
    std::vector<std::string> argv = {VPND_BINARY, "--socket", sock(), "--state-dir", dir_.File("vpnd"),
                                     "--consent-without-polkit", consent ? "allow" : "deny",
                                     "--wendrow", WENDROW_BINARY, "--wendrow-state-dir", dir_.File("state"),
                                     "--profile-extras", dir_.File("extras.json")};
    for (auto& a : common) argv.insert(argv.end(), {"--run-arg", a});
    for (auto& a : std::vector<std::string>{"--tun", tun(), "--log-folder", dir_.File("logs")}) argv.insert(argv.end(), {"--run-arg", a});
    for (auto& a : common) argv.insert(argv.end(), {"--down-arg", a});
    // A killed service leaves its socket file behind: ready means a connect
    // is answered, not that the file exists.
    vpnd_ = std::make_unique<testsupport::Process>(argv, bed_.app->name());
    ASSERT_TRUE(testsupport::Eventually([&] { return serviceAnswers(); }, std::chrono::seconds(10))) << vpnd_->Log();
  }
  bool serviceAnswers() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = sock();
    if (path.size() >= sizeof addr.sun_path) return false;
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  CmdResult Vpn(const std::string& args, int timeoutSec = 90) {
    return testsupport::Run("timeout " + std::to_string(timeoutSec) + " ip netns exec " + bed_.app->name() + " " + VPN_BINARY +
                            " --socket " + sock() + " --defaults " + dir_.File("defaults.json") + " " + args + " 2>&1");
  }
  CmdResult App(const std::string& cmd, int timeoutSec = 30) const {
    return testsupport::Run("timeout " + std::to_string(timeoutSec) + " ip netns exec " + bed_.app->name() + " " + cmd + " 2>&1");
  }
  std::string transportFile(uint16_t port) {
    dir_.Write("transport.yaml", "transport: ss://" + base64Text(std::string("chacha20-ietf-poly1305:") + kPassword) + "@" +
                                     server() + ":" + std::to_string(port) + "\n");
    return dir_.File("transport.yaml");
  }
  // Wendrow's pid, from the process table of its run.
  pid_t WendrowPid() {
    auto r = testsupport::Run("pgrep -f -- '" + std::string(WENDROW_BINARY) + " run --profile " + dir_.File("vpnd") + "'");
    return r.ok() ? pid_t(std::stol(r.output)) : -1;
  }

  testsupport::NetLease net_{"vpnd"};
  std::string n_;
  testsupport::TempDir dir_;
  testsupport::ServerBed bed_;
  std::unique_ptr<testsupport::Process> vpnd_;
};

TEST_F(VpnService, ConsentStartStatusTrafficStop) {
  // Consent refused: the first save fails with the system's code 5.
  StartService(false);
  CmdResult denied = Vpn("start --id itest --config " + transportFile(bed_.ss->port()));
  EXPECT_EQ(denied.status, 1) << denied.output;
  EXPECT_NE(denied.output.find("consent: pending"), std::string::npos) << denied.output;
  EXPECT_NE(denied.output.find("consent: denied"), std::string::npos) << denied.output;
  EXPECT_NE(denied.output.find("(NEVPNError 5"), std::string::npos) << denied.output;
  vpnd_.reset();

  // Granted: the tunnel comes up through 1 -> 2 -> 3 and carries traffic.
  StartService(true);
  CmdResult up = Vpn("start --id itest --config " + transportFile(bed_.ss->port()));
  ASSERT_EQ(up.status, 0) << up.output << vpnd_->Log();
  EXPECT_NE(up.output.find("consent: granted"), std::string::npos) << up.output;
  const auto connecting = up.output.find("status: 2 connecting (itest)");
  const auto connected = up.output.find("status: 3 connected (itest)");
  EXPECT_NE(connecting, std::string::npos) << up.output;
  EXPECT_NE(connected, std::string::npos) << up.output;
  EXPECT_LT(connecting, connected);
  EXPECT_EQ(Vpn("status").output, "3 connected itest\n");
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through the service\n");

  // Profiles are root's alone.
  struct stat st{};
  ASSERT_EQ(::stat(dir_.File("vpnd/profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  CmdResult down = Vpn("stop --id itest");
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_TRUE(testsupport::Eventually([&] { return Vpn("status").output == "1 disconnected itest\n"; }, std::chrono::seconds(15)))
      << Vpn("status").output;
}

TEST_F(VpnService, FailedStartReadsBackTheExtensionsError) {
  StartService(true);
  // Nothing listens on this port: the connectivity check fails.
  CmdResult r = Vpn("start --id itest --config " + transportFile(9));
  EXPECT_EQ(r.status, 1) << r.output;
  CmdResult last = Vpn("last-error");
  EXPECT_EQ(last.status, 0) << last.output;
  // The answer line (status lines come before it): the code and its JSON.
  const auto at = last.output.find("ERR_PROXY_SERVER_UNREACHABLE {");
  ASSERT_NE(at, std::string::npos) << last.output;
  // The start's own error is the extension's stored one.
  EXPECT_NE(r.output.find("ERR_PROXY_SERVER_UNREACHABLE {"), std::string::npos) << r.output;
}

TEST_F(VpnService, KillSwitchOutlivesACrashUntilDisconnect) {
  StartService(true);
  ASSERT_EQ(Vpn("start --id itest --config " + transportFile(bed_.ss->port())).status, 0) << vpnd_->Log();
  // The kill switch follows the profile (split tunnel off: on).
  EXPECT_EQ(App("nft list table inet wendrow").status, 0);
  pid_t pid = WendrowPid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testsupport::Eventually([&] { return Vpn("status").output == "1 disconnected itest\n"; }, std::chrono::seconds(15)));
  // Nothing leaves around the tunnel: the direct path to the server is shut.
  EXPECT_EQ(App("nft list table inet wendrow").status, 0);
  EXPECT_NE(App("curl -s -m 3 http://" + server() + ":8080/page.txt").status, 0);
  // The user's disconnect opens it again.
  EXPECT_EQ(Vpn("stop --id itest").status, 0);
  EXPECT_NE(App("nft list table inet wendrow").status, 0);
  EXPECT_EQ(App("curl -s -m 10 http://" + server() + ":8080/page.txt").output, "hello through the service\n");
}

// The user's stop while the start waits on a server that takes the
// connection and never answers: the run ends at once, and "disconnected"
// comes only with the network open again.
TEST_F(VpnService, AStopDuringAHangingStartDisconnectsWithTheNetworkOpen) {
  StartService(true);
  auto silent = testsupport::StartSilentListener(bed_.srv->name(), server(), 8445, dir_);
  ASSERT_TRUE(silent);
  CmdResult start;
  std::thread starter([&] { start = Vpn("start --id itest --config " + transportFile(8445), 60); });
  // The kill switch closes as the run's tunnel opens; its check runs after.
  const bool closed = testsupport::Eventually(
      [&] { return App("nft list table inet wendrow").status == 0; }, std::chrono::seconds(30));
  if (closed) std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string during = Vpn("status").output;
  const auto asked = std::chrono::steady_clock::now();
  CmdResult stop = Vpn("stop --id itest");
  starter.join();
  ASSERT_TRUE(closed) << vpnd_->Log();
  EXPECT_EQ(during, "2 connecting itest\n");
  EXPECT_EQ(stop.status, 0) << stop.output;
  // Disconnected within the stop's own wait, and open from then on.
  ASSERT_TRUE(testsupport::Eventually([&] { return Vpn("status").output == "1 disconnected itest\n"; },
                                      std::chrono::seconds(15)))
      << Vpn("status").output << vpnd_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_NE(App("nft list table inet wendrow").status, 0) << "disconnected with the network blocked";
  EXPECT_EQ(App("curl -s -m 10 http://" + server() + ":8080/page.txt").output, "hello through the service\n");
  EXPECT_NE(start.status, 0) << start.output;
}

// A service that restarts under a running tunnel takes it over: status says
// connected, and stop really stops it.
TEST_F(VpnService, ARestartedServiceTakesOverTheRunningTunnel) {
  StartService(true);
  ASSERT_EQ(Vpn("start --id itest --config " + transportFile(bed_.ss->port())).status, 0) << vpnd_->Log();
  pid_t pid = WendrowPid();
  ASSERT_GT(pid, 0);
  // The service alone dies (Wendrow shares its process group).
  ::kill(vpnd_->pid(), SIGKILL);
  ASSERT_TRUE(testsupport::Eventually([&] { return !vpnd_->Running(); }, std::chrono::seconds(10)));
  ASSERT_EQ(::kill(pid, 0), 0) << "Wendrow went with the service";
  StartService(true);
  EXPECT_NE(vpnd_->Log().find("the running tunnel is ours again"), std::string::npos) << vpnd_->Log();
  EXPECT_EQ(Vpn("status").output, "3 connected itest\n");
  EXPECT_EQ(App("curl -s -m 15 http://" + server() + ":8080/page.txt").output, "hello through the service\n");
  CmdResult down = Vpn("stop --id itest");
  EXPECT_EQ(down.status, 0) << down.output;
  EXPECT_TRUE(testsupport::Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(15)))
      << "the stop left Wendrow running";
  EXPECT_TRUE(testsupport::Eventually([&] { return Vpn("status").output == "1 disconnected itest\n"; },
                                      std::chrono::seconds(15)))
      << Vpn("status").output;
  // Its kill switch went with it, and the record too: the next restart
  // adopts nothing.
  EXPECT_NE(App("nft list table inet wendrow").status, 0);
  EXPECT_NE(::access(dir_.File("vpnd/session.json").c_str(), F_OK), 0);
}

// A second TUN with a default route is another VPN; one without a default
// route, or a veth with one, is not.
// The app's quit sequence stops the session it finds running, and the
// extension's activation answers from the running service.
TEST_F(VpnService, QuitStopsTheRunningSessionAndActivationSeesTheService) {
  StartService(true);
  CmdResult active = Vpn("activate");
  EXPECT_EQ(active.status, 0) << active.output;
  EXPECT_NE(active.output.find("2 ✅ System Extension ACTIVATED."), std::string::npos) << active.output;
  EXPECT_NE(active.output.find("[sysext] activation requested: "), std::string::npos) << active.output;
  EXPECT_EQ(active.output.find("[sysext-diag]"), std::string::npos) << "notes for debugging:\n" << active.output;
  ASSERT_EQ(Vpn("start --id itest --config " + transportFile(bed_.ss->port())).status, 0) << vpnd_->Log();
  CmdResult quit = Vpn("quit");
  EXPECT_EQ(quit.status, 0) << quit.output;
  EXPECT_NE(quit.output.find("[quit] stop issued at "), std::string::npos) << quit.output;
  EXPECT_NE(quit.output.find("\nthe stop was taken\n"), std::string::npos) << quit.output;
  EXPECT_TRUE(testsupport::Eventually([&] { return Vpn("status").output == "1 disconnected itest\n"; },
                                      std::chrono::seconds(15)))
      << Vpn("status").output;
  // Nothing up any more: the next quit has nothing to stop.
  EXPECT_NE(Vpn("quit").output.find("\nnothing up\n"), std::string::npos);
  if (::access("/run/systemd/system", F_OK) != 0) {
    vpnd_.reset();
    CmdResult gone = Vpn("activate");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.output.find("4 ❌ Activation FAILED: systemd does not run this machine and zephlin-vpnd does not "
                               "answer on " + sock()),
              std::string::npos)
        << gone.output;
  }
}

// A connection to `path` (-1 when refused).
int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One deeply nested request (the desktop user's, or root's) neither ends the
// real service nor holds anybody else up: root's `list` is answered within a
// second while it is sent and read, and the sender is told why it was
// refused.
TEST(VpnServiceAbuse, ADeeplyNestedRequestNeitherEndsNorStallsTheService) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string sock = dir.File("vpnd.sock");
  testsupport::Process vpnd({VPND_BINARY, "--socket", sock, "--state-dir", dir.File("vpnd"), "--consent-without-polkit",
                             "allow", "--wendrow", "/bin/false", "--pkcheck", dir.File("no-pkcheck")});
  ASSERT_TRUE(testsupport::Eventually([&] {
    int fd = connectUnix(sock);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  })) << vpnd.Log();
  auto ask = [&](const std::string& line, int timeoutMs) -> nlohmann::json {
    int fd = connectUnix(sock);
    if (fd < 0) return "no connection";
    std::thread writer([fd, text = line + "\n"] {
      size_t off = 0;
      while (off < text.size()) {
        ssize_t n = ::send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
    });
    std::string buf;
    auto answer = vpnservice::ReadLine(fd, buf, timeoutMs);
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    return answer.ok() ? nlohmann::json::parse(*answer, nullptr, false) : nlohmann::json("no answer");
  };
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  const std::string requests[] = {
      R"({"op":"save","profile":{"enabled":true,"protocol":{"providerConfiguration":{"id":"t","transport":"x","c":)" +
          deep + "}}}}",
      R"({"op":"start","uuid":"x","options":{"o":)" + deep + "}}",
  };
  for (const auto& request : requests) {
    std::promise<nlohmann::json> deepAnswer;
    auto got = deepAnswer.get_future();
    std::thread sender([&] { deepAnswer.set_value(ask(request, 30000)); });
    // Root's list, asked while the deep request is on its way and after.
    for (int i = 0; i < 5; ++i) {
      const auto before = std::chrono::steady_clock::now();
      nlohmann::json list = ask(R"({"op":"list"})", 1000);
      EXPECT_EQ(list.value("ok", false), true) << list << vpnd.Log();
      EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    }
    sender.join();
    EXPECT_EQ(got.get(), vpnservice::ErrorAnswer(vpnservice::kConfigurationInvalid,
                                                 "the request is nested deeper than 16 levels"));
    EXPECT_TRUE(vpnd.Running()) << vpnd.Log();
  }
  // Nothing of it was kept.
  EXPECT_EQ(ask(R"({"op":"list"})", 1000)["profiles"], nlohmann::json::array());
}

TEST(ForeignVpn, TunWithADefaultRouteIsDetected) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::Netns ns("vpdfv");
  ASSERT_TRUE(ns.ok());
  auto in = [&](const std::string& cmd) { return testsupport::Run("ip netns exec " + ns.name() + " " + cmd + " 2>&1"); };
  ASSERT_TRUE(in("ip link set lo up").ok());
  ASSERT_TRUE(in("ip tuntap add dev fvpn0 mode tun").ok());
  ASSERT_TRUE(in("ip tuntap add dev fvpn1 mode tun").ok());
  ASSERT_TRUE(in("ip addr add 10.66.0.2/24 dev fvpn0").ok());
  ASSERT_TRUE(in("ip addr add 10.67.0.2/24 dev fvpn1").ok());
  ASSERT_TRUE(in("ip link set fvpn0 up").ok());
  ASSERT_TRUE(in("ip link set fvpn1 up").ok());
  auto list = [&] { return in(std::string(VPN_BINARY) + " foreign-vpns"); };
  EXPECT_EQ(list().output, "");
  ASSERT_TRUE(in("ip route add default dev fvpn0").ok());
  EXPECT_EQ(list().output, "fvpn0\n");
  EXPECT_EQ(list().status, 0);
  // Down, it carries nothing.
  ASSERT_TRUE(in("ip link set fvpn0 down").ok());
  EXPECT_EQ(list().status, 1);
}

}  // namespace
