// One download stream through the engine's Hysteria 2 outbound beside the
// same download through VLESS over TLS, on a clean link and with 2 % of
// the servers' packets dropped at random (nftables "numgen random"; this
// machine has no netem).  Both servers are our own (tests/support): the
// Hysteria 2 test server and the VLESS test server, in front of one bulk
// source.  Prints throughput, the ratio beside its target, and the CPU
// seconds per GB of each (the whole process: client, server and source).
//
// The benchmark unshares a network namespace of its own (root), so its
// loopback and its nftables table are nobody else's.
//
//   build/bench/hysteria/zhysteria_bench     # HYSTERIA_BENCH_MB=256 by default
#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/base/log.h"
#include "bench/bench_support.h"
#include "platform/base/sysnet.h"
#include "platform/engine/instance.h"
#include "platform/engine/vision_test_server.h"
#include "platform/http/tls_test_server.h"
#include "tests/support/hysteria/hysteria_test_server.h"

namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 16> kBenchID = {0x3c, 0x1e, 0x9a, 0x7e, 0x42, 0xc5, 0x4f, 0x9b,
                                              0x8f, 0x0e, 0x7d, 0x2b, 0x5a, 0x6c, 0x4e, 0x11};

using benchsupport::PemLines;

json tlsSettings(const std::string& rootPEM) {
  return {{"serverName", "bench.test"},
          {"certificates", json::array({json{{"usage", "verify"}, {"certificate", PemLines(rootPEM)}}})}};
}

json vlessOutbound(uint16_t port, const std::string& rootPEM) {
  json user = {{"id", "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11"}, {"encryption", "none"}};
  json server = {{"address", "127.0.0.1"}, {"port", port}, {"users", json::array({user})}};
  return {{"tag", "vless"},
          {"protocol", "vless"},
          {"settings", {{"vnext", json::array({server})}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tlsSettings(rootPEM)}}}};
}

