// One download stream through a "singbox" tunnel whose one outbound is
// VLESS over TLS, beside the same outbound in an "xray" tunnel: both built
// by the core's transport provider as a tunnel builds them (one engine, two
// fronts, built anew before each run), both dialled through the tunnel's
// stream dialer, against our own
// VLESS server over TLS in front of one bulk source on loopback.  The runs
// alternate; prints the median throughput of each front, its CPU seconds per
// GB (the whole process: client, server and source, the same for both) and
// the ratios beside their targets: the "singbox" front within 5 % of the
// "xray" one in throughput and in CPU per GB.
//
// The benchmark unshares a network namespace of its own (root).
//
//   build/bench/singbox/zsingbox_bench    # SINGBOX_BENCH_MB=256, SINGBOX_BENCH_REPEAT=5
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "core/config/transport/provider.h"
#include "core/configyaml/json.h"
#include "core/startup/startup.h"
#include "platform/base/log.h"
#include "platform/engine/vision_test_server.h"
#include "platform/http/tls_test_server.h"

namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 16> kSbBenchID = {0x3c, 0x1e, 0x9a, 0x7e, 0x42, 0xc5, 0x4f, 0x9b,
                                                0x8f, 0x0e, 0x7d, 0x2b, 0x5a, 0x6c, 0x4e, 0x11};
constexpr const char* kSbBenchUUID = "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11";

double sbCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct SbRun {
  double mbps = -1;
  double cpu = 0;
};

SbRun sbDownload(const config::TransportPairPtr& pair, const std::string& addr, uint64_t bytes) {
  const double cpu0 = sbCPUSeconds();
  const base::TimePoint t0 = base::Now();
  auto c = pair->DialStream(base::Context::Background(), addr);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    return {};
  }
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = (*c)->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  const double secs = std::chrono::duration<double>(base::Now() - t0).count();
  (*c)->Close();
  if (got != bytes) {
    std::fprintf(stderr, "got %llu of %llu bytes\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return {};
  }
  return {static_cast<double>(bytes) / 1e6 / secs, sbCPUSeconds() - cpu0};
}

double sbMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main() {
  if (unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::fprintf(stderr, "needs root: a network namespace of its own\n");
    return 1;
  }
  slog::SetLevel(slog::Level::Warn);
  const char* env = std::getenv("SINGBOX_BENCH_MB");
  const uint64_t mb = env ? std::strtoull(env, nullptr, 10) : 256;
  const char* rep = std::getenv("SINGBOX_BENCH_REPEAT");
  const int repeat = rep ? std::max(1, std::atoi(rep)) : 5;
  const uint64_t bytes = mb << 20;
  benchsupport::BulkSource bulk(bytes);
  http::TestPKI pki({"bench.test", "127.0.0.1"});
  engine::visiontest::VisionServer vless(kSbBenchID, pki.LeafChainPEM(), pki.LeafKeyPEM());
  const json roots = benchsupport::PemLines(pki.RootPEM());

  const json xrayNode = {
    {"$type", "xray"},
    {"outbounds",
     json::array({{{"tag", "proxy"},
                   {"protocol", "vless"},
                   {"settings",
                    {{"vnext", json::array({{{"address", "127.0.0.1"},
                                             {"port", vless.Port()},
                                             {"users", json::array({{{"id", kSbBenchUUID}, {"encryption", "none"}}})}}})}}},
                   {"streamSettings",
                    {{"network", "tcp"},
                     {"security", "tls"},
                     {"tlsSettings",
                      {{"serverName", "bench.test"},
                       {"certificates", json::array({{{"usage", "verify"}, {"certificate", roots}}})}}}}}}})}};
  const json singboxNode = {
    {"$type", "singbox"},
    {"outbounds", json::array({{{"type", "vless"},
                                {"tag", "proxy"},
                                {"server", "127.0.0.1"},
                                {"server_port", vless.Port()},
                                {"uuid", kSbBenchUUID},
                                {"tls", {{"enabled", true}, {"server_name", "bench.test"}, {"certificate", roots}}}}})}};

  vestrel::StartCore();
  auto provider = config::NewDefaultTransportProvider(nullptr, nullptr);
  auto build = [&](const json& node) -> config::TransportPairPtr {
    auto n = configyaml::ParseJSON(node.dump());
    if (!n) return nullptr;
    auto p = provider->Parse(base::Context::Background(), *n);
    if (!p) {
      std::fprintf(stderr, "%s: %s\n", node["$type"].get<std::string>().c_str(), p.error().Text().c_str());
      return nullptr;
    }
    return *p;
  };
  std::vector<double> xMbps, sMbps;
  double xCPU = 0, sCPU = 0;
  for (int i = 0; i < repeat; ++i) {
    // Alternate which front goes first, so neither always runs on a
    // warmer machine.  A tunnel runs one core at a time (building one
    // closes the last): each run builds its front first, outside the
    // measurement.
    for (int k = 0; k < 2; ++k) {
      const bool sbTurn = (i + k) % 2 == 0;
      auto pair = build(sbTurn ? singboxNode : xrayNode);
      if (!pair) return 1;
      SbRun r = sbDownload(pair, bulk.Addr(), bytes);
      if (r.mbps < 0) return 1;
      (sbTurn ? sMbps : xMbps).push_back(r.mbps);
      (sbTurn ? sCPU : xCPU) += r.cpu;
    }
  }
  const double gb = static_cast<double>(bytes) * repeat / 1e9;
  const double x = sbMedian(xMbps), s = sbMedian(sMbps);
  const double xc = xCPU / gb, sc = sCPU / gb;
  std::printf("One download of %llu MB through VLESS over TLS (our server, loopback), median of %d, runs alternating:\n",
              static_cast<unsigned long long>(mb), repeat);
  std::printf("  %-22s %8.1f MB/s   %6.2f CPU-s/GB\n", "\"xray\" tunnel", x, xc);
  std::printf("  %-22s %8.1f MB/s   %6.2f CPU-s/GB\n", "\"singbox\" tunnel", s, sc);
  std::printf("  throughput singbox / xray  %5.2fx   target >= 0.95x  %s\n", s / x, s / x >= 0.95 ? "met" : "MISSED");
  std::printf("  CPU per GB singbox / xray  %5.2fx   target <= 1.05x  %s\n", sc / xc, sc / xc <= 1.05 ? "met" : "MISSED");
  return 0;
}
