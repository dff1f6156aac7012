// The tunnel process of the packet-path benchmark: the extension's packet
// loop over a Linux TUN device.
//
//   zpacketpath_bench --tun NAME --link ss://... --data-dir DIR [--writer flow|direct] [--super-payload BYTES]
//                     [--tcp-checksums device|stack] [--packet-queue caller|thread]
//   zpacketpath_bench --tun NAME --config FILE --data-dir DIR [--probe HOST:PORT] [--writer flow|direct]
//
// --super-payload: the most payload one super-packet written to the device
// carries (tun::Options::superPacketPayload; its default when not given).
// --tcp-checksums: "device" (the default) leaves TCP checksums to the device
// where it finishes them (the flow writer), "stack" has the stack compute
// them anyway.
// --packet-queue: "caller" (the default) lets the packet queue run the next
// read request on the reader's thread when it has nothing else to run, as
// the extension's queue does; "thread" runs every block on the queue's own
// thread.
//
// Opens the TUN device NAME (MTU 1500) in the calling namespace, builds a
// client from the ss:// link (or from the tunnel configuration in FILE, with
// the core's transports started as the extension starts them: an "xray"
// node runs on the engine; its liveness probe goes to HOST:PORT) and a
// tunnel over it, prints "ready" and then
// pumps packets both ways.  "flow" (the default) runs what the extension
// runs: the device in offload mode under the platform's packet flow, whose
// reader thread hands batches to a handler that writes each packet to the
// tunnel and asks for the next batch through a serial queue, and whose
// writer thread takes the stack's output from a queue and writes it merged
// into super-packets.  "direct" is the plain device: one loop reads one
// packet per system call and hands it to the tunnel's Write; the stack's
// output is written to the device on the thread that emits it.  The caller
// moves the device into the application's namespace; the client's sockets
// stay in this one.
//
// SIGUSR1 prints one line of counters since start:
//   stats <in_pkts> <in_bytes> <out_pkts> <out_bytes> <write_news> <other_news> <write_mallocs> <other_mallocs>
//         <read_news> <read_mallocs>
// where *_news count operator new calls and *_mallocs count malloc/calloc/
// realloc calls, split into those made inside the tunnel's Write, those made
// elsewhere on the packet flow's reader or its request queue (the platform's
// read), and all
// others (every other thread of the process: relays, Shadowsocks, output).
// Packets in are what the tunnel's Write took (a super-packet counts once).
// The thread that calls the tunnel's Write is named "pkt-loop" (direct) or
// "packetflow" (flow).
// SIGTERM or SIGINT disconnects the tunnel and ends the process; with
// "flow" it then prints the write queue's drops and the super-packets
// written.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/config/liveness/live_transport.h"
#include "core/startup/startup.h"
#include "core/tun2socks/tunnel.h"
#include "core/vestrel/client.h"
#include "platform/base/runtime.h"
#include "platform/netext/packet_flow.h"
#include "platform/netext/queue.h"
#include "platform/tun/tun.h"

// ---- Allocation counters ----
//
// Relaxed process-wide counters, split by a per-thread flag that the packet
// loop sets around the tunnel's Write, and by thread: the packet flow's reader
// and the queue that asks it for the next read are the platform's read
// interface (a request is a block; the packets come in a buffer the flow
// lends out and takes back).

namespace {
thread_local bool tInWrite = false;
thread_local int tIsReader = -1;  // -1: not known yet (the thread may not be named yet)
std::atomic<uint64_t> gWriteNews{0}, gOtherNews{0}, gWriteMallocs{0}, gOtherMallocs{0};
std::atomic<uint64_t> gReadNews{0}, gReadMallocs{0};

bool onReaderThread() {
  if (tIsReader < 0) {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strcmp(name, "zpacketpath_ben") != 0) {
      tIsReader = std::strcmp(name, "packetflow") == 0 || std::strcmp(name, "packetqueue") == 0 ? 1 : 0;
    }
  }
  return tIsReader == 1;
}

inline void countNew() {
  if (tInWrite) {
    gWriteNews.fetch_add(1, std::memory_order_relaxed);
  } else {
    (onReaderThread() ? gReadNews : gOtherNews).fetch_add(1, std::memory_order_relaxed);
  }
}
inline void countMalloc() {
  if (tInWrite) {
    gWriteMallocs.fetch_add(1, std::memory_order_relaxed);
  } else {
    (onReaderThread() ? gReadMallocs : gOtherMallocs).fetch_add(1, std::memory_order_relaxed);
  }
}

