/*
 * Builds, runs and retires the object that passes packets between a TUN writer and the user-space
 * stack. ConnectVestrelTunnel checks its arguments and turns a failing newTunnel into an error
 * record. The output function and flow handlers that newTunnel registers are process-wide, so it
 * works under buildLock and puts an earlier output back if it fails. Uplink packets go through
 * Write into the stack, and the stack's own packets come out through writeTunOutput. The
 * isConnected flag lets just one of Disconnect and discard tear a tunnel down, and stackClosing
 * makes the next build wait for the old stack.
 */
#include "core/tun2socks/tunnel.h"

#include <mutex>

#include "core/config/routelog/corelog.h"
#include "core/config/supervision/reconnect_state.h"
#include "core/config/supervision/session_end.h"
#include "core/config/supervision/session_traffic.h"
#include "core/connectivity/connectivity.h"
#include "core/connectivity/deferred_udp.h"
#include "core/tun2socks/dnsfallback.h"
#include "core/tun2socks/hooks.h"
#include "core/tun2socks/ipv6_refusal.h"
#include "core/tun2socks/tcp_handler.h"
#include "core/tun2socks/tunnel_internal.h"
#include "core/tun2socks/udp_handler.h"
#include "packetstack/lwip_stack.h"
#include "platform/base/log.h"
#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace tun2socks {

std::atomic<uint64_t> SessionTrafficUp{0};
std::atomic<uint64_t> SessionTrafficDown{0};
std::atomic<bool> stackClosing{false};
std::atomic<int> stackCloseWaitTries{150};

// Relaxed order is enough here: the counters only add up bytes and publish no other data.
void addTrafficUp(uint64_t n) { SessionTrafficUp.fetch_add(n, std::memory_order_relaxed); }
void addTrafficDown(uint64_t n) { SessionTrafficDown.fetch_add(n, std::memory_order_relaxed); }
uint64_t tunnelByteCount() { return SessionTrafficUp.load() + SessionTrafficDown.load(); }

namespace {

// Held by a build from the output registration to its end, and by discard while it compares its
// own writer with the current one.
std::mutex buildLock;
TunWriterPtr currentTunWriter;  // guarded by buildLock

std::mutex startCountMu;
uint64_t startCount = 0;

void countTunnelStart() {
  std::lock_guard lk(startCountMu);
  ++startCount;
}

const base::Error& errStackClosed() {
  // Allocated once and never freed, so the reference stays valid for threads that still write
  // while static objects are being destroyed.
  static const base::Error* e = new base::Error(base::NewError("failed to write, network stack closed"));
  return *e;
}

const base::Error& errPreviousStillClosing() {
  static const base::Error* e = new base::Error(platerrors::AsError(
      platerrors::NewPlatformError(platerrors::InternalError, "previous tunnel is still shutting down; please try again")));
  return *e;
}

// Packets the packet loop could not hand on because something failed
// unexpectedly (never because of what a packet holds).
std::atomic<uint64_t> writeFaults{0};
// Turns true at the first fault in the process: that one is logged, later ones only add to
// writeFaults.
std::atomic<bool> writeFaultLogged{false};

constexpr base::Duration kUDPIdleTimeout = std::chrono::seconds(30);
constexpr base::Duration kDNSHold = std::chrono::seconds(30);
constexpr base::Duration kStackCloseWait = std::chrono::seconds(3);

base::IoResult writeTunOutput(TunWriter& w, std::span<const uint8_t> packet) {
  base::IoResult r = fkTunOutWrite(w, packet);
  // Adds the packet's own size, not the count in the result, which a TunWriter does not vouch for.
  // Packets matched by appleSplitDirectPacket stay out of the session count; Write makes the same
  // test with true for the uplink.
  if (!appleSplitDirectPacket(packet, false)) addTrafficDown(packet.size());
  return r;
}

void startSessionTraffic() {
  const config::TrafficCounts c = config::BeginSessionTraffic();
  // The counters start from what BeginSessionTraffic returns, which need not be zero. They are set
  // before the activity source is installed, so its first reading already includes them.
  SessionTrafficUp.store(c.up);
  SessionTrafficDown.store(c.down);
  setTunnelActivitySource(tunnelByteCount);
}

// The client's stream dialer, asked anew at every dial.
config::StreamDialerPtr clientStreamDialer(const vestrel::ClientPtr& client) {
  auto d = std::make_shared<config::StreamDialer>();
  if (const auto& inner = client->StreamDialer()) {
    d->ConnType = inner->ConnType;
    d->FirstHop = inner->FirstHop;
  }
  // The dial function holds the client weakly, so a registered TCP handler does not extend the
  // client's life through it. Each dial locks the client for its own duration, and fails with an
  // error once the client is gone.
  std::weak_ptr<vestrel::Client> weak = client;
  d->Dial = [weak](const base::Context& ctx, std::string_view address) -> base::Result<base::StreamConnPtr> {
    auto c = weak.lock();
    if (!c) return base::NewError("client is gone");
    return c->DialStream(ctx, address);
  };
  return d;
}

class vestreltunnel final : public Tunnel, public std::enable_shared_from_this<vestreltunnel> {
 public:
  TunWriterPtr tunWriter;
  core::LWIPStackPtr lwipStack;
  std::atomic<bool> isConnected{false};
  std::shared_ptr<toggleUDPConnHandler> udpHandler;
  std::mutex clientMu;
  vestrel::ClientPtr client;
  SplitSessionPtr appleSplit;
  // The client's packet listener, kept for UDP re-measures after the client
  // was dropped.
  config::PacketSocketListenerPtr udpListener;

