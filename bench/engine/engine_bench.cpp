// The engine beside v2ray's own client, in one run against the same v2ray
// server on loopback: iperf3 through a local front (dokodemo-door on
// v2ray's side; on ours a small front that feeds Dispatch's pipes with
// pooled buffers, as an inbound does) for VLESS over TLS, VMess over
// WebSocket and Shadowsocks.  Both clients run as processes of their own,
// front included, and are measured alike from outside: CPU from
// /proc/<pid>/stat; memory as the whole resident set at its peak (VmHWM:
// the pages of shared libraries and of the binary count on both sides),
// its anonymous part (heap and stacks, sampled during the transfer) and
// the resident set once the front listens, before any traffic.  Each case
// runs ENGINE_BENCH_REPEAT times (5 by default), v2ray's client and ours
// taking turns (who goes first alternates); the table shows the median of
// each figure and the verdicts rest on the median of the per-turn ratios.  When the benchmark may use at least three CPUs,
// the v2ray server, the client under test and iperf3 each run on CPUs of
// their own (a third of them each, the server's share first), so the
// clients rather than the shared server set the pace.  Ours is
// this binary started again as `--client <config> <front port> <target
// port>`, so neither the benchmark's own allocations nor an earlier case
// count.  Prints throughput, client CPU-seconds per GB and memory beside
// the targets (at least v2ray's throughput, at most 0.7 of its CPU per GB,
// at most half its memory), then the resident memory of 1,000 idle flows
// through the engine, through freedom and over VLESS+TLS, the latter also
// after each flow sent 64 KiB (target: under 64 MiB).
//
//   build/bench/engine/zengine_bench            # ENGINE_BENCH_SECONDS=5 by default (0: idle flows only)
//   ENGINE_BENCH_REPEAT=5                       # runs per case and client; medians decide
//   ENGINE_BENCH_CASES="Shadowsocks,VMess+WS"   # only these cases (all by default)
//   ENGINE_BENCH_DOWNLOAD=1                     # iperf3 -R: the server sends, the clients receive
//   ENGINE_BENCH_CLIENT_WRAP="<command>"        # our client processes run under it
//   ENGINE_BENCH_TASKS_AB=1                     # each turn also runs our client with ZEPHLIN_TASKS=threads
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/bench_support.h"
#include "platform/base/memory.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/engine/buffer.h"
#include "platform/engine/flow.h"
#include "platform/engine/instance.h"
#include "platform/engine/relay.h"
#include "tests/support/support.h"

