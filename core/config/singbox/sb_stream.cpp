// The singbox core's stream connection (see sb_stream.h).
#include "core/config/singbox/sb_stream.h"

#include <algorithm>
#include <array>

#include "core/config/singbox/sb_core.h"
#include "core/config/supervision/epoch.h"
#include "core/config/xraycore/xray_carrier.h"
#include "platform/base/task.h"
#include "platform/engine/link_conn.h"
#include "platform/singbox/instance.h"

namespace config {

std::atomic<int64_t> sbEarlyKickMs{300};
std::atomic<int64_t> sbIdleReapMs{300'000};
std::atomic<int64_t> sbDrainStallMs{30'000};
std::atomic<int64_t> sbDrainMaxMs{300'000};

namespace {

// A read in progress is given this long to leave before a drain, checked
// this often.
constexpr auto kSbReadLeaveWait = std::chrono::seconds(1);
constexpr auto kSbReadLeaveStep = std::chrono::milliseconds(5);
constexpr auto kSbDrainTick = std::chrono::milliseconds(100);
constexpr size_t kSbDrainChunk = 16384;

int64_t sbNowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count(); }

}  // namespace

bool sbServerSpeaksFirst(uint16_t port) {
  static constexpr std::array<uint16_t, 7> kPorts = {25, 465, 587, 110, 995, 143, 993};
  return std::find(kPorts.begin(), kPorts.end(), port) != kPorts.end();
}

base::Error sbEarlyHeaderWrite(base::StreamConn& c) {
  (void)c.SetWriteDeadline(base::Now() + base::SettingMs(sbEarlyKickMs));
  // The empty write adds no payload; it makes the connection send its pending handshake.
  auto w = c.Write({});
  (void)c.SetWriteDeadline(std::nullopt);
  if (!w.err) return {};
  const base::Error& e = w.err;
  // These results leave the connection open; for other errors both callers release it.
  if (base::IsTimeout(e) || base::errors::Is(e, base::ErrEOF()) || e.Text() == "invalid argument") return {};
  return e;
}

// The timers hold weak references, so a pending one does not delay this destructor; stopping them
// spares a pointless wake-up.
singBoxStreamConn::~singBoxStreamConn() {
  stopIdleReap();
  if (early_) early_->timer.Stop();
}

void singBoxStreamConn::setDrain(int64_t epoch, const void* owner, std::weak_ptr<singBoxTransport> t,
                                 std::shared_ptr<xrayCarrierSlot> carriers) {
  drainEpoch_ = epoch;
  drainOwner_ = owner;
  drainT_ = std::move(t);
  hasDrainT_ = true;
  carriers_ = std::move(carriers);
}

// ---- Early write ----

base::Error singBoxStreamConn::armEarlyWrite(uint16_t port, bool clientSilent) {
  // When no handshake is pending, early_ stays null and reads and writes go straight to the
  // platform connection.
  if (!singbox::HandshakeOnFirstWrite(*conn_)) return {};
  if (clientSilent || sbServerSpeaksFirst(port)) {
    if (base::Error e = sbEarlyHeaderWrite(*conn_)) {
      release();
      return e;
    }
    return {};
  }
  auto k = std::make_shared<sbEarlyKick>();
  std::weak_ptr<singBoxStreamConn> weak = weak_from_this();
  // The write may wait for its deadline: not on the timer thread.
  k->timer = base::Timer::After(base::SettingMs(sbEarlyKickMs), [weak] {
    base::spawn("sb-early-kick", [weak] {
      if (auto self = weak.lock()) self->earlyKick();
    }).Detach();
  });
  early_ = std::move(k);
  return {};
}

void singBoxStreamConn::earlyKick() {
  const auto& k = early_;
  if (!k) return;
  std::lock_guard l(k->mu);
  // Checked again under the mutex, since the client's first write may have carried the handshake
  // while this task was starting.
  if (!k->pending.load()) return;
  if (sbEarlyHeaderWrite(*conn_)) release();
  // Settled even after a failed write, so that waiting readers wake and meet the closed connection
  // instead of hanging.
  k->settle(true);
}

base::IoResult singBoxStreamConn::Write(std::span<const uint8_t> data) {
  if (const auto& k = early_; k && k->pending.load()) {
    // The mutex is held through the write, so the kick cannot slip a second handshake in. If the
    // kick won, pending is now false and the data goes out as an ordinary write below.
    std::unique_lock l(k->mu);
    if (k->pending.load()) {
      // The client's bytes carry the handshake.
      k->timer.Stop();
      auto w = conn_->Write(data);
      k->settle(true);
      return w;
    }
  }
  return conn_->Write(data);
}

// ---- Reads ----

base::IoResult singBoxStreamConn::Read(std::span<uint8_t> buf) {
  if (const auto& k = early_; k && k->pending.load()) k->sent->Wait();
  // Counted after the handshake wait, so the number covers reads inside the platform connection,
  // which carrierDrain has to move out of the way.
  inRead_.fetch_add(1);
  auto r = conn_->Read(buf);
  inRead_.fetch_sub(1);
  if (r.n > 0 && wclosed_.load()) lastAct_.store(sbNowNs());
  if (r.err) readEnd_.store(true);
  return r;
}

void singBoxStreamConn::WaitReadable() {
  if (const auto& k = early_; k && k->pending.load()) k->sent->Wait();
  base::WaitReadable(*conn_);
}

// ---- Half-closes and the release ----

base::Error singBoxStreamConn::CloseRead() {
  // Only the flag records this half-close; the platform connection stays open until the write side
  // is closed too.
  rclosed_.store(true);
  maybeRelease();
  return {};
}

base::Error singBoxStreamConn::CloseWrite() {
  // The handshake goes before the end of the client's stream.
  if (const auto& k = early_; k && k->pending.load()) {
    k->timer.Stop();
    // Does nothing if a concurrent client write has already sent the handshake.
    earlyKick();
  }
  base::Error err = conn_->CloseWrite();
  wclosed_.store(true);
  maybeRelease();
  if (!rclosed_.load()) armIdleReap();
  return err;
}

void singBoxStreamConn::maybeRelease() {
  // Each half-close sets its flag before coming here, so when two race, at least one sees both
  // flags. A graceful close under way owns the release, hence the flushing_ test.
  if (!rclosed_.load() || !wclosed_.load() || flushing_.load()) return;
  if (readEnd_.load()) {
    stopIdleReap();
    release();
    return;
  }
  CloseFlush();
}

base::Error singBoxStreamConn::release() {
  // The exchange lets one caller close the platform connection; later callers get an empty error.
  if (released_.exchange(true)) return {};
  return conn_->Close();
}

base::Error singBoxStreamConn::Close() {
  stopIdleReap();
  base::Error err = release();
  if (early_) {
    early_->timer.Stop();
    // Fires the signal after the release, so readers held back for the handshake wake to a closed
    // connection.
    early_->settle(false);
  }
  return err;
}

// ---- Idle reaper ----

void singBoxStreamConn::armIdleReap() {
  // Counting starts at the half-close, so earlier silence is not held against the server.
  lastAct_.store(sbNowNs());
  rearmIdleReap(base::SettingMs(sbIdleReapMs));
  // Catches a CloseRead that arrived between the caller's check and the arming.
  if (rclosed_.load()) stopIdleReap();
}

void singBoxStreamConn::rearmIdleReap(base::Duration d) {
  std::weak_ptr<singBoxStreamConn> weak = weak_from_this();
  // Closing may take a moment: not on the timer thread.
  auto t = base::Timer::After(d, [weak] {
    base::spawn("sb-idle-reap", [weak] {
      if (auto self = weak.lock()) self->idleReapFire();
    }).Detach();
  });
  std::lock_guard l(timerMu_);
  // A stop is final: the flag is not cleared again, so a reaper task still running cannot re-arm
  // the timer after Close.
  if (reapStopped_) {
    t.Stop();
    return;
  }
  idleTimer_.Stop();
  idleTimer_ = std::move(t);
}

void singBoxStreamConn::idleReapFire() {
  if (rclosed_.load() || flushing_.load()) return;
  const base::Duration reap = base::SettingMs(sbIdleReapMs);
  // A read may store a newer time than the one sampled here; the clamp keeps the next wait from
  // exceeding the full period.
  const auto idle = std::max<base::Duration>(base::Duration::zero(),
                                             std::chrono::nanoseconds(sbNowNs() - lastAct_.load()));
  if (idle < reap) {
    // Reads just store a time and leave the timer alone; the remainder is made up here. With a 300
    // s period and the last byte at 200 s, the timer fires at 300 s, finds 100 s idle and waits
    // 200 s more, to 500 s.
    rearmIdleReap(reap - idle);
    return;
  }
  stopIdleReap();
  release();
}

void singBoxStreamConn::stopIdleReap() {
  std::lock_guard l(timerMu_);
  reapStopped_ = true;
  idleTimer_.Stop();
}

// ---- Graceful close ----

bool singBoxStreamConn::drainStopped() const {
  if (!hasDrainT_) return false;
  // A drain is pointless once the connection epoch has moved on, the transport is gone, or it runs
  // another instance than the one that dialled. Without an owner the epoch alone decides.
  if (currentConnEpoch() != drainEpoch_) return true;
  if (!drainOwner_) return false;
  auto t = drainT_.lock();
  if (!t) return true;
  auto s = t->snap();
  return !s.inst || sbDrainOwnerOf(s.inst) != drainOwner_;
}

base::Error singBoxStreamConn::CloseFlush() {
  if (!carriers_ || carriers_->size() == 0) return Close();
  // The first caller owns the drain and later ones return at once. The flag also makes
  // maybeRelease and the idle reaper stand aside.
  if (flushing_.exchange(true)) return {};
  auto sockets = carriers_->take();
  if (sockets.empty() || drainStopped() || released_.load()) return Close();
  stopIdleReap();
  draining_.store(true);
  // The task's reference keeps the connection alive until the drain ends, even if the packet path
  // has let go of it.
  auto self = shared_from_this();
  auto t = base::spawn("sb-carrier-drain", [self, sockets = std::move(sockets)]() mutable {
    self->carrierDrain(std::move(sockets));
    self->draining_.store(false);
  });
  if (!t.Joinable()) {
    draining_.store(false);
    return Close();
  }
  t.Detach();
  return {};
}

void singBoxStreamConn::carrierDrain(std::vector<base::StreamConnPtr> sockets) {
  auto stop = base::Signal::Make();
  // Lets a drain of this owner be ended from outside through the signal, which the waits below
  // watch.
  auto unregister = flowDrainAdd(drainOwner_, [stop] { stop->Fire(); });
  xrayCarrierDrainPtr drain;
  // Every exit from here on goes through done, so the connection is closed and the registration
  // removed; drain is still null on the early exits.
  auto done = [&] {
    Close();
    unregister();
    if (drain) drain->end();
  };
  if (drainStopped()) return done();

  // The client's last bytes and the end of its stream go out through the
  // platform connection; the carrier is watched once the platform took
  // them all (a link's uplink read to its end).
  if (!wclosed_.exchange(true)) (void)conn_->CloseWrite();
  if (auto* link = dynamic_cast<engine::LinkStreamConn*>(conn_.get())) {
    auto taken = link->link().writer->ReadEOF();
    // One limit for the whole wait, not restarted by progress; the loop looks at the stop
    // conditions every 100 ms.
    const auto until = base::Now() + base::SettingMs(sbDrainStallMs);
    while (!taken->WaitFor(kSbDrainTick)) {
      if (stop->Fired() || released_.load() || base::Now() >= until || drainStopped()) return done();
    }
  }

  // A read in progress (the packet path's downlink) leaves first.
  if (inRead_.load() > 0) {
    (void)conn_->SetReadDeadline(base::TimePoint{} + std::chrono::seconds(1));
    // The deadline just set lies in the past, so a blocked read returns with a timeout. It is
    // cleared afterwards, or the drain's own reader would fail at once.
    const auto until = base::Now() + kSbReadLeaveWait;
    while (inRead_.load() > 0 && base::Now() < until) {
      if (stop->WaitFor(kSbReadLeaveStep)) return done();
    }
  }
  (void)conn_->SetReadDeadline(std::nullopt);

  // What the server still sends is read and dropped, so that it is never
  // held up sending while it takes ours.
  auto readerDone = base::Signal::Make();
  // The detached reader holds its own reference to the platform connection and may outlive this
  // call; the Close in done makes its read fail and ends it.
  auto conn = conn_;
  auto reader = base::spawn("sb-drain-reader", [conn, readerDone] {
    std::vector<uint8_t> buf(kSbDrainChunk);
    while (!conn->Read(buf).err) {
    }
    readerDone->Fire();
  });
  if (!reader.Joinable()) return done();
  reader.Detach();

  drain = xrayCarrierDrainBegin(std::move(sockets), base::Now(), base::SettingMs(sbDrainStallMs),
                                base::SettingMs(sbDrainMaxMs), xrayCarrierSendState, true);
  if (!drain) return done();
  for (;;) {
    // The reader's end is passed in as well, so the drain's verdict can take the server's end of
    // stream into account.
    if (drain->over(base::Now(), readerDone->Fired())) return done();
    if (stop->WaitFor(kSbDrainTick) || drainStopped()) return done();
  }
}

const void* sbDrainOwnerOf(const std::shared_ptr<sbInstance>& inst) {
  // Goes through the base class first because a base subobject may have a different address;
  // identities compare equal only when they are formed the same way. The pointer serves for
  // comparison.
  return static_cast<const void*>(static_cast<const coreInstance*>(inst.get()));
}

}  // namespace config