  base::IoResult Write(std::span<const uint8_t> packet) override {
    if (!isConnected.load()) return {0, errStackClosed()};
    try {
      // The refusal comes before counting and before the stack, so a refused packet of 60 bytes
      // returns 60 without an error and leaves SessionTrafficUp unchanged.
      if (fkRefuseIPv6Packet(*tunWriter, packet)) return {packet.size(), {}};
      if (!appleSplitDirectPacket(packet, true)) addTrafficUp(packet.size());
      return lwipStack->Write(packet);
    } catch (...) {
      // No exception may leave Write, or one bad packet would end the caller's packet loop. The
      // packet is dropped and reported as zero bytes with an error.
      writeFaults.fetch_add(1);
      bool expected = false;
      if (writeFaultLogged.compare_exchange_strong(expected, true)) {
        slog::Error("dropped a packet from the TUN after an unexpected failure", "panic",
                    base::currentExceptionText());
      }
      return {0, base::NewError("packet dropped")};
    }
  }

  bool IsConnected() override { return isConnected.load(); }

  bool UpdateUDPSupport() override {
    static panicLogGate gate;
    try {
      // Cancelled before the check starts, because the deferred verdict's callback writes the same
      // UseFallback flag that this measurement is about to set.
      connectivity::CancelDeferredUDPVerdict();
      base::Error err = connectivity::CheckUDPConnectivityWithDNS(udpListener, connectivity::udpCheckResolver());
      // An error from the check means UDP does not work, hence fallback on. The flag is set before
      // the DNS hold is released, so that released queries already take the new route; the catch
      // branch keeps the same order.
      udpHandler->UseFallback.store(static_cast<bool>(err));
      udpHandler->releaseDNSHold();
      return !err;
    } catch (...) {
      udpHandler->UseFallback.store(true);
      udpHandler->releaseDNSHold();
      const panicLogDecision d = forkPanicLogWanted(gate);
      if (d.log) {
        slog::Error("recovered panic in UpdateUDPSupport; reporting UDP unsupported", "panic",
                    base::currentExceptionText(), "count", d.count, "stack", forkCappedStack());
      }
      return false;
    }
  }

