// Stream connections through the engine: half-close, the downlink discard,
// the uplink flush after an app reset, and the final close.
//
// Closing never throws away what the app already handed over: a flow the
// app resets flushes its uplink (and its own carrier's send queue) within
// limits before it releases; a flow whose app stopped reading has its
// downlink read and dropped until the uplink was delivered.  After an app
// reset the connection stays a little longer to see whether the server
// replies: the reply-silence timer and the end of the downlink turn a
// missing reply into leg evidence.
#include <algorithm>

#include "core/config/xraycore/xray_stream_conn.h"
#include "platform/base/task.h"
#include "platform/engine/pipe.h"
#include "platform/base/sync.h"

namespace config {

std::atomic<int64_t> xrayEarlySilenceMs{3000};
std::atomic<int64_t> xrayFlushStallMs{30000};
std::atomic<int64_t> xrayFlushDrainMs{300000};
std::atomic<int64_t> xrayFlushBandMs{6000};
std::atomic<int64_t> xrayFlushBandKeepMs{30000};
std::atomic<int64_t> xrayMuxCancelDelayMs{250};
std::atomic<int64_t> xrayCarrierStallMs{30000};
std::atomic<int64_t> xrayCarrierMaxMs{300000};

struct xrayStreamConn::loopSync {
  std::mutex mu;
  base::CondVar cv;
  std::optional<flushEv> slot;  // guarded by mu
  bool kicked = false;          // guarded by mu
  bool stopped = false;         // guarded by mu

  void kick() {
    std::lock_guard lk(mu);
    kicked = true;
    cv.notify_all();
  }
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    slot.reset();
    cv.notify_all();
  }
  // The reader's hand-over: waits until the loop took the previous batch.
  bool offer(flushEv ev) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped || !slot; });
    if (stopped) return false;
    slot = std::move(ev);
    cv.notify_all();
    return true;
  }
  // Waits for a kick, a batch (when listening) or `until`.
  std::optional<flushEv> wait(base::TimePoint until, bool listen) {
    std::unique_lock lk(mu);
    cv.wait_until(lk, until, [&] { return kicked || (listen && slot.has_value()); });
    kicked = false;
    if (!listen || !slot) return std::nullopt;
    flushEv ev = std::move(*slot);
    slot.reset();
    cv.notify_all();
    return ev;
  }
};

void xrayStreamConn::flushDownlink(std::shared_ptr<engine::Reader> r, std::shared_ptr<loopSync> ls) {
  for (;;) {
    engine::MultiBuffer mb;
    base::Error err = r->ReadMultiBufferTimeout(mb, base::seconds(3600));
    if (base::errors::Is(err, engine::ErrReadTimeout()) || base::errors::Is(err, engine::ErrReadWoken())) continue;
    const bool end = static_cast<bool>(err);
    if (!ls->offer({std::move(mb), err})) return;
    if (end) return;
  }
}

// ---- Small operations ----

void xrayStreamConn::wakeFlush() {
  std::shared_ptr<loopSync> ls;
  {
    std::lock_guard lk(wakeMu_);
    ls = flushWake_;
  }
  if (ls) ls->kick();
}

void xrayStreamConn::stopDrain() {
  flushAbort_.store(true);
  wakeFlush();
}

void xrayStreamConn::interruptBoth() {
  link_.reader->Interrupt();
  link_.writer->Interrupt();
}

void xrayStreamConn::releasePending() {
  std::lock_guard lk(pmu_);
  pending_.clear();
  pendN_.store(0);
}

bool xrayStreamConn::uplinkReadEOF() { return link_.writer->ReadEOF()->Fired(); }

bool xrayStreamConn::verdictPending() {
  return appReset_.load() && !tracker_->gotData() &&
         ((e1Armed_.load() && !e1Done_.load()) || (e0Armed_.load() && !e0Done_.load()));
}

bool xrayStreamConn::uplinkQueued() {
  if (muxed_ || !uplinked_.load() || link_.writer->Interrupted()) return false;
  return !link_.writer->ReaderIdle();
}

bool xrayStreamConn::finThenReset() {
  if (downEnd_.load() || !uplinked_.load() || link_.writer->Interrupted()) return false;
  if (link_.writer->ReaderDone()->Fired()) return carrierHolds();
  if (muxed_ && link_.writer->Len() == 0) return !link_.writer->ReaderIdle();
  return true;
}

