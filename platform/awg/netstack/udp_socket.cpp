// UDP sockets of a network and name lookups through the tunnel's DNS
// servers over them.
#include <sodium.h>

#include <cstring>
#include <deque>

#include "lwip/udp.h"
#include "platform/awg/netstack/dns.h"
#include "platform/awg/netstack/lwip_addr.h"
#include "platform/awg/netstack/net.h"
#include "platform/awg/netstack/netstate.h"
#include "platform/awg/netstack/stack.h"
#include "platform/base/sync.h"

namespace awg {

using netstack::FromLwip;
using netstack::StackMu;
using netstack::ToLwip;

namespace {

// Datagrams a socket holds for its reader; more are dropped.
constexpr size_t kUDPQueue = 256;

// The pcb holds a raw pointer to this state. UDPSocket owns the state and removes the pcb in
// Close, which its destructor calls, so the pointer does not outlive its target.
struct UDPState {
  struct udp_pcb* pcb = nullptr;  // guarded by the stack lock
  std::shared_ptr<Net> net;
  std::mutex mu;  // guards the rest
  base::CondVar cv;
  std::deque<std::pair<base::AddrPort, std::vector<uint8_t>>> queue;
  bool closed = false;
  base::Deadline rdl, wdl;
  base::AddrPort local;
};

// Runs with the stack lock held and must not block, so a datagram that finds 256 already queued is
// dropped. The pbuf belongs to this callback and is freed on every path.
void onUDPRecv(void* arg, struct udp_pcb*, struct pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* st = static_cast<UDPState*>(arg);
  if (st && p) {
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->closed && st->queue.size() < kUDPQueue) {
      std::vector<uint8_t> d(p->tot_len);
      // A datagram may be spread over a chain of pbufs; this joins it into one buffer of tot_len
      // bytes.
      pbuf_copy_partial(p, d.data(), p->tot_len, 0);
      st->queue.emplace_back(base::AddrPort{FromLwip(addr), port}, std::move(d));
      st->cv.notify_all();
    }
  }
  if (p) pbuf_free(p);
}

class UDPSocket : public base::PacketSocket {
 public:
  UDPSocket(std::shared_ptr<UDPState> st, struct netif* nif) : st_(std::move(st)), nif_(nif) {}
  ~UDPSocket() override { Close(); }

  // Returns one datagram per call. An empty datagram is a valid result with a count of 0 and no
  // error. An expired deadline is reported even when datagrams are waiting.
  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    std::unique_lock<std::mutex> lk(st_->mu);
    while (true) {
      if (st_->closed) return {0, {}, base::ErrClosed()};
      if (st_->rdl && base::Clock::now() >= *st_->rdl) return {0, {}, base::ErrTimeout()};
      if (!st_->queue.empty()) break;
      if (st_->rdl) {
        st_->cv.wait_until(lk, *st_->rdl);
      } else {
        st_->cv.wait(lk);
      }
    }
    auto d = std::move(st_->queue.front());
    st_->queue.pop_front();
    // What does not fit is lost: a 300-byte datagram read into 100 bytes returns 100, and the
    // other 200 go with the popped entry.
    size_t n = std::min(buf.size(), d.second.size());
    std::memcpy(buf.data(), d.second.data(), n);
    return {n, d.first, {}};
  }

  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->closed) return {0, base::ErrClosed()};
      if (st_->wdl && base::Clock::now() >= *st_->wdl) return {0, base::ErrTimeout()};
    }
    // The most an IPv4 packet can carry: 65535 less 20 bytes of IP header and 8 of UDP header. It
    // also keeps the casts to u16_t below from cutting the size.
    if (data.size() > 65507) return {0, base::SysErr("write udp", EMSGSIZE)};
    base::Deadline wdl;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      wdl = st_->wdl;
    }
    // Waits before taking the stack lock, and with st_->mu released, so Close and the receive
    // callback can go on meanwhile. The wait is bounded and reports nothing; the datagram is
    // handed to the stack afterwards in either case.
    st_->net->waitForRoom(wdl);
    std::lock_guard<std::mutex> lk(StackMu());
    // The socket may have been closed during the wait, so the pcb is checked again under the lock
    // that guards it.
    if (!st_->pcb) return {0, base::ErrClosed()};
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(data.size()), PBUF_RAM);
    if (!p) return {0, base::SysErr("write udp", ENOBUFS)};
    pbuf_take(p, data.data(), u16_t(data.size()));
    ip_addr_t dst = ToLwip(to.ip);
    // The interface and source are given explicitly, so the datagram leaves through this network
    // from the bound address, without a route lookup among the networks that share the stack.
    err_t e = udp_sendto_if_src(st_->pcb, p, &dst, to.port, nif_, &st_->pcb->local_ip);
    // The send does not take over the caller's reference, so it is released here whether or not
    // the send succeeded.
    pbuf_free(p);
    if (e != ERR_OK) return {0, base::SysErr("write udp", e == ERR_RTE ? ENETUNREACH : EIO)};
    return {data.size(), {}};
  }

  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->closed) return {};
      // Marked and announced under st_->mu alone, which is released before the stack lock is
      // taken. Callbacks run under the stack lock, so once udp_remove returns none can still be
      // using the state.
      st_->closed = true;
      st_->cv.notify_all();
    }
    std::lock_guard<std::mutex> lk(StackMu());
    if (st_->pcb) {
      udp_remove(st_->pcb);
      st_->pcb = nullptr;
    }
    return {};
  }

  base::NetAddr LocalAddr() const override { return {"udp", st_->local.String()}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->rdl = d;
    // Wakes a blocked ReadFrom so that it waits again with the new deadline or times out at once.
    st_->cv.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->wdl = d;
    return {};
  }

 private:
  std::shared_ptr<UDPState> st_;
  struct netif* nif_;
};

}  // namespace

