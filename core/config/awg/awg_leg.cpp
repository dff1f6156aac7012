// The AmneziaWG leg's life: its record, the bring-up with the handshake
// gate, cooldowns, the selector's controls and the attachment of legs to an
// engine instance.
#include "core/config/awg/awg_leg.h"

#include <sodium.h>

#include "core/config/awg/awg_core.h"
#include "core/config/awg/awg_uapi.h"
#include "core/config/gofmt/gofmt.h"
#include "core/config/legs/model.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/reconnect_log.h"
#include "platform/base/task.h"
#include "platform/engine/instance.h"

namespace config {

// Brings a leg's device up on demand and lets many flows share it. enter() returns the build when
// the leg is up; otherwise it starts one bringUp() task, or joins the one running, and looks at
// the state again when that ends. bringUp() claims a device from the key registry, waits for its
// handshake and leaves the leg up or cooling down. The leg's state is guarded by mu_, and claims
// and attempts taken off the leg are ended after it is unlocked. A successful enter() counts a
// flow that leave() must take off again.
std::atomic<int64_t> awgLegGateMs{3000};
// Measured from the same start as the first gate, not added to it: a leg with a second chance
// times out at 7.5 s, not at 10.5 s.
std::atomic<int64_t> awgLegSecondGateMs{7500};
std::atomic<int64_t> awgLegPollMs{10};
// The pause doubles with each failure in a row up to the cap: 10, 20, 40, 80, 160, then 300 s.
std::atomic<int64_t> awgLegCoolBaseMs{10000};
std::atomic<int64_t> awgLegCoolCapMs{300000};
std::atomic<int64_t> awgLegCoolFloorMs{1000};
std::atomic<int64_t> awgLegLocalUnitMs{1000};
std::atomic<int64_t> awgLegFreshMs{150000};

namespace {

using namespace std::chrono_literals;


// "7s", "450ms": whole seconds from one second up, else tens of
// milliseconds.
std::string awgLegLeftText(base::Duration left) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (ms < 0) ms = 0;
  // Rounds to the nearest ten milliseconds: 444 gives 440 and 445 gives 450. From one second up it
  // rounds to whole seconds, so 1499 gives 1 s and 1500 gives 2 s.
  if (ms < 1000) return goDuration(std::chrono::milliseconds((ms + 5) / 10 * 10));
  return goDuration(std::chrono::seconds((ms + 500) / 1000));
}

std::string awgLegRoundedMs(base::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return goDuration(std::chrono::milliseconds((us + 500) / 1000));
}

}  // namespace

std::string awgLegStateText(awgLegState s) {
  switch (s) {
    case awgLegState::down:
      return "down";
    case awgLegState::building:
      return "building";
    case awgLegState::up:
      return "up";
    case awgLegState::cooldown:
      return "cooldown";
  }
  return "down";
}

bool awgLegHandshakeFresh(awg::Device* dev) {
  auto hs = awgLastHandshake(dev);
  return hs && std::chrono::system_clock::now() - *hs <= std::chrono::milliseconds(awgLegFreshMs.load());
}

base::Error xrayAWGLeg::legError(std::string kind, std::string msg, base::Error err) const {
  return base::Error(std::make_shared<xrayAWGLegError>(tag_, std::move(kind), std::move(msg), std::move(err)));
}

const std::string& xrayAWGLeg::Protocol() const {
  static const std::string kAWG = "awg";
  return kAWG;
}