  void Disconnect() override {
    bool expected = true;
    // The exchange lets one caller through and makes Write refuse packets from here on. A second
    // Disconnect, or one after discard, returns without touching anything.
    if (!isConnected.compare_exchange_strong(expected, false)) return;
    config::WriteSessionTraffic(SessionTrafficUp.load(), SessionTrafficDown.load());
    config::OnVPNClose();
    if (appleSplit) appleSplit->Close();
    (void)tunWriter->Close();

    // Set before the task exists, so a build that starts right now already sees the closing stack
    // and waits.
    stackClosing.store(true);
    auto done = base::Signal::Make();
    core::LWIPStackPtr stack = lwipStack;
    // The task owns copies of the stack and the signal, so both outlive this call, and the tunnel
    // itself, if the close takes longer than the wait below.
    base::Task closer = base::spawn("t2s-stack-close", [stack, done] {
      try {
        (void)stack->Close();
      } catch (...) {
        slog::Error("lwipStack.Close failed", "panic", base::currentExceptionText());
      }
      // Cleared even when Close threw, since a flag left set would make later builds give up. It
      // is cleared before the signal fires, so a Disconnect that returns in time leaves it false.
      stackClosing.store(false);
      done->Fire();
    });
    if (!closer.Joinable()) {
      // No task: close here.
      (void)stack->Close();
      stackClosing.store(false);
      done->Fire();
    } else {
      closer.Detach();
    }
    if (!done->WaitFor(kStackCloseWait)) {
      slog::Warn("lwipStack.Close timed out; tun already released, continuing teardown");
    }
    slog::Info("T2SGUARD " + core::GuardStats());

    vestrel::ClientPtr c;
    {
      std::lock_guard lk(clientMu);
      // Moved out under the lock, so that EndSession runs without holding clientMu.
      c = std::move(client);
    }
    if (c) {
      if (base::Error e = c->EndSession()) slog::Error("failed to end backend Client session", "err", e);
    }
  }

