// Background work of an up AmneziaWG leg: the idle linger that gives the
// device claim up once nothing uses the leg, the stall oracle that reports a
// device that keeps sending and hears nothing, and the TCP buffer caps by
// connection count.
#include <charconv>

#include "core/config/awg/awg_leg.h"
#include "core/config/gofmt/gofmt.h"
#include "core/config/supervision/reconnect_log.h"
#include "platform/base/task.h"
#include "platform/base/text.h"

namespace config {

// Drives two chains of one-shot timers while a leg is up: one gives the claim up once the device's
// receive counter stands still between two checks, the other feeds the counters to the stall
// oracle. A tick checks under mu_ that it still applies, unlocks to read the counters, then locks
// and checks again before acting. lingerSeq_ and gen_ tell a tick that its chain is outdated.
// Buffer sizing follows tcpFlows under capMu_, with bucket holding the class last recorded.
std::atomic<int64_t> awgLegLingerFirstMs{8000};
std::atomic<int64_t> awgLegLingerEveryMs{12000};
std::atomic<int64_t> awgLegOracleEveryMs{3000};
std::atomic<int64_t> awgLegOracleWindowMs{6000};

namespace {

// Timer callbacks stay short: the work runs on a task of its own.
template <typename Fn>
base::Timer awgLegAfter(base::Duration d, Fn fn) {
  return base::Timer::After(d, [fn = std::move(fn)]() mutable { base::spawn("awg-leg-tick", std::move(fn)).Detach(); });
}

}  // namespace

std::tuple<int64_t, int64_t, bool> awgLegCounters(awg::Device* dev) {
  if (!dev) return {0, 0, false};
  auto text = dev->IpcGet();
  if (!text) return {0, 0, false};
  int64_t rx = 0, tx = 0;
  bool ok = false;
  // Text that does not parse counts as 0, because from_chars then leaves n untouched.
  auto num = [](std::string_view v) {
    v = base::TrimASCIISpace(v);
    int64_t n = 0;
    std::from_chars(v.data(), v.data() + v.size(), n);
    return n;
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("rx_bytes=")) {
      rx = num(line.substr(9));
      ok = true;
    } else if (line.starts_with("tx_bytes=")) {
      tx = num(line.substr(9));
    }
  }
  return {rx, tx, ok};
}

awg::BufferOptions capOptions(int64_t flows) {
  // applyCaps and recap repeat this boundary of 16 for bucket; change all three together, or recap
  // skips a needed resize.
  int kb = flows > 16 ? 128 : 512;
  return {4, kb, kb, 128};
}

// With 3 s ticks: tx 500 is recorded at 0 s; tx 800 with new user bytes at 3 s opens the window
// (txAt0 500, userSteps 1); more user bytes at 6 s make userSteps 2; at 9 s the window is 6 s old,
// so tx 1400 reports 900 bytes.
std::pair<bool, std::string> awgStallOracle::sample(base::TimePoint now, int64_t nrx, int64_t ntx, int64_t nuser) {
  std::pair<bool, std::string> out{false, ""};
  if (!have) {
    // The first sample only records.
  } else if (nrx != rx) {
    since = {};
    fired = false;
    userSteps = 0;
  } else if (since == base::TimePoint{}) {
    if (ntx > tx) {
      since = now;
      // Taken from the previous sample, so the bytes that opened the window count as sent.
      txAt0 = tx;
      userSteps = nuser > user ? 1 : 0;
    }
  } else {
    if (nuser > user) userSteps++;
    // fired holds until rx changes, which gives one report per silence.
    if (!fired && now - since >= base::SettingMs(awgLegOracleWindowMs) && ntx > txAt0 && userSteps >= 2) {
      fired = true;
      auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
      out = {true, fmt::format("awg: {} bytes sent and nothing received for {}", ntx - txAt0,
                               goDuration(std::chrono::milliseconds((age + 50) / 100 * 100)))};
    }
  }
  rx = nrx;
  tx = ntx;
  user = nuser;
  have = true;
  return out;
}

// ---- Idle linger ----

void xrayAWGLeg::armLingerLocked() {
  if (closed_ || state_ != awgLegState::up || held_ || flows_ > 0 || lingerOn_) return;
  uint64_t seq = ++lingerSeq_;
  lingerOn_ = true;
  std::weak_ptr<xrayAWGLeg> weak = weak_from_this();
  // The weak pointer lets a leg be destroyed while its timer is pending.
  linger_ = awgLegAfter(base::SettingMs(awgLegLingerFirstMs), [weak, seq] {
    if (auto l = weak.lock()) l->lingerTick(seq, -1);
  });
}