json hysteriaOutbound(const std::string& tag, uint16_t port, const std::string& rootPEM, const json& quicParams) {
  return {{"tag", tag},
          {"protocol", "hysteria"},
          {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", port}}},
          {"streamSettings",
           {{"network", "hysteria"},
            {"security", "tls"},
            {"tlsSettings", tlsSettings(rootPEM)},
            {"hysteriaSettings", {{"version", 2}, {"auth", "bench"}}},
            {"finalmask", {{"quicParams", quicParams}}}}}};
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double mbps = -1;     // MB/s
  double cpuPerGB = 0;  // CPU seconds per GB
};

Run download(engine::Instance& inst, const std::string& tag, uint16_t port, uint64_t bytes) {
  const double cpu0 = cpuSeconds();
  const base::TimePoint t0 = base::Now();
  auto c = inst.DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", port},
                        engine::ForcedTag(tag));
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", tag.c_str(), c.error().Text().c_str());
    return {};
  }
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = (*c)->Read(buf);
    if (r.err) break;
    got += r.n;
  }
  const double secs = std::chrono::duration<double>(base::Now() - t0).count();
  (*c)->Close();
  if (got != bytes) {
    std::fprintf(stderr, "%s: got %llu of %llu bytes\n", tag.c_str(), static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return {};
  }
  Run r;
  r.mbps = static_cast<double>(bytes) / 1e6 / secs;
  r.cpuPerGB = (cpuSeconds() - cpu0) / (static_cast<double>(bytes) / 1e9);
  return r;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Drops `percent` of the packets the servers send (their ports), or
// removes the table (percent 0).
bool setLoss(int percent, uint16_t vlessPort, const std::vector<uint16_t>& hyPorts) {
  sh("nft delete table inet zhybench 2>/dev/null");
  if (percent == 0) return true;
  std::string rules = "nft add table inet zhybench && nft add chain inet zhybench out "
                      "'{ type filter hook output priority 0; policy accept; }'";
  rules += " && nft add rule inet zhybench out tcp sport " + std::to_string(vlessPort) +
           " 'numgen random mod 100 < " + std::to_string(percent) + "' counter drop";
  for (uint16_t p : hyPorts) {
    rules += " && nft add rule inet zhybench out udp sport " + std::to_string(p) + " 'numgen random mod 100 < " +
             std::to_string(percent) + "' counter drop";
  }
  return sh(rules);
}

void row(const char* name, const Run& r) {
  std::printf("  %-28s %8.1f MB/s   %6.2f CPU-s/GB\n", name, r.mbps, r.cpuPerGB);
}

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET) != 0 || !sh("ip link set lo up")) {
    std::fprintf(stderr, "needs root: a network namespace of its own\n");
    return 1;
  }
  slog::SetLevel(slog::Level::Warn);  // no line per flow
  const char* env = std::getenv("HYSTERIA_BENCH_MB");
  const uint64_t mb = env ? std::strtoull(env, nullptr, 10) : 256;
  const uint64_t bytes = mb << 20;
  benchsupport::BulkSource bulk(bytes);
  http::TestPKI pki({"bench.test", "127.0.0.1"});
  engine::visiontest::VisionServer vless(kBenchID, pki.LeafChainPEM(), pki.LeafKeyPEM());
  hytest::ServerOptions ho;
  ho.password = "bench";
  ho.certPEM = pki.LeafChainPEM();
  ho.keyPEM = pki.LeafKeyPEM();
  hytest::Server hy(ho);
  if (!hy.ok()) {
    std::fprintf(stderr, "hysteria server: %s\n", hy.error().c_str());
    return 1;
  }
  json brutal = {{"congestion", "brutal"}, {"brutalUp", "2 gbps"}, {"brutalDown", "2 gbps"}};
  json cfg = {{"outbounds", json::array({vlessOutbound(vless.Port(), pki.RootPEM()),
                                         hysteriaOutbound("hy2-bbr", hy.Port(), pki.RootPEM(), {{"congestion", "bbr"}}),
                                         hysteriaOutbound("hy2-brutal", hy.Port(), pki.RootPEM(), brutal)})}};
  auto inst = engine::Instance::New(cfg.dump());
  if (!inst) {
    std::fprintf(stderr, "engine: %s\n", inst.error().Text().c_str());
    return 1;
  }
  struct Result {
    Run vless, bbr, brutal;
  } clean, lossy;
  for (int loss : {0, 2}) {
    if (!setLoss(loss, vless.Port(), hy.Ports())) {
      std::fprintf(stderr, "nftables: cannot set the loss\n");
      return 1;
    }
    Result& r = loss ? lossy : clean;
    r.vless = download(**inst, "vless", bulk.Port(), bytes);
    r.bbr = download(**inst, "hy2-bbr", bulk.Port(), bytes);
    r.brutal = download(**inst, "hy2-brutal", bulk.Port(), bytes);
  }
  // The drops really happened: the table's counters, summed.
  std::printf("nftables dropped (packets, all lossy runs): ");
  std::fflush(stdout);
  sh("nft list table inet zhybench | grep -o 'packets [0-9]*' | awk '{s+=$2} END {print s+0}'");
  setLoss(0, 0, {});
  std::printf("One download of %llu MB through the engine, our servers on loopback:\n",
              static_cast<unsigned long long>(mb));
  std::printf(" clean link\n");
  row("VLESS+TLS", clean.vless);
  row("Hysteria 2 (bbr)", clean.bbr);
  row("Hysteria 2 (brutal)", clean.brutal);
  const double cleanRatio = clean.bbr.mbps / clean.vless.mbps;
  std::printf("  Hysteria 2 / VLESS+TLS       %6.2fx        target >= 0.80x  %s\n", cleanRatio,
              cleanRatio >= 0.8 ? "met" : "NOT met");
  std::printf(" 2 %% of the servers' packets dropped\n");
  row("VLESS+TLS", lossy.vless);
  row("Hysteria 2 (bbr)", lossy.bbr);
  row("Hysteria 2 (brutal)", lossy.brutal);
  const double lossRatio = lossy.brutal.mbps / lossy.vless.mbps;
  std::printf("  Hysteria 2 (brutal) / VLESS  %6.2fx        target >= 3.00x  %s\n", lossRatio,
              lossRatio >= 3 ? "met" : "NOT met");
  (*inst)->Close();
  return 0;
}
