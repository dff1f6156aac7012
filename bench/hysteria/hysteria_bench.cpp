// One download stream through the engine's Hysteria 2 outbound beside the
// same download through VLESS over TLS, over a veth link between two network
// namespaces: once clean, once with 2 % of the server's packets dropped at
// random (nftables "numgen random"; this machine has no netem).
//
//   client namespace (this process: the engine)      server namespace (a child process)
//   <pfx>a 10.99.0.2/24  <------- veth ------->      <pfx>b 10.99.0.1/24: VLESS test server,
//                                                     Hysteria 2 test server, bulk source on lo
//
// On the lossy run the server's side of the link cuts everything into
// single packets (gso_max_segs 1: no TCP segmentation offload, no UDP
// segmentation runs on the wire) and the client's side drops 2 % of what
// arrives from the server, so each drop loses one packet of either protocol
// as a real link would.  Prints throughput, the ratios beside their targets,
// and the CPU seconds per GB of the client (this process) and of the server
// side (the child: the proxy servers and the bulk source).
//
// A fourth leg is the "hysteria2" tunnel kind: the node's one-outbound
// document on the platform instance the tunnel runs, at Brutal's rates.
//
//   build/bench/hysteria/zhysteria_bench     # root; HYSTERIA_BENCH_MB=256 by default
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "bench/bench_support.h"
#include "core/config/singbox/sb_core.h"
#include "core/configyaml/json.h"
#include "platform/base/log.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/engine/instance.h"
#include "platform/engine/vision_test_server.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/hysteria/hysteria_test_server.h"

namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 16> kBenchID = {0x3c, 0x1e, 0x9a, 0x7e, 0x42, 0xc5, 0x4f, 0x9b,
                                              0x8f, 0x0e, 0x7d, 0x2b, 0x5a, 0x6c, 0x4e, 0x11};
constexpr const char* kServerIP = "10.99.0.1";
constexpr const char* kClientIP = "10.99.0.2";
constexpr int kLossPercent = 2;
constexpr int kRounds = 3;

using benchsupport::PemLines;

json tlsSettings(const std::string& rootPEM) {
  return {{"serverName", "bench.test"},
          {"certificates", json::array({json{{"usage", "verify"}, {"certificate", PemLines(rootPEM)}}})}};
}

json vlessOutbound(uint16_t port, const std::string& rootPEM) {
  json user = {{"id", "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11"}, {"encryption", "none"}};
  json server = {{"address", kServerIP}, {"port", port}, {"users", json::array({user})}};
  return {{"tag", "vless"},
          {"protocol", "vless"},
          {"settings", {{"vnext", json::array({server})}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tlsSettings(rootPEM)}}}};
}

json hysteriaOutbound(const std::string& tag, uint16_t port, const std::string& rootPEM, const json& quicParams) {
  return {{"tag", tag},
          {"protocol", "hysteria"},
          {"settings", {{"version", 2}, {"address", kServerIP}, {"port", port}}},
          {"streamSettings",
           {{"network", "hysteria"},
            {"security", "tls"},
            {"tlsSettings", tlsSettings(rootPEM)},
            {"hysteriaSettings", {{"version", 2}, {"auth", "bench"}}},
            {"finalmask", {{"quicParams", quicParams}}}}}};
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string shOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

double selfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User and system time of process `pid` (all its threads), in seconds.
double processCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; i++) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The two namespaces and the link between them; removed on destruction.
struct Bed {
  std::string pfx = "zhyb" + std::to_string(::getpid());
  std::string client = pfx + "c", server = pfx + "s";
  std::string clientDev = pfx + "a", serverDev = pfx + "b";