// Always returns a leg. An unusable config is kept in cfgErr_, which makes Start() do nothing and
// enter() refuse with that error.
std::shared_ptr<xrayAWGLeg> xrayAWGLeg::newXrayAWGLeg(const std::string& tag, std::shared_ptr<const awgConfig> cfg,
                                                       bool iosCaps, awgStallFn onStall) {
  std::shared_ptr<xrayAWGLeg> leg(new xrayAWGLeg());
  leg->logOwner = nextPoolLogOwner();
  leg->tag_ = tag;
  leg->iosCaps_ = iosCaps;
  leg->onStall_ = std::move(onStall);
  if (!cfg) {
    leg->cfgErr_ = base::NewError("no config");
    return leg;
  }
  // The leg works on its own copy, because the log fields are set on it and the config passed in
  // is shared and const.
  auto own = std::make_shared<awgConfig>(*cfg);
  own->logLeg = tag;
  own->logOwner = leg->logOwner;
  leg->cfg_ = own;
  auto hex = awgKeyHex(own->PrivateKey);
  if (!hex) {
    leg->cfgErr_ = base::Wrap("privateKey", hex.error());
    return leg;
  }
  // Devices are filed under a digest of the key, never the key itself.
  std::string digest = awgKeyDigest(*hex);
  sodium_memzero(hex->data(), hex->size());
  auto uapi = awgIPC(*own, "");
  if (!uapi) {
    leg->cfgErr_ = uapi.error();
    return leg;
  }
  leg->reuseKey_ = awgReuseKey(*own, *uapi);
  // The text must be wiped only after the reuse key has been computed from it.
  sodium_memzero(uapi->data(), uapi->size());
  leg->keyHex_ = digest;
  // An address that does not parse is skipped, so locals_ can be shorter than the configured list.
  for (const auto& a : own->Address) {
    if (auto ip = awgParseLocalAddr(a)) leg->locals_.push_back(*ip);
  }
  return leg;
}

// Stops the linger timer before the leg's members go away.
xrayAWGLeg::~xrayAWGLeg() { linger_.Stop(); }

// Adopts a device that already exists for the same key and config, but builds none. Finding
// nothing to adopt is not an error: the leg stays down and the first enter() brings it up.
base::Error xrayAWGLeg::Start() {
  std::lock_guard lk(mu_);
  if (closed_ || started_) return {};
  started_ = true;
  if (cfgErr_ || state_ != awgLegState::down) return {};
  auto claim = awgKeyAttach(keyHex_, reuseKey_);
  if (!claim) return {};
  // A device without a handshake is given back, since marking the leg up here would skip the
  // handshake gate in bringUp().
  if (!awgLastHandshake(claim->b.dev.get())) {
    claim->release();
    return {};
  }
  nAttached.fetch_add(1);
  upLocked(std::move(claim));
  return {};
}

base::Error xrayAWGLeg::Close() {
  awgKeyRefPtr claim;
  awgLegAttemptPtr at;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    std::tie(claim, at) = downLocked();
  }
  if (at) at->cancel();
  if (claim) claim->release();
  return {};
}

// The caller holds mu_ and takes over both results: it must cancel the attempt and release or kill
// the claim after unlocking. A cooldown is left in place, because only up and building turn into
// down.
std::pair<awgKeyRefPtr, awgLegAttemptPtr> xrayAWGLeg::downLocked() {
  auto claim = std::move(claim_);
  auto at = std::move(attempt_);
  claim_.reset();
  attempt_.reset();
  if (state_ == awgLegState::up || state_ == awgLegState::building) state_ = awgLegState::down;
  gen_++;
  oracle_.clear();
  oracleOn_ = false;
  stopLingerLocked();
  return {claim, at};
}

// The caller holds mu_. Coming up clears both failure ladders, so the next failure starts again
// from the shortest pause.
void xrayAWGLeg::upLocked(awgKeyRefPtr claim) {
  claim_ = std::move(claim);
  attempt_.reset();
  state_ = awgLegState::up;
  gen_++;
  coolStep_ = 0;
  coolErr_ = {};
  coolUntil_ = {};
  localStep_ = 0;
  oracle_.clear();
  oracleOn_ = false;
  resolveFail.store(false);
  armLingerLocked();
}

