/*
 * Moves UDP flows between the stack and their sockets through nested handlers that share the
 * Connect and ReceiveTo calls. In the proxy handler, Connect opens a packet socket, files it under
 * the flow's pointer and starts a detached task that copies replies back; ReceiveTo looks that
 * socket up to send, so Connect has to come first. The split handler and the toggle choose a route
 * by destination, ownership and atomic flags. The containing handler turns exceptions into
 * returned errors.
 */
#include "core/tun2socks/udp_handler.h"

#include <chrono>

#include "core/tun2socks/buffer_pool.h"
#include "platform/base/context.h"
#include "platform/base/log.h"
#include "platform/base/task.h"

namespace tun2socks {

int64_t unixNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Panic-log gate ----

panicLogDecision forkPanicLogWanted(panicLogGate& gate) { return forkPanicLogWantedAt(gate, unixNowNs()); }

panicLogDecision forkPanicLogWantedAt(panicLogGate& gate, int64_t nowNs) {
  // fetch_add returns the old value, so the sum is this call's own number even when several tasks
  // fail at once.
  const int64_t n = gate.count.fetch_add(1) + 1;
  if (n <= 3) {
    // The time is stored for the first three too, so the fourth is measured from the latest of
    // them.
    gate.lastLoggedNs.store(nowNs);
    return {n, true};
  }
  int64_t last = gate.lastLoggedNs.load();
  constexpr int64_t kEvery = int64_t(5) * 1000 * 1000 * 1000;
  // A gap of exactly 5 s is still silent; logging needs at least one nanosecond more.
  if (nowNs - last <= kEvery) return {n, false};
  // Callers that read the same old time race here, and the one whose swap succeeds logs.
  return {n, gate.lastLoggedNs.compare_exchange_strong(last, nowNs)};
}

std::string forkCappedStack() { return base::stackText(4096); }

namespace {
// One gate serves the relay tasks of all udpHandler objects, so the log limit is shared between
// flows.
panicLogGate udpRelayPanics;
constexpr size_t kUDPRelayTaskStack = 96 * 1024;
}  // namespace

// ---- Proxy UDP handler ----

std::shared_ptr<udpHandler> NewUDPHandler(config::PacketSocketListenerPtr listener, base::Duration timeout) {
  return std::make_shared<udpHandler>(std::move(listener), timeout);
}

// The target is unused because the socket is not tied to one peer; ReceiveTo names the destination
// for each datagram. An empty Error means success.
base::Error udpHandler::Connect(const core::UDPConnPtr& conn, const base::AddrPort&) {
  if (!listener_) return base::NewError("no packet listener");
  auto pc = listener_->ListenPacket(base::Context::Background());
  if (!pc) return pc.error();
  base::PacketSocketPtr sock = *pc;
  {
    std::lock_guard lk(mu_);
    // Filed before the task starts, since the relay's close() finds the socket here; a later
    // insert could leave an entry behind a finished relay. The stored pointer keeps the connection
    // alive, so its address cannot be reused as another flow's key.
    conns_[conn.get()] = {conn, sock};
  }
  // Weak only until the task runs: the locked pointer then keeps the handler alive for the whole
  // relay. If the handler is already gone, the task closes both ends itself.
  std::weak_ptr<udpHandler> self = weak_from_this();
  base::TaskOptions opts;
  opts.stackSize = kUDPRelayTaskStack;
  base::Task t = base::spawn(
      "t2s-udp-relay", [self, conn, sock] {
        if (auto h = self.lock()) {
          h->relayPacketsFromProxy(conn, sock);
        } else {
          (void)conn->Close();
          (void)sock->Close();
        }
      },
      opts);
  // No task will clean up in this case, so the entry and both ends are closed here.
  if (!t.Joinable()) {
    close(conn);
    return base::NewError("udp relay: could not start the relay task");
  }
  t.Detach();
  return {};
}

void udpHandler::relayPacketsFromProxy(core::UDPConnPtr conn, base::PacketSocketPtr pc) {
  BufferPool::Lease lease = udpRelayPool().Borrow();
  try {
    std::span<uint8_t> buf = lease.span();
    // Each turn renews the deadline and ReceiveTo sets it on the same socket, so timeout_ limits
    // idle time, not the flow's total life.
    for (;;) {
      (void)pc->SetDeadline(base::Now() + timeout_);
      base::ReadFromResult r = pc->ReadFrom(buf);
      // The length is checked because first(r.n) is undefined beyond the span. An empty datagram
      // with a valid sender is still passed on.
      if (r.err || !r.from.Valid() || r.n > buf.size()) break;
      // The real sender is given as the source, so one flow can receive from several peers.
      base::IoResult w = conn->WriteFrom(buf.first(r.n), r.from);
      if (w.err) break;
    }
  } catch (...) {
    const panicLogDecision d = forkPanicLogWanted(udpRelayPanics);
    if (d.log) {
      slog::Error("recovered panic in the UDP relay; dropping this flow", "panic", base::currentExceptionText(),
                  "count", d.count, "stack", forkCappedStack());
    }
  }
  // Reached after a read or write error, an idle timeout and a caught exception alike.
  close(conn);
  lease.Release();
}

base::Error udpHandler::ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                                  const base::AddrPort& dst) {
  base::PacketSocketPtr pc;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(conn.get());
    // The pointer is copied out under the lock so that the send itself runs without holding mu_.
    if (it != conns_.end()) pc = it->second.second;
  }
  if (!pc) return base::Errorf("connection {}->{} does not exist", conn->LocalAddr().String(), dst.String());
  (void)pc->SetDeadline(base::Now() + timeout_);
  return pc->WriteTo(data, dst).err;
}

