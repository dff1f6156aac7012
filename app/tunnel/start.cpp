// The start sequence: stop what is up, wait for the previous session, write
// the profile, start the session and follow it until it is connected, ended,
// not taken or overtaken by a stop; one extra start at most.
#include <fmt/format.h>

#include "app/tunnel/vestrel_vpn.h"

namespace apptunnel {

namespace {

// Also returned when a stop overtakes the start, so the error alone does not tell a stop from a
// session that ended without giving a reason.
VestrelError nilDisconnectError() { return VestrelError::InternalError("unexpected nil disconnect error"); }

}  // namespace

// Runs startGuarded with the count of running starts raised. The count must fall on a throw as
// well; otherwise the idle sync would go on seeing a connect and skip its saves. An empty result
// means connected.
std::optional<VestrelError> VestrelVpn::start(const std::string& id, const std::optional<std::string>& name,
                                              const std::string& transport) {
  _ksNoteStart(1);
  std::optional<VestrelError> result;
  try {
    result = startGuarded(id, name, transport);
  } catch (...) {
    _ksNoteStart(-1);
    throw;
  }
  _ksNoteStart(-1);
  return result;
}

// Turns the outcome of a watched start into the result for the caller. Apart from a stop, the
// session's status is read again and decides, so a session that connected and dropped at once is
// reported as ended.
std::optional<VestrelError> VestrelVpn::afterOutcome(Outcome o, int attempt, const ProfilePtr& profile,
                                                     const ConnectionPtr& session) {
  if (o == Outcome::stopCame) {
    log(slog::Level::Info, fmt::format("[connect] a stop came while start {} was on its way: stopping it", attempt + 1));
    // startTunnel has already been called on this session, so returning alone would leave it
    // coming up after the stop.
    session->stopVPNTunnel();
    return nilDisconnectError();
  }
  if (attempt == 1) {
    log(slog::Level::Info,
        fmt::format("[connect] start {}: {}", attempt + 1, o == Outcome::connected ? "connected" : "ended"));
  }
  const int s = session->status();
  if (s == kConnected) return std::nullopt;
  if (s == kInvalid || s == kDisconnected) {
    // Switched off so that the system does not bring the ended tunnel up again by itself. The
    // extension's own error, if it gives one, is preferred to the general one below.
    setConnectVpnOnDemand(profile, false);
    if (auto err = fetchExtensionLastDisconnectError(*session)) return err;
    return nilDisconnectError();
  }
  return VestrelError::InternalError("unexpected connection status");
}

// Makes one pass of the loop, or two when the system did not take the first start. A pass waits
// for the previous session, writes the profile, waits again, starts and follows the outcome. The
// exits either return the result of a session or end the start with an error.
std::optional<VestrelError> VestrelVpn::startGuarded(const std::string& id, const std::optional<std::string>& name,
                                                     const std::string& transport) {
  std::mutex ctxLock;  // guards spent
  bool spent = false;
  // The stop count on entry. Later steps compare against it, and a difference means that a stop
  // came since, so the start must end and leave no tunnel coming up.
  const int64_t gen0 = _sasGen(id);
  const int64_t t0 = deps_.clock->nowMs();
  int attempt = 0;
  ProfilePtr previousProfile;

  if (auto active = getTunnelManager(std::nullopt)) {
    auto conn = active->connection();
    // With no id asked for, getTunnelManager falls back to the first saved profile even if it is
    // down, so its status has to be checked before stopping it.
    if (conn && isUpStatus(conn->status())) {
      log(slog::Level::Debug, "Stoppping active session before starting new one");
      stopSession(active);
    }
  }

  for (;;) {
    // Both waits of this pass measure from here, so they share one give-up limit, and the time
    // spent in setupVpn counts towards it.
    const int64_t tWait = deps_.clock->nowMs();
    ConnectionPtr prevConn = previousProfile ? previousProfile->connection() : nullptr;
    if (awaitIdle(tWait, attempt, "the profile is saved", [&] { return sasIdleProbe(id, gen0, prevConn); }) ==
        Idle::stopCame) {
      return nilDisconnectError();
    }
    // Only on the second pass. The system may have taken the first start during the wait; that
    // session is then followed, since rewriting the profile and starting again would disturb it.
    if (previousProfile) {
      int ps = prevConn ? prevConn->status() : kDisconnected;
      if (isUpStatus(ps)) {
        log(slog::Level::Info, fmt::format("[connect] the system took start {} after all (status {}): following it, no start {}",
                                           attempt, ps, attempt + 1));
        return _sasFollow(previousProfile, id, gen0);
      }
    }

    const int64_t tSetup = deps_.clock->nowMs();
    const std::string displayName = name.value_or("Vestrel Server");
    Setup setup = setupVpn(id, displayName, transport);
    if (setup.error) {
      const auto& err = setup.error;
      if (err->domain == kNEVPNErrorDomain) {
        log(slog::Level::Error, fmt::format("NEVPN error during setupVpn: code={} {}", err->code, err->localizedDescription()));
        if (err->code == 2 || err->code == 5) {
          return VestrelError::InternalError(fmt::format(
              "VPN configuration conflict \u2014 please disable or remove other VPN apps and try again (NEVPNError {}: {})",
              err->code, err->localizedDescription()));
        }
        if (err->code == 4) {
          log(slog::Level::Info, "Configuration stale \u2014 retrying setupVpn once");
          // err refers into setup, so after this assignment it names the retry's error, which is
          // null on success. Nothing below may use it as the first error.
          setup = setupVpn(id, displayName, transport);
          if (setup.error) {
            log(slog::Level::Error, fmt::format("Retry of setupVpn also failed: {}", setup.error->localizedDescription()));
            return VestrelError::VpnPermissionNotGranted(setup.error);
          }
        } else {
          return VestrelError::VpnPermissionNotGranted(err);
        }
      } else {
        log(slog::Level::Error, fmt::format("Failed to setup VPN: {}", err->localizedDescription()));
        return VestrelError::VpnPermissionNotGranted(err);
      }
    }
    ProfilePtr profile = setup.profile;
    ConnectionPtr session = profile->connection();

    // The profile can come back disabled from the reload at the end of setupVpn. The note is
    // merged and not replaced, so the interfaces seen at the first save are kept. A failed save is
    // only logged, and the start goes on.
    if (!profile->enabled) {
      log(slog::Level::Warn, "VestrelVpn.start: manager was disabled before startTunnel \u2014 re-enabling");
      _fvNoteSave(id, false, true);
      profile->enabled = true;
      netext::NSErrorPtr err = profile->saveToPreferences();
      if (!err) {
        _fvNoteSaved(id);
        err = profile->loadFromPreferences();
      }
      if (err) log(slog::Level::Warn, fmt::format("VestrelVpn.start: failed to re-enable manager: {}", err->localizedDescription()));
    }

    const int64_t tWait2 = deps_.clock->nowMs();
    // Looks at this profile's own session, and is also the last check for a stop before
    // startTunnel. If the limit counted from tWait is used up, it goes ahead without sleeping.
    if (awaitIdle(tWait, attempt, "startTunnel", [&] { return sasIdleProbe(id, gen0, session); }) == Idle::stopCame) {
      return nilDisconnectError();
    }
    const int64_t setupWait = tSetup - tWait;
    const bool includeAll = profile->protocol && profile->protocol->includeAllNetworks;
    // Must come before _fvSettleSwitch, which removes the note read here. The time passed on is
    // the sum of the two waits without the setup between them: waits of 300 ms and 200 ms give
    // about 500.
    _fvAwaitForeignDown(id, gen0, attempt, setupWait + (deps_.clock->nowMs() - tWait2), includeAll);
    _fvSettleSwitch(id, gen0, attempt, setupWait + (deps_.clock->nowMs() - tWait2), includeAll);

    _sasForgetOtherIds(id);
    // Made before startTunnel is called, so that the watch already exists when the first status
    // change comes.
    auto watch = StartWatch::Make(session, deps_.clock);
    log(slog::Level::Debug, "Calling NETunnelProviderSession.startTunnel([:])");
    // An immediate refusal ends the start for good; the extra start is only for a call that was
    // accepted but had no effect.
    if (auto refusal = session->startTunnel(_stStartOptions())) {
      watch->finish();
      log(slog::Level::Error, fmt::format("Failed to start VPN: {}", refusal->localizedDescription()));
      setConnectVpnOnDemand(profile, false);
      return VestrelError::SetupSystemVPNFailed(refusal);
    }
    log(slog::Level::Debug, "NETunnelProviderSession.startTunnel() returned");
    Outcome outcome = awaitOutcome(*watch, id, gen0);
    if (outcome != Outcome::notTaken) {
      watch->finish();
      return afterOutcome(outcome, attempt, profile, session);
    }

    auto [extensionError, couldNotAsk] = _sasExtensionError(*session);
    // Read after the extension was asked, because the question can take time in which the system
    // may still take the start.
    const int s = session->status();
    if (watch->seen() || isUpStatus(s)) {
      log(slog::Level::Info, fmt::format("[connect] the system took start {} late (status {}): following it to its end",
                                         attempt + 1, s));
      outcome = awaitOutcome(*watch, id, gen0);
      watch->finish();
      // The session may have been up at the check above and gone before awaitOutcome looked, so it
      // was never seen there. The system did take this start, so it counts as ended and gets no
      // extra one.
      if (outcome == Outcome::notTaken) outcome = Outcome::ended;
      return afterOutcome(outcome, attempt, profile, session);
    }
    if (_sasGen(id) != gen0) {
      watch->finish();
      log(slog::Level::Info, fmt::format("[connect] a stop came while start {} was on its way: stopping it", attempt + 1));
      session->stopVPNTunnel();
      return nilDisconnectError();
    }
    bool again = false;
    // One more start needs all of these: still within the time limit counted from t0, first
    // attempt, no error from the extension and no stop. An extension that could not be asked does
    // not prevent it.
    if (deps_.clock->nowMs() - t0 <= times_.extraStartWithinMs && attempt == 0 && !extensionError &&
        _sasGen(id) == gen0) {
      std::lock_guard<std::mutex> g(ctxLock);
      if (!spent) {
        spent = true;
        again = true;
      }
    }
    watch->finish();
    if (again) {
      log(slog::Level::Info, fmt::format("[connect] the system did not take the start (status {}, {}): starting once more", s,
                                         couldNotAsk ? "the extension could not be asked" : "no error from the extension"));
      attempt = 1;
      // Lets the next pass look at this session and notice if the system takes the first start
      // late.
      previousProfile = profile;
      continue;
    }
    log(slog::Level::Warn, fmt::format("[connect] the system did not take start {} (status {}, extension error: {}): giving up",
                                       attempt + 1, s, extensionError ? "kept" : couldNotAsk ? "could not be asked" : "none"));
    setConnectVpnOnDemand(profile, false);
    if (extensionError) return extensionError;
    return nilDisconnectError();
  }
}

// Tells an error given by the extension from a failure to reach it; the latter comes back as no
// error with true. It is recognised by the start of the message, so that text must stay the same
// as the one fetchExtensionLastDisconnectError produces.
std::pair<std::optional<VestrelError>, bool> VestrelVpn::_sasExtensionError(Connection& session) {
  auto answer = fetchExtensionLastDisconnectError(session);
  if (answer && answer->kind() == VestrelError::Kind::internalError &&
      answer->message().rfind("IPC fetchLastDisconnectError failed", 0) == 0) {
    return {std::nullopt, true};
  }
  return {answer, false};
}

// --- previous-session wait and start watch ---------------------------------

VestrelVpn::Idle VestrelVpn::awaitIdle(int64_t since, int attempt, const std::string& before,
                                       const std::function<Probe()>& probe) {
  bool waited = false;
  for (;;) {
    const Probe p = probe();
    const int64_t elapsed = deps_.clock->nowMs() - since;
    // Checked before everything else, so a stop wins even when the session is idle or the time is
    // up.
    if (p.stale) {
      log(slog::Level::Info, fmt::format("[connect] a stop came while start {} waited for the previous session: not started",
                                         attempt + 1));
      return Idle::stopCame;
    }
    // A session that has just gone down still counts as busy for quickDropMs. If that were 500, a
    // drop 200 ms ago would keep the start waiting; a negative sinceDrop means that no drop is
    // known.
    const bool busy = p.status == kDisconnecting || p.stops > 0 || (p.sinceDrop >= 0 && p.sinceDrop < times_.quickDropMs);
    if (!busy) {
      if (waited) {
        log(slog::Level::Info, fmt::format("[connect] the previous session is down: start {} after {} ms (before {})",
                                           attempt + 1, elapsed, before));
      }
      return Idle::down;
    }
    // The limit counts from the since given by the caller, which may lie before this call, so it
    // can be reached on the first round.
    if (elapsed >= times_.idleGiveUpMs) {
      log(slog::Level::Warn,
          fmt::format("[connect] the previous session is not down after {} ms (status {}, stops {}, down {} ms ago): start {} goes anyway",
                      elapsed, p.status, p.stops, p.sinceDrop, attempt + 1));
      return Idle::goesAnyway;
    }
    if (!waited) {
      log(slog::Level::Info,
          fmt::format("[connect] the previous session is still going down (status {}, stops {}, down {} ms ago): start {} waits (before {})",
                      p.status, p.stops, p.sinceDrop, attempt + 1, before));
      waited = true;
    }
    deps_.clock->sleepMs(times_.idlePollMs);
  }
}

// Takes one snapshot for awaitIdle. The session's status is read before sasLock_ is taken; the
// records and counters are read together under it.
VestrelVpn::Probe VestrelVpn::sasIdleProbe(const std::string& id, int64_t gen0, const ConnectionPtr& conn) {
  const int status = conn ? conn->status() : kDisconnected;
  const int64_t now = deps_.clock->nowMs();
  Probe p;
  std::lock_guard<std::mutex> g(sasLock_);
  // A going-down record counts only for goingDownMs, so one whose end was never recorded cannot
  // hold up starts for longer.
  auto recentlyGoingDown = [&](const StatusRecord& r) {
    return r.status == kDisconnecting && now - r.atMs <= times_.goingDownMs;
  };
  // The session is down but its record still says going down, so the drop is recorded now. With a
  // record from 1000 and a probe at 1300, the record becomes disconnected at 1300 and sinceDrop is
  // 0, which starts the quick-drop wait.
  if (conn && status == kDisconnected) {
    auto it = sasLastStatus_.find(id);
    if (it != sasLastStatus_.end() && recentlyGoingDown(it->second)) {
      it->second = {kDisconnected, now};
      sasLastDropMs_ = now;
    }
  }
  bool busyElsewhere = false;
  for (const auto& [k, r] : sasLastStatus_) busyElsewhere = busyElsewhere || recentlyGoingDown(r);
  auto byId = sasStopCountById_.find(id);
  const int64_t gen = sasStopCountAll_ + (byId == sasStopCountById_.end() ? 0 : byId->second);
  // Without a session to ask, as on the first pass, a recent going-down record of any id makes the
  // probe busy.
  p.status = (!conn && busyElsewhere) ? kDisconnecting : status;
  p.stops = sasStopsInFlight_;
  p.stale = gen != gen0;
  p.sinceDrop = sasLastDropMs_ ? now - *sasLastDropMs_ : -1;
  return p;
}

// Follows a session until it connects, ends, is not taken or is overtaken by a stop. Once seen up
// it has no time limit, short of a stop. After a stop, an unseen session gives stopCame at once,
// while a seen one gets notTakenMs to end by itself: if that were 3000, a stop noticed at 1000
// gives stopCame at 4000.
VestrelVpn::Outcome VestrelVpn::awaitOutcome(StartWatch& watch, const std::string& id, int64_t gen0) {
  const int64_t start = deps_.clock->nowMs();
  std::optional<int64_t> stoppedAt;
  for (;;) {
    // Cleared before the status is read, so a change that arrives after the read is still pending
    // when nextChange waits; the other order could lose it.
    watch.clearChanged();
    const int s = watch.statusNow();
    if (isUpStatus(s)) watch.markSeen();
    const int64_t now = deps_.clock->nowMs();
    if (!stoppedAt && _sasGen(id) != gen0) stoppedAt = now;
    const bool up = watch.seen();
    const int64_t elapsed = now - start;
    if (s == kConnected) return Outcome::connected;
    if ((s == kInvalid || s == kDisconnected) && up) return Outcome::ended;
    if (!stoppedAt) {
      if (!(up || elapsed < times_.notTakenMs)) return Outcome::notTaken;
    } else if (!(up && now - *stoppedAt < times_.notTakenMs)) {
      return Outcome::stopCame;
    }
    if (watch.seen()) {
      // The wait is capped because a stop is noticed only when the loop comes round to compare the
      // counts.
      watch.nextChange(times_.changeWaitMs);
    } else {
      deps_.clock->sleepMs(times_.idlePollMs);
    }
  }
}

// Follows a first start that the system took only while the second was being prepared. The session
// was up when the caller checked, so it is marked as seen: a disconnect then reads as ended, and
// notTaken cannot come back.
std::optional<VestrelError> VestrelVpn::_sasFollow(const ProfilePtr& profile, const std::string& id, int64_t gen0) {
  auto conn = profile->connection();
  auto watch = StartWatch::Make(conn, deps_.clock);
  watch->markSeen();
  const Outcome o = awaitOutcome(*watch, id, gen0);
  watch->finish();
  if (o == Outcome::connected) {
    log(slog::Level::Info, "[connect] the late start is connected");
    return std::nullopt;
  }
  if (o == Outcome::stopCame) {
    conn->stopVPNTunnel();
    return nilDisconnectError();
  }
  setConnectVpnOnDemand(profile, false);
  if (auto err = fetchExtensionLastDisconnectError(*conn)) return err;
  return nilDisconnectError();
}

}  // namespace apptunnel