base::Result<awgBuild> xrayAWGLeg::enter(const base::Context& ctx) {
  int aborted = 0;
  while (true) {
    if (base::Error e = ctx.Err()) return e;
    std::unique_lock lk(mu_);
    if (closed_) return legError("closed", "closed");
    if (cfgErr_) return legError("build", "unusable config: " + awgMaskObfsValues(cfgErr_.Text()), cfgErr_);
    if (superseded_) {
      // While another config holds the key there may be an event to wait for. The wait runs
      // unlocked, so the loop then checks everything again from the top.
      auto [free, gone] = awgKeyFreeFor(keyHex_, reuseKey_);
      if (gone) {
        lk.unlock();
        base::waitAny({gone, ctx.Done()}, std::nullopt);
        if (!gone->Fired()) return ctx.Err() ? ctx.Err() : base::ErrCanceled();
        continue;
      }
      if (free) {
        superseded_ = false;
        lk.unlock();
        appendRouteLog("[xray] awg leg " + tag_ + ": the other config's device for its key is gone — the leg may build again");
        continue;
      }
      return legError("superseded", "its key is in use with another config");
    }
    if (state_ == awgLegState::up) {
      // The device can be closed or replaced without the leg being told, so each entry checks it.
      // A dead one is dropped and the loop builds anew; a replaced one marks the leg superseded,
      // so that it does not claim the key back from the other config.
      auto [alive, why] = claim_->alive();
      if (alive) {
        flows_++;
        stopLingerLocked();
        armOracleLocked();
        return claim_->b;
      }
      auto [claim, at] = downLocked();
      bool replaced = why == "replaced";
      if (replaced) superseded_ = true;
      lk.unlock();
      if (at) at->cancel();
      if (claim) claim->release();
      if (replaced) {
        appendRouteLog("[xray] awg leg " + tag_ +
                       ": its key was claimed with another config — this leg stands down while that config holds the key");
      }
      continue;
    }
    if (state_ == awgLegState::cooldown) {
      auto now = base::Now();
      // No timer ends a cooldown: the first caller to arrive after coolUntil_ turns the leg back
      // to down and starts the next attempt.
      if (now < coolUntil_) {
        std::string msg = "cooling down for " + awgLegLeftText(coolUntil_ - now);
        base::Error cause = coolErr_;
        if (auto* rec = base::errors::As<xrayAWGLegError>(cause)) msg += " after: " + rec->Msg;
        return legError("cooldown", msg, cause);
      }
      state_ = awgLegState::down;
    }
    if (state_ == awgLegState::down) {
      attempt_ = std::make_shared<awgLegAttempt>();
      state_ = awgLegState::building;
      // The task holds a reference to the leg, so the leg outlives its own bring-up.
      auto self = shared_from_this();
      base::spawn("awg-leg-up", [self, at = attempt_] { self->bringUp(at); }).Detach();
    }
    // Copied under the lock, since the leg resets attempt_ when the attempt ends while the waiters
    // still need its result.
    auto at = attempt_;
    lk.unlock();
    base::waitAny({at->done, ctx.Done()}, std::nullopt);
    if (!at->done->Fired()) return ctx.Err() ? ctx.Err() : base::ErrCanceled();
    // Success is not returned from here: the next pass goes through the up branch, which checks
    // the device and counts the flow.
    if (!at->err) continue;
    auto* rec = base::errors::As<xrayAWGLegError>(at->err);
    // An attempt ended by reset() is retried up to three times; a fourth abort is returned to the
    // caller.
    if (rec && rec->Kind == "aborted" && aborted < 3) {
      aborted++;
      continue;
    }
    return at->err;
  }
}

void xrayAWGLeg::leave() {
  std::lock_guard lk(mu_);
  // Going down does not clear the count, so flows of an earlier device still leave one by one; the
  // test keeps the count from going below zero.
  if (flows_ > 0) flows_--;
  armLingerLocked();
}

// The caller holds mu_. The kind matters to enter(): "aborted" is retried, "closed" is not.
base::Error xrayAWGLeg::abortErrLocked() {
  if (closed_) return legError("closed", "closed while it was coming up");
  return legError("aborted", "reset while it was coming up");
}