bool udpHandler::owns(const core::UDPConnPtr& conn) const {
  std::lock_guard lk(mu_);
  return conns_.count(conn.get()) > 0;
}

size_t udpHandler::flowCount() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

// May be called again for the same flow: the second call finds no entry and leaves the map alone.
// The connection is closed before mu_ is taken.
void udpHandler::close(const core::UDPConnPtr& conn) {
  (void)conn->Close();
  std::lock_guard lk(mu_);
  auto it = conns_.find(conn.get());
  if (it == conns_.end()) return;
  (void)it->second.second->Close();
  conns_.erase(it);
}

// ---- UDP toggle ----

base::Error toggleUDPConnHandler::Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) {
  // A hold diverts new flows to port 53 only; a flow to port 443 still goes to Handler.
  if (UseFallback.load() || (target.port == 53 && dnsHeld())) return FallbackHandler->Connect(conn, target);
  return Handler->Connect(conn, target);
}

base::Error toggleUDPConnHandler::ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                                            const base::AddrPort& dst) {
  // Decided anew for each datagram, so setting UseFallback also moves flows that Handler connected
  // earlier.
  if (UseFallback.load() || dnsViaFallback(conn, dst)) return FallbackHandler->ReceiveTo(conn, data, dst);
  return Handler->ReceiveTo(conn, data, dst);
}

// Keeps a port-53 flow that was connected during a hold on the fallback after the hold ends;
// udpHandler has no entry for it and would return an error.
bool toggleUDPConnHandler::dnsViaFallback(const core::UDPConnPtr& conn, const base::AddrPort& dst) const {
  if (dst.port != 53) return false;
  if (dnsHeld()) return true;
  // Other handler types cannot be asked about ownership, so their packets stay with Handler.
  auto* h = dynamic_cast<udpHandler*>(Handler.get());
  if (h == nullptr) return false;
  return !h->owns(conn);
}

bool toggleUDPConnHandler::dnsHeld() const {
  // Zero means no hold. A single load makes both tests see the same value.
  const int64_t until = dnsHoldUntil.load();
  return until != 0 && unixNowNs() < until;
}

