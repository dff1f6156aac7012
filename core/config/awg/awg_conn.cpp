// Connections of the awg core: TCP streams with their end of life (half
// closes, the idle reap, the drain-close that waits for the peer to
// acknowledge what was sent) and the flow count behind the buffer cap; and
// UDP packet connections in the device's network.
#include <thread>

#include "core/config/awg/awg_core.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace config {
namespace {

using namespace std::chrono_literals;

// How long a connection whose app closed its write side may see no
// downlink bytes before it is flush-closed.
std::atomic<int64_t> awgIdleReapAfterMs{300000};

// What TCPSendState and WatchTCPSend need to find this connection in the user-space network: the
// network and the address pair. The shared pointer keeps the network alive for as long as the
// connection, so a drain can still query it after a rebuild has moved on to another device.
struct SendView {
  std::shared_ptr<awg::Net> net;
  base::AddrPort local, remote;
};

// Clock time as a plain integer, so that the last activity fits in an atomic. The value is only
// compared with other results of this function.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count();
}

// A stream whose two directions end separately. rclosed_ and wclosed_ record which are done, and
// maybeRelease ends the connection once both are: through a drain when there is a send view, at
// once otherwise. Objects must be owned by a shared_ptr, because the discard and drain tasks take
// shared_from_this and the idle timer takes a weak pointer.
class awgStreamConn : public base::StreamConn, public std::enable_shared_from_this<awgStreamConn> {
 public:
  awgStreamConn(base::StreamConnPtr inner, awgTransportPtr t, std::optional<SendView> view,
                std::shared_ptr<const void> drains = nullptr)
      : inner_(std::move(inner)), t_(std::move(t)), view_(std::move(view)), drains_(std::move(drains)) {}
  // The timer callback holds only a weak pointer, so an armed timer does not keep the connection
  // alive and may still be pending here.
  ~awgStreamConn() override {
    std::lock_guard<std::mutex> lk(timerMu_);
    idle_.Stop();
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    // Counted before flushing_ is looked at: the discard task waits for this count to fall to
    // zero, so that it does not take bytes from a read the app still has in progress.
    inRead_.fetch_add(1);
    if (flushing_) {
      inRead_.fetch_sub(1);
      return {0, base::ErrEOF()};
    }
    base::IoResult r = inner_->Read(buf);
    inRead_.fetch_sub(1);
    // CloseFlush wakes a blocked read with a past deadline. The app sees that as the end of the
    // stream, not as a time-out.
    if (r.err && flushing_) return {0, base::ErrEOF()};
    // Activity matters only after the write side has closed, which is when the idle reap runs.
    // Storing a timestamp is cheaper than moving the timer on each read.
    if (r.n > 0 && wclosed_) lastAct_.store(nowNs());
    return r;
  }
  base::IoResult Write(std::span<const uint8_t> data) override { return inner_->Write(data); }

  // The state moves on even when the inner close fails; the error is only passed back. If the read
  // side is already done, maybeRelease ends the connection here, otherwise the idle reap starts to
  // watch for a silent peer.
  base::Error CloseWrite() override {
    base::Error e = inner_->CloseWrite();
    wclosed_ = true;
    maybeRelease();
    if (!rclosed_) armIdleReap();
    return e;
  }

  // With a send view the inner read side stays open and is emptied by the discard task, which is
  // also how the peer's end of stream gets noticed for the drain. Without one the inner connection
  // closes its own read side.
  base::Error CloseRead() override {
    if (view_) {
      rclosed_ = true;
      startDiscard();
      maybeRelease();
      return {};
    }
    base::Error e = inner_->CloseRead();
    rclosed_ = true;
    maybeRelease();
    return e;
  }

  base::Error Close() override {
    // Close can be reached from the app, the drain and the idle reap, so the exchange lets the
    // flow be retired only once. A connection without a transport was never counted.
    if (!closed_.exchange(true) && t_) t_->retireFlow();
    stopIdleReap();
    return inner_->Close();
  }

  // The drain-close of a connection both of whose directions are done:
  // fires once the connection is closed.  Without a send view it closes at
  // once.
  base::SignalPtr DrainClose() {
    if (!view_) {
      Close();
      drained_->Fire();
      return drained_;
    }
    // Returns without waiting. Later calls start no second drain and get the same signal.
    drainClose();
    return drained_;
  }
  void StartDiscard() {
    if (view_) startDiscard();
  }
  bool ClosedHere() const { return closed_.load(); }
  bool HasSendView() const { return view_.has_value(); }

