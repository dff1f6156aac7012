// VLESS with Vision's direct copy beside plain VLESS over TLS, in one run:
// both carry the same TLS 1.3 download (a TLS front in front of a bulk
// server) through the engine to our VLESS server over TLS.  Without Vision
// every byte is encrypted twice (inner and outer TLS); with it, the outer
// TLS steps aside after the inner handshake.  The same download through
// VLESS+REALITY+Vision (our REALITY test server carrying the same VLESS
// serving) runs beside them.
//
// What Vision saves is the outer layer's work, so that is what the target
// is set on: the CPU seconds per GB of the outer layer, the client (the
// engine's tasks) and the server (the VLESS server) together.  Each side
// runs where its CPU can be told apart: the inner server (bulk source and
// TLS front) and the VLESS servers in processes of their own, the engine in
// this one, and the inner TLS client on the main thread, whose CPU is taken
// off the engine's.  Throughput is printed too: on an idle machine with a
// core for every hop, both downloads run at the pace of the hops they share
// (loopback TCP, wake-ups, the inner TLS), whatever the outer layer costs;
// on a busy or small machine the CPU saved becomes throughput.
// bench/README.md has the profile behind this.
//
//   build/bench/engine/zvision_bench     # VISION_BENCH_MB=1024 by default
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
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

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What a server process reports when asked: its CPU so far and, for the
// VLESS servers, the bytes their downlinks sent on the raw socket after
// Vision's switch.
struct ServerReport {
  double cpu = 0;
  uint64_t directBytes = 0;
  int directDownlinks = 0;
};

// A server side in a process of its own.  `setup` runs in the child: it
// starts the servers (kept until the child is killed) and returns their
// ports and a function that reads the direct-copy counters.
class ServerProcess {
 public:
  using Counters = std::function<std::pair<uint64_t, int>()>;
  using Setup = std::function<std::pair<std::vector<uint16_t>, Counters>()>;

  explicit ServerProcess(const Setup& setup) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(sv[0]);
      auto [ports, counters] = setup();
      uint32_t n = static_cast<uint32_t>(ports.size());
      writeAll(sv[1], &n, sizeof n);
      writeAll(sv[1], ports.data(), n * sizeof(uint16_t));
      for (char c; ::read(sv[1], &c, 1) == 1;) {
        ServerReport r;
        r.cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        if (counters) std::tie(r.directBytes, r.directDownlinks) = counters();
        writeAll(sv[1], &r, sizeof r);
      }
      ::_exit(0);
    }
    ::close(sv[1]);
    fd_ = sv[0];
    uint32_t n = 0;
    readAll(&n, sizeof n);
    ports_.resize(n);
    readAll(ports_.data(), n * sizeof(uint16_t));
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t Port(size_t i) const { return ports_.at(i); }
  ServerReport Report() {
    char c = 'r';
    writeAll(fd_, &c, 1);
    ServerReport r;
    readAll(&r, sizeof r);
    return r;
  }

 private:
  static void writeAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd, b, n);
      if (w <= 0) std::abort();
      b += w;
      n -= static_cast<size_t>(w);
    }
  }
  void readAll(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(fd_, b, n);
      if (r <= 0) {
        std::fprintf(stderr, "a server process ended early\n");
        std::exit(1);
      }
      b += r;
      n -= static_cast<size_t>(r);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::vector<uint16_t> ports_;
};

// One way through the engine: its best throughput and what its runs cost.
struct Way {
  std::string tag, label;
  double bestMBps = 0;
  double bytes = 0;            // carried in all its runs
  double clientCPU = 0;        // the engine's tasks (this process less the main thread)
  double serverCPU = 0;        // the VLESS server's process
  double innerCPU = 0;         // the inner server (bulk source, TLS front)
  double innerClientCPU = 0;   // the inner TLS client, on the main thread
  uint64_t directBytes = 0;    // sent on the raw socket after Vision's switch
  double PerGB(double cpu) const { return bytes > 0 ? cpu / (bytes / 1e9) : 0; }
  double OuterPerGB() const { return PerGB(clientCPU + serverCPU); }
};

// One download of `bytes` through outbound `tag`, read through the inner
// TLS on this (the main) thread: MB/s, or -1.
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

// Runs one download through `way` and books its time and CPU.
bool measure(Way& way, engine::Instance& inst, ServerProcess& inner, ServerProcess& outer, uint16_t front,
             const http::TestPKI& innerPKI, uint64_t bytes) {
  const ServerReport inner0 = inner.Report(), outer0 = outer.Report();
  const double proc0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), main0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double mbps = download(inst, way.tag, front, innerPKI, bytes);
  const double proc1 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), main1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  // The server's last writes may still be under way when the client has
  // read the last byte: a short pause lets its counters settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const ServerReport inner1 = inner.Report(), outer1 = outer.Report();
  if (mbps <= 0) return false;
  way.bestMBps = std::max(way.bestMBps, mbps);
  way.bytes += static_cast<double>(bytes);
  way.clientCPU += (proc1 - proc0) - (main1 - main0);
  way.innerClientCPU += main1 - main0;
  way.serverCPU += outer1.cpu - outer0.cpu;
  way.innerCPU += inner1.cpu - inner0.cpu;
  way.directBytes += outer1.directBytes - outer0.directBytes;
  return true;
}

}  // namespace

