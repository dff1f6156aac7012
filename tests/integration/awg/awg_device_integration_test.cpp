// Our AmneziaWG device against real peers: Debian's wireguard-go as the
// server with the obfuscation at its neutral values (plain WireGuard proves
// the protocol and the crypto), and our own device as an obfuscated server.
// Traffic is real: ping, a 50 MB HTTP download checked byte for byte, DNS.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/awg/cookie.h"
#include "platform/awg/noise.h"

#include "platform/awg/netstack/net.h"
#include "tests/integration/awg/awg_testbed.h"

namespace awgtest {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::FindBinary;
using testsupport::Process;
using testsupport::TempDir;

class AWGDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) GTEST_SKIP() << why;
    if (sodium_init() < 0) GTEST_SKIP() << "libsodium does not start";
    net_ = std::make_unique<LinkedNamespaces>("awgs", "awgc");
    ASSERT_TRUE(net_->ok);
    suffix_ = std::to_string(::getpid() % 100000);
  }
  void TearDown() override {
    http_.reset();
    net_.reset();
  }

  // An HTTP server in the server namespace on the tunnel address, serving a
  // directory with a 50 MB file.
  void startHTTP() {
    ASSERT_TRUE(testsupport::Run("head -c 52428800 /dev/urandom > " + dir_.File("big")).ok());
    http_ = std::make_unique<Process>(
        std::vector<std::string>{"python3", "-m", "http.server", "8080", "--bind", "10.9.0.1", "--directory",
                                 dir_.path()},
        net_->server.name());
  }
  std::string sha(const std::string& cmd) { return testsupport::Run(cmd + " | sha256sum | cut -d' ' -f1").output; }
  bool ping(int count = 2) {
    return net_->client.Exec("ping -c " + std::to_string(count) + " -W 2 -i 0.2 10.9.0.1 >/dev/null").ok();
  }
  bool downloadMatches() {
    std::string want = sha("cat " + dir_.File("big"));
    bool up = Eventually([&] { return net_->client.Exec("curl -s -m 2 -o /dev/null http://10.9.0.1:8080/").ok(); }, 10s);
    if (!up) return false;
    std::string got = sha("ip netns exec " + net_->client.name() + " curl -s -m 25 http://10.9.0.1:8080/big");
    return !want.empty() && got == want;
  }

  std::unique_ptr<LinkedNamespaces> net_;
  std::string suffix_;
  TempDir dir_;
  std::unique_ptr<Process> http_;
};

TEST_F(AWGDevice, InteropWithWireguardGo) {
  if (FindBinary("wireguard-go").empty() || FindBinary("wg").empty()) GTEST_SKIP() << "wireguard-go or wg missing";
  Keys server = NewKeys(), client = NewKeys();
  const std::string wgIf = "wgs" + suffix_;
  auto wg = startWireguardGo(net_->server, wgIf, server, client, dir_);
  ASSERT_TRUE(wg);
  awg::Timings t;
  t.rekeyTimeout = 1s;
  t.keepaliveTimeout = 2s;
  NsDevice dev(net_->client.name(), "awgc" + suffix_, "10.9.0.2/24",
               "private_key=" + client.privHex + "\npublic_key=" + server.pubHex +
                   "\nendpoint=10.99.0.1:51820\nallowed_ip=10.9.0.0/24\n",
               t);
  ASSERT_TRUE(dev.ok()) << dev.err;
  ASSERT_TRUE(Eventually([&] { return ping(1); }, 10s)) << dev.log() << wg->Log();
  EXPECT_TRUE(dev.has("Received handshake response"));

  // DNS through the tunnel: dnsmasq answers on the server's tunnel address.
  if (!FindBinary("dnsmasq").empty() && !FindBinary("dig").empty()) {
    Process dns({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=10.9.0.1", "--bind-interfaces",
                 "--port=53", "--address=/tunnel.test/10.9.0.77", "--pid-file=" + dir_.File("dnsmasq.pid")},
                net_->server.name());
    EXPECT_TRUE(Eventually(
        [&] { return net_->client.Exec("dig +short +time=1 +tries=1 @10.9.0.1 tunnel.test | grep -q 10.9.0.77").ok(); },
        10s));
  }

  startHTTP();
  EXPECT_TRUE(downloadMatches()) << dev.log();

  // The server goes away: our device notices the silence and retries.
  wg->Stop();
  wg.reset();
  EXPECT_FALSE(ping(2));
  EXPECT_TRUE(Eventually([&] { return dev.has("Handshake did not complete"); }, 15s)) << dev.log();

  // It comes back with the same keys: the tunnel recovers without a rebuild.
  wg = startWireguardGo(net_->server, wgIf, server, client, dir_);
  ASSERT_TRUE(wg);
  EXPECT_TRUE(Eventually([&] { return ping(1); }, 20s)) << dev.log();
}

