/*
 * Runs HTTP requests over a shared transport and gives up on carrier connections that have gone
 * silent. OpenStream starts a task for the round trip and returns once a connection is reached;
 * the response body arrives later through a WaitReadCloser. The connection callback arms a timer,
 * and that timer and the request task compete for one `decided` flag, so just one of them settles
 * the outcome. Tracked connections stamp their reads, which tells the timer whether the node is
 * still heard from. PostPacket instead does its round trip on the caller's thread.
 */
#include "platform/engine/xhttp/dialer_client.h"

#include <fmt/format.h>

#include "platform/base/log.h"
#include "platform/base/task.h"
#include "platform/base/timer.h"
#include "platform/engine/flow.h"
#include "platform/engine/pipe.h"

namespace engine::xhttp {

std::atomic<base::Duration> xhttpHandshakeTimeout{base::seconds(15)};
std::atomic<base::Duration> xhttpFirstResponseTimeout{base::seconds(10)};
std::atomic<int32_t> xhttpH2StreamWindow{0};
std::vector<base::Duration> xhttpCloseIdleDelays = {base::milliseconds(250), base::seconds(1), base::seconds(2),
                                                    base::seconds(8)};

namespace {

struct HookSlot {
  std::mutex mu;
  FirstResponseWatchdogHook hook;  // guarded by mu
};
HookSlot& hookSlot() {
  // Allocated once and not destroyed, so a timer task still running at process exit finds a valid
  // mutex and hook.
  static HookSlot* s = new HookSlot();
  return *s;
}
FirstResponseWatchdogHook currentHook() {
  auto& s = hookSlot();
  std::lock_guard lk(s.mu);
  // Gives out a copy, so the hook runs without the slot's lock and may itself replace the hook.
  return s.hook;
}

int64_t wallNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Steady time `t` on the wall clock, for comparing with read stamps.
int64_t wallNanosOf(base::TimePoint t) {
  // Steady and wall clocks share no epoch, so the time is carried over by age: a `t` of 10 s ago
  // becomes the wall time now minus 10 s.
  auto now = std::chrono::system_clock::now();
  auto age = base::Now() - t;
  return wallNanos(now) - std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
}

std::string requestURL(const Request& r) { return r.scheme + "://" + r.authority + r.path; }

void drainAndClose(StreamBody& b) {
  std::vector<uint8_t> buf(16 * 1024);
  // Blocks until the body reports EOF or another error; the data is discarded.
  while (!b.Read(buf).err) {
  }
  b.Close();
}

}  // namespace

FirstResponseWatchdogHook SetFirstResponseWatchdogHook(FirstResponseWatchdogHook hook) {
  auto& s = hookSlot();
  std::lock_guard lk(s.mu);
  std::swap(s.hook, hook);
  return hook;
}

std::string DurationText(base::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Whole seconds come first, so 0 gives "0s" and 10000 ms "10s"; 300 ms gives "300ms", and 1500
  // ms falls through to "1.5s".
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns < 1'000'000'000 && ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}s", static_cast<double>(ns) / 1e9);
}

// --- WaitReadCloser ---

base::IoResult WaitReadCloser::Read(std::span<uint8_t> buf) {
  std::shared_ptr<StreamBody> r;
  {
    std::lock_guard lk(mu_);
    // The copied pointer lets the body's Read block without holding mu_, and keeps the body alive
    // if Close drops reader_ meanwhile.
    r = reader_;
  }
  if (!r) {
    base::Deadline d;
    {
      std::lock_guard lk(mu_);
      d = deadline_;
    }
    if (!wait_->WaitUntil(d)) return {0, base::ErrTimeout()};
    std::lock_guard lk(mu_);
    r = reader_;
    // The wait ended without a body: the request failed, or the reader was closed, which reads as
    // a closed pipe unless an error was kept.
    if (!r) return {0, err_ ? err_ : ErrClosedPipe()};
  }
  return r->Read(buf);
}

base::Error WaitReadCloser::Close() {
  std::shared_ptr<StreamBody> r;
  std::function<void()> abandon;
  {
    std::lock_guard lk(mu_);
    // The callback is taken only if this call ended the wait. fail() comes through here too, so a
    // failed request also runs it.
    if (wait_->Fire()) abandon = std::move(abandon_);
    abandon_ = nullptr;
    r = std::move(reader_);
    reader_.reset();
  }
  // Called after the lock is released, since cancelling may lead back into this reader.
  if (abandon) abandon();
  return r ? r->Close() : base::Error();
}

base::Error WaitReadCloser::SetReadDeadline(base::Deadline d) {
  std::shared_ptr<StreamBody> r;
  {
    std::lock_guard lk(mu_);
    deadline_ = d;
    r = reader_;
  }
  // A Read waiting for the body re-checks on its own deadline only; the
  // body, once there, takes the deadline too.
  if (r) return r->SetReadDeadline(d);
  return {};
}

void WaitReadCloser::Set(std::unique_ptr<StreamBody> body) {
  std::shared_ptr<StreamBody> late;
  {
    std::lock_guard lk(mu_);
    // Body and signal change under one lock, so a fired signal here means the wait is already over
    // and the body has no taker.
    if (wait_->Fired()) {
      late = std::move(body);  // the reader was closed first
    } else {
      reader_ = std::move(body);
      // A deadline set while the body was still awaited is passed on before any Read can reach it.
      if (deadline_) reader_->SetReadDeadline(deadline_);
      wait_->Fire();
    }
  }
  if (late) late->Close();
}

void WaitReadCloser::fail(base::Error err) {
  {
    std::lock_guard lk(mu_);
    // Stored before Close fires the signal, so a woken Read finds it. Cancellations are left out
    // and read as a closed pipe.
    if (err && !base::errors::Is(err, base::ErrCanceled())) err_ = err;
  }
  Close();
}

// --- tracked connections ---

class DialerClient::Tracked : public base::WrappedConn {
 public:
  Tracked(base::StreamConnPtr c, std::weak_ptr<DialerClient> owner) : WrappedConn(std::move(c)), owner_(std::move(owner)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    auto r = Inner()->Read(buf);
    // An error or an empty read is no sign of life; only received bytes move the stamp.
    if (r.n > 0) lastRead.store(wallNanos(std::chrono::system_clock::now()));
    return r;
  }
  base::Error Close() override {
    // The owner is held weakly: the client owns the transport, and a strong pointer from a
    // connection the transport holds would keep the client alive.
    if (auto o = owner_.lock()) o->untrack(this);
    return Inner()->Close();
  }