base::Result<base::PacketSocketPtr> Net::ListenUDPAddrPort(base::AddrPort local) {
  if (closed_) return base::Wrap("listen udp", base::ErrClosed());
  local.ip = local.ip.Unmap();
  if (!local.ip.Valid()) return base::NewError("listen udp: no local address");
  auto st = std::make_shared<UDPState>();
  st->net = shared_from_this();
  std::lock_guard<std::mutex> lk(StackMu());
  // closed_ was read without a lock; this check under the stack lock settles whether the interface
  // is still there to bind to.
  if (!st_ || !st_->added) return base::Wrap("listen udp", base::ErrClosed());
  struct udp_pcb* pcb = udp_new_ip_type(local.ip.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return base::NewError("listen udp: could not allocate udp pcb");
  udp_bind_netif(pcb, &st_->nif);
  ip_addr_t la = ToLwip(local.ip);
  if (udp_bind(pcb, &la, local.port) != ERR_OK) {
    udp_remove(pcb);
    return base::NewError("listen udp: address already in use");
  }
  st->pcb = pcb;
  // Read back from the pcb, because a request for port 0 gets its real port only in udp_bind.
  st->local = {local.ip, pcb->local_port};
  udp_recv(pcb, onUDPRecv, st.get());
  return base::PacketSocketPtr(std::make_shared<UDPSocket>(st, &st_->nif));
}

// Tries the servers in order, with a new socket for each one, and asks for each address type in
// turn. The next server is used only if this one gave no reply at all; any addresses found end the
// search. A host that is already an IP text is returned without a query.
base::Result<std::vector<std::string>> Net::LookupContextHost(const base::Context& ctx, std::string_view host) {
  if (auto ip = base::IPAddr::Parse(host)) return std::vector<std::string>{ip->String()};
  std::vector<uint16_t> types;
  // A network with neither family still asks for A, so the list of types is not empty.
  if (hasV4_ || !hasV6_) types.push_back(dns::kTypeA);
  if (hasV6_) types.push_back(dns::kTypeAAAA);
  base::Error last = base::NewError("no DNS servers");
  for (const auto& server : dns_) {
    if (ctx.IsDone()) break;
    auto sock = ListenUDPAddrPort({localFor(server), 0});
    if (!sock) {
      last = sock.error();
      continue;
    }
    std::vector<std::string> answers;
    bool answered = false;
    for (uint16_t t : types) {
      uint16_t id = uint16_t(randombytes_random());
      auto q = dns::BuildQuery(id, host, t);
      // A name that can not be encoded fails at once, since another server would not change that.
      if (!q) return base::Wrap(fmt::format("lookup {}", host), q.error());
      base::Deadline dl = base::Clock::now() + std::chrono::seconds(2);
      // Each query gets two seconds, cut to the context's deadline if that is nearer. A server
      // that stays silent for both types therefore costs up to four seconds before the next one is
      // tried.
      if (auto cd = ctx.GetDeadline(); cd && *cd < *dl) dl = cd;
      (*sock)->SetReadDeadline(dl);
      if (auto w = (*sock)->WriteTo(*q, {server, 53}); w.err) {
        last = w.err;
        break;
      }
      std::vector<uint8_t> buf(4096);
      while (true) {
        auto r = (*sock)->ReadFrom(buf);
        if (r.err) {
          last = r.err;
          break;
        }
        // Datagrams from elsewhere are skipped. The deadline was set once before this loop, so
        // strays do not prolong the wait.
        if (r.from.ip != server.Unmap() || r.from.port != 53) continue;
        auto a = dns::ParseAnswer({buf.data(), r.n}, id);
        if (!a) {
          // A late reply to the previous query on this socket has a different id and is skipped.
          // The match is on the exact error text of dns::ParseAnswer, so the two must change
          // together.
          if (a.error().Text() == "DNS message for another query") continue;
          last = a.error();
          answered = true;
          break;
        }
        answered = true;
        for (const auto& ip : *a) answers.push_back(ip.String());
        break;
      }
    }
    (*sock)->Close();
    if (!answers.empty()) return answers;
    if (answered) break;
  }
  return base::Wrap(fmt::format("lookup {}", host), last);
}

}  // namespace awg