  // Retires a tunnel a newer one superseded.
  void discard(bool keepWriter) {
    bool same = false;
    {
      std::lock_guard lk(buildLock);
      // True when no later build has replaced this tunnel's writer. Only then does `keepWriter`
      // matter: the registered output function still writes through it. A superseded writer is
      // closed whatever the flag says.
      same = currentTunWriter == tunWriter;
    }
    bool expected = true;
    if (!isConnected.compare_exchange_strong(expected, false)) return;
    if (same && keepWriter) {
      slog::Warn(
          "T2SGUARD discard kept its writer OPEN: it is the current global OutputFn under a published device "
          "(late-registration stomp) - leaking the dup'd fd until process retirement rather than closing the file "
          "that device's downstream writes through");
    } else {
      (void)tunWriter->Close();
    }
    vestrel::ClientPtr c;
    {
      std::lock_guard lk(clientMu);
      c = std::move(client);
    }
    if (c) {
      if (base::Error e = c->EndSession()) slog::Error("discard: failed to end backend Client session", "err", e);
    }
    slog::Info("T2SGUARD scoped-discarded a superseded tunnel");
  }
};

void applyDeferredUDPVerdict(const std::weak_ptr<toggleUDPConnHandler>& weak, const base::Error& err) {
  // The callback holds the toggle weakly: a verdict that arrives after the tunnel is gone does
  // nothing.
  auto toggle = weak.lock();
  if (!toggle) return;
  if (err) {
    toggle->UseFallback.store(true);
    toggle->releaseDNSHold();
    slog::Warn("deferred UDP verdict: unsupported - new UDP flows use the DNS fallback", "err", err);
    config::LogDeferredUDPVerdict(err);
  } else {
    toggle->releaseDNSHold();
    slog::Info("deferred UDP verdict: supported - DNS back on the UDP path");
  }
}

base::Result<std::shared_ptr<vestreltunnel>> newTunnel(const vestrel::ClientPtr& client, bool udpEnabled,
                                                       const TunWriterPtr& tunWriter) {
  startSessionTraffic();
  config::ClearStaleReconnectState();
  if (!tunWriter) return base::NewError("must provide a TUN writer");
  if (base::Error e = client->StartSession()) return base::Wrap("failed to start backend Client session", e);

  // From here on a failing build ends the client's session.
  struct sessionGuard {
    vestrel::ClientPtr c;
    bool keep = false;
    ~sessionGuard() {
      if (!keep) (void)c->EndSession();
    }
  } guard{client};

  // Counted before the wait below, so a build refused because of a closing stack still counts as a
  // start.
  countTunnelStart();

  const int tries = stackCloseWaitTries.load();
  // Polls in steps of 100 ms: 150 tries make 15 s, 2 tries 200 ms. The wait runs before buildLock
  // is taken, so it does not block other users of that lock.
  for (int i = 0; i < tries && stackClosing.load(); ++i) base::SleepFor(std::chrono::milliseconds(100));
  if (stackClosing.load()) {
    slog::Error("previous lwIP stack is still closing after 15s; refusing to build an overlapping stack");
    return errPreviousStillClosing();
  }

  std::lock_guard lk(buildLock);
  const core::OutputFn prevOutput = core::CurrentOutputFn();
  const TunWriterPtr prevWriter = currentTunWriter;
  bool complete = false;
  // Puts the earlier output function, checksum setting and writer back together unless the build
  // completed. It does nothing when no output was registered before. It refers to the locals
  // above, which outlive it because they are declared first.
  struct restoreGuard {
    const core::OutputFn& prevOutput;
    const TunWriterPtr& prevWriter;
    bool& complete;
    ~restoreGuard() {
      if (complete || !prevOutput) return;
      core::RegisterOutputFn(prevOutput);
      core::SetTCPChecksumOffload(prevWriter && prevWriter->CompletesTCPChecksums());
      currentTunWriter = prevWriter;
      slog::Warn("T2SGUARD newTunnel did not complete - restored the previous chain's output registration");
    }
  } restore{prevOutput, prevWriter, complete};

  TunWriterPtr w = tunWriter;
  // The function keeps its own reference to the writer, so the writer object lives as long as the
  // registration does.
  core::RegisterOutputFn([w](std::span<const uint8_t> packet) { return writeTunOutput(*w, packet); });
  core::SetTCPChecksumOffload(w->CompletesTCPChecksums());

  auto stack = core::NewLWIPStack();
  if (!stack) return stack.error();

  SplitSessionPtr split;
  // Without the hook `split` stays null, and the client's dialer is then used unwrapped.
  if (auto make = splitHooks().newSession) split = make(SplitDirectPaths{});

  const config::PacketSocketListenerPtr listener = client;  // the client opens the tunnel's sockets
  const config::PacketListenerPtr measured = client->PacketListener();
  auto proxyUDP = NewUDPHandler(listener, kUDPIdleTimeout);
  auto toggle = std::make_shared<toggleUDPConnHandler>(proxyUDP, nullptr);
  std::weak_ptr<toggleUDPConnHandler> weakToggle = toggle;
  // The toggle owns this handler, so the handler's callback refers back to it weakly; a strong
  // reference would form a cycle.
  toggle->FallbackHandler = dnsfallback::NewUDPHandlerWithActive([weakToggle] {
    auto t = weakToggle.lock();
    return t && t->fallbackActive();
  });
  toggle->UseFallback.store(!udpEnabled);

  if (udpEnabled) {
    // The hold starts before the callback is attached, because the verdict may come at once and
    // its release must find the hold in place. With no verdict pending, the hold is lifted
    // straight away.
    toggle->holdDNS(kDNSHold);
    const bool pending = connectivity::AttachDeferredUDPVerdict(
        measured ? config::PacketSocketListenerPtr(measured) : listener,
        [weakToggle](const base::Error& err) { applyDeferredUDPVerdict(weakToggle, err); });
    if (!pending) toggle->releaseDNSHold();
  }

  auto t = std::make_shared<vestreltunnel>();
  t->tunWriter = tunWriter;
  t->lwipStack = *stack;
  t->isConnected.store(true);
  t->udpHandler = toggle;
  t->client = client;
  t->appleSplit = split;
  t->udpListener = measured ? config::PacketSocketListenerPtr(measured) : listener;

  std::weak_ptr<vestreltunnel> weakTunnel = t;
  // The sink outlives this build, so it holds the toggle and the tunnel weakly. The inner function
  // is the re-probe handed to routeUDPVerdict; it reports false once the tunnel is gone.
  setUDPRouteSink([weakToggle, weakTunnel](std::string_view reason) {
    auto toggle = weakToggle.lock();
    if (!toggle) return;
    toggle->routeUDPVerdict(reason, [weakTunnel] {
      auto tun = weakTunnel.lock();
      return tun && tun->UpdateUDPSupport();
    });
  });

  config::StreamDialerPtr dialer = clientStreamDialer(client);
  if (split) dialer = split->StreamDialer(dialer);
  core::RegisterTCPConnHandler(NewTCPHandler(dialer));
  core::RegisterUDPConnHandler(
      std::make_shared<containedUDPHandler>(newAppleSplitUDPHandler(toggle, split, listener)));

  // Reached only when everything is registered: from here neither guard undoes the build, and the
  // next build sees this writer as the previous one.
  currentTunWriter = tunWriter;
  complete = true;
  guard.keep = true;
  return t;
}

}  // namespace

