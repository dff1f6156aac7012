#include <fmt/format.h>

#include "core/config/xraycore/xray_transport.h"
#include "core/tun2socks/hooks.h"
#include "core/config/gofmt/gofmt.h"
#include "platform/base/timer.h"
#include "platform/engine/link_conn.h"
#include "platform/engine/pipe.h"

namespace config {

namespace {

// An outbound failure closed the engine's pipe under the connection: the
// relay resets the app's flow instead of ending it gracefully.
class xrayFlowBroken : public base::ErrorImpl, public tun2socks::FlowResetMarker {
 public:
  xrayFlowBroken(base::Error oe, base::Error err) : oe_(std::move(oe)), err_(std::move(err)) {}
  std::string Text() const override { return fmt::format("xray outbound: {}: {}", oe_.Text(), err_.Text()); }
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return err_.impl(); }
  bool ResetsFlow() const override { return true; }

 private:
  base::Error oe_, err_;
};

class xrayStreamConn : public base::StreamConn, public std::enable_shared_from_this<xrayStreamConn> {
 public:
  xrayStreamConn(engine::Link link, base::Context ctx, base::CancelFunc cancel, xrayErrTrackerPtr tracker,
                 engine::Destination dest, bool /*probe: the liveness probe's own connections, nothing differs yet*/)
      : inner_(std::make_shared<engine::LinkStreamConn>(std::move(link), base::NetAddr{"tcp", "0.0.0.0:0"},
                                                        base::NetAddr{"tcp", remoteOf(dest)})),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        tracker_(std::move(tracker)),
        dest_(std::move(dest)) {}
  ~xrayStreamConn() override {
    replyTimer_.Stop();
    finish();
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {0, {}};
    auto r = inner_->Read(buf);
    if (r.n > 0) {
      tracker_->noteData();
      return r;
    }
    if (!r.err) return r;
    if (base::IsTimeout(r.err)) return {0, base::ErrTimeout()};
    const bool eof = base::errors::Is(r.err, base::ErrEOF());
    if (!closed_.load() && !rclosed_.load() && !tracker_->get() && !tracker_->gotData() && wrote_.load()) {
      tracker_->noteLegFailureAs("the proxy side ended the connection before any reply", "rst");
    }
    if (eof) return {0, tracker_->get() ? wrapErr(engine::ErrClosedPipe()) : r.err};
    return {0, wrapErr(r.err)};
  }

  base::IoResult Write(std::span<const uint8_t> data) override {
    if (closed_.load() || wclosed_.load()) return {0, engine::ErrClosedPipe()};
    if (data.empty()) return {0, {}};
    auto stalled = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<engine::LinkStreamConn> weakInner = inner_;
    base::Timer stall = base::Timer::After(std::chrono::milliseconds(xrayWriteStallMs.load()), [stalled, weakInner] {
      stalled->store(true);
      if (auto c = weakInner.lock()) c->Close();
    });
    auto r = inner_->Write(data);
    stall.Stop();
    if (stalled->load()) {
      noteStall();
      return {0, r.err ? wrapErr(r.err) : base::ErrDeadlineExceeded()};
    }
    if (r.err) return {0, wrapErr(r.err)};
    armSilence();
    return {data.size(), {}};
  }

  base::Error CloseRead() override {
    rclosed_.store(true);
    return {};
  }
  base::Error CloseWrite() override {
    if (!wclosed_.exchange(true)) inner_->CloseWrite();
    return {};
  }
  base::Error Close() override {
    closed_.store(true);
    rclosed_.store(true);
    wclosed_.store(true);
    if (!tracker_->gotData()) tracker_->markAbandoned();
    replyTimer_.Stop();
    inner_->Close();
    finish();
    return {};
  }
  base::NetAddr LocalAddr() const override { return {"tcp", "0.0.0.0:0"}; }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  static std::string remoteOf(const engine::Destination& d) {
    if (auto ip = d.IP()) return base::AddrPort{*ip, d.port}.String();
    return fmt::format("0.0.0.0:{}", d.port);
  }

  base::Error wrapErr(const base::Error& err) {
    if (!err) return err;
    base::Error oe = tracker_->get();
    if (!oe) return err;
    if (base::errors::Is(err, engine::ErrClosedPipe()) || base::errors::Is(err, base::ErrClosed())) return base::Error(std::make_shared<xrayFlowBroken>(oe, err));
    return base::Wrap("xray outbound: " + oe.Text(), err);
  }

  void noteStall() {
    // The tracker's transport logs it (rate-limited per transport).
    tracker_->SubmitError(base::NewError(
        fmt::format("upstream stopped accepting data for {} (connection dropped to keep the tunnel responsive)",
                    goDuration(std::chrono::milliseconds(xrayWriteStallMs.load())))));
  }

  // After the first write of a routed, non-background connection: a reply
  // that never comes within the silence period is evidence against the leg.
  void armSilence() {
    tracker_->noteWrite();
    if (wrote_.exchange(true)) return;
    if (tracker_->leg().empty() || tracker_->bg()) return;
    std::weak_ptr<xrayStreamConn> weak = weak_from_this();
    const int64_t ms = xraySilenceMs.load();
    replyTimer_ = base::Timer::After(std::chrono::milliseconds(ms), [weak, ms] {
      auto self = weak.lock();
      if (!self || self->tracker_->gotData() || self->closed_.load() || self->rclosed_.load()) return;
      // A leg that answered other connections since is not silent: this
      // connection alone is.
      if (self->tracker_->legAnsweredSince(self->tracker_->since())) return;
      self->tracker_->noteLegFailureAs(
          fmt::format("no reply within {} of the first write", goDuration(std::chrono::milliseconds(ms))),
          "hello");
    });
  }

  void finish() {
    std::call_once(once_, [this] {
      if (cancel_) cancel_();
    });
  }

  std::shared_ptr<engine::LinkStreamConn> inner_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  xrayErrTrackerPtr tracker_;
  engine::Destination dest_;
  std::atomic<bool> closed_{false}, rclosed_{false}, wclosed_{false}, wrote_{false};
  base::Timer replyTimer_;
  std::once_flag once_;
};

}  // namespace

bool xrayFlowIsBroken(const base::Error& err) { return base::errors::As<xrayFlowBroken>(err) != nullptr; }

base::StreamConnPtr newXrayStreamConn(engine::Link link, base::Context ctx, base::CancelFunc cancel,
                                      xrayErrTrackerPtr tracker, engine::Destination dest, bool probe) {
  return std::make_shared<xrayStreamConn>(std::move(link), std::move(ctx), std::move(cancel), std::move(tracker),
                                          std::move(dest), probe);
}

}  // namespace config