// Runs as its own task, one per attempt. Each way out stores a failure in at->err before firing
// at->done, because waiters read the error without a lock as soon as the event fires.
void xrayAWGLeg::bringUp(awgLegAttemptPtr at) {
  const base::TimePoint start = base::Now();
  // The steady start serves for durations. The wall-clock one is compared with the uplink note,
  // which stamps its failures in system time.
  const auto startWall = std::chrono::system_clock::now();
  int lost = 0;
  while (true) {
    std::string endpoint = cfg_->Peers.empty() ? "" : cfg_->Peers[0].Endpoint;
    auto self = shared_from_this();
    auto build = [self, endpoint]() {
      self->nBuilds.fetch_add(1);
      return awgBuildDevice(*self->cfg_, self->tcpFlows.load(), awgLastResolvedFor(endpoint));
    };
    auto claimed = awgKeyClaimAs(false, keyHex_, reuseKey_, build);
    if (!claimed) {
      base::Error err = claimed.error();
      attemptFailed(at, nullptr, start,
                    legError("build", "the device could not be built: " + awgMaskObfsValues(err.Text()), err));
      return;
    }
    awgKeyRefPtr claim = *claimed;
    // Claiming can take a while, and the attempt may have been cancelled meanwhile. The claim was
    // never stored in the leg, so it has to be released here.
    if (at->abort->Fired()) {
      claim->release();
      {
        std::lock_guard lk(mu_);
        at->err = abortErrLocked();
      }
      at->done->Fire();
      return;
    }
    if (!claim->fresh) nAttached.fetch_add(1);
    if (claim->b.tnet) applyCaps(*claim->b.tnet);

    Outcome out = Outcome::ok;
    std::string localWhy;
    if (awgLastHandshake(claim->b.dev.get())) {
      out = Outcome::ok;
    } else if (claim->needKick()) {
      nKicks.fetch_add(1);
      if (awgKickHandshake(claim->b.tnet.get(), cfg_.get(), locals_)) {
        out = waitHandshake(claim, at, startWall, &localWhy);
      } else {
        // With no kick sent, out keeps its initial ok and the leg goes up without waiting for a
        // handshake.
        appendRouteLog("[xray] awg leg " + tag_ + ": no kick target — the first connection will start the handshake");
      }
    } else {
      out = waitHandshake(claim, at, startWall, &localWhy);
    }

    switch (out) {
      case Outcome::timedOut:
        nGateMiss.fetch_add(1);
        attemptFailed(at, claim, start, legError("handshake", "no handshake in " + gateText()));
        return;
      case Outcome::aborted: {
        claim->release();
        {
          std::lock_guard lk(mu_);
          at->err = abortErrLocked();
        }
        at->done->Fire();
        return;
      }
      case Outcome::gone: {
        auto [alive, why] = claim->alive();
        (void)alive;
        claim->release();
        if (why == "replaced") {
          std::unique_lock lk(mu_);
          if (!closed_ && attempt_ == at) {
            superseded_ = true;
            attempt_.reset();
            state_ = awgLegState::down;
            gen_++;
            lk.unlock();
            appendRouteLog("[xray] awg leg " + tag_ +
                           ": its key was claimed with another config while it was coming up — this leg stands down "
                           "while that config holds the key");
            at->err = legError("superseded", "its key is in use with another config");
          } else {
            at->err = abortErrLocked();
          }
          at->done->Fire();
          return;
        }
        // A device closed by someone else is claimed again. The first two losses retry, and the
        // third fails the attempt.
        if (++lost < 3) continue;
        attemptFailed(at, nullptr, start, legError("build", "the device was closed while it was coming up"));
        return;
      }
      case Outcome::local:
        attemptFailedLocal(at, claim,
                           legError("handshake", "no handshake: its datagrams could not leave the device (" + localWhy + ")"));
        return;
      case Outcome::ok: {
        std::unique_lock lk(mu_);
        // Close() or reset() may have run since the handshake was seen. The claim goes to the leg
        // only if this attempt is still the current one; otherwise it is released.
        if (!closed_ && attempt_ == at) {
          // The first success after a failure is logged as news; other successes go through the
          // gated log.
          bool news = failedSinceUp_;
          failedSinceUp_ = false;
          upLocked(claim);
          lk.unlock();
          std::string line = fmt::format("[xray] awg leg {}: up in {} → {} (AmneziaWG {})", tag_,
                                         awgLegRoundedMs(base::Now() - start), claim->b.firstHop,
                                         claim->b.summary.Version);
          if (news) {
            newsPoolLog(logOwner, line);
          } else {
            gatedPoolLog(logOwner, line);
          }
        } else {
          at->err = abortErrLocked();
          lk.unlock();
          claim->release();
        }
        at->done->Fire();
        return;
      }
    }
  }
}

