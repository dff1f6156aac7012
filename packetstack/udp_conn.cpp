// UDP flows: the stack's UDP receive callback and the flow object of one app
// socket.
#include <fmt/format.h>

#include <cstring>

#include "packetstack/glue.h"
#include "packetstack/internal.h"
#include "platform/base/log.h"
#include "platform/base/task.h"

namespace core {

namespace {

// Each accessor builds its error on first use and never deletes it, so the reference stays good
// even while static objects are torn down at exit.
#define CORE_CONST_ERROR(name, text)                   \
  const base::Error& name() {                          \
    static const base::Error& e = *new base::Error(base::NewError(text)); \
    return e;                                          \
  }
CORE_CONST_ERROR(errNotConnected, "not connected")
CORE_CONST_ERROR(errConnClosed, "connection closed")
CORE_CONST_ERROR(errConvertIP, "failed to convert IP address")
CORE_CONST_ERROR(errStackGone, "lwip stack closed")
#undef CORE_CONST_ERROR

// Frees the datagram's chain however the callback ends.
struct pbufGuard {
  struct pbuf* p;
  ~pbufGuard() {
    if (p != nullptr) pbuf_free(p);
  }
};

}  // namespace

// Every datagram the stack terminates (stackMutex held).
void udpRecvFn(void* /*arg*/, struct udp_pcb* pcb, struct pbuf* p, const ip_addr_t* addr, u16_t port,
               const ip_addr_t* dstAddr, u16_t dstPort) {
  // Set up before the first check, so that every return below frees the chain. Nothing further
  // down may keep a pointer into it.
  pbufGuard guard{p};
  if (pcb == nullptr || p == nullptr) return;
  // A null address becomes a default IPAddr here and is left to the Valid() check, which comes
  // before the use of *addr further down.
  const base::AddrPort src{addr != nullptr ? toIPAddr(*addr) : base::IPAddr(), port};
  const base::AddrPort dst{dstAddr != nullptr ? toIPAddr(*dstAddr) : base::IPAddr(), dstPort};
  if (!src.Valid() || !dst.Valid()) {
    drops.badUDPAddr++;
    warnOnce(onceFlags.badUDPAddr, "udp datagram dropped: invalid UDP address");
    return;
  }
  // The key is the source alone: a datagram from the same app socket to another destination finds
  // the same flow.
  auto conn = udpConnMap.get(src);
  if (!conn) {
    auto handler = udpHandlerLocked();
    if (!handler) {
      drops.noUDPHandler++;
      warnOnce(onceFlags.noUDPHandler, "udp datagram dropped: no UDP connection handler registered");
      return;
    }
    conn = std::make_shared<udpConn>(pcb, handler, *addr, port, src, stackGeneration);
    // The flow must be in the map before its task starts. A Connect that fails at once calls
    // Close, which has to find the entry; put afterwards, the closed flow would stay in the map.
    udpConnMap.put(src, conn);
    base::Task t = base::spawn("udp-flow", [conn, dst] { conn->runConnect(dst); });
    // Without a task nothing would ever connect the flow, so it is taken out again and the app's
    // next datagram makes a new one.
    if (!t.Joinable()) {
      conn->Close();
      return;
    }
    t.Detach();
  }
  const size_t len = p->tot_len;
  // One pbuf holds the whole datagram, so its bytes can be lent as they are. A chain of 1000 + 400
  // bytes has len 1000 but tot_len 1400 and must be copied together first.
  if (p->len == p->tot_len) {
    (void)conn->ReceiveTo(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), len), dst);
    return;
  }
  std::vector<uint8_t> buf = AllocBytes(len);
  pbuf_copy_partial(p, buf.data(), static_cast<u16_t>(len), 0);
  (void)conn->ReceiveTo(std::span<const uint8_t>(buf.data(), len), dst);
  FreeBytes(std::move(buf));
}

udpConn::udpConn(struct udp_pcb* p, std::shared_ptr<UDPConnHandler> h, const ip_addr_t& ip, uint16_t port,
                 base::AddrPort local, uint64_t gen)
    : handler(std::move(h)), localAddr(local), localIP(ip), localPort(port), stackGen(gen), pcb(p) {
  pending.reserve(kMaxPending);
}

udpConnState udpConn::currentState() {
  std::lock_guard lk(mu);
  return state;
}

void udpConn::runConnect(base::AddrPort target) {
  auto self = shared_from_this();
  base::Error err;
  // An exception from the handler is turned into an error, so that it closes the flow just as a
  // refused connect does.
  try {
    err = handler->Connect(self, target);
  } catch (...) {
    err = base::NewError("udp handler failed: " + base::currentExceptionText());
  }
  if (err) {
    Close();
    return;
  }
  {
    std::lock_guard lk(mu);
    if (state != udpConnState::Connecting) return;  // closed meanwhile: stays closed
    // From here on ReceiveTo queues nothing more, so the loop below drains a queue that no longer
    // grows.
    state = udpConnState::Connected;
  }
  for (size_t i = 0;; ++i) {
    udpPacket pkt;
    {
      // The lock is taken anew for each packet and is free during the handler's call. Close may
      // empty the queue in between, so the size is compared on every pass.
      std::lock_guard lk(mu);
      if (i >= pending.size()) {
        pending.clear();
        pending.shrink_to_fit();
        return;
      }
      pkt = std::move(pending[i]);
    }
    if (handler->ReceiveTo(self, pkt.data, pkt.addr)) {
      // A handler error gives up the rest of the queue but leaves the flow connected.
      std::lock_guard lk(mu);
      pending.clear();
      pending.shrink_to_fit();
      return;
    }
  }
}