void xrayAWGLeg::stopLingerLocked() {
  if (lingerOn_) {
    linger_.Stop();
    lingerOn_ = false;
  }
  // Raised even with no timer on: a tick already handed to its task can't be stopped, but it fails
  // the sequence check.
  lingerSeq_++;
}

void xrayAWGLeg::lingerTick(uint64_t seq, int64_t lastRx) {
  std::unique_lock lk(mu_);
  auto still = [&] {
    return !closed_ && seq == lingerSeq_ && state_ == awgLegState::up && !held_ && flows_ == 0 && claim_;
  };
  if (!still()) return;
  auto dev = claim_->b.dev;
  lk.unlock();
  auto [rx, tx, ok] = awgLegCounters(dev.get());
  (void)tx;
  lk.lock();
  if (!still()) return;
  // The first tick passes -1 and so has nothing to compare. If rx reads 4000 at 8 s and again at
  // 20 s, the claim goes; at 4100 another 12 s follow. Unreadable counters count as idle.
  if (!ok || (lastRx >= 0 && lastRx == rx)) {
    auto [claim, at] = downLocked();
    lk.unlock();
    if (at) at->cancel();
    if (claim) claim->release();
    gatedPoolLog(logOwner, "[xray] awg leg " + tag_ + ": idle — device closed");
    return;
  }
  std::weak_ptr<xrayAWGLeg> weak = weak_from_this();
  linger_ = awgLegAfter(base::SettingMs(awgLegLingerEveryMs), [weak, seq, rx = rx] {
    if (auto l = weak.lock()) l->lingerTick(seq, rx);
  });
}

// ---- Stall oracle ----

void xrayAWGLeg::armOracleLocked() {
  if (oracleOn_ || !onStall_ || state_ != awgLegState::up || closed_) return;
  oracleOn_ = true;
  std::weak_ptr<xrayAWGLeg> weak = weak_from_this();
  uint64_t gen = gen_;
  awgLegAfter(base::SettingMs(awgLegOracleEveryMs), [weak, gen] {
    if (auto l = weak.lock()) l->oracleTick(gen);
  });
}

void xrayAWGLeg::oracleTick(uint64_t gen) {
  nOracleTicks.fetch_add(1);
  std::unique_lock lk(mu_);
  auto still = [&] { return !closed_ && gen == gen_ && state_ == awgLegState::up && claim_; };
  if (!still()) return;
  // Without flows the chain ends here; clearing oracleOn_ lets armOracleLocked start a new one.
  if (flows_ == 0) {
    oracle_.clear();
    oracleOn_ = false;
    return;
  }
  auto dev = claim_->b.dev;
  lk.unlock();
  auto [rx, tx, ok] = awgLegCounters(dev.get());
  auto now = base::Now();
  lk.lock();
  if (!still()) return;
  std::pair<bool, std::string> fire{false, ""};
  // A failed read is skipped and leaves the open window as it was.
  if (ok) fire = oracle_.sample(now, rx, tx, userTx.load());
  std::weak_ptr<xrayAWGLeg> weak = weak_from_this();
  awgLegAfter(base::SettingMs(awgLegOracleEveryMs), [weak, gen] {
    if (auto l = weak.lock()) l->oracleTick(gen);
  });
  lk.unlock();
  if (fire.first && onStall_) onStall_(tag_, fire.second);
}

// ---- Buffer caps ----

void xrayAWGLeg::applyCaps(awg::Net& net) {
  std::lock_guard lk(capMu_);
  int64_t n = tcpFlows.load();
  // bucket changes only when the call succeeds, so after a failure recap still sees the old class.
  if (!net.SetTCPBufferCap(capOptions(n))) bucket.store(n > 16 ? 1 : 0);
}

void xrayAWGLeg::recap() {
  awgKeyRefPtr claim;
  {
    std::lock_guard lk(mu_);
    claim = claim_;
  }
  std::lock_guard lk(capMu_);
  int64_t n = std::max<int64_t>(0, tcpFlows.load());
  int32_t cls = n > 16 ? 1 : 0;
  if (cls == bucket.load()) return;
  if (!claim || !claim->b.tnet) {
    bucket.store(cls);
    return;
  }
  if (!claim->b.tnet->SetTCPBufferCap(capOptions(n))) bucket.store(cls);
}

}  // namespace config