uint64_t tunnelStartCount() {
  std::lock_guard lk(startCountMu);
  return startCount;
}

void NoteTunnelStart() { countTunnelStart(); }

ConnectVestrelTunnelResult ConnectVestrelTunnel(TunWriterPtr tunWriter, vestrel::ClientPtr client, bool udpEnabled) {
  if (!tunWriter) return {nullptr, platerrors::NewPlatformError(platerrors::InternalError, "must provide a TunWriter")};
  if (!client) {
    return {nullptr, platerrors::NewPlatformError(platerrors::InternalError, "must provide a client instance")};
  }
  // A starting value only; the result of newTunnel or the caught exception replaces it.
  base::Result<std::shared_ptr<vestreltunnel>> r = base::NewError("tunnel build did not run");
  try {
    r = newTunnel(client, udpEnabled, tunWriter);
  } catch (...) {
    r = base::NewError("tunnel build failed: " + base::currentExceptionText());
  }
  if (!r) {
    auto e = platerrors::NewPlatformError(platerrors::SetupTrafficHandlerFailed,
                                          "failed to connect Vestrel to the TUN device");
    // The outer code names the failed step, and the cause keeps the build's own error, such as the
    // one for a stack still closing.
    e->Cause = platerrors::ToPlatformError(r.error());
    return {nullptr, e};
  }
  return {*r, nullptr};
}

void SetUDPReprobeListener(const TunnelPtr& tunnel, UDPReprobeListenerPtr listener) {
  // The cast gives null for a null pointer or for another Tunnel implementation, and the call then
  // has no effect.
  auto t = std::dynamic_pointer_cast<vestreltunnel>(tunnel);
  if (!t || !t->udpHandler) return;
  t->udpHandler->reprobeListener.store(std::move(listener));
}

void DiscardLeakedTunnel(const TunnelPtr& tunnel, bool keepWriter) {
  try {
    auto t = std::dynamic_pointer_cast<vestreltunnel>(tunnel);
    if (!t || !t->isConnected.load()) return;
    t->discard(keepWriter);
  } catch (...) {
    slog::Error("panic in DiscardLeakedTunnel", "panic", base::currentExceptionText());
  }
}

}  // namespace tun2socks

namespace tun2socks {

// Defined in this file because vestreltunnel is in its unnamed namespace and cannot be named
// elsewhere.
core::LWIPStackPtr tunnelStack(const TunnelPtr& t) {
  auto v = std::dynamic_pointer_cast<vestreltunnel>(t);
  return v ? v->lwipStack : nullptr;
}

std::shared_ptr<toggleUDPConnHandler> tunnelToggle(const TunnelPtr& t) {
  auto v = std::dynamic_pointer_cast<vestreltunnel>(t);
  return v ? v->udpHandler : nullptr;
}

}  // namespace tun2socks