xrayAWGLeg::Outcome xrayAWGLeg::waitHandshake(const awgKeyRefPtr& claim, const awgLegAttemptPtr& at,
                                              std::chrono::system_clock::time_point attemptWall,
                                              std::string* localWhy) {
  const base::TimePoint waitStart = base::Now();
  for (uint64_t poll = 0;; poll++) {
    // Checked before the time limit, so a handshake that completes during the last sleep still
    // counts.
    if (awgLastHandshake(claim->b.dev.get())) return Outcome::ok;
    if (claim->b.uplink) {
      // Only a send failure recorded since this attempt began ends the wait; an older one says
      // nothing about the new handshake.
      auto [why, ok] = claim->b.uplink->localSince(attemptWall);
      if (ok) {
        *localWhy = why;
        return Outcome::local;
      }
    }
    // The registry is asked on every eighth poll only (7, 15, 23 and so on), about every 80 ms at
    // the default interval.
    if (poll % 8 == 7 && !claim->alive().first) return Outcome::gone;
    auto waited = base::Now() - waitStart;
    if (waited >= base::SettingMs(awgLegGateMs)) {
      bool second;
      {
        std::lock_guard lk(mu_);
        // Read again on each poll past the first gate, so secondChance() takes effect on a wait
        // already under way.
        second = second_;
      }
      if (!second || waited >= base::SettingMs(awgLegSecondGateMs)) return Outcome::timedOut;
    }
    // Sleeping on the abort event lets reset() and Close() end the wait at once.
    if (at->abort->WaitFor(base::SettingMs(awgLegPollMs))) return Outcome::aborted;
  }
}

std::string xrayAWGLeg::gateText() {
  std::lock_guard lk(mu_);
  return goDuration(base::SettingMs(second_ ? awgLegSecondGateMs : awgLegGateMs));
}

// Called with mu_ held through lk. When it returns true, the lock is released and the waiters are
// woken, so the caller must return without touching the leg's state.
bool xrayAWGLeg::endIfAbandoned(const awgLegAttemptPtr& at, std::unique_lock<std::mutex>& lk) {
  if (!closed_ && attempt_ == at) return false;
  at->err = abortErrLocked();
  lk.unlock();
  at->done->Fire();
  return true;
}

void xrayAWGLeg::attemptFailed(const awgLegAttemptPtr& at, const awgKeyRefPtr& claim, base::TimePoint start,
                               const base::Error& rec) {
  // Killed, not released, so that the next attempt does not attach to a device that never
  // answered.
  if (claim) claim->kill(false, "reset");
  std::unique_lock lk(mu_);
  if (endIfAbandoned(at, lk)) return;
  const base::Duration cap = base::SettingMs(awgLegCoolCapMs);
  base::Duration d = base::SettingMs(awgLegCoolBaseMs);
  // With the defaults, a coolStep_ of 2 gives 40 s; a step of 5 reaches 320 s and is cut to 300 s.
  for (int i = 0; i < coolStep_ && d < cap; i++) d *= 2;
  d = std::min(d, cap);
  coolStep_++;
  failedSinceUp_ = true;
  auto now = base::Now();
  // The pause runs from the start of the attempt: after 3 s of waiting, a 10 s pause has 7 s left.
  // An attempt that outlasted its pause, say 12 s, still leaves the floor of 1 s from now, unless
  // the pause itself is set shorter than the floor.
  coolUntil_ = start + d;
  if (coolUntil_ < now + base::SettingMs(awgLegCoolFloorMs) && d >= base::SettingMs(awgLegCoolFloorMs)) {
    coolUntil_ = now + base::SettingMs(awgLegCoolFloorMs);
  }
  attempt_.reset();
  state_ = awgLegState::cooldown;
  coolErr_ = rec;
  gen_++;
  lk.unlock();
  auto* r = base::errors::As<xrayAWGLegError>(rec);
  std::string line = fmt::format("[xray] awg leg {}: {} — cooling down {}", tag_, r ? r->Msg : rec.Text(), goDuration(d));
  // Once the pause has reached the cap, the repeated failures go through the gated log.
  if (d < cap) {
    appendRouteLog(line);
  } else {
    gatedPoolLog(logOwner, line);
  }
  at->err = rec;
  at->done->Fire();
}

