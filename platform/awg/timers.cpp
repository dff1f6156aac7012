// The protocol's timers, one set per peer, run by one thread per device:
//  - retransmit handshake: no response within the rekey timeout; give up
//    after the configured number of attempts;
//  - send keepalive: data came in and nothing went out for the keepalive
//    timeout;
//  - new handshake: data went out and nothing came back for keepalive +
//    rekey timeout;
//  - zero key material: no new session for three reject-after times;
//  - persistent keepalive: every interval of silence, when configured.
#include <sodium.h>

#include "platform/awg/device.h"
#include "platform/awg/peer.h"

namespace awg {
namespace {

using Clock = std::chrono::steady_clock;

// Yields 0 to 333 ms, since randombytes_uniform excludes its bound. With jitter off it is exactly
// zero and deadlines follow from the timings alone.
Clock::duration jitter(const Timings& t) {
  if (!t.jitter) return {};
  return std::chrono::milliseconds(randombytes_uniform(334));
}

long long secondsOf(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// An explicit limit wins. Otherwise it is the number of whole rekey timeouts in the attempt time:
// 60 s over 7 s gives 8. The zero test keeps the division defined.
int maxAttempts(const Timings& t) {
  if (t.maxHandshakeAttempts > 0) return t.maxHandshakeAttempts;
  if (t.rekeyTimeout.count() <= 0) return 18;
  return int(t.rekeyAttemptTime / t.rekeyTimeout);
}

}  // namespace

void Device::timerKick() {
  {
    // Set under the mutex that timerLoop holds from its scan until it sleeps, so a kick arriving
    // in between is not lost.
    std::lock_guard<std::mutex> lk(timerMu_);
    timerWake_ = true;
  }
  timerCv_.notify_all();
}

void Device::timerLoop() {
  while (!closed_) {
    // Shared pointers are copied so that cfgMu_ is free while timers fire, and a peer removed
    // meanwhile stays alive for this round.
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::shared_lock cl(cfgMu_);
      for (auto& [k, p] : peers_) peers.push_back(p);
    }
    auto now = Clock::now();
    for (auto& p : peers) firePeerTimers(p, now);
    std::unique_lock<std::mutex> lk(timerMu_);
    // The one-second cap bounds how late the loop notices new peers and deadlines armed without a
    // kick, such as persistentKeepalive and zeroKeyMaterial.
    Clock::time_point until = Clock::now() + std::chrono::seconds(1);
    for (auto& p : peers) {
      for (const auto* d : {&p->timers.retransmitHandshake, &p->timers.sendKeepalive, &p->timers.newHandshake,
                            &p->timers.zeroKeyMaterial, &p->timers.persistentKeepalive}) {
        if (*d && **d < until) until = **d;
      }
    }
    timerCv_.wait_until(lk, until, [&] { return timerWake_ || closed_.load(); });
    timerWake_ = false;
  }
}

void Device::firePeerTimers(const std::shared_ptr<Peer>& peer, Clock::time_point now) {
  const Timings t = timingsSnapshot();
  // Deadlines are collected under timerMu_ and acted on after its release. The mutex is not
  // recursive and the timers* methods lock it, so a send that reports back through them would
  // deadlock if it ran inside.
  bool retransmit = false, keepalive = false, newHandshake = false, zero = false, persistent = false;
  int attempts = 0;
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    auto due = [&](std::optional<Clock::time_point>& d) {
      if (d && *d <= now) {
        // Each deadline fires once; whoever wants another round must arm it again.
        d.reset();
        return true;
      }
      return false;
    };
    retransmit = due(peer->timers.retransmitHandshake);
    keepalive = due(peer->timers.sendKeepalive);
    newHandshake = due(peer->timers.newHandshake);
    zero = due(peer->timers.zeroKeyMaterial);
    persistent = due(peer->timers.persistentKeepalive);
    if (retransmit) attempts = ++peer->timers.handshakeAttempts;
  }
  if (retransmit) {
    // With a limit of 3, the first three expiries resend and the fourth gives up, dropping the
    // staged packets and resetting the count for the next handshake.
    if (attempts > maxAttempts(t)) {
      verbose("{} - Handshake did not complete after {} attempts, giving up", peer->name, attempts);
      {
        std::lock_guard<std::mutex> lk(peer->stagedMu);
        peer->staged.clear();
      }
      std::lock_guard<std::mutex> lk(timerMu_);
      peer->timers.handshakeAttempts = 0;
      if (!peer->timers.zeroKeyMaterial) peer->timers.zeroKeyMaterial = now + 3 * t.rejectAfterTime;
    } else {
      verbose("{} - Handshake did not complete after {} seconds, retrying (try {})", peer->name,
              secondsOf(t.rekeyTimeout), attempts + 1);
      sendHandshakeInitiation(*peer, true);
    }
  }
  if (keepalive) {
    sendKeepalive(*peer);
    std::lock_guard<std::mutex> lk(timerMu_);
    // Set when more data arrived while the keepalive was already pending. The timer is re-armed
    // after the send, because timersAnyAuthenticatedPacketSent would clear an earlier deadline.
    if (peer->timers.needAnotherKeepalive) {
      peer->timers.needAnotherKeepalive = false;
      peer->timers.sendKeepalive = now + t.keepaliveTimeout;
    }
  }
  if (newHandshake) {
    verbose("{} - Retrying handshake because we stopped hearing back after {} seconds", peer->name,
            secondsOf(t.keepaliveTimeout + t.rekeyTimeout));
    sendHandshakeInitiation(*peer, false);
  }
  if (zero) {
    verbose("{} - Removing all keys, since we haven't received a new one in {} seconds", peer->name,
            secondsOf(3 * t.rejectAfterTime));
    peer->zeroKeys(*this);
  }
  // The interval is read again because it may have been set to 0 after this deadline was armed.
  if (persistent && peer->persistentKeepalive.load() > 0) sendKeepalive(*peer);
}