  std::atomic<int64_t> lastRead{0};

 private:
  const std::weak_ptr<DialerClient> owner_;
};

base::StreamConnPtr DialerClient::Track(base::StreamConnPtr conn) {
  // weak_from_this needs a client that is already owned by a shared_ptr, so tracking can't start
  // inside its constructor.
  auto t = std::make_shared<Tracked>(std::move(conn), weak_from_this());
  std::lock_guard lk(connsMu_);
  conns_.insert(t.get());
  return t;
}

void DialerClient::untrack(Tracked* c) {
  std::lock_guard lk(connsMu_);
  conns_.erase(c);
}

size_t DialerClient::TrackedCount() const {
  std::lock_guard lk(connsMu_);
  return conns_.size();
}

bool DialerClient::silentSince(base::TimePoint t) const {
  const int64_t since = wallNanosOf(t);
  std::lock_guard lk(connsMu_);
  for (const Tracked* c : conns_) {
    // One recent read on any connection is enough for false. A connection that never read keeps
    // stamp 0 and counts as silent, and an empty set gives true.
    if (c->lastRead.load() >= since) return false;
  }
  return true;
}

void DialerClient::killConns() {
  // Each connection leaves the set before its inner connection closes; the
  // wrapper itself stays alive in the HTTP stack, which then fails its
  // streams.
  std::vector<base::StreamConnPtr> inner;
  {
    std::lock_guard lk(connsMu_);
    for (Tracked* c : conns_) inner.push_back(c->Inner());
    conns_.clear();
  }
  for (auto& c : inner) c->Close();
}

void DialerClient::CloseAll() {
  MarkClosed();
  transport_->CloseAllConnections();
}

void DialerClient::closeIdle() {
  transport_->CloseIdleConnections();
  if (httpVersion_ != "2") return;
  // Pending timers hold the transport weakly, so an 8 s timer does not prolong its life.
  std::weak_ptr<HTTPTransport> weak = transport_;
  // All delays count from now rather than from each other, so the last default run comes 8 s after
  // the call.
  for (base::Duration d : xhttpCloseIdleDelays) {
    base::Timer::After(d, [weak] {
      if (auto t = weak.lock()) t->CloseIdleConnections();
    });
  }
}

// --- requests ---

namespace {

// One request's watchdog state.
struct RequestState {
  // Whoever exchanges this to true first, watchdog or request task, owns the outcome; the other
  // must stand back.
  std::atomic<bool> decided{false};
  // Its reader closed, or its dial given up, before the response: the
  // cancellation that follows is ours, not the carrier's failure.
  std::atomic<bool> abandoned{false};
  std::mutex timerMu;
  base::Timer timer;  // guarded by timerMu
  base::SignalPtr gotConn = base::Signal::Make();
  std::mutex addrMu;
  base::NetAddr remote, local;  // guarded by addrMu

