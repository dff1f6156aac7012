// The stack driver: process-wide state, the stack object, packet input and
// output, and the address and buffer helpers.
#include "packetstack/lwip_stack.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip4_frag.h"
#include "lwip/ip6_frag.h"
#include "lwip/timeouts.h"
#include "packetstack/glue.h"
#include "packetstack/internal.h"
#include "platform/base/log.h"
#include "platform/base/memory.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"

namespace core {

// ---------------------------------------------------------------------------
// Process-wide state.

base::Mutex stackMutex;
uint64_t stackGeneration = 0;  // guarded by stackMutex
guardCounters guards;
dropCounters drops;
guardOnce onceFlags;
tcpConnMapT tcpConnMap;
udpConnMapT udpConnMap;

namespace {

// Guarded by stackMutex.
std::shared_ptr<TCPConnHandler> tcpHandler;
std::shared_ptr<UDPConnHandler> udpHandler;
OutputFn outputFn;

std::chrono::steady_clock::time_point coreStartTime;

const base::Error& errOutputNotSet() {
  static const base::Error& e = *new base::Error(base::NewError("output function not set"));
  return e;
}

base::IoResult defaultOutput(std::span<const uint8_t>) { return {0, errOutputNotSet()}; }

// Pool of reusable 2048-byte (or larger) buffers of the packet path.
constexpr size_t kPoolBufSize = 2048;
constexpr size_t kPoolMax = 256;  // buffers kept; more are dropped
std::mutex poolMu;
std::vector<std::vector<uint8_t>> bufPool;  // guarded by poolMu

}  // namespace

void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lk(stackMutex);
    lwip_init();
    if (netif_list != nullptr) {
      netif_list->mtu = 1500;
      // Born a loopback interface, which computes no checksums.
      NETIF_SET_CHECKSUM_CTRL(netif_list, NETIF_CHECKSUM_ENABLE_ALL);
    }
    outputFn = defaultOutput;
    set_output();  // until a function is registered, emitted packets are dropped
    {
      std::lock_guard plk(poolMu);
      bufPool.reserve(kPoolMax);
    }
    coreStartTime = std::chrono::steady_clock::now();
    // A burst of flows runs two relay tasks each; with an arena per few
    // tasks the allocator kept tens of MiB after they ended, with two the
    // idle footprint returns near its start (and traffic was as fast).
    base::LimitHeapArenas(2);
    // Made once here so that no packet path allocates them.
    (void)ErrAppReset();
    (void)errRecvStalled();
    (void)errPcbLost();
    (void)errRecvStallReset();
    (void)errOutputNotSet();
  });
}

std::shared_ptr<TCPConnHandler> tcpHandlerLocked() { return tcpHandler; }
std::shared_ptr<UDPConnHandler> udpHandlerLocked() { return udpHandler; }

int64_t stallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - coreStartTime)
             .count() +
         1;
}

int64_t wallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> h) {
  ensureInit();
  std::lock_guard lk(stackMutex);
  tcpHandler = std::move(h);
}

void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> h) {
  ensureInit();
  std::lock_guard lk(stackMutex);
  udpHandler = std::move(h);
}

void RegisterOutputFn(OutputFn fn) {
  ensureInit();
  std::lock_guard lk(stackMutex);
  outputFn = fn ? std::move(fn) : OutputFn(defaultOutput);
  set_output();
}

void SetTCPChecksumOffload(bool on) {
  ensureInit();
  std::lock_guard lk(stackMutex);
  if (netif_list == nullptr) return;
  NETIF_SET_CHECKSUM_CTRL(netif_list, on ? NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP : NETIF_CHECKSUM_ENABLE_ALL);
}

bool TCPChecksumOffload() {
  ensureInit();
  std::lock_guard lk(stackMutex);
  return netif_list != nullptr && (netif_list->chksum_flags & NETIF_CHECKSUM_GEN_TCP) == 0;
}

std::shared_ptr<TCPConnHandler> CurrentTCPConnHandler() {
  ensureInit();
  std::lock_guard lk(stackMutex);
  return tcpHandler;
}

std::shared_ptr<UDPConnHandler> CurrentUDPConnHandler() {
  ensureInit();
  std::lock_guard lk(stackMutex);
  return udpHandler;
}

OutputFn CurrentOutputFn() {
  ensureInit();
  std::lock_guard lk(stackMutex);
  return outputFn;
}

