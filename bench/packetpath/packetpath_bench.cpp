// The tunnel process of the packet-path benchmark: the extension's packet
// loop over a Linux TUN device.
//
//   zpacketpath_bench --tun NAME --link ss://... --data-dir DIR [--writer direct|queued|hybrid]
//
// Opens the TUN device NAME (MTU 1500) in the calling namespace, builds a
// client from the ss:// link and a tunnel over it, prints "ready" and then
// pumps packets both ways: one loop reads the device and hands each packet
// to the tunnel's Write; the tunnel's writer puts the stack's output back
// into the device, directly on the thread that emits it (the default) or,
// with "--writer queued", through a ring drained by a writer thread of its
// own (an experiment: the TUN writes leave the stack's lock); "hybrid"
// queues only what other threads than the packet loop emit.  The caller moves the device into the application's
// namespace; the client's sockets stay in this one.
//
// SIGUSR1 prints one line of counters since start:
//   stats <in_pkts> <in_bytes> <out_pkts> <out_bytes> <write_news> <other_news> <write_mallocs> <other_mallocs>
// where *_news count operator new calls and *_mallocs count malloc/calloc/
// realloc calls, split into those made inside the tunnel's Write and all
// others (every other thread of the process: relays, Shadowsocks, output).
// The packet loop's thread is named "pkt-loop".
// SIGTERM or SIGINT disconnects the tunnel and ends the process.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/tun2socks/tunnel.h"
#include "core/vestrel/client.h"
#include "platform/tun/tun.h"

// ---- Allocation counters ----
//
// Relaxed process-wide counters, split by a per-thread flag that the packet
// loop sets around the tunnel's Write.

namespace {
thread_local bool tInWrite = false;
thread_local bool tLoopThread = false;
std::atomic<uint64_t> gWriteNews{0}, gOtherNews{0}, gWriteMallocs{0}, gOtherMallocs{0};

inline void countNew() {
  (tInWrite ? gWriteNews : gOtherNews).fetch_add(1, std::memory_order_relaxed);
}
inline void countMalloc() {
  (tInWrite ? gWriteMallocs : gOtherMallocs).fetch_add(1, std::memory_order_relaxed);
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

// A writer that only queues: the stack's output is copied into a bounded
// ring and written to the device by a thread of its own, so the TUN system
// calls happen outside the stack's lock.  A full ring drops the packet, as
// a full device queue would.
class QueuedWriter : public tun2socks::TunWriter {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kSlotSize = 2048;

  // `loopDirect`: packets emitted on the packet loop's own thread are
  // written at once; only the other threads' output is queued.
  QueuedWriter(tun::Device* d, bool loopDirect)
      : d_(d), loopDirect_(loopDirect), slots_(kSlots * kSlotSize), lens_(kSlots) {
    th_ = std::thread([this] { run(); });
  }
  ~QueuedWriter() override { Stop(); }

  void Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (th_.joinable()) th_.join();
  }
  base::Error Close() override { return {}; }
  base::IoResult Write(std::span<const uint8_t> packet) override {
    gOutPkts.fetch_add(1, std::memory_order_relaxed);
    gOutBytes.fetch_add(packet.size(), std::memory_order_relaxed);
    if (packet.size() > kSlotSize || (loopDirect_ && tLoopThread)) return d_->Write(packet);
    bool wake = false;
    {
      std::lock_guard lk(mu_);
      if (count_ == kSlots) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return {packet.size(), {}};
      }
      const size_t slot = (head_ + count_) % kSlots;
      std::memcpy(&slots_[slot * kSlotSize], packet.data(), packet.size());
      lens_[slot] = packet.size();
      wake = count_++ == 0 && waiting_;
    }
    if (wake) cv_.notify_one();
    return {packet.size(), {}};
  }
  std::atomic<uint64_t> drops{0};

