/*
 * Routes a flow's packets and merges the replies, with mu_ guarding the shared state and cv_
 * announcing its changes. WriteTo sends to a bypassed address at once; another packet is queued
 * until openTunnelLeg, running in its own task, has opened a leg, sent the queue and published it
 * as tunnel_. From then on pump tasks read the sockets and pass datagrams through readQ_ to
 * ReadFrom, which releases a pump's buffer after copying it. Close sets closed_ first, so that
 * woken readers and pumps stop, and then closes the sockets.
 */
#include "core/config/splitbypass/split_udp.h"

#include <algorithm>
#include <cstring>

#include "platform/base/task.h"

namespace config {

namespace {
constexpr size_t kPumpTaskStack = 64 * 1024;
}  // namespace

// ---- Listener ----

PacketSocketListenerPtr AppleSplitSession::DirectFirstListener(PacketSocketListenerPtr tunnel,
                                                               std::function<bool()> tunnelOK) {
  // The listener holds the session strongly, while the connections it makes keep a weak reference
  // and do not prolong the session's life.
  return std::make_shared<appleSplitUDPListener>(shared_from_this(), std::move(tunnel), std::move(tunnelOK));
}

base::Result<base::PacketSocketPtr> appleSplitUDPListener::ListenPacket(const base::Context& ctx) const {
  if (!s_) return base::NewError("split tunnel: no session");
  auto sock = s_->listenDirect(ctx);
  if (!sock) return sock.error();
  // Without a tunnel listener this stays empty, which WriteTo takes as a reason to drop packets
  // outside the bypass.
  appleSplitUDPConn::OpenFn open;
  if (tunnel_) {
    PacketSocketListenerPtr t = tunnel_;
    open = [t](const base::Context& c) { return t->ListenPacket(c); };
  }
  auto conn = std::make_shared<appleSplitUDPConn>(s_, *sock, std::move(open), tunnelOK_);
  // The session must know the connection before the caller gets it, or closing the session would
  // miss it. A refused flow is neither counted nor logged.
  if (!s_->track(conn)) {
    (void)(*sock)->Close();
    return ErrSplitTunnelStopped();
  }
  appleSplitCountDirectUDP();
  appleSplitNote(appleSplitSet(), "UDP");
  return base::PacketSocketPtr(conn);
}

// ---- Connection ----

bool appleSplitUDPConn::muxed() const {
  std::lock_guard lk(mu_);
  return muxed_;
}

bool appleSplitUDPConn::hasTunnelLeg() const {
  std::lock_guard lk(mu_);
  return tunnel_ != nullptr;
}

size_t appleSplitUDPConn::queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

// Needs mu_ held. The last verdict is kept with its set and address, so a run of packets to one
// address is matched once, whatever the port. A replaced set differs from vSet_ and forces a new
// match.
bool appleSplitUDPConn::bypassLocked(const base::AddrPort& to) {
  splitBypassSetPtr set = appleSplitSet();
  if (!set || !to.ip.Valid()) return false;
  if (set == vSet_ && to.ip == vIP_) return vOK_;
  vOK_ = appleSplitMatch(set, to.ip);
  vSet_ = std::move(set);
  vIP_ = to.ip;
  return vOK_;
}

bool appleSplitUDPConn::notePeerLocked(const base::AddrPort& to) {
  const base::AddrPort key{to.ip.Unmap(), to.port};
  if (peers_.count(key) != 0) return true;
  if (peers_.size() >= kMaxDirectPeers) return false;
  peers_.insert(key);
  return true;
}

// Takes mu_ itself, so callers must have released it.
bool appleSplitUDPConn::peerAllowed(const base::AddrPort& from) {
  std::lock_guard lk(mu_);
  return peers_.count(base::AddrPort{from.ip.Unmap(), from.port}) != 0;
}

base::IoResult appleSplitUDPConn::WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) {
  std::unique_lock lk(mu_);
  if (closed_) return {0, base::ErrClosed()};
  if (bypassLocked(to)) {
    // Remember the destination before sending, so that its reply is let in.
    if (!notePeerLocked(to)) return {data.size(), {}};
    base::PacketSocketPtr d = direct_;
    lk.unlock();
    return d->WriteTo(data, base::AddrPort{to.ip.Unmap(), to.port});  // the direct socket is IPv4
  }
  if (tunnel_) {
    base::PacketSocketPtr t = tunnel_;
    lk.unlock();
    return t->WriteTo(data, to);
  }
  // tunnelOK_ runs with mu_ held and must not call back into this connection. An empty tunnelOK_
  // counts as usable.
  const bool mayOpen = openTunnel_ && !noTunnel_ && (!tunnelOK_ || tunnelOK_());
  if (!mayOpen || queue_.size() >= kMaxQueued) return {data.size(), {}};
  queue_.push_back({std::vector<uint8_t>(data.begin(), data.end()), to});
  // One opening task serves the whole queue; packets written while it runs just join it. If no
  // task can be started, the flag is reset so that a later packet tries again.
  if (!opening_) {
    opening_ = true;
    auto self = shared_from_this();
    base::Task t = base::spawn("split-udp-leg", [self] { self->openTunnelLeg(); });
    if (!t.Joinable()) {
      opening_ = false;
      queue_.clear();
    } else {
      t.Detach();
    }
  }
  return {data.size(), {}};
}