  // Closes the write side, stops reads and closes once the peer has what
  // was sent.
  base::Error CloseFlush() {
    if (!view_) return Close();
    // Only the first call does the work; flushing_ is never reset.
    if (closed_ || flushing_.exchange(true)) return {};
    stopIdleReap();
    if (!wclosed_.exchange(true)) inner_->CloseWrite();
    rclosed_ = true;
    // One second after the clock's epoch is long past, so a blocked read returns at once.
    // flushing_ must already be set, or that read would hand the time-out to the app. The discard
    // task started by drainClose clears this deadline again.
    inner_->SetReadDeadline(base::TimePoint{} + 1s);
    drainClose();
    return {};
  }

  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  // Called after either flag is set, so whichever direction ends second triggers the release.
  void maybeRelease() {
    if (!rclosed_ || !wclosed_) return;
    if (view_) {
      drainClose();
    } else {
      Close();
    }
  }

  void armIdleReap() {
    lastAct_.store(nowNs());
    rearmIdleReap(std::chrono::milliseconds(awgIdleReapAfterMs.load()));
    // Checked again after arming: a close that ran in between stopped the previous timer and would
    // have missed this one.
    if (closed_ || rclosed_) stopIdleReap();
  }
  void rearmIdleReap(base::Duration d) {
    std::weak_ptr<awgStreamConn> weak = weak_from_this();
    std::lock_guard<std::mutex> lk(timerMu_);
    idle_.Stop();
    idle_ = base::Timer::After(d, [weak] {
      if (auto c = weak.lock()) c->idleReapFire();
    });
  }
  // Reads do not move the timer, so it may fire early and must work out what is left. With a limit
  // of 300 s and the last bytes 200 s after arming, it fires with 100 s elapsed and rearms for
  // another 200 s. The clamp to zero covers a read that stores a newer time during the
  // subtraction.
  void idleReapFire() {
    if (closed_ || rclosed_) return;
    auto idle = std::chrono::milliseconds(awgIdleReapAfterMs.load());
    auto elapsed = std::chrono::nanoseconds(std::max<int64_t>(0, nowNs() - lastAct_.load()));
    if (elapsed < idle) {
      rearmIdleReap(idle - elapsed);
      return;
    }
    CloseFlush();
  }
  void stopIdleReap() {
    std::lock_guard<std::mutex> lk(timerMu_);
    idle_.Stop();
  }

  // Reads and drops whatever still arrives, in one task per connection. The task holds a shared
  // pointer, so the connection lives until the read loop ends.
  void startDiscard() {
    std::call_once(discOnce_, [&] {
      auto self = shared_from_this();
      base::spawn("awg-discard", [self] {
        std::vector<uint8_t> buf(16 * 1024);
        while (true) {
          // Gives the app's reads about 5 s (5000 sleeps of 1 ms) to leave before reading anyway.
          for (int i = 0; i < 5000 && self->inRead_.load() > 0; i++) base::SleepFor(1ms);
          // A deadline left by the app or by CloseFlush would otherwise end each read at once.
          self->inner_->SetReadDeadline(std::nullopt);
          while (true) {
            auto r = self->inner_->Read(buf);
            if (!r.err) continue;
            if (base::errors::Is(r.err, base::ErrEOF())) {
              self->discEOF_ = true;
              return;
            }
            // A time-out on an open connection means a deadline was set again, so the outer loop
            // clears it and goes on. Other errors end the task without setting discEOF_.
            if (base::IsTimeout(r.err) && !self->closed_) break;
            return;
          }
        }
      }).Detach();
    });
  }

  // The engine instance this connection drains under has stopped, or its
  // session is over.
  bool drainsEnded() const {
    if (!drains_) return false;
    auto h = runtimeHooks();
    return h && h->flowDrainsEnded && h->flowDrainsEnded(drains_.get());
  }