int main() {
  const char* env = std::getenv("VISION_BENCH_MB");
  const uint64_t mb = env ? std::strtoull(env, nullptr, 10) : 1024;
  const uint64_t bytes = mb << 20;
  http::TestPKI innerPKI({"inner.test"});
  http::TestPKI outerPKI({"vision.test"});
  reality::testing::TestServerConfig rcfg;
  RAND_bytes(rcfg.privateKey.data(), 32);
  rcfg.shortIds = {{}};

  // The inner server: a bulk source behind a TLS 1.3 front.
  ServerProcess inner([&] {
    auto* bulk = new benchsupport::BulkSource(bytes);
    auto* front = new http::TLSTestFront(innerPKI, bulk->Addr());
    return std::make_pair(std::vector<uint16_t>{static_cast<uint16_t>(front->Port())}, ServerProcess::Counters{});
  });
  // The outer servers: VLESS over TLS (with and without Vision) and VLESS
  // over REALITY.
  ServerProcess outer([&] {
    auto* server = new engine::visiontest::VisionServer(kBenchID, outerPKI.LeafChainPEM(), outerPKI.LeafKeyPEM());
    auto* realityStats = new engine::visiontest::VisionStats;
    rcfg.serve = [realityStats](int fd, reality::testing::Session& s) {
      enginetest::RealityVisionSide side(s);
      engine::visiontest::ServeVless(side, fd, kBenchID, *realityStats);
    };
    auto* realityServer = new reality::testing::TestServer(rcfg);
    ServerProcess::Counters counters = [server, realityStats] {
      return std::make_pair(server->DirectDownlinkBytes() + realityStats->directDownBytes.load(),
                            server->DirectDownlinks() + realityStats->directDown.load());
    };
    return std::make_pair(std::vector<uint16_t>{server->Port(), realityServer->Port()}, counters);
  });
  const uint16_t front = inner.Port(0);

  json cfg = {{"outbounds", json::array({outbound("plain", "", outer.Port(0), outerPKI.RootPEM()),
                                         outbound("vision", "xtls-rprx-vision", outer.Port(0), outerPKI.RootPEM()),
                                         realityOutbound("reality-vision", outer.Port(1),
                                                         mlkem::X25519Public(rcfg.privateKey))})}};
  auto inst = engine::Instance::New(cfg.dump());
  if (!inst) {
    std::fprintf(stderr, "engine: %s\n", inst.error().Text().c_str());
    return 1;
  }
  std::vector<Way> ways = {{"plain", "VLESS+TLS"}, {"vision", "VLESS+TLS+Vision"},
                           {"reality-vision", "VLESS+REALITY+Vision"}};
  for (int round = 0; round < 3; ++round) {  // three each, alternating
    for (Way& w : ways) {
      if (!measure(w, **inst, inner, outer, front, innerPKI, bytes)) {
        std::fprintf(stderr, "%s: a download failed\n", w.label.c_str());
        return 1;
      }
    }
  }
  const Way &plain = ways[0], &vision = ways[1], &realityVision = ways[2];
  if (vision.directBytes == 0 || realityVision.directBytes == 0) {
    std::fprintf(stderr, "Vision never copied directly (TLS: %llu bytes, REALITY: %llu bytes)\n",
                 static_cast<unsigned long long>(vision.directBytes),
                 static_cast<unsigned long long>(realityVision.directBytes));
    return 1;
  }
  std::printf("TLS 1.3 download of %llu MB through the engine to our VLESS server (3 runs each, alternating):\n",
              static_cast<unsigned long long>(mb));
  std::printf("  %-22s %9s %12s %12s %12s %12s %16s\n", "", "best MB/s", "client s/GB", "server s/GB",
              "outer s/GB", "inner s/GB", "direct-copy MB");
  for (const Way& w : ways) {
    std::printf("  %-22s %9.1f %12.2f %12.2f %12.2f %12.2f %16.1f\n", w.label.c_str(), w.bestMBps,
                w.PerGB(w.clientCPU), w.PerGB(w.serverCPU), w.OuterPerGB(),
                w.PerGB(w.innerCPU + w.innerClientCPU), static_cast<double>(w.directBytes) / 1e6);
  }
  std::printf("  (client: the engine's tasks; server: the VLESS server; outer: the two together, what Vision\n"
              "   saves; inner: the inner TLS client and server with the bulk source, the same for every row)\n");
  const auto verdict = [](double r) { return r >= 1.3 ? "met" : "NOT met"; };
  const double cpuRatio = plain.OuterPerGB() / vision.OuterPerGB();
  const double realityCPURatio = plain.OuterPerGB() / realityVision.OuterPerGB();
  std::printf("  outer layer's CPU per GB, VLESS+TLS / Vision:          %5.2fx  target >= 1.30x  %s\n", cpuRatio,
              verdict(cpuRatio));
  std::printf("  outer layer's CPU per GB, VLESS+TLS / REALITY+Vision:  %5.2fx  target >= 1.30x  %s\n",
              realityCPURatio, verdict(realityCPURatio));
  std::printf("  throughput, Vision / VLESS+TLS:                        %5.2fx  (%s)\n",
              vision.bestMBps / plain.bestMBps, "bound by the shared hops where cores are free");
  std::printf("  throughput, REALITY+Vision / VLESS+TLS:                %5.2fx\n",
              realityVision.bestMBps / plain.bestMBps);
  (*inst)->Close();
  return 0;
}
