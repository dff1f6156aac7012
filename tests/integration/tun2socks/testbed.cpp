/*
 * Builds a small network for one test and runs a Shadowsocks tunnel through it. Commands run by
 * App() sit in a namespace whose default route is a TUN; packets read from that TUN, by the loop
 * thread or the packet flow, are written to the tunnel, and its replies come back through the
 * writer given to ConnectVestrelTunnel. The constructor builds each part after those it depends on
 * and returns at the first failure with error_ set, so later members can still be null. Stop()
 * ends the traffic, and the destructor calls it before taking the network down.
 */
#include "tests/integration/tun2socks/testbed.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "core/tun2socks/test_statedir.h"
#include "platform/base/base64.h"
#include "tests/support/netbed.h"

namespace t2stest {

using testsupport::CmdResult;
using testsupport::Run;

namespace {
const tun2socks::testing::PrivateStateDir stateDir;
}  // namespace

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

Testbed::Testbed(const BedOptions& opts) {
  if (std::string why = testsupport::NamespaceSupportMissing(); !why.empty()) {
    error_ = why;
    return;
  }
  for (const char* bin : {"ss-server", "curl"}) {
    if (testsupport::FindBinary(bin).empty()) {
      error_ = std::string(bin) + " is not installed (scripts/install-deps.sh)";
      return;
    }
  }
  if ((opts.dns && (testsupport::FindBinary("dnsmasq").empty() || testsupport::FindBinary("dig").empty())) ||
      (opts.iperf && testsupport::FindBinary("iperf3").empty())) {
    error_ = "dnsmasq, dig or iperf3 is not installed (scripts/install-deps.sh)";
    return;
  }
  if (lease_.index() == 0) {
    error_ = "no free test network index";
    return;
  }
  const std::string n = std::to_string(lease_.index());
  app_ = std::make_unique<testsupport::Netns>("t2sapp");
  srv_ = std::make_unique<testsupport::Netns>("t2ssrv");
  if (!app_->ok() || !srv_->ok()) {
    error_ = "cannot create network namespaces";
    return;
  }
  // Leftovers of a crashed run with the same index.
  Run("ip link del t2sv" + n + "h 2>/dev/null");
  if (!testsupport::LinkNamespaces(srv_->name(), "t2sv" + n + "s", serverIP() + "/24", "", "t2sv" + n + "h",
                                   "10.77." + n + ".2/24")) {
    error_ = "cannot link the server namespace";
    return;
  }

  // Servers in the server namespace.
  if (opts.http) {
    Run("mkdir -p " + dir_.path() + "/www && printf 'hello through the tunnel\\n' > " + dir_.path() +
        "/www/small.txt");
    procs_.push_back(testsupport::StartWebServer(srv_->name(), serverIP(), dir_.path() + "/www"));
    if (!testsupport::WaitTCP(serverIP() + ":8080", std::chrono::seconds(15))) {
      error_ = "http server did not start: " + procs_.back()->Log();
      return;
    }
  }
  if (opts.dns) {
    procs_.push_back(
        testsupport::StartDnsmasq(srv_->name(), serverIP(), "example.test", "10.1.2.3", dir_.File("dnsmasq.pid")));
    if (!testsupport::WaitTCP(serverIP() + ":53", std::chrono::seconds(15))) {
      error_ = "dnsmasq did not start: " + procs_.back()->Log();
      return;
    }
  }
  if (opts.iperf) {
    procs_.push_back(StartIn(srv_->name(), {testsupport::FindBinary("iperf3"), "-s", "-B", serverIP(), "-p", "5201"}));
    if (!testsupport::WaitTCP(serverIP() + ":5201", std::chrono::seconds(15))) {
      error_ = "iperf3 did not start: " + procs_.back()->Log();
      return;
    }
  }

  // The Shadowsocks server in the test's namespace, and a client to it.
  ss_ = opts.serverInServerNs ? std::make_unique<testsupport::SsServer>("chacha20-ietf-poly1305", "t2s-secret",
                                                                         serverIP(), srv_->name())
                              : std::make_unique<testsupport::SsServer>("chacha20-ietf-poly1305", "t2s-secret");
  if (!ss_->ok()) {
    error_ = "ss-server did not start: " + ss_->Log();
    return;
  }
  vestrel::ClientConfig cfg;
  cfg.DataDir = dir_.File("data");
  const std::string link = "ss://" + base::EncodeBase64("chacha20-ietf-poly1305:t2s-secret") + "@" + ss_->address();
  // opts.transport is handed this bed half built: the namespaces, the servers and ss_ are there,
  // but client_, dev_ and tunnel_ are not yet.
  vestrel::NewClientResult cr = cfg.New("svc", "transport: " + (opts.transport ? opts.transport(*this) : link) + "\n");
  if (cr.Error) {
    error_ = "client: " + cr.Error->Error();
    return;
  }
  client_ = cr.Client;

  // The TUN, moved into the app namespace.
  const std::string tunName = "t2st" + n;
  Run("ip link del " + tunName + " 2>/dev/null");
  // Opened in this process's namespace and moved afterwards: the descriptor stays usable here
  // while the interface belongs to the app namespace. Moving an interface clears its addresses and
  // takes it down, so address, up and route come after the move, in that order.
  auto dev = tun::Device::Open(tunName, 1500, {.offload = opts.packetFlow});
  if (!dev) {
    error_ = "tun: " + dev.error().Text();
    return;
  }
  dev_ = std::move(*dev);
  const std::string ipa = "ip -n " + app_->name() + " ";
  if (!Run("ip link set " + tunName + " netns " + app_->name()).ok() ||
      !Run(ipa + "addr add 10.78." + n + ".2/24 dev " + tunName).ok() ||
      !Run(ipa + "link set " + tunName + " up").ok() || !Run(ipa + "route add default dev " + tunName).ok()) {
    error_ = "cannot set up the TUN in the app namespace";
    return;
  }
  if (opts.ipv6) {
    // With IPv6 switched off in the namespace the address could not be added. nodad skips
    // duplicate address detection, during which the address would not be usable yet.
    app_->Exec("sysctl -qw net.ipv6.conf.all.disable_ipv6=0");
    if (!Run(ipa + "-6 addr add fd78:" + n + "::2/64 dev " + tunName + " nodad").ok() ||
        !Run(ipa + "-6 route add default dev " + tunName).ok()) {
      error_ = "cannot set up IPv6 on the TUN";
      return;
    }
  }

  writer_ = std::make_shared<DeviceWriter>(dev_.get());
  tun2socks::TunWriterPtr w = writer_;
  if (opts.packetFlow) {
    flow_ = std::make_shared<netext::TunPacketFlow>(dev_.get());
    w = std::make_shared<FlowWriter>(flow_.get());
  }
  tun2socks::ConnectVestrelTunnelResult r = tun2socks::ConnectVestrelTunnel(w, client_, opts.udpEnabled);
  if (r.Error) {
    error_ = "tunnel: " + r.Error->Error();
    return;
  }
  tunnel_ = r.Tunnel;
  if (flow_) {
    readFlow();
    return;
  }
  loop_ = std::thread([this] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      base::IoResult rd = dev_->Read(buf);
      // The loop has no other way out: Stop() closes the device to make Read fail.
      if (rd.err) return;
      (void)tunnel_->Write(std::span<const uint8_t>(buf.data(), rd.n));
    }
  });
}