  // Needs view_, which callers check first. It closes on the spot if there is nothing to wait for,
  // otherwise a task polls the send state. The discard starts first so that the peer's end of
  // stream can be seen meanwhile.
  void drainClose() {
    std::call_once(drainOnce_, [&] {
      startDiscard();
      auto st = view_->net->TCPSendState(view_->local, view_->remote);
      bool now = closed_ || !st.found || st.sendFinished || (st.peerClosed && discEOF_) || drainsEnded();
      if (now) {
        Close();
        drained_->Fire();
        return;
      }
      auto self = shared_from_this();
      base::spawn("awg-drain", [self] {
        auto release = self->view_->net->WatchTCPSend(self->view_->local, self->view_->remote);
        // Session end, a core switch or the instance's retirement stops the
        // drain through the process's flow-drain registry.
        auto stop = base::Signal::Make();
        std::function<void()> unregister = [] {};
        if (auto h = runtimeHooks(); h && h->flowDrainAdd) {
          unregister = h->flowDrainAdd(self->drains_.get(), [stop] { stop->Fire(); });
        }
        // Asked again after registering, so an end that fell between the first check and the
        // registration still stops the drain.
        if (self->drainsEnded()) stop->Fire();
        auto start = base::Clock::now(), progress = start;
        uint64_t prev = 0;
        base::Duration backoff = 5ms;
        while (!self->closed_) {
          // Serves as both the pause between polls and the way to stop early.
          if (stop->WaitFor(backoff)) break;
          auto s = self->view_->net->TCPSendState(self->view_->local, self->view_->remote);
          if (!s.found || s.sendFinished || (s.peerClosed && self->discEOF_)) break;
          auto now = base::Clock::now();
          if (s.ackAdvances != prev) {
            prev = s.ackAdvances;
            progress = now;
          }
          // Gives up after 30 s in which ackAdvances did not change, or after 300 s in total, so a
          // slow peer that keeps acknowledging gets the longer limit.
          if (now - progress >= 30s || now - start >= 300s) break;
          // The waits grow as 5, 10, 20, 40, 80, 160 and then stay at 250 ms.
          backoff = std::min<base::Duration>(backoff * 2, 250ms);
        }
        self->Close();
        unregister();
        release();
        // Fired last, so whoever waits on the signal finds the connection closed and the drain
        // unregistered.
        self->drained_->Fire();
      }).Detach();
    });
  }

  base::StreamConnPtr inner_;
  awgTransportPtr t_;
  std::optional<SendView> view_;
  std::shared_ptr<const void> drains_;  // the engine instance's drains record, or none
  std::atomic<bool> closed_{false}, rclosed_{false}, wclosed_{false}, flushing_{false}, discEOF_{false};
  std::atomic<int> inRead_{0};
  std::atomic<int64_t> lastAct_{0};
  std::once_flag discOnce_, drainOnce_;
  base::SignalPtr drained_ = base::Signal::Make();
  std::mutex timerMu_;
  base::Timer idle_;
};

// A UDP socket of the device's network, opened in the family of the
// device's addresses (IPv4 when it has one).
class awgPacketConn : public base::PacketSocket {
 public:
  awgPacketConn(base::PacketSocketPtr sock, bool v4) : sock_(std::move(sock)), v4_(v4) {}
  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    base::ReadFromResult r = sock_->ReadFrom(buf);
    // The socket may have timed out on an older, earlier deadline. rearm tells that apart from a
    // real time-out, and the read is tried once more.
    if (r.err && base::IsTimeout(r.err) && rd_.rearm(readApply())) r = sock_->ReadFrom(buf);
    return r;
  }
  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    // An IPv4-mapped IPv6 destination counts as IPv4 and is sent in its unmapped form.
    bool want4 = to.ip.Unmap().Is4();
    if (want4 != v4_) {
      return {0, base::Errorf("awg: no {} address on the tunnel for {}", want4 ? "IPv4" : "IPv6", to.String())};
    }
    base::AddrPort dst = to;
    dst.ip = to.ip.Unmap();
    base::IoResult r = sock_->WriteTo(data, dst);
    // Retried only if no byte went out, so a datagram is not sent twice.
    if (r.n == 0 && r.err && base::IsTimeout(r.err) && wr_.rearm(writeApply())) r = sock_->WriteTo(data, dst);
    return r;
  }
  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    return sock_->Close();
  }
  base::NetAddr LocalAddr() const override { return sock_->LocalAddr(); }
  base::Error SetDeadline(base::Deadline d) override {
    // Both deadlines are attempted even if the first fails; the write error is the one reported
    // when both do.
    base::Error w = SetWriteDeadline(d);
    base::Error r = SetReadDeadline(d);
    return w ? w : r;
  }
  base::Error SetReadDeadline(base::Deadline d) override { return rd_.set(d, readApply()); }
  base::Error SetWriteDeadline(base::Deadline d) override { return wr_.set(d, writeApply()); }

 private:
  awgLazyDeadline::Apply readApply() {
    return [this](base::Deadline d) { return sock_->SetReadDeadline(d); };
  }
  awgLazyDeadline::Apply writeApply() {
    return [this](base::Deadline d) { return sock_->SetWriteDeadline(d); };
  }

  base::PacketSocketPtr sock_;
  bool v4_;
  std::atomic<bool> closed_{false};
  awgLazyDeadline rd_, wr_;
};