bool xrayStreamConn::uplinkDeliveredBy(bool done, base::TimePoint start, base::TimePoint progress,
                                       base::TimePoint now, base::Duration stall, base::Duration drain) {
  if (done) return true;
  const auto& w = link_.writer;
  if (w->Interrupted()) return true;
  if (uplinked_.load() && w->ReadCount() == 0 && now - start >= stall) return true;
  return now - progress >= drain;
}

void xrayStreamConn::noteFlushRead(const engine::MultiBuffer&) { tracker_->noteData(); }

bool xrayStreamConn::carrierHolds() {
  if (!carrier_ || !uplinkReadEOF()) return false;
  return carrier_->holds(xrayCarrierSendState);
}

xrayCarrierDrainPtr xrayStreamConn::carrierDrainStart(base::TimePoint now) {
  if (!carrier_ || !uplinkReadEOF()) return nullptr;
  return xrayCarrierDrainBegin(carrier_->take(), now, base::SettingMs(xrayCarrierStallMs), base::SettingMs(xrayCarrierMaxMs),
                               xrayCarrierSendState, true);
}

// ---- Half-close ----

base::Error xrayStreamConn::CloseWrite() {
  if (wclosed_.exchange(true)) return {};
  // A multiplexed connection keeps its uplink writer open here.
  if (!muxed_) link_.writer->Close();
  endDiscard();
  maybeRelease();
  return {};
}

base::Error xrayStreamConn::CloseRead() {
  if (closed_.load() && !readWoke_.load()) {
    readEnd_.store(true);
    wakeFlush();
  }
  if (rclosed_.exchange(true)) return {};
  if (!closed_.load()) closeDownlink();
  releasePending();
  maybeRelease();
  return {};
}

void xrayStreamConn::closeDownlink() {
  std::lock_guard lk(discMu_);
  if (closed_.load()) return;
  if (downEnd_.load()) {
    link_.reader->Interrupt();
    return;
  }
  if (upEnded_) return;
  auto quit = base::Signal::Make();
  discQuit_ = quit;
  auto self = shared_from_this();
  base::spawn("xray-discard", [self, quit] { self->discardDownlink(quit); }).Detach();
}

bool xrayStreamConn::endDiscard() {
  std::lock_guard lk(discMu_);
  upEnded_ = true;
  if (!discQuit_) return false;
  discQuit_->Fire();
  discQuit_.reset();
  return true;
}

void xrayStreamConn::discardGiveUp(const base::SignalPtr& quit) {
  std::lock_guard lk(discMu_);
  if (discQuit_ != quit) return;
  discQuit_.reset();
  if (!closed_.load()) link_.reader->Interrupt();
}

// The app stopped reading but still sends: read and drop the downlink until
// the engine has taken the uplink, then interrupt the downlink.
void xrayStreamConn::discardDownlink(base::SignalPtr quit) {
  std::weak_ptr<xrayStreamConn> weak = weak_from_this();
  auto unregister = flowDrainAdd(drains_.get(), [weak, quit] {
    if (auto self = weak.lock()) self->discardGiveUp(quit);
  });
  struct onExit {
    std::function<void()> fn;
    ~onExit() { fn(); }
  } unreg{unregister};
  if (xrayDrainsEnded(drains_.get())) {
    discardGiveUp(quit);
    return;
  }
  const base::Duration stall = base::SettingMs(xrayFlushStallMs), drain = base::SettingMs(xrayFlushDrainMs);
  const base::TimePoint start = base::Now();
  uint64_t lastRC = link_.writer->ReadCount();
  base::TimePoint progress = start;

  auto ls = std::make_shared<loopSync>();
  base::spawn("xray-discard-down", [r = link_.reader, ls] { flushDownlink(r, ls); }).Detach();
  auto rd = link_.writer->ReaderDone();
  const uint64_t rdID = rd->OnFire([ls] { ls->kick(); });
  const uint64_t qID = quit->OnFire([ls] { ls->kick(); });
  auto stopCtx = base::AfterFunc(ctx_, [ls] { ls->kick(); });
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    ls->stop();
    rd->Remove(rdID);
    quit->Remove(qID);
    stopCtx();
  }};

  for (;;) {
    if (quit->Fired()) return;  // the uplink ended: its close took over
    const base::TimePoint now = base::Now();
    const uint64_t rc = link_.writer->ReadCount();
    if (rc != lastRC) {
      lastRC = rc;
      progress = now;
    }
    if (uplinkDeliveredBy(false, start, progress, now, stall, drain)) break;
    if (ctx_.IsDone() || rd->Fired()) break;
    base::TimePoint next = progress + drain;
    if (rc != 0) next = std::min(next, now + std::max<base::Duration>(drain / 10, std::chrono::milliseconds(10)));
    if (uplinked_.load() && rc == 0) next = std::min(next, start + stall);
    auto ev = ls->wait(next, true);
    if (ev && ev->err) break;
  }
  discardGiveUp(quit);
}