// One read request at a time, renewed from its handler, as the extension's
// packet loop does.
void Testbed::readFlow() {
  flow_->ReadPackets([this](netext::PacketList packets) {
    // The spans do not own their bytes, so all packets are written before the next read is asked
    // for.
    for (std::span<const uint8_t> p : packets) (void)tunnel_->Write(p);
    readFlow();
  });
}

// Can be called by a test and again by the destructor. The device has to close before the join,
// because the loop thread leaves only when its Read fails. The null checks cover a constructor
// that returned early.
void Testbed::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (tunnel_) tunnel_->Disconnect();
  if (dev_) dev_->Close();
  if (flow_) flow_->Close();
  if (loop_.joinable()) loop_.join();
}

Testbed::~Testbed() {
  Stop();
  procs_.clear();
  ss_.reset();
  app_.reset();
  srv_.reset();
  dev_.reset();
}

// The rule goes first in INPUT and drops without a reply, so the client meets silence instead of a
// refusal, on open connections too. It needs opts.serverInServerNs: otherwise ss-server runs
// outside this namespace and the rule does not reach it.
bool Testbed::DropServer() {
  return Run("ip netns exec " + srv_->name() + " iptables -I INPUT -p tcp --dport " + std::to_string(ss_->port()) +
             " -j DROP")
      .ok();
}

::testing::AssertionResult CurlFetchesByteForByte(const Testbed& bed, size_t bytes, int maxSeconds) {
  // Needs a bed with opts.http. Random content makes lost, repeated or reordered data change the
  // hash. The limit around App is ten seconds beyond curl's, so curl gives up first and its
  // message reaches the result.
  const std::string www = bed.dir().path() + "/www";
  if (!Run("mkdir -p " + www + " && head -c " + std::to_string(bytes) + " /dev/urandom > " + www + "/big.bin").ok())
    return ::testing::AssertionFailure() << "cannot write the server's file";
  auto want = Run("sha256sum " + www + "/big.bin | cut -d' ' -f1");
  const std::string out = bed.dir().File("got.bin");
  auto r = bed.App("curl -sS --max-time " + std::to_string(maxSeconds) + " -o " + out + " http://" + bed.serverIP() +
                       ":8080/big.bin",
                   maxSeconds + 10);
  if (!r.ok()) return ::testing::AssertionFailure() << "curl: " << r.output;
  auto got = Run("sha256sum " + out + " | cut -d' ' -f1");
  Run("rm -f " + out);
  if (!want.ok() || got.output != want.output)
    return ::testing::AssertionFailure() << "sha256 " << got.output << " of the download, " << want.output
                                         << " of the file";
  return ::testing::AssertionSuccess();
}

bool PageThrough(const Testbed& bed) {
  auto r = bed.App("curl -sS --max-time 5 http://" + bed.serverIP() + ":8080/small.txt", 10);
  return r.ok() && r.output == "hello through the tunnel\n";
}

std::string DigThrough(const Testbed& bed) {
  // +ignore keeps dig from asking again over TCP when a UDP reply is truncated, so the answer
  // stands for UDP alone. A failed query is not told apart: whatever dig printed is returned,
  // trimmed.
  auto r = bed.App("dig @" + bed.serverIP() + " example.test A +short +ignore +tries=1 +time=2", 10);
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

CmdResult Testbed::App(const std::string& cmd, int timeoutSec) const {
  // `cmd` is appended to a shell line, so only its first simple command runs in the namespace and
  // under the time limit; what follows a pipe, a semicolon or && runs outside both.
  return Run("timeout " + std::to_string(timeoutSec) + " ip netns exec " + app_->name() + " " + cmd);
}

std::unique_ptr<testsupport::Process> Testbed::StartIn(const std::string& ns, std::vector<std::string> argv) const {
  return std::make_unique<testsupport::Process>(std::move(argv), ns);
}

std::string Testbed::Script(const std::string& name, const std::string& body) const {
  dir_.Write(name, body);
  return dir_.File(name);
}

}  // namespace t2stest