// ---------------------------------------------------------------------------
// Output: every packet the stack emits (stackMutex held).

err_t output(struct pbuf* p) {
  if (p->tot_len == p->len) {
    outputFn(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len));
    return ERR_OK;
  }
  size_t n = p->tot_len;
  std::vector<uint8_t> buf = AllocBytes(n);
  pbuf_copy_partial(p, buf.data(), static_cast<u16_t>(n), 0);
  outputFn(std::span<const uint8_t>(buf.data(), n));
  FreeBytes(std::move(buf));
  return ERR_OK;
}

// ---------------------------------------------------------------------------
// Addresses and buffers.

base::IPAddr toIPAddr(const ip_addr_t& a) {
  if (IP_IS_V6_VAL(a)) {
    uint8_t b[16];
    std::memcpy(b, ip_2_ip6(&a)->addr, 16);
    return base::IPAddr::V6(b);
  }
  return base::IPAddr::V4(lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&a))));
}

bool toLwipAddr(const base::IPAddr& ip, ip_addr_t* out) {
  if (ip.Is4()) {
    ip_addr_set_zero_ip4(out);
    ip4_addr_set_u32(ip_2_ip4(out), lwip_htonl(ip.V4Value()));
    return true;
  }
  if (ip.Is6()) {
    ip_addr_set_zero_ip6(out);
    std::memcpy(ip_2_ip6(out)->addr, ip.Bytes16().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(out));
    return true;
  }
  return false;
}

