#include "core/tun2socks/tcp_handler.h"

#include <array>
#include <mutex>

#include "core/tun2socks/buffer_pool.h"
#include "core/tun2socks/hooks.h"
#include "platform/base/context.h"
#include "platform/base/log.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"

namespace tun2socks {

std::atomic<int64_t> appResetWriteWaitMs{0};
std::atomic<int64_t> maxPendingDials{0};

namespace {
std::atomic<int64_t> pendingDials{0};
// When the last refusal was logged (steady ns); refusals are logged at most
// once per kRefusalLogEvery.
std::atomic<int64_t> lastRefusalLog{0};
constexpr std::chrono::seconds kRefusalLogEvery{10};
}  // namespace

int64_t pendingDialLimit() {
  const int64_t n = maxPendingDials.load();
  return n > 0 ? n : 1024;
}

int64_t pendingDialCount() { return pendingDials.load(); }

base::Duration appResetWriteWait() {
  const int64_t ms = appResetWriteWaitMs.load();
  if (ms == 0) return std::chrono::seconds(300);
  return std::chrono::milliseconds(ms);
}

namespace {

// What a copy reads into while it waits for a source that cannot wait
// without a buffer (base::ReadWaiter): small, on the copying task's own
// stack.  An idle flow's two relay tasks wait here, so
// the probe sets how deep their stacks stay: at 2 KiB each reached one page
// further (about 6 MiB more with 1,000 idle flows through the engine).
constexpr size_t kProbeBytes = 1024;
constexpr size_t kRelayTaskStack = 128 * 1024;

// Writes all of `data`; returns the count written and the error.
base::IoResult writeAll(base::StreamConn& dst, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    base::IoResult w = dst.Write(data.subspan(done));
    done += w.n;
    if (w.err) return {done, w.err};
    if (w.n == 0) return {done, base::NewError("short write")};
  }
  return {done, {}};
}

}  // namespace

namespace {

// The relay buffer: one of `pool`'s when it lends buffers of this size, else
// one of its own.
struct relayBuffer {
  std::unique_ptr<uint8_t[]> own;
  BufferPool::Lease lease;
  std::span<uint8_t> buf;

  relayBuffer(size_t size, BufferPool* pool) {
    if (pool != nullptr && pool->bufferSize() == size) {
      lease = pool->Borrow();
      buf = lease.span();
    } else {
      own.reset(new uint8_t[size]);
      buf = std::span<uint8_t>(own.get(), size);
    }
  }
};

// Reads into `buf` and writes what came until a read leaves it part empty
// (the burst is over) or the copy ends; `done` tells which.
base::IoResult copyBurst(base::StreamConn& dst, base::StreamConn& src, std::span<uint8_t> buf, size_t& total,
                         bool& done) {
  for (;;) {
    base::IoResult r = src.Read(buf);
    if (r.n > 0) {
      base::IoResult w = writeAll(dst, buf.first(r.n));
      total += w.n;
      if (w.err) {
        done = true;
        return {total, w.err};
      }
    }
    if (r.err) {
      done = true;
      if (base::errors::Is(r.err, base::ErrEOF())) return {total, {}};
      return {total, r.err};
    }
    if (r.n < buf.size()) return {total, {}};
  }
}

}  // namespace

base::IoResult relayCopy(base::StreamConn& dst, base::StreamConn& src, size_t bufSize, BufferPool* pool) {
  size_t total = 0;
  if (auto* waiter = dynamic_cast<base::ReadWaiter*>(&src); waiter != nullptr) {
    // The source can wait for input without a buffer: wait there, then read
    // the whole burst into the relay buffer, so that it leaves in as few
    // writes as the buffer allows.
    for (;;) {
      waiter->WaitReadable();
      relayBuffer b(bufSize, pool);
      bool done = false;
      base::IoResult r = copyBurst(dst, src, b.buf, total, done);
      if (done) return r;
    }
  }
  std::array<uint8_t, kProbeBytes> probe;
  const size_t probeLen = std::min(bufSize, kProbeBytes);
  for (;;) {
    // Wait for data holding nothing but the probe.
    base::IoResult r = src.Read(std::span<uint8_t>(probe.data(), probeLen));
    if (r.n > 0) {
      base::IoResult w = writeAll(dst, std::span<const uint8_t>(probe.data(), r.n));
      total += w.n;
      if (w.err) return {total, w.err};
    }
    if (r.err) {
      if (base::errors::Is(r.err, base::ErrEOF())) return {total, {}};
      return {total, r.err};
    }
    if (r.n < probeLen || bufSize <= probeLen) continue;  // the burst is over

    // More is waiting: borrow the relay buffer while reads keep filling it.
    relayBuffer b(bufSize, pool);
    bool done = false;
    r = copyBurst(dst, src, b.buf, total, done);
    if (done) return r;
  }
}

base::IoResult copyOneWay(base::StreamConn& dst, base::StreamConn& src, bool uplink) {
  const config::RelayCopySizes sizes = RelayCopyBuffers();
  const int size = uplink ? sizes.up : sizes.down;
  base::IoResult r;
  if (size >= 1 && size <= 32767) {
    r = relayCopy(dst, src, static_cast<size_t>(size), nullptr);
  } else {
    r = relayCopy(dst, src, tcpRelayPool().bufferSize(), &tcpRelayPool());
  }
  if (!uplink) {
    auto* app = dynamic_cast<core::TCPConn*>(&dst);
    if (app != nullptr && RelayResetsFlow(r.err)) {
      app->Abort();
    } else {
      (void)dst.CloseWrite();
    }
  } else if (base::errors::Is(r.err, base::ErrClosed())) {
    // The app's flow is gone under the relay (aborted, or its stack
    // closed): nothing can reach the app any more, and a server that stays
    // silent would keep the downlink waiting for good.  Closed whole.
    (void)dst.Close();
  } else if (!base::errors::Is(r.err, core::ErrAppReset())) {
    (void)dst.CloseWrite();
  }
  (void)src.CloseRead();
  return r;
}