  bool Up() {
    return sh("ip netns add " + client) && sh("ip netns add " + server) &&
           sh("ip link add " + clientDev + " netns " + client + " type veth peer name " + serverDev + " netns " +
              server) &&
           sh("ip -n " + client + " addr add " + kClientIP + "/24 dev " + clientDev) &&
           sh("ip -n " + server + " addr add " + kServerIP + "/24 dev " + serverDev) &&
           sh("ip -n " + client + " link set lo up") && sh("ip -n " + server + " link set lo up") &&
           sh("ip -n " + client + " link set " + clientDev + " up") &&
           sh("ip -n " + server + " link set " + serverDev + " up");
  }
  ~Bed() {
    sh("ip netns del " + client + " 2>/dev/null");
    sh("ip netns del " + server + " 2>/dev/null");
  }
  static bool Enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
  }
  // Lossy: single packets on the wire from the server, and `percent` of
  // them dropped as they arrive; clean (0): offloads back, no drops.
  bool SetLoss(int percent) {
    sh("ip netns exec " + client + " nft delete table inet zhybench 2>/dev/null");
    if (!sh("ip -n " + server + " link set " + serverDev + " gso_max_segs " + (percent ? "1" : "65535"))) return false;
    if (percent == 0) return true;
    return sh("ip netns exec " + client +
              " nft add table inet zhybench && ip netns exec " + client +
              " nft add chain inet zhybench in '{ type filter hook prerouting priority -300; policy accept; }' &&"
              " ip netns exec " + client + " nft add rule inet zhybench in ip saddr " + kServerIP +
              " meta l4proto tcp 'numgen random mod 100 < " + std::to_string(percent) +
              "' counter drop && ip netns exec " + client + " nft add rule inet zhybench in ip saddr " +
              kServerIP + " meta l4proto udp 'numgen random mod 100 < " + std::to_string(percent) +
              "' counter drop && ip netns exec " + client + " nft add rule inet zhybench in ip saddr " + kServerIP +
              " counter");
  }
  // Datagrams the UDP sockets of both namespaces had no room for (their
  // readers fell behind): losses the link did not make.
  uint64_t UDPBufferDrops() {
    uint64_t n = 0;
    for (const std::string& ns : {client, server}) {
      n += std::strtoull(shOut("ip netns exec " + ns +
                               " awk '/^Udp:/ { if (!c) { for (i = 1; i <= NF; i++) if ($i == \"RcvbufErrors\") c = i }"
                               " else print $c }' /proc/net/snmp")
                             .c_str(),
                         nullptr, 10);
    }
    return n;
  }
  // The lossy table's counters: dropped TCP, dropped UDP, packets that passed.
  std::string Counters() {
    return shOut("ip netns exec " + client +
                 " nft list table inet zhybench | grep -o 'packets [0-9]*' | awk '{printf \"%s \", $2}'");
  }
};

struct Ports {
  uint16_t bulk = 0, bulkQuarter = 0, vless = 0, hy = 0;  // bulkQuarter sends a quarter of bulk's bytes
};

// The server side, in the server namespace: serves until `quit` reads EOF.
[[noreturn]] void runServers(const Bed& bed, uint64_t bytes, const http::TestPKI& pki, int portsOut, int quit) {
  if (!Bed::Enter(bed.server)) _exit(2);
  Ports p;
  {
    benchsupport::BulkSource bulk(bytes), bulkQuarter(bytes / 4);
    engine::visiontest::VisionServer vless(kBenchID, pki.LeafChainPEM(), pki.LeafKeyPEM(), kServerIP);
    hytest::ServerOptions ho;
    ho.listenIP = kServerIP;
    ho.password = "bench";
    ho.certPEM = pki.LeafChainPEM();
    ho.keyPEM = pki.LeafKeyPEM();
    ho.reportSenders = true;
    hytest::Server hy(ho);
    if (!hy.ok()) {
      std::fprintf(stderr, "hysteria server: %s\n", hy.error().c_str());
      _exit(3);
    }
    p = {bulk.Port(), bulkQuarter.Port(), vless.Port(), hy.Port()};
    if (::write(portsOut, &p, sizeof p) != sizeof p) _exit(4);
    char c;
    while (::read(quit, &c, 1) > 0) {
    }
  }
  _exit(0);
}

struct Run {
  double mbps = -1;         // MB/s
  double clientPerGB = 0;   // CPU seconds per GB, this process
  double serverPerGB = 0;   // CPU seconds per GB, the server side
  uint64_t bufferDrops = 0;  // datagrams the sockets had no room for
};

// Dials the bulk source's port on the server's loopback through one leg.
using LegDial = std::function<base::Result<base::StreamConnPtr>(uint16_t port)>;

Run download(const LegDial& dial, Bed& bed, const std::string& tag, uint16_t port, uint64_t bytes, pid_t server) {
  const uint64_t drops0 = bed.UDPBufferDrops();
  const double cpu0 = selfCPU(), srv0 = processCPU(server);
  const base::TimePoint t0 = base::Now();
  auto c = dial(port);
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", tag.c_str(), c.error().Text().c_str());
    return {};
  }
  // Read in a task, as a flow's relay reads the engine in the product.
  uint64_t got = 0;
  base::Error end;
  base::spawn("bench-read", [&] {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto r = (*c)->Read(buf);
      got += r.n;
      if (r.err) {
        end = r.err;
        break;
      }
    }
  }).Join();
  const double secs = std::chrono::duration<double>(base::Now() - t0).count();
  (*c)->Close();
  if (got != bytes) {
    std::fprintf(stderr, "%s: got %llu of %llu bytes (%s)\n", tag.c_str(), static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes), end.Text().c_str());
    return {};
  }
  const double gb = static_cast<double>(bytes) / 1e9;
  Run r;
  r.mbps = static_cast<double>(bytes) / 1e6 / secs;
  r.clientPerGB = (selfCPU() - cpu0) / gb;
  r.serverPerGB = (processCPU(server) - srv0) / gb;
  r.bufferDrops = bed.UDPBufferDrops() - drops0;
  return r;
}