void* allocOrThrow(size_t n) {
  countNew();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* alignedOrThrow(size_t n, std::align_val_t a) {
  countNew();
  void* p = nullptr;
  size_t al = static_cast<size_t>(a);
  if (al < sizeof(void*)) al = sizeof(void*);
  if (::posix_memalign(&p, al, n != 0 ? n : 1) != 0) throw std::bad_alloc();
  return p;
}
}  // namespace

// glibc's allocator under its own names; the definitions below interpose
// the public ones so C code (OpenSSL, the stack's heap pools) is counted too.
// Left out under the sanitizers, which bring their own allocator.
#ifndef ZEPHLIN_SANITIZED
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  countMalloc();
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  countMalloc();
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  countMalloc();
  return __libc_realloc(p, n);
}
void free(void* p) { __libc_free(p); }
}
#endif

void* operator new(size_t n) { return allocOrThrow(n); }
void* operator new[](size_t n) { return allocOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  countNew();
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  countNew();
  return std::malloc(n != 0 ? n : 1);
}
void* operator new(size_t n, std::align_val_t a) { return alignedOrThrow(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return alignedOrThrow(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

std::atomic<uint64_t> gInPkts{0}, gInBytes{0}, gOutPkts{0}, gOutBytes{0};
// --tcp-checksums stack: the stack computes TCP checksums even where the
// device would finish them.
bool gTCPChecksumOffload = true;

// The platform's packet writer over the TUN device.  Closing it leaves the
// device open; the process closes the device after the tunnel has stopped.
class DeviceWriter : public tun2socks::TunWriter {
 public:
  explicit DeviceWriter(tun::Device* d) : d_(d) {}
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> packet) override {
    gOutPkts.fetch_add(1, std::memory_order_relaxed);
    gOutBytes.fetch_add(packet.size(), std::memory_order_relaxed);
    return d_->Write(packet);
  }

 private:
  tun::Device* d_;
};

// The stack's output handed to the packet flow, as the extension's provider
// does.
class FlowWriter : public tun2socks::TunWriter {
 public:
  explicit FlowWriter(netext::PacketFlow* f) : f_(f) {}
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> packet) override {
    gOutPkts.fetch_add(1, std::memory_order_relaxed);
    gOutBytes.fetch_add(packet.size(), std::memory_order_relaxed);
    f_->WritePacket(packet, netext::ProtocolOf(packet));
    return {packet.size(), {}};
  }
  bool CompletesTCPChecksums() const override { return f_->CompletesTCPChecksums() && gTCPChecksumOffload; }

 private:
  netext::PacketFlow* f_;
};

void printStats();

// Disconnect returns after its bound while the stack of many flows may
// still be closing, and the flows' tasks end after it: the process does not
// exit under them.
void waitForStackClose() {
  if (!base::WaitForTasksAtExit(std::chrono::seconds(60))) {
    std::fprintf(stderr, "the packet stack's tasks were still running after 60 s\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
}

// Says "ready" and prints the figures at each SIGUSR1 until SIGTERM or SIGINT
// (all three blocked in `sigs`).
void serveUntilStopped(const sigset_t& sigs, const std::string& device) {
  std::printf("ready %s\n", device.c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig != SIGUSR1) return;
    printStats();
  }
}

void printStats() {
  std::printf("stats %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu\n",
              static_cast<unsigned long long>(gInPkts.load()), static_cast<unsigned long long>(gInBytes.load()),
              static_cast<unsigned long long>(gOutPkts.load()), static_cast<unsigned long long>(gOutBytes.load()),
              static_cast<unsigned long long>(gWriteNews.load()), static_cast<unsigned long long>(gOtherNews.load()),
              static_cast<unsigned long long>(gWriteMallocs.load()),
              static_cast<unsigned long long>(gOtherMallocs.load()),
              static_cast<unsigned long long>(gReadNews.load()), static_cast<unsigned long long>(gReadMallocs.load()));
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: zpacketpath_bench --tun NAME (--link ss://... | --config FILE [--probe HOST:PORT]) --data-dir DIR "
               "[--writer flow|direct] [--super-payload BYTES] [--tcp-checksums device|stack] [--packet-queue caller|thread]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tunName, link, configFile, probe, dataDir, writerKind = "flow";
  size_t superPayload = tun::kSuperPacketPayload;
  bool queueOnThread = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--tun") {
      tunName = argv[i + 1];
    } else if (k == "--link") {
      link = argv[i + 1];
    } else if (k == "--config") {
      configFile = argv[i + 1];
    } else if (k == "--probe") {
      probe = argv[i + 1];
    } else if (k == "--data-dir") {
      dataDir = argv[i + 1];
    } else if (k == "--writer") {
      writerKind = argv[i + 1];
    } else if (k == "--tcp-checksums") {
      const std::string v = argv[i + 1];
      if (v != "stack" && v != "device") return usage();
      gTCPChecksumOffload = v == "device";
    } else if (k == "--packet-queue") {
      const std::string v = argv[i + 1];
      if (v != "thread" && v != "caller") return usage();
      queueOnThread = v == "thread";
    } else if (k == "--super-payload") {
      superPayload = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      return usage();
    }
  }
  if (tunName.empty() || link.empty() == configFile.empty() || dataDir.empty() || argc % 2 != 1) return usage();
  if (writerKind != "direct" && writerKind != "flow") return usage();
  if (superPayload == 0) return usage();
  const bool useFlow = writerKind == "flow";

  // Signals are taken by one waiting thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR1);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::string configText = "transport: " + link + "\n";
  if (!configFile.empty()) {
    std::ifstream in(configFile);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", configFile.c_str());
      return 1;
    }
    configText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    vestrel::StartCore();
    if (auto hp = base::AddrPort::Parse(probe); !probe.empty()) {
      if (!hp) return usage();
      config::setLivenessCheckHost(hp->ip.String());
      config::livenessCheckPort.store(hp->port);
    }
  }
  vestrel::ClientConfig cfg;
  cfg.DataDir = dataDir;
  vestrel::NewClientResult cr = cfg.New("bench", configText);
  if (cr.Error) {
    std::fprintf(stderr, "client: %s\n", cr.Error->Error().c_str());
    return 1;
  }
  auto dev = tun::Device::Open(tunName, 1500, {.offload = useFlow, .superPacketPayload = superPayload});
  if (!dev) {
    std::fprintf(stderr, "tun: %s\n", dev.error().Text().c_str());
    return 1;
  }
  tun::DevicePtr device = std::move(*dev);
  std::shared_ptr<netext::TunPacketFlow> flow;
  tun2socks::TunWriterPtr writer;
  if (useFlow) {
    flow = std::make_shared<netext::TunPacketFlow>(device.get());
    writer = std::make_shared<FlowWriter>(flow.get());
  } else {
    writer = std::make_shared<DeviceWriter>(device.get());
  }
  tun2socks::ConnectVestrelTunnelResult r = tun2socks::ConnectVestrelTunnel(writer, cr.Client, true);
  if (r.Error) {
    std::fprintf(stderr, "tunnel: %s\n", r.Error->Error().c_str());
    return 1;
  }
  tun2socks::TunnelPtr tunnel = r.Tunnel;

  auto toTunnel = [&tunnel](std::span<const uint8_t> p) {
    gInPkts.fetch_add(1, std::memory_order_relaxed);
    gInBytes.fetch_add(p.size(), std::memory_order_relaxed);
    tInWrite = true;
    (void)tunnel->Write(p);
    tInWrite = false;
  };
  std::thread loop;
  std::unique_ptr<netext::SerialQueue> queue;
  if (useFlow) {
    // The provider's read loop: the handler runs on the flow's reader
    // thread; the next read is asked for from the packet queue (which runs
    // that block on the reader's thread when it is idle, unless
    // --packet-queue thread).
    queue = std::make_unique<netext::SerialQueue>(
        "packetqueue", queueOnThread ? netext::SerialQueue::CallerRuns::No : netext::SerialQueue::CallerRuns::WhenIdle);
    std::function<void()> readNext;
    readNext = [&] {
      flow->ReadPackets([&](netext::PacketList packets) {
        for (std::span<const uint8_t> p : packets) toTunnel(p);
        queue->Async([&] { readNext(); });
      });
    };
    queue->Async([&] { readNext(); });
    serveUntilStopped(sigs, device->Name());
    tunnel->Disconnect();
    waitForStackClose();
    device->Close();
    flow->Close();
    queue.reset();
    std::printf("packet flow: %llu packets dropped by the write queue, %llu super-packets written\n",
                static_cast<unsigned long long>(flow->WriteDrops()),
                static_cast<unsigned long long>(device->SuperPacketsWritten()));
    std::printf("stopped\n");
    std::fflush(stdout);
    return 0;
  }

  loop = std::thread([&] {
    pthread_setname_np(pthread_self(), "pkt-loop");
    std::vector<uint8_t> buf(65536);
    for (;;) {
      base::IoResult rd = device->Read(buf);
      if (rd.err) return;
      toTunnel(std::span<const uint8_t>(buf.data(), rd.n));
    }
  });

  serveUntilStopped(sigs, device->Name());
  tunnel->Disconnect();
  waitForStackClose();
  device->Close();
  loop.join();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
