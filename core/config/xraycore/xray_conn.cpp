// Stream connections through the engine: reads, writes, the write-stall drop
// and the two silence timers.  Closing lives in xray_conn_close.cpp.
#include <fmt/format.h>

#include "core/config/gofmt/gofmt.h"
#include "core/config/xraycore/xray_stream_conn.h"
#include "core/tun2socks/hooks.h"
#include "platform/base/timer.h"
#include "platform/engine/pipe.h"

namespace config {

namespace {

// A connection's read or write failed after its outbound did: the
// outbound's error rides along, so that whoever reads the connection (a leg
// probe) can still tell what the outbound said.
class xrayOutboundErr : public base::ErrorImpl {
 public:
  xrayOutboundErr(base::Error oe, base::Error err) : oe_(std::move(oe)), err_(std::move(err)) {}
  std::string Text() const override { return fmt::format("xray outbound: {}: {}", oe_.Text(), err_.Text()); }
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return err_.impl(); }
  const base::Error& outbound() const { return oe_; }

 private:
  base::Error oe_, err_;
};

// An outbound failure closed the engine's pipe under the connection: the
// relay resets the app's flow instead of ending it gracefully.
class xrayFlowBroken : public xrayOutboundErr, public tun2socks::FlowResetMarker {
 public:
  using xrayOutboundErr::xrayOutboundErr;
  bool ResetsFlow() const override { return true; }
};

std::string xrayRemoteOf(const engine::Destination& d) {
  if (auto ip = d.IP()) return base::AddrPort{*ip, d.port}.String();
  return fmt::format("0.0.0.0:{}", d.port);
}

}  // namespace

base::Error xrayOutboundErrOf(const base::Error& err) {
  for (auto cur = err.impl(); cur; cur = cur->Cause()) {
    if (auto* o = dynamic_cast<const xrayOutboundErr*>(cur.get())) return o->outbound();
  }
  return {};
}

bool xrayFlowIsBroken(const base::Error& err) { return base::errors::As<xrayFlowBroken>(err) != nullptr; }

xrayStreamConn::xrayStreamConn(xrayStreamConnArgs a)
    : link_(std::move(a.link)),
      ctx_(std::move(a.ctx)),
      cancel_(std::move(a.cancel)),
      tracker_(std::move(a.tracker)),
      dest_(std::move(a.dest)),
      muxed_(a.muxed),
      shared_(a.shared || a.muxed),
      carrier_(a.muxed || a.shared ? nullptr : std::move(a.carrier)),
      drains_(std::move(a.drains)),
      probe_(a.probe),
      sel_(std::move(a.sel)) {}

xrayStreamConn::~xrayStreamConn() {
  {
    std::lock_guard lk(timerMu_);
    replyTimer_.Stop();
    earlyTimer_.Stop();
  }
  // Dropped without a close: release what the engine holds for it.
  if (!closed_.load()) interruptBoth();
  cancelOnce();
}

base::NetAddr xrayStreamConn::RemoteAddr() const { return {"tcp", xrayRemoteOf(dest_)}; }

base::Error xrayStreamConn::SetReadDeadline(base::Deadline d) {
  {
    std::lock_guard lk(ddlMu_);
    readDdl_ = d;
  }
  // A read waiting under the old deadline looks again.
  link_.reader->pipe()->WakeReaders();
  return {};
}

base::Error xrayStreamConn::abortErr() {
  if (!aborted_.load()) return {};
  std::lock_guard lk(abortMu_);
  return abortErr_;
}

void xrayStreamConn::abort(const base::Error& err) {
  if (err) {
    std::lock_guard lk(abortMu_);
    if (!abortErr_) abortErr_ = err;
    aborted_.store(true);
  }
  close(true);
}

int64_t xrayStreamConn::pendingBytes() const {
  return pendN_.load() + link_.reader->Len() + link_.writer->Len();
}

void xrayStreamConn::cancelOnce() {
  std::call_once(once_, [this] {
    if (cancel_) cancel_();
    if (flow_ && !flowKept_.load()) flow_->done();
  });
}

