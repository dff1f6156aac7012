// VLESS with Vision's direct copy beside plain VLESS over TLS, in one run:
// both carry the same TLS 1.3 download (a TLS front in front of a bulk
// server) through the engine to our VLESS server over TLS.  Without Vision
// every byte is encrypted twice (inner and outer TLS); with it, the outer
// TLS steps aside after the inner handshake.  Prints each throughput and
// their ratio beside the target (Vision at least 1.3 times the plain one).
// The same download through VLESS+REALITY+Vision (our REALITY test server
// carrying the same VLESS serving) is set beside VLESS+TLS with that target
// too.
//
//   build/bench/engine/zvision_bench     # VISION_BENCH_MB=1024 by default
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench/bench_support.h"
#include "platform/base/sysnet.h"
#include "platform/engine/instance.h"
#include "platform/engine/vision_test_server.h"
#include "platform/http/tls.h"
#include "platform/http/tls_test_server.h"
#include "platform/mlkem/hybrid.h"
#include "platform/reality/test_server.h"
#include "tests/integration/engine/reality_vision_side.h"

namespace {

using nlohmann::json;

constexpr std::array<uint8_t, 16> kBenchID = {0x3c, 0x1e, 0x9a, 0x7e, 0x42, 0xc5, 0x4f, 0x9b,
                                              0x8f, 0x0e, 0x7d, 0x2b, 0x5a, 0x6c, 0x4e, 0x11};

using benchsupport::PemLines;

json outbound(const std::string& tag, const std::string& flow, uint16_t port, const std::string& rootPEM) {
  json user = {{"id", "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11"}, {"flow", flow}, {"encryption", "none"}};
  json server = {{"address", "127.0.0.1"}, {"port", port}, {"users", json::array({user})}};
  json tls = {{"serverName", "vision.test"},
              {"certificates", json::array({json{{"usage", "verify"}, {"certificate", PemLines(rootPEM)}}})}};
  return {{"tag", tag},
          {"protocol", "vless"},
          {"settings", {{"vnext", json::array({server})}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls}}}};
}

json realityOutbound(const std::string& tag, uint16_t port, const std::array<uint8_t, 32>& serverPub) {
  std::string key(45, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(key.data()), serverPub.data(), 32);
  key.resize(44);
  json user = {{"id", "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11"}, {"flow", "xtls-rprx-vision"}, {"encryption", "none"}};
  json server = {{"address", "127.0.0.1"}, {"port", port}, {"users", json::array({user})}};
  json reality = {{"serverName", "www.dest.test"}, {"publicKey", key}, {"fingerprint", "chrome"}};
  return {{"tag", tag},
          {"protocol", "vless"},
          {"settings", {{"vnext", json::array({server})}}},
          {"streamSettings", {{"network", "tcp"}, {"security", "reality"}, {"realitySettings", reality}}}};
}

// MB/s of one download of `bytes` through outbound `tag`, or -1.
double download(engine::Instance& inst, const std::string& tag, uint16_t front, const http::TestPKI& inner,
                uint64_t bytes) {
  auto c = inst.DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", front},
                        engine::ForcedTag(tag));
  if (!c) return -1;
  http::TLSClientConfig cfg;
  cfg.serverName = "inner.test";
  cfg.rootsPEM = inner.RootPEM();
  const base::TimePoint t0 = base::Now();
  auto tls = http::TLSClient(base::Context::Background(), *c, cfg);
  if (!tls) {
    std::fprintf(stderr, "inner TLS: %s\n", tls.error().Text().c_str());
    return -1;
  }
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t got = 0;
  for (;;) {
    auto r = (*tls)->Read(buf);
    if (r.err) break;
    got += r.n;
  }
  const double secs = std::chrono::duration<double>(base::Now() - t0).count();
  (*tls)->Close();
  if (got != bytes) {
    std::fprintf(stderr, "%s: got %llu of %llu bytes\n", tag.c_str(), static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return -1;
  }
  return static_cast<double>(bytes) / 1e6 / secs;
}

}  // namespace

int main() {
  const char* env = std::getenv("VISION_BENCH_MB");
  const uint64_t mb = env ? std::strtoull(env, nullptr, 10) : 1024;
  const uint64_t bytes = mb << 20;
  benchsupport::BulkSource bulk(bytes);
  http::TestPKI innerPKI({"inner.test"});
  http::TLSTestFront front(innerPKI, bulk.Addr());
  http::TestPKI outerPKI({"vision.test"});
  engine::visiontest::VisionServer server(kBenchID, outerPKI.LeafChainPEM(), outerPKI.LeafKeyPEM());
  engine::visiontest::VisionStats realityStats;
  reality::testing::TestServerConfig rcfg;
  RAND_bytes(rcfg.privateKey.data(), 32);
  rcfg.shortIds = {{}};
  rcfg.serve = [&](int fd, reality::testing::Session& s) {
    enginetest::RealityVisionSide side(s);
    engine::visiontest::ServeVless(side, fd, kBenchID, realityStats);
  };
  reality::testing::TestServer realityServer(rcfg);
  json cfg = {{"outbounds", json::array({outbound("plain", "", server.Port(), outerPKI.RootPEM()),
                                         outbound("vision", "xtls-rprx-vision", server.Port(), outerPKI.RootPEM()),
                                         realityOutbound("reality-vision", realityServer.Port(),
                                                         mlkem::X25519Public(rcfg.privateKey))})}};
  auto inst = engine::Instance::New(cfg.dump());
  if (!inst) {
    std::fprintf(stderr, "engine: %s\n", inst.error().Text().c_str());
    return 1;
  }
  double plain = 0, vision = 0, realityVision = 0;
  for (int round = 0; round < 3; ++round) {  // best of three, alternating
    plain = std::max(plain, download(**inst, "plain", static_cast<uint16_t>(front.Port()), innerPKI, bytes));
    vision = std::max(vision, download(**inst, "vision", static_cast<uint16_t>(front.Port()), innerPKI, bytes));
    realityVision =
        std::max(realityVision, download(**inst, "reality-vision", static_cast<uint16_t>(front.Port()), innerPKI, bytes));
  }
  if (plain <= 0 || vision <= 0 || server.DirectDownlinks() == 0) {
    std::fprintf(stderr, "a run failed (direct downlinks: %d) %s\n", server.DirectDownlinks(),
                 server.LastError().c_str());
    return 1;
  }
  if (realityVision <= 0 || realityStats.directDown.load() == 0) {
    std::fprintf(stderr, "the REALITY run failed (direct downlinks: %d) %s %s\n", realityStats.directDown.load(),
                 realityStats.LastError().c_str(), realityServer.LastRefusal().c_str());
    return 1;
  }
  const double ratio = vision / plain;
  std::printf("TLS 1.3 download of %llu MB through the engine to our VLESS server over TLS (best of 3):\n",
              static_cast<unsigned long long>(mb));
  std::printf("  VLESS+TLS            %8.1f MB/s\n", plain);
  std::printf("  VLESS+TLS+Vision     %8.1f MB/s   (direct copy)\n", vision);
  std::printf("  Vision / plain       %8.2fx        target >= 1.30x  %s\n", ratio, ratio >= 1.3 ? "met" : "NOT met");
  const double realityRatio = realityVision / plain;
  std::printf("  VLESS+REALITY+Vision %8.1f MB/s   (direct copy, our REALITY test server)\n", realityVision);
  std::printf("  REALITY+Vision / VLESS+TLS %6.2fx  target >= 1.30x  %s\n", realityRatio,
              realityRatio >= 1.3 ? "met" : "NOT met");
  (*inst)->Close();
  return 0;
}