 private:
  void run() {
    pthread_setname_np(pthread_self(), "tun-writer");
    std::unique_lock lk(mu_);
    for (;;) {
      while (count_ == 0 && !stop_) {
        waiting_ = true;
        cv_.wait(lk);
        waiting_ = false;
      }
      if (count_ == 0) return;
      const size_t slot = head_;
      lk.unlock();
      (void)d_->Write(std::span<const uint8_t>(&slots_[slot * kSlotSize], lens_[slot]));
      lk.lock();
      head_ = (head_ + 1) % kSlots;
      --count_;
    }
  }

  tun::Device* d_;
  const bool loopDirect_;
  std::vector<uint8_t> slots_;
  std::vector<size_t> lens_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t head_ = 0, count_ = 0;
  bool waiting_ = false, stop_ = false;
  std::thread th_;
};

void printStats() {
  std::printf("stats %llu %llu %llu %llu %llu %llu %llu %llu\n",
              static_cast<unsigned long long>(gInPkts.load()), static_cast<unsigned long long>(gInBytes.load()),
              static_cast<unsigned long long>(gOutPkts.load()), static_cast<unsigned long long>(gOutBytes.load()),
              static_cast<unsigned long long>(gWriteNews.load()), static_cast<unsigned long long>(gOtherNews.load()),
              static_cast<unsigned long long>(gWriteMallocs.load()),
              static_cast<unsigned long long>(gOtherMallocs.load()));
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr, "usage: zpacketpath_bench --tun NAME --link ss://... --data-dir DIR [--writer direct|queued|hybrid]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tunName, link, dataDir, writerKind = "direct";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--tun") {
      tunName = argv[i + 1];
    } else if (k == "--link") {
      link = argv[i + 1];
    } else if (k == "--data-dir") {
      dataDir = argv[i + 1];
    } else if (k == "--writer") {
      writerKind = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (tunName.empty() || link.empty() || dataDir.empty() || argc % 2 != 1) return usage();
  if (writerKind != "direct" && writerKind != "queued" && writerKind != "hybrid") return usage();

  // Signals are taken by one waiting thread; every other thread blocks them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGUSR1);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  vestrel::ClientConfig cfg;
  cfg.DataDir = dataDir;
  vestrel::NewClientResult cr = cfg.New("bench", "transport: " + link + "\n");
  if (cr.Error) {
    std::fprintf(stderr, "client: %s\n", cr.Error->Error().c_str());
    return 1;
  }
  auto dev = tun::Device::Open(tunName, 1500);
  if (!dev) {
    std::fprintf(stderr, "tun: %s\n", dev.error().Text().c_str());
    return 1;
  }
  tun::DevicePtr device = std::move(*dev);
  std::shared_ptr<QueuedWriter> queued;
  tun2socks::TunWriterPtr writer;
  if (writerKind != "direct") {
    queued = std::make_shared<QueuedWriter>(device.get(), writerKind == "hybrid");
    writer = queued;
  } else {
    writer = std::make_shared<DeviceWriter>(device.get());
  }
  tun2socks::ConnectVestrelTunnelResult r = tun2socks::ConnectVestrelTunnel(writer, cr.Client, true);
  if (r.Error) {
    std::fprintf(stderr, "tunnel: %s\n", r.Error->Error().c_str());
    return 1;
  }
  tun2socks::TunnelPtr tunnel = r.Tunnel;

  std::thread loop([&] {
    pthread_setname_np(pthread_self(), "pkt-loop");
    tLoopThread = true;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      base::IoResult rd = device->Read(buf);
      if (rd.err) return;
      gInPkts.fetch_add(1, std::memory_order_relaxed);
      gInBytes.fetch_add(rd.n, std::memory_order_relaxed);
      tInWrite = true;
      (void)tunnel->Write(std::span<const uint8_t>(buf.data(), rd.n));
      tInWrite = false;
    }
  });

  std::printf("ready %s\n", device->Name().c_str());
  std::fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      printStats();
      continue;
    }
    break;
  }
  tunnel->Disconnect();
  device->Close();
  loop.join();
  if (queued) {
    queued->Stop();
    std::printf("queued writer dropped %llu packets\n", static_cast<unsigned long long>(queued->drops.load()));
  }
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