base::IoResult xrayStreamConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  std::lock_guard rlk(rmu_);
  for (;;) {
    {
      std::lock_guard lk(pmu_);
      if (engine::MultiBufferHasData(pending_)) {
        const size_t n = engine::MultiBufferTake(pending_, buf);
        pendN_.store(static_cast<int64_t>(engine::MultiBufferLen(pending_)));
        if (n > 0) {
          if (sel_ && flow_) flow_->noteRxData(buf.first(n));
          return {n, {}};
        }
      }
      pending_.clear();
      pendN_.store(0);
    }
    if (closed_.load() || rclosed_.load()) break;
    base::Deadline dl;
    {
      std::lock_guard d(ddlMu_);
      dl = readDdl_;
    }
    base::Error err;
    engine::MultiBuffer mb;
    if (dl) {
      const base::Duration left = *dl - base::Now();
      if (left <= base::Duration::zero()) return {0, base::ErrTimeout()};
      err = link_.reader->ReadMultiBufferTimeout(mb, left);
    } else {
      err = link_.reader->ReadMultiBuffer(mb);
    }
    if (err) {
      mb.clear();
      // Woken by a changed deadline or by a close: look again.
      if (base::errors::Is(err, engine::ErrReadWoken())) continue;
      if (base::errors::Is(err, engine::ErrReadTimeout())) return {0, base::ErrTimeout()};
      downEnd_.store(true);
      if (closed_.load()) readWoke_.store(true);
      if (base::Error a = abortErr()) return {0, a};
      noteEOFBeforeReply();
      // A pipe the engine ended after its outbound failed resets the flow.
      if (base::errors::Is(err, base::ErrEOF()) && tracker_->get()) return {0, wrapErr(engine::ErrClosedPipe())};
      if (base::errors::Is(err, base::ErrEOF())) return {0, err};
      return {0, wrapErr(err)};
    }
    if (engine::MultiBufferHasData(mb)) {
      tracker_->noteData();
      if (probe_) {
        if (auto t = tracker_->transport()) t->redials.store(0);
      }
    }
    std::lock_guard lk(pmu_);
    pending_ = std::move(mb);
    pendN_.store(static_cast<int64_t>(engine::MultiBufferLen(pending_)));
  }
  readWoke_.store(closed_.load());
  if (base::Error a = abortErr()) return {0, a};
  return {0, base::ErrEOF()};
}

base::Error xrayStreamConn::wrapErr(const base::Error& err) {
  if (!err) return err;
  base::Error oe = tracker_->get();
  if (!oe) return err;
  if (base::errors::Is(err, engine::ErrClosedPipe()) || base::errors::Is(err, base::ErrClosed())) {
    return base::Error(std::make_shared<xrayFlowBroken>(oe, err));
  }
  return base::Error(std::make_shared<xrayOutboundErr>(oe, err));
}

// The proxy side ended the connection before it sent anything while the app
// still had it open: evidence of kind "rst" against the leg.
void xrayStreamConn::noteEOFBeforeReply() {
  if (closed_.load() || rclosed_.load()) return;
  if (!wrote_.load()) return;
  bookEOFBeforeReply();
}

base::IoResult xrayStreamConn::Write(std::span<const uint8_t> data) {
  if (closed_.load() || wclosed_.load()) {
    if (base::Error a = abortErr()) return {0, a};
    return {0, engine::ErrClosedPipe()};
  }
  if (data.empty()) return {0, {}};
  auto fired = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<xrayStreamConn> weak = weak_from_this();
  base::Timer stall = base::Timer::After(std::chrono::milliseconds(xrayWriteStallMs.load()), [weak, fired] {
    fired->store(true);
    if (auto self = weak.lock()) {
      self->noteStall();
      self->close(false);
    }
  });
  base::Error e = link_.writer->WriteMultiBuffer(engine::CopyToMultiBuffer(data));
  stall.Stop();
  if (e) return {0, wrapErr(e)};
  if (fired->load()) return {0, base::ErrDeadlineExceeded()};
  uplinked_.store(true);
  if (sel_ && flow_) flow_->noteTx(static_cast<int64_t>(data.size()));
  armSilence();
  return {data.size(), {}};
}