// Replaces an earlier hold instead of adding to it, so a new call can also shorten it.
void toggleUDPConnHandler::holdDNS(base::Duration d) {
  dnsHoldUntil.store(unixNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void toggleUDPConnHandler::releaseDNSHold() { dnsHoldUntil.store(0); }

bool toggleUDPConnHandler::fallbackActive() const { return UseFallback.load() || dnsHeld(); }

void toggleUDPConnHandler::reprobed(bool working) {
  if (auto l = reprobeListener.load()) l->OnUDPReprobed(working);
}

// A non-empty reason means the route carries no UDP; an empty one means it may, and starts at most
// one re-probe per forced-off period.
void toggleUDPConnHandler::routeUDPVerdict(std::string_view reason, std::function<bool()> reprobe) {
  if (!reason.empty()) {
    bool expected = false;
    if (UseFallback.compare_exchange_strong(expected, true)) {
      routeForcedOff.store(true);
      slog::Warn("in-core re-dial: the new route carries no UDP - new UDP flows use the DNS fallback", "why",
                 reason);
      return;
    }
    bool was = false;
    // UDP was already off, so only the route's part in it is recorded. That flag lets a later
    // empty reason start a re-probe, and keeps repeated verdicts out of the log.
    if (routeForcedOff.compare_exchange_strong(was, true)) {
      slog::Info(
          "UDP route: the route carries no UDP - UDP was already on the DNS fallback; re-probed when the route may "
          "carry it again",
          "why", reason);
    }
    return;
  }
  // Returns before the flag is cleared, so a later verdict that brings a callable can still
  // re-probe.
  if (!reprobe) return;
  bool was = true;
  if (!routeForcedOff.compare_exchange_strong(was, false)) return;
  slog::Info("in-core re-dial: the new route may carry UDP again - re-probing it before UDP goes back on");
  // Runs in its own task so the caller does not wait for the probe; the captured shared pointer
  // keeps the toggle alive until it ends. UseFallback is not cleared here, so that is left to the
  // callable.
  base::Task t = base::spawn("t2s-udp-reprobe", [self = shared_from_this(), reprobe = std::move(reprobe)] {
    try {
      const bool ok = reprobe();
      self->reprobed(ok);
    } catch (...) {
      const panicLogDecision d = forkPanicLogWanted(self->reprobePanics);
      if (d.log) {
        slog::Error("recovered panic in the UDP re-probe after an in-core re-dial", "panic",
                    base::currentExceptionText(), "count", d.count, "stack", forkCappedStack());
      }
    }
  });
  t.Detach();
}

// ---- Split UDP handler ----

base::Error appleSplitUDPHandler::Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) {
  // An empty bypass_ is tested first because calling an empty std::function throws.
  if (bypass_ && bypass_(target)) return direct_->Connect(conn, target);
  return inner_->Connect(conn, target);
}

base::Error appleSplitUDPHandler::ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                                            const base::AddrPort& dst) {
  // Chosen by ownership, not by asking bypass_ again, so a changed answer cannot move a live flow
  // away from its socket.
  if (direct_->owns(conn)) return direct_->ReceiveTo(conn, data, dst);
  return inner_->ReceiveTo(conn, data, dst);
}

std::shared_ptr<core::UDPConnHandler> newAppleSplitUDPHandler(std::shared_ptr<core::UDPConnHandler> inner,
                                                              const SplitSessionPtr& split,
                                                              config::PacketSocketListenerPtr tunnelListener) {
  if (!split) return inner;
  std::function<bool()> usable;
  if (auto toggle = std::dynamic_pointer_cast<toggleUDPConnHandler>(inner)) {
    std::weak_ptr<toggleUDPConnHandler> weak = toggle;
    // The weak pointer keeps this closure from prolonging the toggle's life; a destroyed toggle
    // counts as not usable. With an inner handler of another type, usable stays empty.
    usable = [weak] {
      auto t = weak.lock();
      return t && !t->UseFallback.load();
    };
  }
  auto listener = split->DirectFirstListener(std::move(tunnelListener), std::move(usable));
  auto direct = NewUDPHandler(std::move(listener), std::chrono::seconds(30));
  return std::make_shared<appleSplitUDPHandler>(std::move(inner), std::move(direct), splitHooks().bypassUDP);
}

// ---- Contained handler ----

namespace {
std::atomic<uint64_t> handlerFaults{0};
std::atomic<bool> handlerFaultLogged{false};

// Call only from a catch block, as it reads the exception being handled. Each fault is counted,
// but only the first in the process is logged.
base::Error noteHandlerFault() {
  handlerFaults.fetch_add(1);
  std::string what = base::currentExceptionText();
  bool expected = false;
  if (handlerFaultLogged.compare_exchange_strong(expected, true)) {
    slog::Error("dropped a UDP datagram after a handler failure", "panic", what);
  }
  return base::NewError("udp handler failed: " + what);
}
}  // namespace

uint64_t udpHandlerFaults() { return handlerFaults.load(); }

base::Error containedUDPHandler::Connect(const core::UDPConnPtr& conn, const base::AddrPort& target) {
  try {
    return inner_->Connect(conn, target);
  } catch (...) {
    return noteHandlerFault();
  }
}

base::Error containedUDPHandler::ReceiveTo(const core::UDPConnPtr& conn, std::span<const uint8_t> data,
                                           const base::AddrPort& dst) {
  try {
    return inner_->ReceiveTo(conn, data, dst);
  } catch (...) {
    return noteHandlerFault();
  }
}

}  // namespace tun2socks