void closeAppReset(base::StreamConn& proxy) {
  if (auto* f = dynamic_cast<CloseFlusher*>(&proxy)) {
    (void)f->CloseFlush();
  } else {
    (void)proxy.Close();
  }
}

namespace {

struct relayState {
  std::atomic<uint32_t> upDone{0};
  std::atomic<uint32_t> resetSeen{0};
  std::atomic<uint32_t> fired{0};
  std::mutex timerMu;
  base::Timer timer;
  base::StreamConnPtr proxy;

  void stopTimer() {
    std::lock_guard lk(timerMu);
    timer.Stop();
  }
  void fire() {
    uint32_t expected = 0;
    if (!fired.compare_exchange_strong(expected, 1)) return;
    stopTimer();
    closeAppReset(*proxy);
  }
};

}  // namespace

RelayResult relay(const core::TCPConnPtr& app, const base::StreamConnPtr& proxy) {
  auto st = std::make_shared<relayState>();
  st->proxy = proxy;

  std::function<bool()> unregister;
  if (app) {
    unregister = app->OnReset([st](const base::Error&) {
      st->resetSeen.store(1);
      if (st->upDone.load()) {
        st->fire();
        return;
      }
      {
        std::lock_guard lk(st->timerMu);
        std::weak_ptr<relayState> weak = st;
        st->timer = base::Timer::After(appResetWriteWait(), [weak] {
          // The flush-close may wait for the server: not on the timer thread.
          if (auto s = weak.lock()) base::spawn("t2s-linger", [s] { s->fire(); });
        });
      }
      if (st->upDone.load() || st->fired.load()) st->stopTimer();
    });
  }

  struct upResult {
    int64_t n = 0;
    base::Error err;
  };
  auto ch = std::make_shared<base::Channel<upResult>>(1);
  base::TaskOptions opts;
  opts.stackSize = kRelayTaskStack;
  base::Task up = base::spawn(
      "t2s-relay-up",
      [st, app, proxy, ch] {
        upResult res;
        try {
          base::IoResult r = copyOneWay(*proxy, *app, true);
          res = {static_cast<int64_t>(r.n), r.err};
        } catch (...) {
          res.err = base::NewError("relay uplink failed: " + base::currentExceptionText());
        }
        st->upDone.store(1);
        st->stopTimer();
        if (base::errors::Is(res.err, core::ErrAppReset()) || st->resetSeen.load()) st->fire();
        ch->TrySend(std::move(res));
      },
      opts);
  if (!up.Joinable()) {
    // No task for the uplink: tear the flow down rather than half-serve it.
    app->Abort();
    (void)proxy->Close();
    if (unregister) unregister();
    return {0, 0, base::NewError("relay: could not start the uplink task")};
  }
  up.Detach();

  RelayResult out;
  base::Error downErr;
  try {
    base::IoResult r = copyOneWay(*app, *proxy, false);
    out.down = static_cast<int64_t>(r.n);
    downErr = r.err;
  } catch (...) {
    downErr = base::NewError("relay downlink failed: " + base::currentExceptionText());
    app->Abort();
    (void)proxy->Close();
  }
  std::optional<upResult> upRes = ch->Recv();
  if (upRes) out.up = upRes->n;
  out.err = downErr ? downErr : (upRes ? upRes->err : base::Error());
  if (unregister) unregister();
  return out;
}

base::Error tcpHandler::Handle(const core::TCPConnPtr& conn, const base::AddrPort& target) {
  if (!dialer_ || !dialer_->Dial) return base::NewError("no stream dialer");
  const int64_t limit = pendingDialLimit();
  if (pendingDials.fetch_add(1) >= limit) {
    pendingDials.fetch_sub(1);
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastRefusalLog.load();
    if (now - last >= std::chrono::nanoseconds(kRefusalLogEvery).count() &&
        lastRefusalLog.compare_exchange_strong(last, now)) {
      slog::Warn("tcp flow refused: too many dials wait for the server", "limit", limit);
    }
    return base::NewError("too many pending dials");
  }
  // The dial ends when the app's connection does: an app that gave up
  // during an outage takes its dial, task and sockets with it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::function<bool()> unwatch = conn->OnEnd(cancel);
  auto proxy = dialer_->Dial(ctx, target.String());
  unwatch();
  cancel();
  pendingDials.fetch_sub(1);
  if (!proxy) return proxy.error();
  base::StreamConnPtr p = *proxy;
  base::TaskOptions opts;
  opts.stackSize = kRelayTaskStack;
  base::Task t = base::spawn(
      "t2s-relay", [conn, p] { (void)relay(conn, p); }, opts);
  if (!t.Joinable()) {
    (void)p->Close();
    return base::NewError("relay: could not start the relay task");
  }
  t.Detach();
  return {};
}

std::shared_ptr<core::TCPConnHandler> NewTCPHandler(config::StreamDialerPtr dialer) {
  return std::make_shared<tcpHandler>(std::move(dialer));
}

}  // namespace tun2socks