TEST_F(AWGDevice, ObfuscatedAgainstOurOwnServer) {
  Keys server = NewKeys(), client = NewKeys();
  const std::string obfs =
      "jc=5\njmin=30\njmax=900\ns1=40\ns2=50\ns3=20\ns4=16\nh1=1000000-1000100\nh2=2000000\nh3=3000000\n"
      "h4=4000000-4000999\ni1=<b 0xc70000000108><r 16><t>\ni2=<rc 10>\n";
  NsDevice srv(net_->server.name(), "awgs" + suffix_, "10.9.0.1/24",
               "private_key=" + server.privHex + "\nlisten_port=51820\n" + obfs + "public_key=" + client.pubHex +
                   "\nallowed_ip=10.9.0.2/32\n");
  ASSERT_TRUE(srv.ok()) << srv.err;
  NsDevice cli(net_->client.name(), "awgc" + suffix_, "10.9.0.2/24",
               "private_key=" + client.privHex + "\n" + obfs + "public_key=" + server.pubHex +
                   "\nendpoint=10.99.0.1:51820\nallowed_ip=10.9.0.0/24\npersistent_keepalive_interval=1\n");
  ASSERT_TRUE(cli.ok()) << cli.err;
  ASSERT_TRUE(Eventually([&] { return ping(1); }, 10s)) << cli.log() << srv.log();
  startHTTP();
  EXPECT_TRUE(downloadMatches()) << cli.log();
}

// A flood of handshake initiations that carry a valid mac1 (whoever knows
// the device's public key can make them) from another host, at as many a
// second as one sender manages: the device must keep carrying the tunnel's
// traffic.  Under load it answers such messages with cookie replies within
// a per-source budget and drops the rest before any real work.
TEST_F(AWGDevice, HandshakeFloodLeavesTrafficFlowing) {
  if (FindBinary("wireguard-go").empty() || FindBinary("wg").empty()) GTEST_SKIP() << "wireguard-go or wg missing";
  if (FindBinary("curl").empty()) GTEST_SKIP() << "curl missing";
  Keys server = NewKeys(), client = NewKeys();
  auto wg = startWireguardGo(net_->server, "wgs" + suffix_, server, client, dir_);
  ASSERT_TRUE(wg);
  NsDevice dev(net_->client.name(), "awgc" + suffix_, "10.9.0.2/24",
               "private_key=" + client.privHex + "\nlisten_port=51821\npublic_key=" + server.pubHex +
                   "\nendpoint=10.99.0.1:51820\nallowed_ip=10.9.0.0/24\npersistent_keepalive_interval=5\n");
  ASSERT_TRUE(dev.ok()) << dev.err;
  ASSERT_TRUE(Eventually([&] { return ping(1); }, 10s)) << dev.log();
  ASSERT_TRUE(testsupport::Run("head -c 1048576 /dev/urandom > " + dir_.File("mb")).ok());
  startHTTP();
  ASSERT_TRUE(Eventually([&] { return net_->client.Exec("curl -s -m 2 -o /dev/null http://10.9.0.1:8080/mb").ok(); }, 10s));

  // The flooder: a third host on its own link to the client.
  Netns flooder("awgf");
  ASSERT_TRUE(flooder.ok());
  ASSERT_TRUE(testsupport::LinkNamespaces(flooder.name(), "veth-f", "10.98.0.1/24", net_->client.name(), "veth-g",
                                          "10.98.0.2/24"));
  uint8_t pub[32];
  ASSERT_EQ(sodium_hex2bin(pub, 32, client.pubHex.data(), client.pubHex.size(), nullptr, nullptr, nullptr), 0);
  awg::Key32 clientPub;
  std::copy(pub, pub + 32, clientPub.begin());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    InNetns in(flooder.name());
    if (!in.ok()) return;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(51821);
    ::inet_pton(AF_INET, "10.98.0.2", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    // Initiations with random contents and a valid mac1, made once and sent
    // over and over.
    constexpr int kBatch = 64;
    std::vector<std::array<uint8_t, awg::kInitiationSize>> msgs(kBatch);
    awg::CookieGenerator gen;
    gen.Init(clientPub);
    std::vector<mmsghdr> hdrs(kBatch);
    std::vector<iovec> iov(kBatch);
    for (int i = 0; i < kBatch; i++) {
      randombytes_buf(msgs[i].data(), msgs[i].size());
      awg::PutLE32(msgs[i].data(), awg::kMsgInitiation);
      std::fill(msgs[i].begin() + awg::kInitiationMac1, msgs[i].end(), 0);
      gen.AddMacs(msgs[i], awg::kInitiationMac1);
      iov[i] = {msgs[i].data(), msgs[i].size()};
      hdrs[i] = {};
      hdrs[i].msg_hdr.msg_iov = &iov[i];
      hdrs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop) {
      int n = ::sendmmsg(fd, hdrs.data(), kBatch, 0);
      if (n > 0) sent += uint64_t(n);
    }
    ::close(fd);
  });

  // Page fetches through the tunnel while the flood runs.
  std::this_thread::sleep_for(1s);
  const auto start = std::chrono::steady_clock::now();
  int ok = 0;
  const int fetches = 10;
  for (int i = 0; i < fetches; i++) {
    if (net_->client.Exec("curl -s -m 5 -o /dev/null http://10.9.0.1:8080/mb").ok()) ok++;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  flood.join();
  const double rate = double(sent.load()) / (secs + 1.0);
  std::printf("flood: %.0f initiations a second; %d of %d fetches in %.1f s\n", rate, ok, fetches, secs);
  ASSERT_GT(rate, 20000.0) << "the flood was too weak to show anything";
  EXPECT_EQ(ok, fetches) << dev.log().substr(0, 4000);
  EXPECT_TRUE(ping(1));
}

