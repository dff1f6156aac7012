/*
 * Runs many sessions over one carrier link. Dispatch registers a session and starts its input
 * task, which frames the flow's uplink bytes onto the carrier; one output task splits the
 * carrier's downlink into frames and writes their data to the sessions. The monitor decides, tick
 * by tick, when an empty worker may close. Once done_ fires, the monitor's exit steps end the
 * remaining sessions and interrupt the carrier, which the output task reads from. smMu_ guards the
 * session table and the flags that stop new sessions.
 */
#include "platform/engine/mux_worker.h"

#include <algorithm>

#include "platform/base/log.h"
#include "platform/engine/flow.h"
#include "platform/engine/log.h"
#include "platform/engine/mux_frame.h"

namespace engine {

MuxSettings muxSettings;
MuxRetiredHook muxRetiredWorkerHook;
const base::ContextKey workerContextKey{"engine.muxWorker"};

std::shared_ptr<ClientWorker> WorkerFromContext(const base::Context& ctx) {
  const auto* p = ctx.ValueAs<std::shared_ptr<ClientWorker>>(&workerContextKey);
  return p ? *p : nullptr;
}

void HolMeter::Begin(base::TimePoint now) {
  std::lock_guard lk(mu_);
  if (at_) level_ = std::max(base::Duration::zero(), level_ - (now - *at_));
  at_ = now;
  writing_ = true;
}

void HolMeter::End(base::TimePoint now) {
  std::lock_guard lk(mu_);
  base::Duration since = at_ ? now - *at_ : base::Duration::zero();
  // The cap bounds the recovery: after a 3 s write the level is 1 s, so with the default threshold
  // of 500 ms the worker stops counting as blocked just over 500 ms later.
  level_ = std::min(level_ + since, muxSettings.holLevelCap);
  at_ = now;
  writing_ = false;
}

bool HolMeter::Blocked(base::TimePoint now) const {
  std::lock_guard lk(mu_);
  if (!at_) return false;
  base::Duration l = writing_ ? level_ + (now - *at_) : level_ - (now - *at_);
  return l >= muxSettings.holBlockedLevel;
}

ClientWorker::ClientWorker(Link carrier, MuxStrategy s, const void* owner, TaskSetPtr tasks)
    : carrier_(std::move(carrier)), strategy_(s), owner_(owner), tasks_(std::move(tasks)),
      tick_(muxSettings.checkTick) {}

std::shared_ptr<ClientWorker> ClientWorker::Start(Link carrier, MuxStrategy s, const void* owner, TaskSetPtr tasks) {
  std::shared_ptr<ClientWorker> w(new ClientWorker(std::move(carrier), s, owner, std::move(tasks)));
  // The worker owns done_, so a strong pointer in its callback could keep the worker alive through
  // itself.
  std::weak_ptr<ClientWorker> weak = w;
  w->done_->OnFire([weak] {
    if (auto self = weak.lock()) {
      // Taking tickMu_ keeps the wake-up from falling between the monitor's test of done_ and its
      // wait.
      std::lock_guard lk(self->tickMu_);
      self->tickCv_.notify_all();
    }
  });
  if (!SpawnTask(w->tasks_, "eng-mux-out", [w] { w->runOutput(); }, SmallStack(128 * 1024))) {
    w->Close();
    return w;
  }
  if (!SpawnTask(w->tasks_, "eng-mux-mon", [w] { w->runMonitor(); }, SmallStack(64 * 1024))) {
    // No monitor: the worker's exit steps run here (they end the output).
    w->Close();
    w->exitSteps();
  }
  return w;
}

ClientWorker::~ClientWorker() = default;

bool ClientWorker::IsClosing() const {
  std::lock_guard lk(smMu_);
  return strategy_.maxConnection > 0 && count_ >= strategy_.maxConnection;
}

bool ClientWorker::IsFull() const {
  // IsClosing locks smMu_ itself, so it has to run before the lock below. The answer may be stale
  // when used; allocate tests the limits again.
  if (IsClosing() || Closed() || retired_.load() || draining_.load()) return true;
  std::lock_guard lk(smMu_);
  return strategy_.maxConcurrency > 0 && sessions_.size() >= strategy_.maxConcurrency;
}

uint32_t ClientWorker::TotalConnections() const {
  std::lock_guard lk(smMu_);
  return count_;
}

uint32_t ClientWorker::ActiveConnections() const {
  std::lock_guard lk(smMu_);
  return static_cast<uint32_t>(sessions_.size());
}

void ClientWorker::SetFailure(base::Error e) {
  std::lock_guard lk(failMu_);
  failErr_ = std::move(e);
}

void ClientWorker::Retire() {
  if (retired_.exchange(true)) return;
  {
    std::lock_guard lk(smMu_);
    // allocate reads this flag under the same lock, so once it is set no further session gets in.
    smRetired_ = true;
  }
  if (!Closed()) {
    std::lock_guard lk(tickMu_);
    tick_ = muxSettings.retiredTick;
    tickReset_ = true;
    tickCv_.notify_all();
  }
}

ClientWorker::SessionPtr ClientWorker::allocate(const Link& link, bool udp, const Destination& target) {
  std::lock_guard lk(smMu_);
  if (smClosed_ || smRetired_) return nullptr;
  if (strategy_.maxConcurrency > 0 && sessions_.size() >= strategy_.maxConcurrency) return nullptr;
  if (strategy_.maxConnection > 0 && count_ >= strategy_.maxConnection) return nullptr;
  ++count_;
  auto s = std::make_shared<Session>();
  s->id = static_cast<uint16_t>(count_);
  s->link = link;
  s->udp = udp;
  s->target = target;
  sessions_[s->id] = s;
  return s;
}

bool ClientWorker::Dispatch(const base::Context& ctx, const Link& link) {
  auto flow = FlowFromContext(ctx);
  if (IsFull() || !flow || flow->chain.empty()) return false;
  // Raised before the session enters the table, so the monitor cannot find inputs_ at zero while a
  // placed session's task is still to start.
  inputs_++;
  const Destination& target = flow->chain.back().target;
  SessionPtr s = allocate(link, target.network == Network::kUDP, target);
  if (!s) {
    inputs_--;
    return false;
  }
  {
    std::lock_guard lk(smMu_);
    s->origin = ctx;
  }
  auto self = shared_from_this();
  const bool started = SpawnTask(
      tasks_, "eng-mux-in",
      [self, s] {
        self->runInput(s);
        self->inputs_--;
      },
      SmallStack(64 * 1024));
  if (!started) {
    inputs_--;
    // The session was accepted and its link is shut here, so the result is still true: the link
    // cannot be offered to another worker.
    closeSession(s, true);
  }
  return true;
}

base::Error ClientWorker::writeFrame(std::string frame) {
  // One frame goes out in one write. Input tasks and the output task share this writer, and a
  // frame split over two calls could get another one in its middle.
  MultiBuffer mb = CopyToMultiBuffer({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()});
  return carrier_.writer->WriteMultiBuffer(std::move(mb));
}

// The first non-empty buffer travels in the New frame with the target, later ones in Keep frames
// without it. Buffers are sent before the read's error is examined, so bytes that come along with
// an error are not lost.
void ClientWorker::runInput(SessionPtr s) {
  mux::FrameMeta m;
  m.session = s->id;
  m.status = mux::kNew;
  m.target = s->target;
  bool failed = false;
  bool sentNew = false;
  for (;;) {
    MultiBuffer mb;
    base::Error err = s->link.reader->ReadMultiBuffer(mb);
    for (auto& b : mb) {
      if (!b || b->Empty()) continue;
      std::string f;
      if (mux::AppendFrame(f, m, b->Bytes()) || writeFrame(std::move(f))) {
        failed = true;
        break;
      }
      sentNew = true;
      m.status = mux::kKeep;
      m.target.reset();
    }
    if (failed) break;
    if (err) {
      failed = !base::errors::Is(err, base::ErrEOF());
      break;
    }
  }
  if (!sentNew && !Closed()) {
    // A session that ends before sending anything still opens and ends.
    std::string f;
    if (!mux::AppendFrame(f, m, {})) writeFrame(std::move(f));
  }
  std::string end;
  mux::FrameMeta e{s->id, mux::kEnd, static_cast<uint8_t>(failed ? mux::kOptError : 0), std::nullopt};
  if (!mux::AppendFrame(end, e, {})) writeFrame(std::move(end));
  closeSession(s, failed);
}

// Several tasks can get here for the same session. Erasing under the lock lets one of them
// through; the rest return without touching the link. The pointer comparison keeps a late caller
// from removing another session under the same id.
void ClientWorker::closeSession(const SessionPtr& s, bool withError) {
  {
    std::lock_guard lk(smMu_);
    auto it = sessions_.find(s->id);
    if (it == sessions_.end() || it->second != s) return;
    sessions_.erase(it);
  }
  if (withError) {
    s->link.writer->Interrupt();
  } else {
    s->link.writer->Close();
  }
  s->link.reader->Interrupt();
  s->done->Fire();
}

void ClientWorker::runOutput() {
  std::string acc;
  for (;;) {
    MultiBuffer mb;
    base::Error err = carrier_.reader->ReadMultiBuffer(mb);
    for (auto& b : mb) {
      if (b) acc.append(reinterpret_cast<const char*>(b->Data()), b->Len());
    }
    size_t off = 0;
    for (;;) {
      size_t used = 0;
      std::span<const uint8_t> data;
      auto m = mux::ParseFrame({reinterpret_cast<const uint8_t*>(acc.data()) + off, acc.size() - off}, &used, &data);
      if (!m) {
        slog::Info("engine: mux: bad frame from the server", "err", m.error());
        Close();
        return;
      }
      if (used == 0) break;
      off += used;
      SessionPtr s;
      {
        std::lock_guard lk(smMu_);
        auto it = sessions_.find(m->session);
        if (it != sessions_.end()) s = it->second;
      }
      switch (m->status) {
        case mux::kKeepAlive:
        case mux::kNew:  // sessions the server opens are not served here
          break;
        case mux::kEnd:
          if (s) closeSession(s, m->option & mux::kOptError);
          break;
        case mux::kKeep:
          if (data.empty()) break;
          if (!s) {
            // The monitor sets holding_ under this lock, so no End for an unknown session is
            // written after the hold began.
            std::lock_guard hl(holdMu_);
            if (!holding_) {
              std::string f;
              mux::FrameMeta e{m->session, mux::kEnd, 0, std::nullopt};
              if (!mux::AppendFrame(f, e, {})) writeFrame(std::move(f));
            }
            break;
          }
          {
            MultiBuffer out;
            if (s->udp) {
              // A datagram larger than a buffer cannot be delivered whole:
              // it is dropped, never cut.
              if (data.size() > kBufferSize) break;
              BufferPtr d = NewBuffer();
              d->Append(data);
              d->udp = m->target ? *m->target : s->target;
              out.push_back(std::move(d));
            } else {
              out = CopyToMultiBuffer(data);
            }
            // One task delivers for all sessions, so a session whose reader is slow holds up the
            // rest; the meter times that wait.
            hol_.Begin(base::Now());
            base::Error we = s->link.writer->WriteMultiBuffer(std::move(out));
            hol_.End(base::Now());
            if (we) {
              Log("failed to write to downstream. closing session " + std::to_string(s->id));
              closeSession(s, true);
            }
          }
          break;
      }
    }
    acc.erase(0, off);
    if (err) {
      Close();
      return;
    }
  }
}

// Returns true to wait another tick. The clock restarts whenever the carrier's read count changes,
// so only time without progress counts. With the defaults it gives up after 30 s if bytes are
// queued, and after 300 s if the queue is empty but the reader has not gone idle.
bool ClientWorker::idleDrainWait(base::TimePoint now) {
  Pipe* up = carrier_.writer->pipe();
  uint64_t reads = up->ReadCount();
  if (!idleWaiting_ || reads != idleReads_) {
    idleWaiting_ = true;
    idleReads_ = reads;
    idleProgressAt_ = now;
  }
  int32_t queued = up->Len();
  if (up->Idle() || (reads == 0 && queued == 0)) {
    idleWaiting_ = false;
    return false;
  }
  base::Duration elapsed = now - idleProgressAt_;
  if ((queued > 0 && elapsed >= muxSettings.idleStuckAfter) || elapsed >= muxSettings.idleWaitMax) {
    idleWaiting_ = false;
    return false;
  }
  draining_.store(true);
  return true;
}

void ClientWorker::runMonitor() {
  for (;;) {
    size_t size0;
    uint32_t count0;
    {
      // Kept for comparison after the wait: an active worker is idle only if both ends of the tick
      // are empty and count_ has not moved, which also catches a session that came and went in
      // between.
      std::lock_guard lk(smMu_);
      size0 = sessions_.size();
      count0 = count_;
    }
    {
      std::unique_lock lk(tickMu_);
      for (;;) {
        if (done_->Fired()) break;
        base::TimePoint until = base::Now() + tick_;
        tickReset_ = false;
        tickCv_.wait_until(lk, until, [&] { return tickReset_ || done_->Fired(); });
        if (done_->Fired() || !tickReset_) break;
      }
    }
    if (done_->Fired()) break;
    base::TimePoint now = base::Now();
    bool retired = retired_.load();
    size_t size = size0;
    uint32_t count = count0;
    size_t sizeNow;
    bool smClosed;
    {
      std::lock_guard lk(smMu_);
      sizeNow = sessions_.size();
      smClosed = smClosed_;
      // A retired worker gets no new sessions, so present figures replace the snapshot and an
      // emptied one need not sit out a second tick.
      if (retired) {
        size = sizeNow;
        count = count_;
      }
    }
    // A retired worker waits while its uplink still holds bytes that move.
    if (retired && !own_.load()) {
      int32_t n = carrier_.writer->Len();
      if (n > 0 && n == drainLast_) {
        // With 3000 bytes stuck, the first tick records 3000, the next seven bring the counter to
        // 7 and wait, and the one after reaches 8 and goes on.
        if (++drainStill_ < 8) continue;
      } else {
        drainLast_ = n;
        drainStill_ = 0;
        if (n > 0) continue;
      }
    }
    bool retiredEmpty = retired && sizeNow == 0 && size == 0 && !smClosed;
    uint32_t countNow;
    {
      std::lock_guard lk(smMu_);
      countNow = count_;
    }
    bool idle = !retired && sizeNow == 0 && size0 == 0 && countNow == count0 && !smClosed;
    if (idle) {
      if (idleDrainWait(now)) continue;
    } else if (!retiredEmpty) {
      idleWaiting_ = false;
    }
    if (retiredEmpty && !own_.load() && muxRetiredWorkerHook) {
      bool ask = true;
      bool busy = true;
      // Only tried, because the output task can hold this lock while its End write is blocked.
      std::unique_lock hl(holdMu_, std::try_to_lock);
      if (inputs_.load() == 0 && hl.owns_lock()) {
        holdBusy_ = 0;
        holding_ = true;
        hl.unlock();
        busy = idleDrainWait(now);
      } else {
        if (hl.owns_lock()) hl.unlock();
        // Busy ticks 1 to 7 still ask the hook; the 8th skips it and goes on to the closing test.
        ask = ++holdBusy_ < 8;
      }
      if (ask && muxRetiredWorkerHook(*this, busy)) continue;
    }
    {
      // The last test and smClosed_ share one lock with allocate, so a new session is either seen
      // here and keeps the worker open, or refused.
      std::lock_guard lk(smMu_);
      if (sessions_.empty() && size == 0 && count_ == count) {
        smClosed_ = true;
      } else {
        draining_.store(false);
        continue;
      }
    }
    Close();
    break;
  }
  exitSteps();
}

void ClientWorker::exitSteps() {
  base::Error fail;
  {
    std::lock_guard lk(failMu_);
    fail = failErr_;
  }
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(smMu_);
    smClosed_ = true;
    // Copied because closeSession takes smMu_ and erases from the map.
    for (auto& [_, s] : sessions_) all.push_back(s);
  }
  if (fail) {
    base::Error e = base::Wrap("failed to process mux outbound traffic", fail);
    // The sinks get the failure before the links are interrupted below.
    for (auto& s : all) {
      auto flow = FlowFromContext(s->origin);
      if (flow && flow->errorSink) flow->errorSink(e);
    }
  }
  for (auto& s : all) closeSession(s, true);
  carrier_.writer->Interrupt();
  carrier_.reader->Interrupt();
}

}  // namespace engine