void appleSplitUDPConn::openTunnelLeg() {
  base::Result<base::PacketSocketPtr> r = openTunnel_(base::Context::Background());
  std::unique_lock lk(mu_);
  // If Close came during the open, it could not see this leg, so the leg is closed here. A failed
  // open sets noTunnel_ for good, whereas a leg that breaks later can be replaced.
  if (!r || closed_) {
    queue_.clear();
    opening_ = false;
    if (!r) noTunnel_ = true;
    lk.unlock();
    if (r) (void)(*r)->Close();
    return;
  }
  base::PacketSocketPtr leg = *r;
  addLegLocked(leg);
  // Writers may queue more while a batch is sent unlocked, so passes repeat until one finds
  // nothing. With 64 packets queued and 3 added meanwhile, the passes send 64, then 3, then stop.
  // tunnel_ is set under that same lock, so no direct write overtakes a queued packet.
  for (;;) {
    std::deque<queuedPacket> batch;
    batch.swap(queue_);
    if (batch.empty() || closed_ || pending_ != leg) break;  // packets of a last pass are discarded
    lk.unlock();
    for (const queuedPacket& q : batch) (void)leg->WriteTo(q.p, q.addr);
    lk.lock();
  }
  if (!closed_ && pending_ == leg) tunnel_ = leg;
  opening_ = false;
}

// With mu_ held.
void appleSplitUDPConn::addLegLocked(const base::PacketSocketPtr& leg) {
  // Set before the queue is sent, so that Close and the write deadline already reach a leg that
  // tunnel_ does not show yet.
  pending_ = leg;
  if (wdl_) (void)leg->SetWriteDeadline(wdl_);
  muxed_ = true;
  startPump(leg, false);
  // A reader blocked on the direct socket returns and moves to the
  // multiplexed reads.
  if (!primPump_) (void)direct_->SetReadDeadline(base::Now());
}

// Call with mu_ held, because the failure path changes pending_ and tunnel_. The task's copy of
// self keeps the connection alive while it runs.
void appleSplitUDPConn::startPump(base::PacketSocketPtr sock, bool isDirect) {
  auto self = shared_from_this();
  base::TaskOptions opts;
  opts.stackSize = kPumpTaskStack;
  base::Task t = base::spawn(
      isDirect ? "split-udp-direct" : "split-udp-tunnel", [self, sock, isDirect] { self->pump(sock, isDirect); },
      opts);
  if (t.Joinable()) {
    t.Detach();
    return;
  }
  // No task: this socket cannot deliver; a tunnel leg is given up.
  if (!isDirect) {
    if (pending_ == sock) {
      pending_.reset();
      tunnel_.reset();
    }
    (void)sock->Close();
  }
}