  void stopTimer() {
    std::lock_guard lk(timerMu);
    timer.Stop();
  }
};

base::Error checkRequest(const Request& r) {
  if (!http::ValidToken(r.method)) return base::NewError("invalid method");
  if (r.path.empty() || r.path[0] != '/') return base::NewError("invalid request path");
  if (r.authority.empty()) return base::NewError("no host");
  return {};
}

}  // namespace

DialerClient::Opened DialerClient::OpenStream(const base::Context& ctx, Request req, bool uploadOnly) {
  auto st = std::make_shared<RequestState>();
  // The request context keeps none of the dial context's cancellation.
  auto requestScope = base::WithCancel(base::Context::Background());
  const base::Context reqCtx = requestScope.first;
  const base::CancelFunc cancel = requestScope.second;
  const std::string url = requestURL(req);
  if (base::Error e = checkRequest(req)) {
    cancel();
    slog::Info("failed to create HTTP request for " + url, "err", e);
    return {nullptr, {}, {}, e};
  }
  auto reader = std::make_shared<WaitReadCloser>();
  // Captures the state and the cancel function but not the reader, which would otherwise own
  // itself through its callback.
  reader->OnAbandon([st, cancel] {
    st->abandoned.store(true);
    cancel();
  });
  auto self = shared_from_this();
  const base::Duration limit = firstResponseTimeout_;
  const base::Context traced = ctx;
  Trace trace;
  trace.gotConn = [self, st, traced, cancel, limit, uploadOnly](const base::NetAddr& remote,
                                                                const base::NetAddr& local) {
    {
      std::lock_guard lk(st->addrMu);
      st->remote = remote;
      st->local = local;
    }
    if (limit > base::Duration::zero() && !uploadOnly) {
      const base::TimePoint start = base::Now();
      // The state owns the timer, so a strong pointer in the timer's callback would make a cycle.
      std::weak_ptr<RequestState> wst = st;
      std::lock_guard lk(st->timerMu);
      // If the transport reports another connection for this request, the limit starts afresh from
      // that one.
      st->timer.Stop();
      st->timer = base::Timer::After(limit, [self, wst, traced, cancel, limit, start] {
        auto s = wst.lock();
        // The check runs once, at expiry. If any tracked connection read a byte since `start`, the
        // watchdog lapses for this request and is not armed again.
        if (!s || !self->silentSince(start)) return;
        if (s->decided.exchange(true)) return;
        self->MarkClosed();
        slog::Warn("XHTTP: no response headers and not one byte from the node within " + DurationText(limit) +
                   " of a request on an established connection — the pooled connection is dead, closing it");
        if (auto hook = currentHook()) hook(traced, start);
        cancel();
        self->killConns();
      });
    }
    // Fired after the addresses are stored, because OpenStream reads them as soon as it wakes.
    st->gotConn->Fire();
  };
  const bool started = SpawnTask(
      tasks_, "xhttp-request",
      [self, st, reqCtx, cancel, req, trace, reader, uploadOnly, url]() mutable {
        auto resp = self->transport_->RoundTrip(reqCtx, req, trace);
        st->stopTimer();
        // Stopping the timer can't recall a callback already under way, so the flag settles it. A
        // response that lost is closed and treated as cancelled.
        const bool mine = !st->decided.exchange(true);
        base::Error err = resp ? base::Error() : resp.error();
        if (resp && !mine) {
          resp->body->Close();
          err = base::ErrCanceled();
        }
        if (err) {
          // `abandoned` must be read before reader->fail below, which sets it through the abandon
          // callback.
          if (!uploadOnly && !st->abandoned.load()) {
            self->MarkClosed();
            slog::Info("failed to " + req.method + " " + url, "err", err);
          }
          // Wakes an opener still waiting for a connection. OpenStream then returns a reader
          // without an error, and the failure shows up in its Read.
          st->gotConn->Fire();
          if (req.body) req.body->Abort(err);
          reader->fail(err);
          cancel();
          return;
        }
        if (resp->status != 200 && !uploadOnly) slog::Info("unexpected status " + std::to_string(resp->status));
        if (resp->status != 200 || uploadOnly) {
          drainAndClose(*resp->body);
          if (req.body) req.body->Abort(base::ErrClosed());
          reader->Close();
          cancel();
          return;
        }
        // `cancel` is not called here: the body is still streaming under the request context.
        reader->Set(std::move(resp->body));
      },
      SmallStack(128 * 1024));
  if (!started) {
    cancel();
    return {nullptr, {}, {}, base::NewError("XHTTP: no task for the request")};
  }
  std::vector<base::SignalPtr> waits = {st->gotConn};
  if (auto done = ctx.Done()) waits.push_back(done);
  // Index 0 is gotConn; any other result means `ctx` ended first. Closing the reader then runs the
  // abandon callback, which cancels the request.
  if (base::waitAny(waits, std::nullopt) != 0) {
    // The dial was given up while the carrier was still being reached (a
    // server that takes the connection and never finishes its handshake).
    reader->Close();
    return {nullptr, {}, {}, ctx.Err()};
  }
  std::lock_guard lk(st->addrMu);
  return {reader, st->remote, st->local, {}};
}

base::Error DialerClient::PostPacket(const base::Context& ctx, Request req, const base::SignalPtr& written) {
  if (base::Error e = checkRequest(req)) {
    written->Fire();
    return e;
  }
  auto body = req.body;
  // `written` fires as soon as the body is drained, so the caller can go on before the response.
  // The fire after the round trip covers bodies that never drained.
  uint64_t id = body->Drained()->OnFire([written] { written->Fire(); });
  auto resp = transport_->RoundTrip(ctx, std::move(req), {});
  body->Drained()->Remove(id);
  written->Fire();
  if (!resp) {
    // Only a failed round trip retires the client; a status other than 200 is returned as an error
    // and leaves it usable.
    MarkClosed();
    return resp.error();
  }
  const int status = resp->status;
  drainAndClose(*resp->body);
  if (status != 200) return base::NewError("unexpected status " + std::to_string(status));
  return {};
}

}  // namespace engine::xhttp