// After CloseWrite and CloseRead: release at once, or flush first when
// bytes are still on their way up.
void xrayStreamConn::maybeRelease() {
  if (!rclosed_.load() || !wclosed_.load() || closed_.load()) return;
  tracker_->markAbandoned();
  if (finThenReset() || uplinkQueued()) {
    CloseFlush();
    return;
  }
  link_.reader->Interrupt();
  if (muxed_) {
    link_.writer->Close();
    auto self = shared_from_this();
    base::Timer::After(base::SettingMs(xrayMuxCancelDelayMs), [self] { self->cancelOnce(); });
    return;
  }
  cancelOnce();
}

// ---- Flush ----

base::Error xrayStreamConn::CloseFlush() {
  const bool readClosed = rclosed_.load();
  if (closed_.exchange(true)) return {};
  endDiscard();
  appReset_.store(!readClosed);
  wclosed_.store(true);
  rclosed_.store(true);
  rxAtFlush_.store(0);
  bandWait_.store(false);
  if (flow_ && !flow_->udp()) {
    flow_->setWClosed();
    rxAtFlush_.store(flow_->rx());
    // A flow reset inside the stall band, while its replies still came
    // lately, waits a little for the rest of the reply.
    bandWait_.store(!readClosed && flow_->inRecentBand(std::chrono::seconds(30)));
  }
  auto ls = std::make_shared<loopSync>();
  {
    std::lock_guard lk(wakeMu_);
    flushWake_ = ls;
  }
  std::weak_ptr<xrayStreamConn> weak = weak_from_this();
  tracker_->setOnErr([weak] {
    if (auto self = weak.lock()) self->wakeFlush();
  });
  const bool hold = muxed_ && (verdictPending() || bandWait_.load());
  if (!hold) link_.writer->Close();
  // The relay's pending read sees the end of the stream.
  link_.reader->pipe()->WakeReaders();
  auto self = shared_from_this();
  base::spawn("xray-flush", [self, hold] { self->flushUplink(hold); }).Detach();
  return {};
}