LegDial engineLeg(engine::Instance& inst, const std::string& tag) {
  return [&inst, tag](uint16_t port) {
    return inst.DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", port}, engine::ForcedTag(tag));
  };
}

// The run of median throughput (a failed one counts as the slowest).
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.mbps < b.mbps; });
  return runs[runs.size() / 2];
}

void row(const char* name, const Run& r) {
  std::printf("  %-22s %8.1f MB/s   client %5.2f CPU-s/GB   server %5.2f CPU-s/GB   socket drops %llu\n", name,
              r.mbps, r.clientPerGB, r.serverPerGB, static_cast<unsigned long long>(r.bufferDrops));
}

}  // namespace

int main() {
  slog::SetLevel(slog::Level::Warn);  // no line per flow
  const char* env = std::getenv("HYSTERIA_BENCH_MB");
  const uint64_t mb = env ? std::strtoull(env, nullptr, 10) : 256;
  const uint64_t bytes = mb << 20;
  Bed bed;
  if (!bed.Up()) {
    std::fprintf(stderr, "needs root: two network namespaces and a veth link\n");
    return 1;
  }
  // Both sides' certificates before the fork; no task or thread runs yet.
  http::TestPKI pki({"bench.test", kServerIP});
  int portsPipe[2], quitPipe[2];
  if (::pipe2(portsPipe, O_CLOEXEC) != 0 || ::pipe2(quitPipe, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(portsPipe[0]);
    ::close(quitPipe[1]);
    runServers(bed, bytes, pki, portsPipe[1], quitPipe[0]);
  }
  ::close(portsPipe[1]);
  ::close(quitPipe[0]);
  auto stopServers = [&] {
    ::close(quitPipe[1]);
    ::waitpid(child, nullptr, 0);
  };
  Ports ports;
  if (::read(portsPipe[0], &ports, sizeof ports) != sizeof ports || !Bed::Enter(bed.client)) {
    std::fprintf(stderr, "the server side did not start\n");
    stopServers();
    return 1;
  }
  json brutal = {{"congestion", "brutal"}, {"brutalUp", "2 gbps"}, {"brutalDown", "2 gbps"}};
  json cfg = {{"outbounds", json::array({vlessOutbound(ports.vless, pki.RootPEM()),
                                         hysteriaOutbound("hy2-bbr", ports.hy, pki.RootPEM(), {{"congestion", "bbr"}}),
                                         hysteriaOutbound("hy2-brutal", ports.hy, pki.RootPEM(), brutal)})}};
  auto inst = engine::Instance::New(cfg.dump());
  if (!inst) {
    std::fprintf(stderr, "engine: %s\n", inst.error().Text().c_str());
    stopServers();
    return 1;
  }
  // The "hysteria2" tunnel kind as the tunnel builds it: the node's
  // one-outbound document on a platform instance, its rates at 2 gbps both
  // ways (Brutal, as the engine's "brutal" leg).  The node names no
  // certificate: the bench's root is trusted through the system store.
  const std::string roots = "/tmp/zhysteria_bench_roots.pem";
  std::ofstream(roots) << pki.RootPEM();
  ::setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto node = configyaml::ParseJSON(json{{"$type", "hysteria2"},
                                         {"server", kServerIP},
                                         {"port", ports.hy},
                                         {"password", "bench"},
                                         {"up_mbps", 2000},
                                         {"down_mbps", 2000},
                                         {"tls", {{"enabled", true}, {"sni", "bench.test"}}}}
                                      .dump());
  auto doc = node ? config::singleOutboundDocument("hysteria2", *node, nullptr) : base::Result<std::string>(node.error());
  auto kind = doc ? config::singboxStart(*doc) : base::Result<config::singBoxTransport::Snap>(doc.error());
  if (!kind) {
    std::fprintf(stderr, "hysteria2 kind: %s\n", kind.error().Text().c_str());
    (*inst)->Close();
    stopServers();
    return 1;
  }
  const std::map<std::string, LegDial> legs = {
      {"vless", engineLeg(**inst, "vless")},
      {"hy2-bbr", engineLeg(**inst, "hy2-bbr")},
      {"hy2-brutal", engineLeg(**inst, "hy2-brutal")},
      {"hy2-kind", [out = kind->out](uint16_t port) {
         return out->DialContext(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
       }}};
  auto closeAll = [&] {
    kind->inst->Close();
    (*inst)->Close();
  };
  if (const char* only = std::getenv("HYSTERIA_BENCH_ONLY")) {
    // One leg on the clean link, over and over, for a profiler to attach to
    // either process.
    std::printf("client pid %d, server pid %d\n", static_cast<int>(::getpid()), static_cast<int>(child));
    std::fflush(stdout);
    const char* roundsEnv = std::getenv("HYSTERIA_BENCH_ROUNDS");
    const int rounds = roundsEnv ? std::atoi(roundsEnv) : 10;
    if (!legs.count(only)) {
      std::fprintf(stderr, "no leg \"%s\" (vless, hy2-bbr, hy2-brutal, hy2-kind)\n", only);
      closeAll();
      stopServers();
      return 1;
    }
    for (int round = 0; round < rounds; round++) row(only, download(legs.at(only), bed, only, ports.bulk, bytes, child));
    closeAll();
    stopServers();
    return 0;
  }
  struct Result {
    Run vless, bbr, brutal, kind;
  } clean, lossy;
  std::string counters;
  for (int loss : {0, kLossPercent}) {
    if (!bed.SetLoss(loss)) {
      std::fprintf(stderr, "cannot set up the %s link\n", loss ? "lossy" : "clean");
      stopServers();
      return 1;
    }
    // Rounds of the three, interleaved, each leg's median kept: on a
    // shared machine one download alone can land on a busy second.  TCP
    // crawls on the lossy link, so those downloads are a quarter the size.
    const uint64_t n = loss ? bytes / 4 : bytes;
    const uint16_t source = loss ? ports.bulkQuarter : ports.bulk;
    // The server side prints a line per Hysteria 2 download: what held its
    // sender back.
    std::fprintf(stderr, " %s link, the Hysteria 2 server's sender per download:\n", loss ? "lossy" : "clean");
    std::vector<Run> v, b, t, k;
    for (int round = 0; round < kRounds; round++) {
      v.push_back(download(legs.at("vless"), bed, "vless", source, n, child));
      b.push_back(download(legs.at("hy2-bbr"), bed, "hy2-bbr", source, n, child));
      t.push_back(download(legs.at("hy2-brutal"), bed, "hy2-brutal", source, n, child));
      k.push_back(download(legs.at("hy2-kind"), bed, "hy2-kind", source, n, child));
    }
    Result& r = loss ? lossy : clean;
    r = {median(v), median(b), median(t), median(k)};
    if (loss) counters = bed.Counters();
  }
  closeAll();
  stopServers();
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("One download through the engine over a veth link, %llu MB clean and %llu MB lossy, the median of %d"
              " (load average %.1f):\n",
              static_cast<unsigned long long>(mb), static_cast<unsigned long long>(mb / 4), kRounds, load[0]);
  std::printf(" clean link\n");
  row("VLESS+TLS", clean.vless);
  row("Hysteria 2 (bbr)", clean.bbr);
  row("Hysteria 2 (brutal)", clean.brutal);
  row("hysteria2 kind (brutal)", clean.kind);
  const double cleanRatio = std::max(clean.bbr.mbps, clean.brutal.mbps) / clean.vless.mbps;
  std::printf("  Hysteria 2 / VLESS+TLS  %6.2fx   target >= 0.80x  %s\n", cleanRatio,
              cleanRatio >= 0.8 ? "met" : "NOT met");
  std::printf(" %d %% of the server's packets dropped, one packet at a time\n", kLossPercent);
  row("VLESS+TLS", lossy.vless);
  row("Hysteria 2 (bbr)", lossy.bbr);
  row("Hysteria 2 (brutal)", lossy.brutal);
  row("hysteria2 kind (brutal)", lossy.kind);
  const double lossRatio = lossy.brutal.mbps / lossy.vless.mbps;
  std::printf("  Brutal / VLESS+TLS      %6.2fx   target >= 3.00x  %s\n", lossRatio,
              lossRatio >= 3 ? "met" : "NOT met");
  const double kindRatio = lossy.kind.mbps / lossy.vless.mbps;
  std::printf("  hysteria2 kind / VLESS  %6.2fx   target >= 3.00x  %s\n", kindRatio,
              kindRatio >= 3 ? "met" : "NOT met");
  std::printf("  nftables (dropped TCP, dropped UDP, passed): %s\n", counters.c_str());
  return 0;
}