void appleSplitUDPConn::pump(const base::PacketSocketPtr& sock, bool isDirect) {
  auto pb = std::make_shared<pumpBuf>();
  for (;;) {
    base::ReadFromResult r = sock->ReadFrom(pb->buf);
    // A timeout here is a leftover of direct reads or of the wake-up in addLegLocked. Merged reads
    // take their deadline from rdl_ instead, so the socket's own is cleared.
    if (r.err && base::IsTimeout(r.err)) {
      (void)sock->SetReadDeadline(std::nullopt);
      continue;
    }
    if (r.err && !isDirect) break;
    if (!r.err && isDirect && !peerAllowed(r.from)) continue;
    std::unique_lock lk(mu_);
    if (closed_) return;
    pb->released = false;
    readQ_.push_back({pb, r.n, r.from, r.err});
    cv_.notify_all();
    // The buffer is reused for the next read, so the pump waits until ReadFrom has copied it. A
    // pump therefore has at most one entry in readQ_.
    cv_.wait(lk, [&] { return closed_ || pb->released; });
    if (closed_) return;
    if (r.err) return;
  }
  // A tunnel leg that failed: the next packet outside the bypass opens a
  // new one.
  {
    std::lock_guard lk(mu_);
    if (pending_ == sock) {
      pending_.reset();
      tunnel_.reset();
    }
  }
  (void)sock->Close();
}

base::ReadFromResult appleSplitUDPConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    std::unique_lock lk(mu_);
    if (closed_) return {0, {}, base::ErrClosed()};
    if (!muxed_) {
      base::PacketSocketPtr d = direct_;
      lk.unlock();
      base::ReadFromResult r = d->ReadFrom(buf);
      if (r.err) {
        if (base::IsTimeout(r.err)) {
          lk.lock();
          // If a leg was added meanwhile, the timeout was the wake-up and the loop goes on to the
          // merged reads; otherwise it is the caller's own deadline.
          if (muxed_) continue;
        }
        return r;
      }
      if (!peerAllowed(r.from)) continue;  // not a peer of this flow
      return r;
    }
    // Started by the reader itself, which has by now left the direct socket, so the two never read
    // it at once.
    if (!primPump_) {
      primPump_ = true;
      (void)direct_->SetReadDeadline(std::nullopt);
      startPump(direct_, true);
    }
    const base::Deadline dl = rdl_;
    // A deadline setter raises rdlGen_, which ends the wait below; the loop then starts over with
    // the new deadline.
    const uint64_t gen = rdlGen_;
    if (dl && base::Now() >= *dl) return {0, {}, base::ErrTimeout()};
    auto ready = [&] { return closed_ || !readQ_.empty() || rdlGen_ != gen; };
    if (dl) {
      cv_.wait_until(lk, *dl, ready);
    } else {
      cv_.wait(lk, ready);
    }
    if (closed_) return {0, {}, base::ErrClosed()};
    if (!readQ_.empty()) {
      spcRead res = std::move(readQ_.front());
      readQ_.pop_front();
      size_t n = 0;
      if (!res.err) {
        n = std::min(res.n, buf.size());
        std::memcpy(buf.data(), res.pb->buf.data(), n);
      }
      res.pb->released = true;
      cv_.notify_all();
      if (res.err) return {0, res.addr, res.err};
      return {n, res.addr, {}};
    }
    if (rdlGen_ != gen) continue;  // a new read deadline
    return {0, {}, base::ErrTimeout()};
  }
}

base::Error appleSplitUDPConn::setDeadlines(bool setRead, base::Deadline rd, bool setWrite, base::Deadline wd) {
  std::lock_guard lk(mu_);
  // Both values are stored even before a leg exists: the leg takes over wdl_ and merged reads use
  // rdl_.
  if (setRead) rdl_ = rd;
  if (setWrite) wdl_ = wd;
  if (muxed_) {
    if (setRead) {
      ++rdlGen_;
      cv_.notify_all();
    }
    if (!setWrite) return {};
    base::Error first = direct_->SetWriteDeadline(wd);
    if (pending_) {
      base::Error e = pending_->SetWriteDeadline(wd);
      if (!first) first = e;
    }
    return first;
  }
  // Applied under the lock, so that it cannot undo the wake-up of a reader
  // when a tunnel leg opens.
  if (setRead && setWrite) return direct_->SetDeadline(rd);
  if (setRead) return direct_->SetReadDeadline(rd);
  return direct_->SetWriteDeadline(wd);
}

base::Error appleSplitUDPConn::Close() {
  base::PacketSocketPtr d, leg;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    cv_.notify_all();
    d = direct_;
    // Taken from pending_ rather than tunnel_, to include a leg still sending its queue.
    leg = pending_;
    queue_.clear();
    readQ_.clear();
  }
  if (auto s = s_.lock()) s->untrack(this);
  base::Error first = d->Close();
  if (leg) {
    base::Error e = leg->Close();
    if (!first) first = e;
  }
  return first;
}

}  // namespace config