void xrayStreamConn::noteStall() {
  auto t = tracker_->transport();
  if (!t) return;
  tracker_->noteOutboundError(*t, base::NewError(
      fmt::format("upstream stopped accepting data for {} (connection dropped to keep the tunnel responsive)",
                  goDuration(std::chrono::milliseconds(xrayWriteStallMs.load())))));
}

// After the first write of a routed, non-background connection: a reply
// that never comes within the silence periods is evidence against the leg.
void xrayStreamConn::armSilence() {
  tracker_->noteWrite();
  if (wrote_.exchange(true)) return;
  if (tracker_->leg().empty() || tracker_->bg()) return;
  armEarlySilence(tracker_->since());
  std::weak_ptr<xrayStreamConn> weak = weak_from_this();
  const int64_t ms = xraySilenceMs.load();
  e1Armed_.store(true);
  std::lock_guard lk(timerMu_);
  replyTimer_ = base::Timer::After(std::chrono::milliseconds(ms), [weak, ms] {
    auto self = weak.lock();
    if (!self) return;
    struct onExit {
      xrayStreamConn* c;
      ~onExit() {
        c->e1Done_.store(true);
        c->wakeFlush();
      }
    } exitMark{self.get()};
    if (self->tracker_->gotData()) return;
    if ((self->closed_.load() || self->rclosed_.load()) && !self->appReset_.load()) return;
    // A leg that answered other connections since is not silent: this
    // connection alone is, and the carrier it rides may be the stuck one.
    if (self->tracker_->legAnsweredSince(self->tracker_->since())) {
      if (auto t = self->tracker_->transport()) t->drainSilentCarrier(self->tracker_->leg(), std::chrono::milliseconds(ms));
      return;
    }
    self->tracker_->noteLegFailureAs(
        fmt::format("no reply within {} of the first write", goDuration(std::chrono::milliseconds(ms))), "hello");
  });
}

// The early word to the selector: the connection heard nothing within the
// early-silence period of its first write at `t`.  Only a connection with a
// selector arms it.
void xrayStreamConn::armEarlySilence(base::TimePoint t) {
  if (!sel_ || tracker_->leg().empty()) return;
  std::weak_ptr<xrayStreamConn> weak = weak_from_this();
  e0Armed_.store(true);
  std::lock_guard lk(timerMu_);
  earlyTimer_ = base::Timer::After(std::chrono::milliseconds(xrayEarlySilenceMs.load()), [weak, t] {
    auto self = weak.lock();
    if (!self) return;
    struct onExit {
      xrayStreamConn* c;
      ~onExit() {
        c->e0Done_.store(true);
        c->wakeFlush();
      }
    } exitMark{self.get()};
    if (self->tracker_->gotData()) return;
    if ((self->closed_.load() || self->rclosed_.load()) && !self->appReset_.load()) return;
    // The flow table ended it: its leg was left already.
    if (self->flow_ && self->flow_->kill() != 0) return;
    if (self->tracker_->legAnsweredSince(t)) return;
    self->sel_->onEarlySilence(self->tracker_->leg());
  });
}

base::StreamConnPtr newXrayStreamConn(xrayStreamConnArgs a) { return std::make_shared<xrayStreamConn>(std::move(a)); }

base::StreamConnPtr newXrayStreamConn(engine::Link link, base::Context ctx, base::CancelFunc cancel,
                                      xrayErrTrackerPtr tracker, engine::Destination dest, bool probe) {
  xrayStreamConnArgs a;
  a.link = std::move(link);
  a.ctx = std::move(ctx);
  a.cancel = std::move(cancel);
  a.tracker = std::move(tracker);
  a.dest = std::move(dest);
  a.probe = probe;
  return newXrayStreamConn(std::move(a));
}

}  // namespace config