std::string ipAddrNTOA(const ip_addr_t& a) {
  char buf[IP6ADDR_STRLEN_MAX > IP4ADDR_STRLEN_MAX ? IP6ADDR_STRLEN_MAX : IP4ADDR_STRLEN_MAX];
  const char* s = ipaddr_ntoa_r(&a, buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

base::Error ipAddrATON(std::string_view text, ip_addr_t* out) {
  std::string copy(text);
  if (ipaddr_aton(copy.c_str(), out) != 1) {
    static const base::Error& e = *new base::Error(base::NewError("failed to convert IP address"));
    return e;
  }
  return {};
}

namespace {
std::optional<base::AddrPort> parseAddr(std::string_view ip, uint16_t port) {
  std::string text = ip.find(':') == std::string_view::npos ? fmt::format("{}:{}", ip, port)
                                                             : fmt::format("[{}]:{}", ip, port);
  return base::AddrPort::Parse(text);
}
}  // namespace

std::optional<base::AddrPort> ParseTCPAddr(std::string_view ip, uint16_t port) { return parseAddr(ip, port); }
std::optional<base::AddrPort> ParseUDPAddr(std::string_view ip, uint16_t port) { return parseAddr(ip, port); }

std::vector<uint8_t> AllocBytes(size_t n) {
  if (n <= kPoolBufSize) {
    std::lock_guard lk(poolMu);
    if (!bufPool.empty()) {
      std::vector<uint8_t> b = std::move(bufPool.back());
      bufPool.pop_back();
      return b;
    }
    return std::vector<uint8_t>(kPoolBufSize);
  }
  return std::vector<uint8_t>(n);
}

void FreeBytes(std::vector<uint8_t>&& buf) {
  if (buf.size() < kPoolBufSize) return;
  std::lock_guard lk(poolMu);
  if (bufPool.size() < kPoolMax) bufPool.push_back(std::move(buf));
}

// ---------------------------------------------------------------------------
// Guards.

void warnOnce(std::atomic<bool>& once, std::string_view msg) {
  if (once.exchange(true)) return;
  slog::Warn(msg);
}

std::string GuardStats() {
  auto& g = guards;
  return fmt::format(
      "tcpconn guards: writeMid={} writeNil={} closeWrite={} refusedSkip={} abortFreed={} closeFreed={} "
      "rxClosedFree={} udpStaleGen={} idleHalfClose={} recvStall={} timeWaitFree={} ownedFree={} stalePcb={} "
      "orphanPcb={} flowReset={}",
      g.writeMid.load(), g.writeNil.load(), g.closeWrite.load(), g.refusedSkip.load(), g.abortFreed.load(),
      g.closeFreed.load(), g.rxClosedFree.load(), g.udpStaleGen.load(), g.idleHalfClose.load(),
      g.recvStall.load(), g.timeWaitFree.load(), g.ownedFree.load(), g.stalePcb.load(), g.orphanPcb.load(),
      g.flowReset.load());
}

std::atomic<int64_t> idleMemoryReturnMs{0};
std::atomic<int64_t> appGaveUpGraceMs{3000};

namespace {
std::atomic<uint64_t> memoryReturns{0};
}  // namespace

uint64_t IdleMemoryReturns() { return memoryReturns.load(); }

std::string DropStats() {
  return fmt::format("packet drops: noTCPHandler={} noUDPHandler={} badUDPAddr={}", drops.noTCPHandler.load(),
                     drops.noUDPHandler.load(), drops.badUDPAddr.load());
}

// ---------------------------------------------------------------------------
// The stack.

namespace {

#define CORE_CONST_ERROR(name, text)                     \
  const base::Error& name() {                            \
    static const base::Error& e = *new base::Error(base::NewError(text));   \
    return e;                                            \
  }
CORE_CONST_ERROR(errStackClosed, "stack closed")
CORE_CONST_ERROR(errShortIPv4, "short IPv4 packet")
CORE_CONST_ERROR(errShortIPv6, "short IPv6 packet")
CORE_CONST_ERROR(errUnknownVersion, "unknown IP version")
CORE_CONST_ERROR(errTooLarge, "packet too large")
CORE_CONST_ERROR(errNotHandled, "packet not handled")
#undef CORE_CONST_ERROR

}  // namespace

const base::Error& errPbufAlloc() {
  static const base::Error& e = *new base::Error(base::NewError("pbuf allocation failed"));
  return e;
}

namespace {

class lwipStack final : public LWIPStack {
 public:
  lwipStack(struct tcp_pcb* t, struct udp_pcb* u) : tpcb(t), upcb(u), ctx(base::Signal::Make()) {}
  ~lwipStack() override { Close(); }

  void start() {
    timerTask = base::spawn("lwip-timer", [this] { stackTimerTask(); });
    stallTask = base::spawn("lwip-stall", [this] { stallTickerTask(); });
  }

  base::Error Close() override {
    std::call_once(closeOnce, [this] { closeStack(); });
    return {};
  }

  void RestartTimeouts() override {
    std::lock_guard lk(stackMutex);
    sys_restart_timeouts();
  }

  base::IoResult Write(std::span<const uint8_t> pkt) override {
    if (ctx->Fired()) return {0, errStackClosed()};
    if (pkt.empty()) return {0, {}};
    bool byReference = false;
    switch (pkt[0] >> 4) {
      case 4:
        if (pkt.size() < 10) return {0, errShortIPv4()};
        // An unfragmented UDP datagram enters the stack without a copy.
        byReference = pkt[9] == IP_PROTO_UDP && (pkt[6] & 0x20) == 0 && (((pkt[6] & 0x1f) << 8) | pkt[7]) == 0;
        break;
      case 6:
        if (pkt.size() < 7) return {0, errShortIPv6()};
        break;
      default:
        return {0, errUnknownVersion()};
    }
    if (pkt.size() > 0xffff) return {0, errTooLarge()};
    const auto len = static_cast<u16_t>(pkt.size());

    packetsIn.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(stackMutex);
    struct pbuf* p;
    if (byReference) {
      p = pbuf_alloc_reference(const_cast<uint8_t*>(pkt.data()), len, PBUF_REF);
    } else {
      p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
      if (p != nullptr && pbuf_take(p, pkt.data(), len) != ERR_OK) {
        pbuf_free(p);
        p = nullptr;
      }
    }
    if (p == nullptr) return {0, errPbufAlloc()};
    if (input(p) != ERR_OK) {
      pbuf_free(p);
      return {0, errNotHandled()};
    }
    return {pkt.size(), {}};
  }

 private:
  void stackTimerTask() {
    uint64_t cycles = 0;
    while (!ctx->WaitFor(std::chrono::milliseconds(250))) {
      {
        std::lock_guard lk(stackMutex);
        sys_check_timeouts();
        if (netif_list != nullptr) netif_poll(netif_list);  // packets to the interface's own address
      }
      if (++cycles % 20 == 0) reapIdleHalfClosed(wallNowNs(), std::chrono::seconds(300));
      returnMemoryWhenQuiet();
    }
  }

  void stallTickerTask() {
    while (!ctx->WaitFor(std::chrono::seconds(2))) {
      reapStalledReceive(stallNow(), std::chrono::seconds(30));
    }
  }

  // Traffic leaves the allocator's arenas holding what it freed; hand it
  // back once the stack has gone quiet.  Called by the timer task.
  void returnMemoryWhenQuiet() {
    const uint64_t now = packetsIn.load(std::memory_order_relaxed);
    const auto t = std::chrono::steady_clock::now();
    if (now != packetsSeen) {
      packetsSeen = now;
      busy = true;
      quietSince = t;
      return;
    }
    const int64_t ms = idleMemoryReturnMs.load();
    if (!busy || t - quietSince < std::chrono::milliseconds(ms > 0 ? ms : 6000)) return;
    busy = false;
    base::ReturnFreeMemory();
    memoryReturns.fetch_add(1);
  }

  void closeStack() {
    ctx->Fire();
    {
      std::lock_guard lk(stackMutex);
      ++stackGeneration;
      tcp_accept(tpcb, nullptr);
      udp_recv(upcb, nullptr, nullptr);
      for (auto& u : udpConnMap.snapshot()) u->Close();
      tcp_close(tpcb);
      udp_remove(upcb);
      tpcb = nullptr;
      upcb = nullptr;
      dropPartialDatagrams();
    }
    // Every flow is aborted under one hold of stackMutex (an abort wakes
    // the flow's tasks, which then wait for the lock: one at a time, the
    // close waited behind every one of them for each flow, and 19,000
    // flows overran the close's bound).
    {
      std::lock_guard lk(stackMutex);
      for (auto& c : tcpConnMap.snapshot()) c->abortStackLocked();
    }
    if (timerTask.Joinable()) timerTask.Join();
    if (stallTask.Joinable()) stallTask.Join();
  }

  // Fragments waiting for the rest of their datagram sit in lwIP's
  // process-wide reassembly queues, which outlive this stack: age them all
  // out now (each timer tick ages an entry by one; ages fit in a byte), so a
  // closed stack holds no buffer and the next one starts empty.  The "time
  // exceeded" answers this would send go nowhere.  Needs stackMutex.
  static void dropPartialDatagrams() {
    OutputFn saved = std::exchange(outputFn, OutputFn(defaultOutput));
    for (int i = 0; i <= UINT8_MAX; ++i) {
#if IP_REASSEMBLY
      ip_reass_tmr();
#endif
#if LWIP_IPV6 && LWIP_IPV6_REASS
      ip6_reass_tmr();
#endif
    }
    outputFn = std::move(saved);
  }

  struct tcp_pcb* tpcb;  // the catch-all listener; guarded by stackMutex
  struct udp_pcb* upcb;  // the catch-all UDP endpoint; guarded by stackMutex
  base::SignalPtr ctx;   // fired once the stack is closing
  std::atomic<uint64_t> packetsIn{0};  // every packet Write took in
  // Of the timer task.
  uint64_t packetsSeen = 0;
  bool busy = false;
  std::chrono::steady_clock::time_point quietSince;
  std::once_flag closeOnce;
  base::Task timerTask;
  base::Task stallTask;
};

}  // namespace

base::Result<LWIPStackPtr> NewLWIPStack() {
  ensureInit();
  std::shared_ptr<lwipStack> stack;
  {
    std::lock_guard lk(stackMutex);
    struct tcp_pcb* t = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (t == nullptr) return base::NewError("tcp_new return nil");
    err_t err = tcp_bind(t, IP_ANY_TYPE, 0);
    if (err != ERR_OK) {
      tcp_close(t);
      if (err == ERR_USE) return base::NewError("port in use");
      if (err == ERR_VAL) return base::NewError("invalid PCB state");
      return base::NewError("unknown tcp_bind return value");
    }
    struct tcp_pcb* listener = tcp_listen_with_backlog(t, 255);
    if (listener == nullptr) {
      tcp_close(t);
      return base::NewError("can not allocate tcp pcb");
    }
    set_tcp_accept_callback(listener);
    struct udp_pcb* u = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (u == nullptr) {
      tcp_close(listener);
      return base::NewError("could not allocate udp pcb");
    }
    if (udp_bind(u, IP_ANY_TYPE, 0) != ERR_OK) {
      udp_remove(u);
      tcp_close(listener);
      return base::NewError("address already in use");
    }
    set_udp_recv_callback(u, nullptr);
    stack = std::make_shared<lwipStack>(listener, u);
  }
  stack->start();
  return LWIPStackPtr(stack);
}

}  // namespace core
