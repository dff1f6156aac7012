/*
 * Shares running awg devices among their holders through a map from key digest to entry, guarded
 * by gMu. A claim joins a live entry with the same reuse key, waits for one that is being built or
 * closed, or replaces one with another configuration. Builds and closes run outside the lock, and
 * an entry keeps its key until its device is closed, so a successor that waits for it never
 * overlaps it. Claims are counted: the last release, or a kill by one holder, marks the entry as
 * dying and closes the device. The functions at the end sort and word leg errors.
 */
#include "core/config/awg/awg_registry.h"

#include <sodium.h>

#include <map>
#include <thread>

#include "core/config/routelog/routelog.h"
#include "platform/base/task.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

namespace config {

// An entry goes from building to ready, then dying, then gone, and never back. Whoever sets
// `dying` under the mutex takes on the close, so it happens once. `refs` starts at 1 for the claim
// that builds, and `everLeg` stays true once a leg has held the device.
struct awgKeyEntry {
  std::string key, reuseKey;
  bool ready = false;  // the build ended (guarded by the registry mutex)
  std::optional<awgBuild> b;
  base::Error err;
  int refs = 1;
  bool everLeg = false, kicked = false, dying = false;
  std::string why;
  bool gone = false;
  base::SignalPtr goneSig = base::Signal::Make();  // fired with `gone`
};

namespace {

using namespace std::chrono_literals;

// The registry is never destroyed: a device's close in the background
// (closeAsync) may still be sleeping when the process ends, and the end does
// not wait for parked tasks; it finds the registry as it was.
std::mutex gMu;
base::CondVar& gCv = *new base::CondVar;  // ready and gone changes
std::map<std::string, std::shared_ptr<awgKeyEntry>>& entries() {
  static auto* m = new std::map<std::string, std::shared_ptr<awgKeyEntry>>;
  return *m;
}

// Must be called without gMu, since it may sleep and takes the lock itself. The device closes
// before the entry is erased and marked gone; the other order would let a waiting claim build
// while the old device still runs.
void closeEntry(const std::shared_ptr<awgKeyEntry>& e, bool keepaliveFirst) {
  if (e->b) {
    if (keepaliveFirst && e->b->dev && awgLastHandshake(e->b->dev.get())) {
      e->b->dev->SendKeepalivesToPeersWithCurrentKeypair();
      base::SleepFor(100ms);
    }
    e->b->closer->Close();
  }
  std::lock_guard<std::mutex> lk(gMu);
  auto it = entries().find(e->key);
  // A successor may already be registered under this key, and its entry must stay.
  if (it != entries().end() && it->second == e) entries().erase(it);
  e->gone = true;
  e->goneSig->Fire();
  // Waits for `ready` and for `gone` share this condition, so waking a single waiter could pick
  // the wrong one.
  gCv.notify_all();
}

void closeAsync(const std::shared_ptr<awgKeyEntry>& e, bool background) {
  if (background) {
    base::spawn("awg-close", [e] { closeEntry(e, true); }).Detach();
  } else {
    closeEntry(e, false);
  }
}

// Callers hold gMu and the entry's build is done. The claim gets a copy of the build whose closer
// releases this claim instead of closing the shared device.
awgKeyRefPtr makeRef(const std::shared_ptr<awgKeyEntry>& e, bool fresh) {
  auto ref = std::make_shared<awgKeyRef>();
  ref->e = e;
  ref->fresh = fresh;
  ref->b = *e->b;
  auto own = std::make_shared<awgCloser>(e->b->dev);
  // The claim owns this closer through `b`; a strong pointer back would be a cycle that keeps both
  // alive.
  std::weak_ptr<awgKeyRef> weak = ref;
  own->release = [weak] {
    if (auto r = weak.lock()) r->release();
  };
  ref->b.closer = own;
  return ref;
}

}  // namespace

// Hashes the hex text, not the decoded bytes, so callers must spell a key the same way each time.
// The result is 64 digits, and the map needs no private key.
std::string awgKeyDigest(std::string_view keyHex) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(keyHex.data()), keyHex.size());
  char hex[2 * sizeof d + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

base::Result<awgKeyRefPtr> awgKeyClaimAs(bool standalone, const std::string& key, const std::string& reuseKey,
                                         const awgBuildFn& build) {
  std::unique_lock<std::mutex> lk(gMu);
  while (true) {
    std::shared_ptr<awgKeyEntry> pred;
    auto it = entries().find(key);
    if (it != entries().end()) {
      auto e = it->second;
      // A standalone claim does not share with an entry that no leg has held: it builds its own
      // device and takes over the map slot, without waiting for the earlier one or closing it.
      bool buildNew = standalone && !e->everLeg;
      if (!buildNew) {
        if (e->dying) {
          // After either wait the loop looks the key up again, because the map may have changed
          // meanwhile.
          gCv.wait(lk, [&] { return e->gone; });
          continue;
        }
        if (!e->ready) {
          gCv.wait(lk, [&] { return e->ready; });
          continue;
        }
        if (e->reuseKey == reuseKey) {
          e->refs++;
          if (!standalone) e->everLeg = true;
          return makeRef(e, false);
        }
        // Marked before the lock is dropped, so a release or kill by the old holders cannot start
        // a second close.
        e->dying = true;
        e->why = "replaced";
        pred = e;
      }
    }
    auto e = std::make_shared<awgKeyEntry>();
    e->key = key;
    e->reuseKey = reuseKey;
    e->everLeg = !standalone;
    // Registered before the build starts, so other claims for the key wait for this result instead
    // of building as well.
    entries()[key] = e;
    lk.unlock();
    if (pred) closeEntry(pred, true);
    base::Result<awgBuild> r = build ? build() : base::Result<awgBuild>(base::NewError("awg: the device build returned nothing"));
    if (r.ok() && !r->closer) r = base::Result<awgBuild>(base::NewError("awg: the device build returned nothing"));
    lk.lock();
    if (!r.ok()) {
      e->err = r.error();
      e->dying = true;
      e->why = "reset";
      auto cur = entries().find(key);
      if (cur != entries().end() && cur->second == e) entries().erase(cur);
      // `ready` is set on failure too, or waiters would sleep on. They find the key free and try a
      // build of their own.
      e->ready = e->gone = true;
      e->goneSig->Fire();
      gCv.notify_all();
      return r.error();
    }
    e->b = std::move(*r);
    e->ready = true;
    gCv.notify_all();
    return makeRef(e, true);
  }
}

// Never waits and never builds: a missing, dying, unfinished or differently configured device
// gives null.
awgKeyRefPtr awgKeyAttach(const std::string& key, const std::string& reuseKey) {
  std::lock_guard<std::mutex> lk(gMu);
  auto it = entries().find(key);
  if (it == entries().end()) return nullptr;
  auto e = it->second;
  if (e->dying || !e->ready || e->reuseKey != reuseKey) return nullptr;
  e->refs++;
  e->everLeg = true;
  return makeRef(e, false);
}

std::pair<bool, base::SignalPtr> awgKeyFreeFor(const std::string& key, const std::string& reuseKey) {
  std::lock_guard<std::mutex> lk(gMu);
  auto it = entries().find(key);
  if (it == entries().end()) return {true, nullptr};
  // The signal lets the caller wait for the key; a null signal with false means a live device with
  // another configuration.
  if (it->second->dying) return {false, it->second->goneSig};
  return {it->second->reuseKey == reuseKey, nullptr};
}

void awgKeyRef::release() {
  // A claim can be released by its closer, by its holder and by kill; it is counted down once.
  std::call_once(once, [&] {
    bool marked = false, leg = false;
    {
      std::lock_guard<std::mutex> lk(gMu);
      e->refs--;
      if (e->refs <= 0 && !e->dying) {
        e->dying = true;
        e->why = "released";
        marked = true;
      }
      leg = e->everLeg;
    }
    // Outside the lock, because closeEntry takes it again.
    if (marked) closeAsync(e, leg);
  });
}

// Closes the device even while others hold claims; they learn of it from alive(). The release that
// follows then merely lowers the count.
void awgKeyRef::kill(bool background, const std::string& why) {
  bool marked = false;
  {
    std::lock_guard<std::mutex> lk(gMu);
    if (!e->dying) {
      e->dying = true;
      e->why = why;
      marked = true;
    }
  }
  if (marked) closeAsync(e, background);
  release();
}

std::pair<bool, std::string> awgKeyRef::alive() {
  std::lock_guard<std::mutex> lk(gMu);
  return {!e->dying, e->why};
}

// True for the first caller per device, not per claim.
bool awgKeyRef::needKick() {
  std::lock_guard<std::mutex> lk(gMu);
  if (e->kicked) return false;
  e->kicked = true;
  return true;
}

base::Result<awgBuild> awgClaimStandalone(const awgConfig& c, const std::string& reuseKey) {
  std::string endpoint = c.Peers.empty() ? "" : c.Peers[0].Endpoint;
  auto buildFn = [&c, endpoint]() { return awgBuildDevice(c, 0, awgLastResolvedFor(endpoint)); };
  auto hex = awgKeyHex(c.PrivateKey);
  // A key that cannot be turned into hex has no digest, so the build bypasses the registry.
  if (!hex) return buildFn();
  std::string digest = awgKeyDigest(*hex);
  sodium_memzero(hex->data(), hex->size());
  auto ref = awgKeyClaimAs(true, digest, reuseKey, buildFn);
  if (!ref) return ref.error();
  if (!(*ref)->fresh) {
    (*ref)->b.tnet->SetTCPBufferCap({4, 512, 512, 128});
    appendRouteLog("[awg] the key's device is already up for an AWG leg of the xray pool — riding it (one device per key)");
  }
  // The claim lives as long as the copy's closer can reach it.
  auto keep = *ref;
  awgBuild b = keep->b;
  // The claim's own closer holds it weakly, so the returned copy needs one that keeps the claim
  // alive.
  auto closer = std::make_shared<awgCloser>(b.dev);
  closer->release = [keep] { keep->release(); };
  b.closer = closer;
  return b;
}

bool xrayAWGLegDown(const base::Error& err) {
  auto* e = base::errors::As<xrayAWGLegError>(err);
  return e && (e->Kind == "bind" || e->Kind == "build" || e->Kind == "cooldown" || e->Kind == "handshake" ||
               e->Kind == "superseded");
}

bool awgLegOwnAbort(const base::Error& err) {
  auto* e = base::errors::As<xrayAWGLegError>(err);
  return e && (e->Kind == "closed" || e->Kind == "aborted");
}

std::string awgLegDialText(const base::Error& err) {
  // The deadline is tested first, so an error that also carries a system error still reads as a
  // timeout.
  if (base::errors::Is(err, base::ErrDeadlineExceeded())) return "connect timed out";
  if (auto* s = base::errors::As<base::SysError>(err)) return "connect failed: " + s->Text();
  return "connect failed";
}

}  // namespace config