// The answer may be out of date once mu is released, which is why WriteFrom looks at the state
// again when it fetches the pcb.
base::Error udpConn::checkState() {
  std::lock_guard lk(mu);
  switch (state) {
    case udpConnState::Connecting:
      return errNotConnected();
    case udpConnState::Closed:
      return errConnClosed();
    case udpConnState::Connected:
      break;
  }
  return {};
}

base::Error udpConn::ReceiveTo(std::span<const uint8_t> data, const base::AddrPort& dst) {
  {
    std::lock_guard lk(mu);
    // The bytes are copied because the caller's buffer is only lent. With 64 waiting, the next
    // datagram falls through to checkState and is refused as not connected.
    if (state == udpConnState::Connecting && pending.size() < kMaxPending) {
      pending.push_back(udpPacket{std::vector<uint8_t>(data.begin(), data.end()), dst});
      return {};
    }
  }
  if (base::Error e = checkState()) return e;
  if (base::Error e = handler->ReceiveTo(shared_from_this(), data, dst)) {
    return base::Errorf("write proxy failed: {}", e.Text());
  }
  return {};
}

base::IoResult udpConn::WriteFrom(std::span<const uint8_t> data, const base::AddrPort& src) {
  // Lock order is stackMutex, then mu, the same as when udpRecvFn calls ReceiveTo. Taking them the
  // other way round could deadlock.
  std::lock_guard slk(stackMutex);
  // An empty write succeeds in any state, since this comes before the state check.
  if (data.empty()) return {0, {}};
  if (base::Error e = checkState()) return {0, e};
  ip_addr_t srcIP;
  // An IPv4 app gets its replies from IPv4 addresses.
  const base::IPAddr from = IP_IS_V4_VAL(localIP) && src.ip.Is4In6() ? src.ip.Unmap() : src.ip;
  if (!toLwipAddr(from, &srcIP)) return {0, errConvertIP()};
  // A flow that outlived its stack still holds the old pcb pointer. The generation is compared
  // before that pointer is used.
  if (stackGen != stackGeneration) {
    guards.udpStaleGen++;
    warnOnce(onceFlags.udpStaleGen, "T2SGUARD r5 stale-gen udp write refused (freed-pcb send averted)");
    return {0, errStackGone()};
  }
  struct udp_pcb* p;
  {
    // Close does not take the stack lock, so it may have run since checkState.
    std::lock_guard lk(mu);
    if (state == udpConnState::Closed || pcb == nullptr) return {0, errConnClosed()};
    p = pcb;
  }
  // The pbuf length has 16 bits: 65536 would turn into 0 in the cast below.
  if (data.size() > 0xffff) return {0, errPbufAlloc()};
  struct pbuf* buf = pbuf_alloc_reference(const_cast<uint8_t*>(data.data()), static_cast<u16_t>(data.size()), PBUF_ROM);
  if (buf == nullptr) return {0, errPbufAlloc()};
  (void)udp_sendto(p, buf, &localIP, localPort, &srcIP, src.port);
  pbuf_free(buf);
  return {data.size(), {}};
}

base::Error udpConn::Close() {
  {
    std::lock_guard lk(mu);
    state = udpConnState::Closed;
    pcb = nullptr;
    pending.clear();
  }
  // Called after mu is released, so the flow's lock and the map's are not nested. Passing this
  // keeps a late or repeated Close from removing a newer flow of the same app socket.
  udpConnMap.eraseIf(localAddr, this);
  return {};
}

// ---------------------------------------------------------------------------
// Map.

size_t addrPortHash::operator()(const base::AddrPort& a) const noexcept {
  // FNV-1a over the 16 address bytes, the family and the port.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 1099511628211ULL;
  };
  for (uint8_t b : a.ip.Bytes16()) mix(b);
  // Keeps an IPv4 address and its IPv6-mapped form apart even where their 16 bytes are equal.
  mix(a.ip.Is4() ? 4 : 6);
  mix(static_cast<uint8_t>(a.port >> 8));
  mix(static_cast<uint8_t>(a.port));
  return static_cast<size_t>(h);
}

std::shared_ptr<udpConn> udpConnMapT::get(const base::AddrPort& src) {
  std::lock_guard lk(mu);
  auto it = m.find(src);
  return it == m.end() ? nullptr : it->second;
}

void udpConnMapT::put(const base::AddrPort& src, std::shared_ptr<udpConn> c) {
  std::lock_guard lk(mu);
  m[src] = std::move(c);
}

bool udpConnMapT::eraseIf(const base::AddrPort& src, const udpConn* c) {
  // Locals are destroyed in reverse order, so this must stay declared before lk for the flow's
  // last reference to go after the unlock.
  std::shared_ptr<udpConn> victim;  // dropped outside the map lock
  std::lock_guard lk(mu);
  auto it = m.find(src);
  if (it == m.end() || it->second.get() != c) return false;
  victim = std::move(it->second);
  m.erase(it);
  return true;
}

// Hands out owning copies, so a caller can close flows while walking them; Close comes back to the
// map's lock through eraseIf.
std::vector<std::shared_ptr<udpConn>> udpConnMapT::snapshot() {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<udpConn>> out;
  out.reserve(m.size());
  for (auto& [k, c] : m) out.push_back(c);
  return out;
}

size_t udpConnMapT::size() {
  std::lock_guard lk(mu);
  return m.size();
}

}  // namespace core
