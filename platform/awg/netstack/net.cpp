/*
 * Joins a tunnel that carries raw IP packets to interfaces of the lwIP stack. Write filters an
 * incoming packet, notes its ACK and hands it to the stack; what the stack sends goes through
 * emitPbuf and emit into a queue that Read empties. StackMu guards the stack and its interfaces,
 * qMu_ the queue. Stack output can call emit with StackMu held, so qMu_ is taken second and must
 * not be held while waiting for StackMu.
 */
#include "platform/awg/netstack/net.h"

#include <cerrno>
#include <cstring>

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "platform/awg/netstack/lwip_addr.h"
#include "platform/awg/netstack/netstate.h"
#include "platform/awg/netstack/stack.h"

namespace awg {

using netstack::FromLwip;
using netstack::StackMu;
using netstack::ToLwip;

namespace {

// Flattens the pbuf chain into a per-thread buffer, which emit copies into the queue. The pbuf
// stays the caller's to free, and the stack gets ERR_OK even when emit drops the packet, so a full
// queue looks like loss on the way.
err_t emitPbuf(struct netif* nif, struct pbuf* p) {
  auto* net = static_cast<Net*>(nif->state);
  thread_local std::vector<uint8_t> buf;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  net->emit(buf);
  return ERR_OK;
}
err_t outputV4(struct netif* nif, struct pbuf* p, const ip4_addr_t*) { return emitPbuf(nif, p); }
err_t outputV6(struct netif* nif, struct pbuf* p, const ip6_addr_t*) { return emitPbuf(nif, p); }

// Runs inside netif_add. The output functions take bare IP packets, so there is no link header and
// no neighbour lookup.
err_t netifInit(struct netif* nif) {
  nif->name[0] = 'a';
  nif->name[1] = 'w';
  nif->output = outputV4;
  nif->output_ip6 = outputV6;
  nif->flags = NETIF_FLAG_UP | NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

}  // namespace

base::Result<std::shared_ptr<Net>> Net::CreateNetTUNTuned(const std::vector<base::IPAddr>& locals,
                                                          const std::vector<base::IPAddr>& dnsServers, int mtu,
                                                          BufferOptions opts) {
  netstack::EnsureStarted();
  std::shared_ptr<Net> net(new Net());
  net->mtu_ = mtu > 0 ? mtu : 1280;
  net->dns_ = dnsServers;
  net->queueCap_ = opts.ChannelQueue > 0 ? size_t(opts.ChannelQueue) : 1024;
  // The default size wins over the maximum when both are set: a maximum of 512 with a default of
  // 256 gives 262144 bytes. Without a maximum the stack's full window applies.
  net->tcpBufBytes_ = opts.TCPMaxKB > 0 ? size_t(opts.TCPDefaultKB > 0 ? opts.TCPDefaultKB : opts.TCPMaxKB) * 1024
                                        : size_t(TCP_WND);
  net->st_ = std::make_unique<NetState>();
  // Declared after `net` so that it unlocks first: on an error return ~Net calls Close, which
  // takes this same mutex and would otherwise deadlock.
  std::lock_guard<std::mutex> lk(StackMu());
  struct netif* nif = &net->st_->nif;
  ip4_addr_t v4{}, mask{}, gw{};
  IP4_ADDR(&mask, 255, 255, 255, 255);
  // An interface holds one IPv4 address, so the first one is found up front for the main
  // interface; later ones get interfaces of their own below.
  for (const auto& raw : locals) {
    base::IPAddr a = raw.Unmap();
    if (a.Is4() && !net->hasV4_) {
      ip_addr_t la = ToLwip(a);
      v4 = *ip_2_ip4(&la);
      net->hasV4_ = true;
    }
  }
  // The stack keeps a plain pointer to the Net as the interface's state, so the interface must be
  // removed before the Net goes.
  if (!netif_add(nif, &v4, &mask, &gw, net.get(), netifInit, ip_input)) {
    return base::NewError("CreateNIC: the stack refused the interface");
  }
  net->st_->added = true;
  nif->mtu = uint16_t(net->mtu_);
  nif->mtu6 = uint16_t(net->mtu_);
  // Clearing `added` keeps the Close that follows in ~Net from removing the main interface a
  // second time.
  auto undo = [&] {
    for (auto& x : net->st_->extra4) netif_remove(x.get());
    net->st_->extra4.clear();
    netif_remove(nif);
    net->st_->added = false;
  };
  for (const auto& raw : locals) {
    base::IPAddr a = raw.Unmap();
    if (a.Is4()) {
      ip_addr_t la = ToLwip(a);
      if (ip_2_ip4(&la)->addr != v4.addr) {
        auto extra = std::make_unique<struct netif>();
        if (!netif_add(extra.get(), ip_2_ip4(&la), &mask, &gw, net.get(), netifInit, ip_input)) {
          undo();
          return base::Errorf("AddProtocolAddress({}): the stack refused the address", a.String());
        }
        extra->mtu = uint16_t(net->mtu_);
        netif_set_up(extra.get());
        netif_set_link_up(extra.get());
        net->st_->extra4.push_back(std::move(extra));
      }
      net->locals_.push_back(a);
      continue;
    }
    ip_addr_t la = ToLwip(a);
    s8_t idx = -1;
    if (netif_add_ip6_address(nif, ip_2_ip6(&la), &idx) != ERR_OK) {
      undo();
      return base::Errorf("AddProtocolAddress({}): no room for the address", a.String());
    }
    // Set valid at once, because a tentative address can't be used as a source.
    netif_ip6_addr_set_state(nif, idx, IP6_ADDR_VALID);
    net->hasV6_ = true;
    net->locals_.push_back(a);
  }
  netif_set_up(nif);
  netif_set_link_up(nif);
  return net;
}

Net::~Net() { Close(); }

// Drops at twice the capacity, while waitForRoom holds senders back at the capacity itself: by
// default 2048 and 1024 packets. The gap leaves room for output the stack makes on its own, such
// as ACKs. Once closing, packets are discarded.
void Net::emit(std::span<const uint8_t> packet) {
  std::lock_guard<std::mutex> lk(qMu_);
  // Beyond the headroom the packet is dropped as a full link would drop it;
  // TCP sends it again.
  if (closing_ || queue_.size() >= 2 * queueCap_) return;
  queue_.emplace_back(packet.begin(), packet.end());
  qCv_.notify_one();
}

// Waits for at most a second, or until an earlier deadline. It doesn't tell why it returned, so
// the caller has to check for room, closing and its deadline again.
void Net::waitForRoom(base::Deadline dl) {
  auto until = base::Clock::now() + std::chrono::seconds(1);
  if (dl && *dl < until) until = *dl;
  std::unique_lock<std::mutex> lk(qMu_);
  roomWaiters_++;
  roomCv_.wait_until(lk, until, [&] { return closing_ || queue_.size() < queueCap_; });
  roomWaiters_--;
}

base::IoResult Net::Read(std::span<uint8_t> buf) {
  std::unique_lock<std::mutex> lk(qMu_);
  qCv_.wait(lk, [&] { return closing_ || !queue_.empty(); });
  // The wait ends with an empty queue only when closing, since Close clears the queue.
  if (queue_.empty()) return {0, base::ErrClosed()};
  std::vector<uint8_t> p = std::move(queue_.front());
  queue_.pop_front();
  // The waiter count spares a wakeup on each read when no sender is held back.
  if (roomWaiters_ > 0 && queue_.size() < queueCap_) roomCv_.notify_all();
  lk.unlock();
  // A buffer shorter than the packet gets its beginning; the rest is gone, as the packet has left
  // the queue.
  size_t n = std::min(buf.size(), p.size());
  std::memcpy(buf.data(), p.data(), n);
  return {n, {}};
}

base::Error Net::Write(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  // A dropped fragment reports success, as does a failed pbuf allocation below: to the tunnel both
  // are ordinary packet loss.
  if (forkDropIPv4Fragment(packet)) return {};
  acks_.NoteIncoming(packet);
  uint8_t v = packet[0] >> 4;
  if (v != 4 && v != 6) return base::SysErr("write", EAFNOSUPPORT);
  if (packet.size() > 0xFFFF + 40) return {};
  std::lock_guard<std::mutex> lk(StackMu());
  if (!st_ || !st_->added) return base::ErrClosed();
  struct pbuf* p = pbuf_alloc(PBUF_RAW, uint16_t(packet.size()), PBUF_RAM);
  if (!p) return {};
  pbuf_take(p, packet.data(), uint16_t(packet.size()));
  // Input that succeeds takes over the pbuf, so it is freed here only on failure.
  if (st_->nif.input(p, &st_->nif) != ERR_OK) pbuf_free(p);
  return {};
}

// The first call does the work; later ones return at once. The queue is closed first, which wakes
// blocked readers and senders and makes emit discard whatever the stack sends while its interfaces
// are removed. The inner scope releases qMu_ before StackMu is taken, keeping the lock order.
base::Error Net::Close() {
  {
    std::lock_guard<std::mutex> lk(qMu_);
    if (closing_) return {};
    closing_ = true;
    queue_.clear();
    qCv_.notify_all();
    roomCv_.notify_all();
  }
  closed_ = true;
  std::lock_guard<std::mutex> lk(StackMu());
  if (st_) {
    for (auto& x : st_->extra4) netif_remove(x.get());
    st_->extra4.clear();
  }
  if (st_ && st_->added) {
    // Removing the interface aborts the connections bound to its addresses.
    netif_remove(&st_->nif);
    st_->added = false;
  }
  return {};
}

base::Error Net::SetTCPBufferCap(BufferOptions opts) {
  if (opts.TCPMaxKB <= 0) return {};
  size_t bytes = size_t(opts.TCPDefaultKB > 0 ? opts.TCPDefaultKB : opts.TCPMaxKB) * 1024;
  // With a maximum of 4096 and no default, 4194304 bytes are cut to the window of 2048000.
  if (bytes > size_t(TCP_WND)) bytes = TCP_WND;
  if (bytes < size_t(opts.TCPMinKB) * 1024) bytes = size_t(opts.TCPMinKB) * 1024;
  tcpBufBytes_ = bytes;
  return {};
}

// Picks the first local address of the destination's family, in the order given at creation.
// Without one it falls back to the first address, or to an empty one when there are none.
base::IPAddr Net::localFor(const base::IPAddr& dst) const {
  bool want4 = dst.Unmap().Is4();
  for (const auto& l : locals_) {
    if (l.Is4() == want4) return l;
  }
  return locals_.empty() ? base::IPAddr() : locals_[0];
}

TCPSendStateResult Net::TCPSendState(base::AddrPort local, base::AddrPort remote) {
  TCPSendStateResult r;
  ip_addr_t lip = ToLwip(local.ip), rip = ToLwip(remote.ip);
  std::lock_guard<std::mutex> lk(StackMu());
  if (!st_ || !st_->added) return r;
  // Networks share the stack's connection lists, so the interface index keeps out another
  // network's connection with the same addresses and ports.
  const u8_t idx = netif_get_index(&st_->nif);
  struct tcp_pcb* lists[2] = {tcp_active_pcbs, tcp_tw_pcbs};
  for (struct tcp_pcb* pcb : lists) {
    for (; pcb; pcb = pcb->next) {
      if (pcb->netif_idx != idx || pcb->local_port != local.port || pcb->remote_port != remote.port) continue;
      if (!ip_addr_cmp(&pcb->local_ip, &lip) || !ip_addr_cmp(&pcb->remote_ip, &rip)) continue;
      r.found = true;
      switch (pcb->state) {
        // In FIN_WAIT_2 the far end has acknowledged our FIN, and so all data before it.
        case FIN_WAIT_2:
        case CLOSED:
          r.sendFinished = true;
          break;
        case TIME_WAIT:
          r.sendFinished = r.peerClosed = true;
          break;
        // In these states the far end's FIN has arrived, but ours is unsent or not yet
        // acknowledged.
        case CLOSE_WAIT:
        case LAST_ACK:
        case CLOSING:
          r.peerClosed = true;
          break;
        default:
          break;
      }
      // Counts only while a WatchTCPSend handle for this connection is held; otherwise it is 0.
      r.ackAdvances = acks_.Progress(local, remote).first;
      return r;
    }
  }
  return r;
}

// The returned release refers to this Net's `acks_`, so call it before the Net is destroyed.
std::function<void()> Net::WatchTCPSend(base::AddrPort local, base::AddrPort remote) {
  return acks_.Watch(local, remote);
}

}  // namespace awg