void Device::timersDataSent(Peer& peer) {
  const Timings t = timingsSnapshot();
  bool armed = false;
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    // A pending deadline is kept, so the wait counts from the first unanswered packet. With
    // timeouts of 10 s and 5 s, data at 0 s and 8 s still fires at 15 s plus jitter, not at 23 s.
    if (!peer.timers.newHandshake) {
      peer.timers.newHandshake = Clock::now() + t.keepaliveTimeout + t.rekeyTimeout + jitter(t);
      armed = true;
    }
  }
  if (armed) timerKick();
}

void Device::timersDataReceived(Peer& peer) {
  const Timings t = timingsSnapshot();
  bool armed = false;
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    if (!peer.timers.sendKeepalive) {
      peer.timers.sendKeepalive = Clock::now() + t.keepaliveTimeout;
      armed = true;
    } else {
      peer.timers.needAnotherKeepalive = true;
    }
  }
  if (armed) timerKick();
}

void Device::timersAnyAuthenticatedPacketSent(Peer& peer) {
  std::lock_guard<std::mutex> lk(timerMu_);
  // No kick is needed to cancel: the loop at worst wakes early and finds nothing due.
  peer.timers.sendKeepalive.reset();
}

void Device::timersAnyAuthenticatedPacketReceived(Peer& peer) {
  std::lock_guard<std::mutex> lk(timerMu_);
  peer.timers.newHandshake.reset();
}

void Device::timersAnyAuthenticatedPacketTraversal(Peer& peer) {
  uint32_t interval = peer.persistentKeepalive.load();
  if (interval == 0) return;
  std::lock_guard<std::mutex> lk(timerMu_);
  // Every call pushes the deadline a full interval ahead, so it expires only after that much
  // silence.
  peer.timers.persistentKeepalive = Clock::now() + std::chrono::seconds(interval);
}

void Device::timersHandshakeInitiated(Peer& peer) {
  const Timings t = timingsSnapshot();
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    peer.timers.retransmitHandshake = Clock::now() + t.rekeyTimeout + jitter(t);
  }
  timerKick();
}

void Device::timersHandshakeComplete(Peer& peer) {
  {
    std::lock_guard<std::mutex> lk(timerMu_);
    peer.timers.retransmitHandshake.reset();
    peer.timers.handshakeAttempts = 0;
  }
  // Wall-clock time, unlike the steady clock of the deadlines, because IpcGet reports it as
  // seconds since the epoch.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  peer.lastHandshakeNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void Device::timersSessionDerived(Peer& peer) {
  const Timings t = timingsSnapshot();
  std::lock_guard<std::mutex> lk(timerMu_);
  // Replaces any earlier deadline, so keys are wiped only when three reject-after times pass
  // without another session: 540 s if that time is 180 s.
  peer.timers.zeroKeyMaterial = Clock::now() + 3 * t.rejectAfterTime;
}

}  // namespace awg