std::optional<base::AddrPort> addrOf(const base::NetAddr& a) { return base::AddrPort::Parse(a.String()); }

}  // namespace

// With 10 s armed, a wish for 12 s is only remembered, while 8 s is applied at once because the
// socket would otherwise wake too late.
base::Error awgLazyDeadline::set(base::Deadline t, const Apply& apply) {
  std::lock_guard lk(mu_);
  want_ = t;
  if (!t) return {};  // none wanted: the armed deadline fires once, then none
  if (!armed_ || *t < *armed_) {
    armed_ = t;
    return apply(t);
  }
  return {};
}

// With no deadline wanted, this clears the one on the socket. It also returns false when applying
// fails, so the caller reports the time-out instead of retrying.
bool awgLazyDeadline::rearm(const Apply& apply) {
  std::lock_guard lk(mu_);
  if (want_ && base::Clock::now() >= *want_) return false;
  armed_ = want_;
  return !apply(want_);
}

base::StreamConnPtr newAWGStreamConn(base::StreamConnPtr inner, awgTransportPtr t, std::shared_ptr<awg::Net> net,
                                     std::shared_ptr<const void> drains) {
  std::optional<SendView> view;
  // Read before inner is moved into the connection. If either address does not parse, or there is
  // no network, the connection gets no send view and closes without draining.
  auto l = addrOf(inner->LocalAddr()), r = addrOf(inner->RemoteAddr());
  if (net && l && r) view = SendView{std::move(net), *l, *r};
  return std::make_shared<awgStreamConn>(std::move(inner), std::move(t), std::move(view), std::move(drains));
}

namespace {
awgStreamConn* asAWGStream(const base::StreamConnPtr& c) { return dynamic_cast<awgStreamConn*>(c.get()); }
}  // namespace

// A connection of another type is closed directly, and the returned signal has already fired.
base::SignalPtr awgDrainClose(const base::StreamConnPtr& c) {
  if (auto* s = asAWGStream(c)) return s->DrainClose();
  c->Close();
  auto done = base::Signal::Make();
  done->Fire();
  return done;
}

void awgStartDiscard(const base::StreamConnPtr& c) {
  if (auto* s = asAWGStream(c)) s->StartDiscard();
}

bool awgClosedHere(const base::StreamConnPtr& c) {
  auto* s = asAWGStream(c);
  return s && s->ClosedHere();
}

bool awgHasSendView(const base::StreamConnPtr& c) {
  auto* s = asAWGStream(c);
  return s && s->HasSendView();
}

// No transport and no send view: the connection is not counted as a flow and closes without a
// drain.
base::StreamConnPtr newAWGDirectConn(base::StreamConnPtr inner) {
  return std::make_shared<awgStreamConn>(std::move(inner), nullptr, std::nullopt);
}

// Takes the first IPv4 address, or the first address of the list if there is none. That choice
// fixes the family the socket can send to; port 0 leaves the port to the network.
base::Result<base::PacketSocketPtr> newAWGPacketConn(awg::Net& net, const std::vector<base::IPAddr>& locals) {
  std::optional<base::IPAddr> local;
  for (const auto& l : locals) {
    if (l.Unmap().Is4()) {
      local = l.Unmap();
      break;
    }
  }
  if (!local && !locals.empty()) local = locals[0];
  if (!local) return base::NewError("awg: the tunnel has no usable local address for UDP");
  auto s = net.ListenUDPAddrPort({*local, 0});
  if (!s) return base::Wrap(fmt::format("awg: open UDP socket on {}", local->String()), s.error());
  return base::PacketSocketPtr(std::make_shared<awgPacketConn>(*s, local->Is4()));
}

}  // namespace config