void xrayStreamConn::flushUplink(bool hold) {
  std::weak_ptr<xrayStreamConn> weak = weak_from_this();
  auto unregister = flowDrainAdd(drains_.get(), [weak] {
    if (auto self = weak.lock()) self->stopDrain();
  });
  if (xrayDrainsEnded(drains_.get())) stopDrain();

  std::shared_ptr<loopSync> ls;
  {
    std::lock_guard lk(wakeMu_);
    ls = flushWake_;
  }
  const base::Duration stall = base::SettingMs(xrayFlushStallMs), drain = base::SettingMs(xrayFlushDrainMs);
  const base::TimePoint start = base::Now();
  const auto& w = link_.writer;
  auto rd = w->ReaderDone();
  const uint64_t rdID = rd->OnFire([ls] { ls->kick(); });
  auto stopCtx = base::AfterFunc(ctx_, [ls] { ls->kick(); });

  const base::Duration replyWin =
      std::max(base::SettingMs(xraySilenceMs), base::SettingMs(xrayEarlySilenceMs)) + std::chrono::seconds(2);
  const base::TimePoint replyDl = start + replyWin;
  const base::TimePoint bandDl = bandWait_.load() ? start + base::SettingMs(xrayFlushBandMs) : start;
  const base::TimePoint stallDl = start + stall;

  bool settled = !appReset_.load();
  bool held = hold;
  const bool gotData0 = tracker_->gotData();
  uint64_t lastRC = w->ReadCount();
  base::TimePoint progress = start;
  xrayCarrierDrainPtr cd;
  bool drainTried = false;
  bool doneFired = false;
  bool downEnded = false;

  base::spawn("xray-flush-down", [r = link_.reader, ls] { flushDownlink(r, ls); }).Detach();

  for (;;) {
    const base::TimePoint now = base::Now();
    if (!settled && ((flow_ && flow_->rx() != rxAtFlush_.load()) || (!gotData0 && tracker_->gotData()) ||
                     readEnd_.load())) {
      settled = true;
      appReset_.store(false);
    }
    if (settled && !appReset_.load() && flow_) flow_->setBandOff();
    const bool replyWait = verdictPending() && now < replyDl;
    const bool bandWaitNow = !settled && now < bandDl;
    if (held && !replyWait && !bandWaitNow) {
      w->Close();
      held = false;
    }
    if (flushAbort_.load() || ctx_.IsDone() || tracker_->errDone()) {
      appReset_.store(false);
      break;
    }
    const uint64_t rc = w->ReadCount();
    if (rc != lastRC) {
      lastRC = rc;
      progress = now;
    }
    if (rd->Fired()) doneFired = true;
    bool delivered;
    if (cd) {
      delivered = true;
    } else if (held || replyWait || bandWaitNow) {
      delivered = false;
    } else {
      delivered = uplinkDeliveredBy(doneFired, start, progress, now, stall, drain);
    }
    if (delivered) {
      if (!drainTried) {
        cd = carrierDrainStart(now);
        if (cd) tracker_->markAbandoned();
      }
      const bool finished = !cd || cd->over(now, downEnded);
      if (finished) break;
      drainTried = true;
    }
    base::TimePoint next = cd ? now + std::chrono::milliseconds(100) : progress + drain;
    if (!doneFired && rc != 0) next = std::min(next, now + stall);
    if (replyWait) next = std::min(next, replyDl);
    if (bandWaitNow) next = std::min(next, bandDl);
    if (uplinked_.load() && rc == 0 && now < stallDl) next = std::min(next, stallDl);
    const bool listen = !downEnded && (!settled || replyWait || muxed_ || shared_ || cd);
    auto ev = ls->wait(next, listen);
    if (!ev) continue;
    if (engine::MultiBufferHasData(ev->mb) && !settled) {
      noteFlushRead(ev->mb);
      appReset_.store(false);
      settled = true;
    }
    ev->mb.clear();
    if (ev->err) {
      if (!settled && (!muxed_ || held) && !cd) {
        if (appReset_.load()) bookEOFBeforeReply();
        appReset_.store(false);
      }
      settled = true;
      downEnded = true;
    }
  }

  ls->stop();
  if (cd) cd->end();
  rd->Remove(rdID);
  stopCtx();
  unregister();
  tracker_->setOnErr(nullptr);
  tracker_->markAbandoned();
  if (!gotData0 && tracker_->gotData()) appReset_.store(false);
  // A reset flow still waiting for its reply in the stall band stays in
  // the table a while: the stall scan may still find it.
  if (appReset_.load() && flow_ && !flow_->udp() && flow_->inBand()) {
    flowKept_.store(true);
    base::Timer::After(base::SettingMs(xrayFlushBandKeepMs), [f = flow_] { f->done(); });
  }
  interruptBoth();
  releasePending();
  cancelOnce();
}

// The downlink ended during a flush before any reply while the app had
// reset an open downlink.
void xrayStreamConn::bookEOFBeforeReply() {
  // Only a pool's selector weighs such an end: without one, an end before
  // the reply says nothing about a leg.
  if (!sel_ || tracker_->get() || tracker_->gotData()) return;
  tracker_->noteLegFailureAs("the proxy side ended the connection before any reply", "rst");
}

// ---- Close ----

base::Error xrayStreamConn::close(bool abandoned) {
  if (closed_.exchange(true)) {
    // A flush (or close) runs: end it now.
    flushAbort_.store(true);
    wakeFlush();
    return {};
  }
  if (tracker_->bg() && !tracker_->leg().empty() && wrote_.load() && !tracker_->gotData()) {
    tracker_->noteLegFailureAs("a background connection through it got no reply", "hello");
  }
  if (abandoned) tracker_->markAbandoned();
  endDiscard();
  wclosed_.store(true);
  rclosed_.store(true);
  {
    std::lock_guard lk(timerMu_);
    replyTimer_.Stop();
    earlyTimer_.Stop();
  }
  interruptBoth();
  releasePending();
  cancelOnce();
  return {};
}

}  // namespace config