// The user-space network over our device, with wireguard-go as the server:
// TCP through the stack carries a 50 MB download byte for byte, and names
// resolve through the tunnel's DNS server.
TEST_F(AWGDevice, UserSpaceNetworkThroughWireguardGo) {
  if (FindBinary("wireguard-go").empty() || FindBinary("wg").empty()) GTEST_SKIP() << "wireguard-go or wg missing";
  Keys server = NewKeys(), client = NewKeys();
  auto wg = startWireguardGo(net_->server, "wgs" + suffix_, server, client, dir_);
  ASSERT_TRUE(wg);
  auto net = awg::Net::CreateNetTUNTuned({*base::IPAddr::Parse("10.9.0.2")}, {*base::IPAddr::Parse("10.9.0.1")}, 1420,
                                         {4, 512, 512, 128});
  ASSERT_TRUE(net.ok()) << net.error().Text();
  std::shared_ptr<awg::Device> dev;
  {
    InNetns in(net_->client.name());
    ASSERT_TRUE(in.ok());
    dev = awg::Device::Create(*net, std::make_shared<awg::UDPBind>(), {});
    ASSERT_FALSE(dev->IpcSet("private_key=" + client.privHex + "\npublic_key=" + server.pubHex +
                             "\nendpoint=10.99.0.1:51820\nallowed_ip=0.0.0.0/0\n"));
    ASSERT_FALSE(dev->Up());
  }
  startHTTP();
  std::string want = sha("cat " + dir_.File("big"));
  std::string got;
  bool fetched = Eventually(
      [&] {
        auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
        auto c = (*net)->DialContextTCPAddrPort(ctx, *base::AddrPort::Parse("10.9.0.1:8080"));
        cancel();
        if (!c.ok()) return false;
        auto body = HTTPGetBody(**c, "10.9.0.1", "/big");
        if (!body) return false;
        dir_.Write("got", *body);
        got = sha("cat " + dir_.File("got"));
        return true;
      },
      15s);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(got, want);

  if (!FindBinary("dnsmasq").empty()) {
    Process dns({"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=10.9.0.1", "--bind-interfaces",
                 "--port=53", "--address=/tunnel.test/10.9.0.77", "--pid-file=" + dir_.File("dnsmasq.pid")},
                net_->server.name());
    EXPECT_TRUE(Eventually(
        [&] {
          auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(3));
          auto a = (*net)->LookupContextHost(ctx, "tunnel.test");
          cancel();
          return a.ok() && *a == std::vector<std::string>{"10.9.0.77"};
        },
        10s));
  }
  dev->Close();
}

}  // namespace
}  // namespace awgtest