// For datagrams that could not leave the device. It uses its own short ladder and leaves coolStep_
// alone, so a local outage does not lengthen the pause for a node that fails to answer.
void xrayAWGLeg::attemptFailedLocal(const awgLegAttemptPtr& at, const awgKeyRefPtr& claim, const base::Error& rec) {
  if (claim) claim->kill(false, "reset");
  std::unique_lock lk(mu_);
  if (endIfAbandoned(at, lk)) return;
  failedSinceUp_ = true;
  static constexpr int kLadder[] = {1, 2, 5, 10};
  // Pauses of 1, 2, 5 and then 10 s for each further failure, counted from now rather than from
  // the start of the attempt.
  base::Duration d = kLadder[std::min(localStep_, 3)] * base::SettingMs(awgLegLocalUnitMs);
  localStep_++;
  coolUntil_ = base::Now() + d;
  attempt_.reset();
  state_ = awgLegState::cooldown;
  coolErr_ = rec;
  gen_++;
  lk.unlock();
  auto* r = base::errors::As<xrayAWGLegError>(rec);
  gatedPoolLog(logOwner, fmt::format("[xray] awg leg {}: {} — the device's own route, not the node: retrying in {}",
                                     tag_, r ? r->Msg : rec.Text(), goDuration(d)));
  at->err = rec;
  at->done->Fire();
}

// ---- The selector's controls ----

void xrayAWGLeg::hold(bool on) {
  std::lock_guard lk(mu_);
  // Repeating the current setting changes nothing, so a second hold(false) does not arm the linger
  // timer again.
  if (closed_ || held_ == on) return;
  held_ = on;
  if (on) {
    stopLingerLocked();
  } else {
    armLingerLocked();
  }
}

void xrayAWGLeg::secondChance(bool on) {
  std::lock_guard lk(mu_);
  second_ = on;
}

// Unlike Close(), this kills the device and leaves the leg usable. Callers waiting on a running
// attempt see "aborted" and try again; a cooldown stays in force.
void xrayAWGLeg::reset() {
  awgKeyRefPtr claim;
  awgLegAttemptPtr at;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    std::tie(claim, at) = downLocked();
  }
  if (at) at->cancel();
  if (claim) claim->kill(true, "reset");
}

void xrayAWGLeg::setDrains(std::shared_ptr<const void> d) {
  std::lock_guard lk(mu_);
  drains_ = std::move(d);
}

// Lets the next enter() build at once and forgets both ladders; a leg that is up or building keeps
// its state.
void xrayAWGLeg::cooldownReset() {
  std::lock_guard lk(mu_);
  if (state_ == awgLegState::cooldown) state_ = awgLegState::down;
  coolStep_ = 0;
  coolErr_ = {};
  coolUntil_ = {};
  localStep_ = 0;
}

// True when a resolve failure is flagged although the device's handshake is fresh. The claim is
// copied under the lock, which keeps it alive while the device is read without it.
bool xrayAWGLeg::vetoResolveFail() {
  if (!resolveFail.load()) return false;
  awgKeyRefPtr claim;
  {
    std::lock_guard lk(mu_);
    claim = claim_;
  }
  return claim && awgLegHandshakeFresh(claim->b.dev.get());
}

xrayAWGLeg::Status xrayAWGLeg::status() {
  std::lock_guard lk(mu_);
  return {state_, flows_, held_};
}

// ---- Attachment to an engine instance ----

base::Result<xrayAWGLegMap> xrayAttachAWGLegs(engine::Instance* inst, const xrayLegPlan* plan, awgStallFn onStall) {
  xrayAWGLegMap out;
  if (!inst || !plan) return out;
  std::vector<const xrayLeg*> cands;
  for (const auto& leg : plan->legs) {
    // Broken legs and those without an awg config are passed over, so they are missing from the
    // returned map.
    if (leg->kind == "awg" && !leg->broken && leg->awg) cands.push_back(leg.get());
  }
  if (cands.empty()) return out;
  for (const xrayLeg* l : cands) {
    auto leg = xrayAWGLeg::newXrayAWGLeg(l->tag, l->awg, false, onStall);
    // The engine and the returned map share the same leg object, so controls used through the map
    // act on the running outbound.
    inst->outbounds().AddHandler(leg);
    out[l->tag] = leg;
  }
  return out;
}

}  // namespace config