namespace {

using testsupport::FindBinary;

constexpr const char* kUUID = "3c1e9a7e-42c5-4f9b-8f0e-7d2b5a6c4e11";
constexpr const char* kPassword = "bench-password";

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// utime + stime of a process in seconds.
double cpuSeconds(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(s.substr(rp + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> f;
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& pid, const std::string& field) {
  std::istringstream in(slurp("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

struct Run {
  double gbits = 0, cpuPerGB = 0, memMB = 0, anonMB = 0, startMB = 0;
  double serverCpuPerGB = 0;  // the shared v2ray server's, while this client fed it
  bool ok = false;
};

// Each figure's median over the runs that worked (not ok when none did).
Run medianRun(const std::vector<Run>& runs) {
  Run m;
  auto med = [&runs](double Run::*f) {
    std::vector<double> v;
    for (const auto& r : runs) {
      if (r.ok) v.push_back(r.*f);
    }
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  for (const auto& r : runs) m.ok = m.ok || r.ok;
  m.gbits = med(&Run::gbits);
  m.cpuPerGB = med(&Run::cpuPerGB);
  m.memMB = med(&Run::memMB);
  m.anonMB = med(&Run::anonMB);
  m.startMB = med(&Run::startMB);
  m.serverCpuPerGB = med(&Run::serverCpuPerGB);
  return m;
}

// Where the processes of a transfer run: the v2ray server, the client
// under test and iperf3 on CPUs of their own ("taskset -c" lists; empty
// when fewer than three CPUs are allowed: then all share them).
struct CpuPlan {
  std::string server, client, iperf;
};

CpuPlan planCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  if (cpus.size() < 3 || testsupport::FindBinary("taskset").empty()) return {};
  size_t share = cpus.size() / 3, serverShare = cpus.size() - 2 * share;
  auto list = [&cpus](size_t from, size_t n) {
    std::string out;
    for (size_t i = from; i < from + n; ++i) {
      if (!out.empty()) out += ',';
      out += std::to_string(cpus[i]);
    }
    return out;
  };
  return {list(0, serverShare), list(serverShare, share), list(serverShare + share, share)};
}

// `argv` run on the CPUs of `cpus` (as it is when that is empty).
std::vector<std::string> onCpus(const std::string& cpus, std::vector<std::string> argv) {
  if (!cpus.empty()) argv.insert(argv.begin(), {"taskset", "-c", cpus});
  return argv;
}

// iperf3 for `seconds` to `port`; bytes received and bits/s.
// `quiet`: a failure is not reported (it is tried again).
bool iperfOnce(uint16_t port, int seconds, double* bytes, double* bps, bool quiet) {
  static const std::string cpus = planCpus().iperf;
  static const bool download = std::getenv("ENGINE_BENCH_DOWNLOAD") && *std::getenv("ENGINE_BENCH_DOWNLOAD") == '1';
  auto r = testsupport::Run((cpus.empty() ? "" : "taskset -c " + cpus + " ") + "iperf3 -c 127.0.0.1 -p " +
                            std::to_string(port) + " -t " + std::to_string(seconds) + (download ? " -R" : "") +
                            " -J 2>/dev/null");
  auto j = nlohmann::json::parse(r.output, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("end") || !j["end"].contains("sum_received") ||
      !j["end"]["sum_received"].is_object()) {
    if (!quiet) {
      std::printf("  iperf3 failed: %s\n", j.is_object() && j.contains("error") ? j["error"].dump().c_str() : "no result");
    }
    return false;
  }
  *bytes = j["end"]["sum_received"].value("bytes", 0.0);
  *bps = j["end"]["sum_received"].value("bits_per_second", 0.0);
  return *bytes > 0;
}

// Forwards each connection on a local port into the engine the way an
// inbound does: socket reads land in pooled buffers (several per read once
// data streams in, as the engine's own downlink reads) that go into the
// connection's uplink pipe as they are, and the downlink pipe's buffers are
// written to the socket, each direction on a small-stack task.
class Front {
 public:
  Front(std::shared_ptr<engine::Instance> inst, std::unique_ptr<base::TCPListener> ln, uint16_t target)
      : inst_(std::move(inst)), ln_(std::move(ln)) {
    th_ = std::thread([this, target] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        auto link = inst_->Dispatch(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", target},
                                    engine::ForcedTag("proxy"));
        if (!link) {
          (*c)->Close();
          continue;
        }
        base::StreamConnPtr sock = *c;
        auto up = link->writer;
        auto down = link->reader;
        base::spawn(
            "front-up",
            [sock, up, down] {
              engine::StreamBufferReader in(*sock, up.get());
              for (;;) {
                engine::MultiBuffer mb;
                auto r = in.Read(mb);
                if (!mb.empty() && up->WriteMultiBuffer(std::move(mb))) break;
                if (r.err) break;
              }
              up->Close();
            },
            engine::SmallStack(64 * 1024));
        base::spawn(
            "front-down",
            [sock, down] {
              // What the pipe holds goes out in one gathered write, as
              // v2ray's front writes a batch of buffers in one writev.
              std::vector<std::span<const uint8_t>> parts;
              for (bool ok = true; ok;) {
                engine::MultiBuffer mb;
                base::Error err = down->ReadMultiBuffer(mb);
                parts.clear();
                for (auto& b : mb) {
                  if (b && !b->Empty()) parts.push_back(b->Bytes());
                }
                if (!parts.empty() && base::WriteGathered(*sock, parts).err) ok = false;
                mb.clear();
                if (err) break;
              }
              down->Interrupt();
              sock->CloseWrite();
            },
            engine::SmallStack(64 * 1024));
      }
    });
  }
  ~Front() {
    ln_->Close();
    th_.join();
  }

 private:
  std::shared_ptr<engine::Instance> inst_;
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
};

// The iperf3 server takes one test at a time and may still be closing the
// previous one: a failed run is tried once more.
bool iperf(uint16_t port, int seconds, double* bytes, double* bps) {
  if (iperfOnce(port, seconds, bytes, bps, true)) return true;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return iperfOnce(port, seconds, bytes, bps, false);
}

// One client process through its front on `front`: throughput, CPU per GB
// and peak resident memory, read from outside as for any process; also the
// CPU per GB of the server (`server`) it feeds.
Run measureClient(pid_t pid, pid_t server, uint16_t front, int seconds) {
  Run r;
  if (!testsupport::WaitTCP("127.0.0.1:" + std::to_string(front))) return r;
  const std::string p = std::to_string(pid);
  r.startMB = double(statusKiB(p, "VmRSS")) / 1024;
  // The kernel keeps the peak of the whole resident set (VmHWM), not of its
  // anonymous part: sample that while the transfer runs.
  std::atomic<bool> done{false};
  long anonPeak = statusKiB(p, "RssAnon");
  std::thread sampler([&] {
    while (!done) {
      anonPeak = std::max(anonPeak, statusKiB(p, "RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double cpu0 = cpuSeconds(pid), serverCpu0 = cpuSeconds(server), bytes = 0, bps = 0;
  r.ok = iperf(front, seconds, &bytes, &bps);
  done = true;
  sampler.join();
  if (!r.ok) return r;
  r.gbits = bps / 1e9;
  r.cpuPerGB = (cpuSeconds(pid) - cpu0) / (bytes / 1e9);
  r.serverCpuPerGB = (cpuSeconds(server) - serverCpu0) / (bytes / 1e9);
  r.memMB = double(statusKiB(p, "VmHWM")) / 1024;
  r.anonMB = double(std::max(anonPeak, statusKiB(p, "RssAnon"))) / 1024;
  return r;
}

// "met" or "NOT met" for a figure against its bound.
const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The engine as a client process: `--client <config> <front port> <target
// port>` forwards the front's connections to the target through the
// config's "proxy" outbound until it is stopped.
int clientMain(const std::string& config, uint16_t frontPort, uint16_t target) {
  std::string text;
  if (FILE* f = std::fopen(config.c_str(), "rb")) {
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    std::fclose(f);
  }
  // As the tunnel program runs the engine: its packet stack caps the heap's
  // arenas at two when the tunnel starts (each arena keeps its own freed
  // pages; here about 0.1-0.2 MB at the peak).
  base::LimitHeapArenas(2);
  auto inst = engine::Instance::New(text);
  if (!inst) {
    std::fprintf(stderr, "%s\n", inst.error().Text().c_str());
    return 1;
  }
  auto ln = base::ListenTCP("127.0.0.1:" + std::to_string(frontPort));
  if (!ln) {
    std::fprintf(stderr, "front: %s\n", ln.error().Text().c_str());
    return 1;
  }
  Front front(*inst, std::move(*ln), target);
  for (;;) pause();  // until the benchmark stops us
}

// The idle flows' far end as a process of its own: `--sink <port>` accepts
// on 127.0.0.1:<port> and holds every connection, unread, until it is
// stopped.  Out of the benchmark's process, so that neither end of a flow
// there costs the other's descriptor.
int sinkMain(uint16_t port) {
  benchsupport::RaiseOpenFiles(0);
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("sink");
    return 1;
  }
  for (;;) {
    int c = ::accept(ls, nullptr, nullptr);
    if (c < 0 && errno != EINTR && errno != ECONNABORTED) {
      std::perror("sink: accept");
      pause();
    }
  }
}

// Descriptors a process holds.
long openDescriptors(const std::string& pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// The ports of one v2ray server's inbounds.
struct ServerPorts {
  uint16_t vless, vmess, ss;
};

struct Case {
  const char* name;
  std::string outbound;  // tagged "proxy", in the syntax both clients read
};

}  // namespace

// The benchmark itself (what main runs without --client).  Kept out of line
// so that a client process, which runs only main's first lines, does not
// have the benchmark's code placed among its hot functions.
[[gnu::noinline]] int benchMain(char** argv) {
  // Idle flows hold sockets here, in the sink and in the v2ray servers
  // (which inherit the limit); see the idle flows below.
  const int idleFlowCount =
      std::getenv("ENGINE_BENCH_IDLE_FLOWS") ? std::max(1, std::atoi(std::getenv("ENGINE_BENCH_IDLE_FLOWS"))) : 1000;
  benchsupport::RaiseOpenFiles(rlim_t(idleFlowCount) + 1024);
  int seconds = std::getenv("ENGINE_BENCH_SECONDS") ? std::atoi(std::getenv("ENGINE_BENCH_SECONDS")) : 5;
  int repeat = std::getenv("ENGINE_BENCH_REPEAT") ? std::max(1, std::atoi(std::getenv("ENGINE_BENCH_REPEAT"))) : 5;
  const CpuPlan cpus = planCpus();
  for (const char* bin : {"v2ray", "iperf3", "openssl"}) {
    if (FindBinary(bin).empty()) {
      std::printf("skipped: %s is not installed (scripts/install-deps.sh)\n", bin);
      return 0;
    }
  }
  testsupport::TempDir dir;
  std::string d = dir.path();
  if (!testsupport::Run("cd " + d +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem"
                        " -out cert.pem -days 2 -subj /CN=server.test -addext subjectAltName=DNS:server.test"
                        " >/dev/null 2>&1")
           .ok()) {
    std::printf("skipped: openssl could not make a certificate\n");
    return 0;
  }
  auto pin = testsupport::Run("openssl x509 -in " + d + "/cert.pem -outform der | openssl dgst -sha256 -binary | "
                              "openssl base64 -A");
  uint16_t iperfPort = testsupport::FreePort();
  testsupport::Process iperfd(onCpus(cpus.iperf, {FindBinary("iperf3"), "-s", "-p", std::to_string(iperfPort)}));
  std::string id = kUUID, pw = kPassword;
  // One v2ray server: its three inbounds (VLESS+TLS, VMess+WS, Shadowsocks)
  // on `p`.
  auto serverConfig = [&](const ServerPorts& p) {
    return R"({"log":{"loglevel":"none"},"inbounds":[
    {"port":)" + std::to_string(p.vless) + R"(,"listen":"127.0.0.1","protocol":"vless","settings":{"decryption":"none","clients":[{"id":")" + id +
           R"("}]},"streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + d +
           R"(/cert.pem","keyFile":")" + d + R"(/key.pem"}]}}},
    {"port":)" + std::to_string(p.vmess) + R"(,"listen":"127.0.0.1","protocol":"vmess","settings":{"clients":[{"id":")" + id +
           R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}},
    {"port":)" + std::to_string(p.ss) + R"(,"listen":"127.0.0.1","protocol":"shadowsocks","settings":{"method":"aes-128-gcm","password":")" + pw +
           R"("}}],"outbounds":[{"protocol":"freedom"}]})";
  };
  // Starts a v2ray server on `p` from `file`; null when it did not come up.
  auto startServer = [&](const ServerPorts& p, const std::string& file) -> std::unique_ptr<testsupport::Process> {
    dir.Write(file, serverConfig(p));
    auto proc = std::make_unique<testsupport::Process>(onCpus(cpus.server, {FindBinary("v2ray"), "-config", dir.File(file)}));
    for (uint16_t port : {p.vless, p.vmess, p.ss}) {
      if (!testsupport::WaitTCP("127.0.0.1:" + std::to_string(port))) {
        std::printf("skipped: a peer did not start\n%s\n", proc->Log().c_str());
        return nullptr;
      }
    }
    return proc;
  };
  const ServerPorts ports{testsupport::FreePort(), testsupport::FreePort(), testsupport::FreePort()};
  if (!testsupport::WaitTCP("127.0.0.1:" + std::to_string(iperfPort))) {
    std::printf("skipped: iperf3 did not start\n");
    return 0;
  }
  auto serverProc = startServer(ports, "server.json");
  if (!serverProc) return 0;
  testsupport::Process& server = *serverProc;
  std::string tls = R"("streamSettings":{"security":"tls","tlsSettings":{"serverName":"server.test","allowInsecure":true,"pinnedPeerCertificateChainSha256":[")" +
                    pin.output + R"("]}})";
  // Case `kase`'s outbound to the server on `p`, tagged `tag`.
  auto outboundTo = [&](size_t kase, const ServerPorts& p, const std::string& tag) -> std::string {
    const std::string head = R"({"tag":")" + tag + R"(",)";
    switch (kase) {
      case 0:
        return head + R"("protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(p.vless) +
               R"(,"users":[{"id":")" + id + R"(","encryption":"none"}]}]},)" + tls + "}";
      case 1:
        return head + R"("protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(p.vmess) +
               R"(,"users":[{"id":")" + id + R"(","security":"aes-128-gcm"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/vm"}}})";
      default:
        return head + R"("protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" + std::to_string(p.ss) +
               R"(,"method":"aes-128-gcm","password":")" + pw + R"("}]}})";
    }
  };
  std::vector<Case> cases = {
      {"VLESS+TLS", outboundTo(0, ports, "proxy")},
      {"VMess+WS", outboundTo(1, ports, "proxy")},
      {"Shadowsocks", outboundTo(2, ports, "proxy")},
  };
  // ENGINE_BENCH_CLIENT_WRAP: a command our client processes run under
  // (scripts/hot-functions.sh profiles them with callgrind this way).
  std::vector<std::string> wrap;
  if (const char* w = std::getenv("ENGINE_BENCH_CLIENT_WRAP")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) wrap.push_back(word);
  }
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = argv[0];
  if (std::getenv("ENGINE_BENCH_DOWNLOAD") && *std::getenv("ENGINE_BENCH_DOWNLOAD") == '1') {
    std::printf("download: the server sends (iperf3 -R), the clients receive\n");
  }
  std::printf("each client a process of its own, its front included, measured alike from outside; load %s",
              slurp("/proc/loadavg").c_str());
  if (cpus.server.empty()) {
    std::printf("CPUs: fewer than three allowed, server, clients and iperf3 share them\n");
  } else {
    std::printf("CPUs: v2ray server %s, client under test %s, iperf3 %s\n", cpus.server.c_str(),
                cpus.client.c_str(), cpus.iperf.c_str());
  }
  std::printf("peak MB: the whole resident set at its peak (VmHWM), the pages of shared libraries and of the\n"
              "binary counted on both sides; anon MB: its private heap and stacks at their peak (RssAnon)\n");
  auto runV2ray = [&](const Case& c) {
    uint16_t front = testsupport::FreePort();
    dir.Write("client.json", R"({"log":{"loglevel":"none"},"inbounds":[{"port":)" + std::to_string(front) +
                                 R"(,"listen":"127.0.0.1","protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" +
                                 std::to_string(iperfPort) + R"(,"network":"tcp"}}],"outbounds":[)" + c.outbound + "]}");
    testsupport::Process client(onCpus(cpus.client, {FindBinary("v2ray"), "-config", dir.File("client.json")}));
    return measureClient(client.pid(), server.pid(), front, seconds);
  };
  // ENGINE_BENCH_TASKS_AB=1: each turn also runs our client with every task
  // on a thread of its own, so that the task pool and the thread-per-task
  // runtime are measured side by side under the same load.
  const bool tasksAB = std::getenv("ENGINE_BENCH_TASKS_AB") && *std::getenv("ENGINE_BENCH_TASKS_AB") == '1';
  auto runOurs = [&](const Case& c, bool threads) {
    dir.Write("engine.json", R"({"outbounds":[)" + c.outbound + "]}");
    uint16_t front = testsupport::FreePort();
    std::vector<std::string> argv = wrap;
    if (threads) argv.insert(argv.begin(), {FindBinary("env"), "ZEPHLIN_TASKS=threads"});
    argv.insert(argv.end(), {self, "--client", dir.File("engine.json"), std::to_string(front), std::to_string(iperfPort)});
    testsupport::Process client(onCpus(cpus.client, argv));
    Run r = measureClient(client.pid(), server.pid(), front, seconds);
    if (!r.ok) std::printf("%s: our client: %s\n", c.name, client.Log().c_str());
    // A client under a wrapper (callgrind) runs many times slower: let it
    // finish closing its connections before it is stopped, so that a
    // profile covers the whole of a flow as a native run does.
    if (!wrap.empty()) std::this_thread::sleep_for(std::chrono::seconds(3));
    return r;
  };
  std::vector<bool> usable(cases.size(), true);
  if (const char* only = std::getenv("ENGINE_BENCH_CASES")) {
    const std::string list = std::string(",") + only + ",";
    for (size_t i = 0; i < cases.size(); ++i) usable[i] = list.find("," + std::string(cases[i].name) + ",") != std::string::npos;
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!usable[i]) continue;
    if (auto inst = engine::Instance::New(R"({"outbounds":[)" + cases[i].outbound + "]}"); !inst) {
      std::printf("%s: %s\n", cases[i].name, inst.error().Text().c_str());
      usable[i] = false;
    }
  }
  std::vector<std::vector<Run>> v2Runs(cases.size()), ourRuns(cases.size()), threadRuns(cases.size());
  if (seconds > 0) {  // ENGINE_BENCH_SECONDS=0: the idle flows only
    std::printf("each run (%d per case and client, turns alternating):\n", repeat);
    for (int round = 0; round < repeat; ++round) {
      for (size_t i = 0; i < cases.size(); ++i) {
        if (!usable[i]) continue;
        Run v2, ours, threads;
        if (round % 2 == 0) {
          v2 = runV2ray(cases[i]);
          ours = runOurs(cases[i], false);
          if (tasksAB) threads = runOurs(cases[i], true);
        } else {
          if (tasksAB) threads = runOurs(cases[i], true);
          ours = runOurs(cases[i], false);
          v2 = runV2ray(cases[i]);
        }
        v2Runs[i].push_back(v2);
        ourRuns[i].push_back(ours);
        threadRuns[i].push_back(threads);
        std::printf("  %d %-12s v2ray %5.2f Gbit/s %5.2f CPU-s/GB %5.1f MB (server %4.2f) | engine %5.2f Gbit/s %5.2f "
                    "CPU-s/GB %5.1f MB (server %4.2f)",
                    round + 1, cases[i].name, v2.gbits, v2.cpuPerGB, v2.memMB, v2.serverCpuPerGB, ours.gbits,
                    ours.cpuPerGB, ours.memMB, ours.serverCpuPerGB);
        if (tasksAB) {
          std::printf(" | threads %5.2f Gbit/s %5.2f CPU-s/GB %5.1f MB", threads.gbits, threads.cpuPerGB, threads.memMB);
        }
        std::printf("\n");
      }
    }
    std::printf("medians of the runs above; load now %s", slurp("/proc/loadavg").c_str());
    std::printf("server: the shared v2ray server's CPU-s/GB while that client fed it\n");
    std::printf("%-12s %-8s %8s %9s %8s %8s %8s %8s\n", "case", "client", "Gbit/s", "CPU-s/GB", "peak MB", "anon MB",
                "idle MB", "server");
  }
  for (size_t i = 0; i < cases.size() && seconds > 0; ++i) {
    if (!usable[i]) continue;
    const Case& c = cases[i];
    Run v2 = medianRun(v2Runs[i]), ours = medianRun(ourRuns[i]);
    std::printf("%-12s %-8s %8.2f %9.2f %8.1f %8.1f %8.1f %8.2f\n", c.name, "v2ray", v2.gbits, v2.cpuPerGB,
                v2.memMB, v2.anonMB, v2.startMB, v2.serverCpuPerGB);
    std::printf("%-12s %-8s %8.2f %9.2f %8.1f %8.1f %8.1f %8.2f\n", c.name, "engine", ours.gbits, ours.cpuPerGB,
                ours.memMB, ours.anonMB, ours.startMB, ours.serverCpuPerGB);
    // The runs of a turn ran back to back under the same load: the
    // verdicts compare ours with v2ray's turn by turn (the median of the
    // per-turn ratios), so load that drifts between turns cancels out.
    // Figure `f` of `num`'s runs over `den`'s, turn by turn, sorted.
    auto perTurn = [&](const std::vector<Run>& num, const std::vector<Run>& den, double Run::*f) {
      std::vector<double> v;
      for (size_t k = 0; k < den.size() && k < num.size(); ++k) {
        if (den[k].ok && num[k].ok && den[k].*f > 0) v.push_back(num[k].*f / (den[k].*f));
      }
      std::sort(v.begin(), v.end());
      return v;
    };
    auto median = [](const std::vector<double>& v) {
      if (v.empty()) return 0.0;
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    if (tasksAB) {
      Run th = medianRun(threadRuns[i]);
      std::printf("%-12s %-8s %8.2f %9.2f %8.1f %8.1f %8.1f %8.2f\n", c.name, "threads", th.gbits, th.cpuPerGB,
                  th.memMB, th.anonMB, th.startMB, th.serverCpuPerGB);
      const std::vector<double> t = perTurn(ourRuns[i], threadRuns[i], &Run::gbits);
      std::printf("%-12s pool / threads (median of the per-turn ratios): throughput %.2fx (%.2f-%.2fx over %zu turns),"
                  " CPU per GB %.2fx, peak %.2fx\n",
                  "", median(t), t.empty() ? 0.0 : t.front(), t.empty() ? 0.0 : t.back(), t.size(),
                  median(perTurn(ourRuns[i], threadRuns[i], &Run::cpuPerGB)),
                  median(perTurn(ourRuns[i], threadRuns[i], &Run::memMB)));
    }
    if (v2.ok && ours.ok) {
      auto ratios = [&](double Run::*f) { return perTurn(ourRuns[i], v2Runs[i], f); };
      const std::vector<double> turns = ratios(&Run::gbits);
      double tput = median(turns), cpu = median(ratios(&Run::cpuPerGB)), peak = median(ratios(&Run::memMB)),
             anon = median(ratios(&Run::anonMB)), server = median(ratios(&Run::serverCpuPerGB));
      const long ahead = std::count_if(turns.begin(), turns.end(), [](double r) { return r > 1; });
      std::printf("%-12s targets (median of the per-turn ratios): throughput >= 1x %s (%.2fx; ahead in %ld of %zu turns,"
                  " %.2f-%.2fx); CPU <= 0.7x %s (%.2fx); peak <= 0.5x %s (%.2fx); anon <= 0.5x %s (%.2fx);"
                  " server CPU per GB with ours %.2fx of with v2ray's\n",
                  "", verdict(tput >= 1), tput, ahead, turns.size(), turns.empty() ? 0.0 : turns.front(),
                  turns.empty() ? 0.0 : turns.back(), verdict(cpu <= 0.7), cpu, verdict(peak <= 0.5), peak,
                  verdict(anon <= 0.5), anon, server);
    }
  }

  // 1,000 idle flows (ENGINE_BENCH_IDLE_FLOWS) through the engine to a sink
  // that holds them: through freedom, then each over its own VLESS+TLS
  // connection to a v2ray server (the TLS state of an idle connection
  // counts too).  Targets per flow: under 48 KiB over VLESS+TLS, and under
  // 64 threads in the process however many flows.
  //
  // A flow holds one descriptor here (its connection to the server, or to
  // the sink through freedom), one in the sink and two in the v2ray server
  // it goes through (the flow and the server's own connection to the
  // sink).  No process may open more than its open-file limit (20,000 in
  // some sandboxes, where no one may raise it), so the sink is a process of
  // its own and the flows through a server are dealt round-robin over as
  // many v2ray servers as their two descriptors each need.
  const int idleCount = idleFlowCount;
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  const long limit = nofile.rlim_cur == RLIM_INFINITY ? 1L << 20 : long(nofile.rlim_cur);
  const long perServer = std::max(1L, (limit - 256) / 2);
  const int serverCount = int((idleCount + perServer - 1) / perServer);
  std::vector<ServerPorts> serverPorts{ports};
  std::vector<std::unique_ptr<testsupport::Process>> idleServers;
  for (int k = 1; k < serverCount; ++k) {
    const ServerPorts p{testsupport::FreePort(), testsupport::FreePort(), testsupport::FreePort()};
    auto proc = startServer(p, "server-" + std::to_string(k) + ".json");
    if (!proc) return 0;
    idleServers.push_back(std::move(proc));
    serverPorts.push_back(p);
  }
  // `kase`: the case whose outbound the flows take (none: freedom);
  // `sent`: what each flow writes before it goes quiet (a byte, or an
  // upload whose write staging a quiet flow should not keep).
  auto idleFlows = [&](const char* name, std::optional<size_t> kase, size_t sent) {
    const int tags = kase ? serverCount : 1;
    std::string outbounds;
    for (int k = 0; k < tags; ++k) {
      const std::string tag = "proxy-" + std::to_string(k);
      if (k > 0) outbounds += ",";
      outbounds += kase ? outboundTo(*kase, serverPorts[size_t(k)], tag) : R"({"tag":")" + tag + R"(","protocol":"freedom"})";
    }
    auto inst = engine::Instance::New(R"({"outbounds":[)" + outbounds + "]}");
    if (!inst) {
      std::printf("idle flows (%s): %s\n", name, inst.error().Text().c_str());
      return;
    }
    const uint16_t sinkPort = testsupport::FreePort();
    testsupport::Process sink({self, "--sink", std::to_string(sinkPort)});
    if (!testsupport::WaitTCP("127.0.0.1:" + std::to_string(sinkPort))) {
      std::printf("idle flows (%s): the sink did not start: %s\n", name, sink.Log().c_str());
      return;
    }
    const std::string sinkPid = std::to_string(sink.pid());
    const long sinkBefore = openDescriptors(sinkPid);
    long before = statusKiB("self", "VmRSS");
    const long fdBefore = openDescriptors("self");
    std::vector<base::StreamConnPtr> flows;
    std::vector<uint8_t> upload(sent, 1);
    for (int i = 0; i < idleCount; ++i) {
      auto c = (*inst)->DialTCP(base::Context::Background(), {engine::Network::kTCP, "127.0.0.1", sinkPort},
                                engine::ForcedTag("proxy-" + std::to_string(i % tags)));
      if (!c) break;
      if ((*c)->Write(upload).err) break;
      flows.push_back(*c);
    }
    // Up means at the sink: a server's own dial may lag behind ours (up to
    // a minute).
    for (int i = 0; i < 600 && openDescriptors(sinkPid) < sinkBefore + long(flows.size()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    long after = statusKiB("self", "VmRSS");
    const long threads = statusKiB("self", "Threads");
    const long fds = openDescriptors("self");
    const double perFlow = flows.empty() ? 0.0 : double(after - before) / double(flows.size());
    std::printf("idle flows (%s): %zu of %d, resident %.1f MiB (%.1f KiB per flow; targets < 64 MiB at 1,000, < 48 KiB"
                " per flow over VLESS+TLS), threads %ld (target < 64: %s)\n",
                name, flows.size(), idleCount, double(after - before) / 1024, perFlow, threads,
                threads < 64 ? "met" : "MISSED");
    std::string servers;
    if (kase) {
      servers = ", v2ray server" + std::string(tags > 1 ? "s" : "") + " " + std::to_string(openDescriptors(std::to_string(server.pid())));
      for (const auto& p : idleServers) servers += " " + std::to_string(openDescriptors(std::to_string(p->pid())));
    }
    std::printf("  descriptors: here %ld (%ld before the flows, %.2f per flow), sink %ld%s; limit %ld per process\n", fds,
                fdBefore, flows.empty() ? 0.0 : double(fds - fdBefore) / double(flows.size()), openDescriptors(sinkPid),
                servers.c_str(), limit);
    for (auto& f : flows) f->Close();
    (*inst)->Close();
    // The next case starts once these flows have let go of their sockets
    // (up to a minute), so that neither its memory nor its descriptors
    // count what is left of this one.
    for (int i = 0; i < 600 && openDescriptors("self") > fdBefore + 16; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  idleFlows("freedom", std::nullopt, 1);
  idleFlows("VLESS+TLS", 0, 1);
  idleFlows("VLESS+TLS, 64 KiB sent each", 0, 64 * 1024);
  idleFlows("VMess+WS", 1, 1);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--client") {
    return clientMain(argv[2], uint16_t(std::atoi(argv[3])), uint16_t(std::atoi(argv[4])));
  }
  if (argc == 3 && std::string(argv[1]) == "--sink") return sinkMain(uint16_t(std::atoi(argv[2])));
  return benchMain(argv);
}
