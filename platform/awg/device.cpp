/*
 * Runs the device's life from Up to Close and keeps the table that maps receiver indices to peers
 * and sessions. Up opens the bind and builds the limiters, queue, crypto pool and pipelines before
 * it starts the four tasks; Close takes them down in order and is final. lifeMu_ serialises the
 * two, cfgMu_ guards the configuration and indexMu_ the table. Peers and settings are copied out
 * under a short lock and used after it is released.
 */
#include "platform/awg/device.h"

#include <sodium.h>

#include "platform/awg/peer.h"
#include "platform/awg/pipeline.h"

namespace awg {
namespace {

std::string peerName(const Key32& pub) {
  char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, pub.data(), pub.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string s(b64);
  // Base64 of 32 bytes is 44 characters ending in one "=", so offset 39 gives the last four before
  // the padding.
  return "peer(" + s.substr(0, 4) + "…" + s.substr(39, 4) + ")";
}

}  // namespace

Peer::Peer(const Key32& p) : pub(p), name(peerName(p)) {}

Peer::~Peer() {
  sodium_memzero(hs.presharedKey.data(), 32);
  sodium_memzero(hs.precomputedStaticStatic.data(), 32);
  hs.clear();
}

// Takes the sessions out under kpMu, then drops their indices without it. A batch in flight may
// still hold a Keypair, which lives until that reference goes. hsMu is taken before indexMu_ here,
// as in beginSession; keep that order.
void Peer::zeroKeys(Device& dev) {
  std::shared_ptr<Keypair> p, c, n;
  {
    std::lock_guard<std::mutex> lk(kpMu);
    p = std::move(previous);
    c = std::move(current);
    n = std::move(next);
  }
  for (auto* kp : {&p, &c, &n}) {
    if (*kp) dev.deleteIndex((*kp)->localIndex);
  }
  std::lock_guard<std::mutex> lk(hsMu);
  if (hs.localIndex) dev.deleteIndex(hs.localIndex);
  hs.clear();
}

std::shared_ptr<Device> Device::Create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger log,
                                       Timings timings) {
  // A positive result means libsodium was already initialised; only a negative one is a failure,
  // and the caller then gets null.
  if (sodium_init() < 0) return nullptr;
  return std::shared_ptr<Device>(new Device(std::move(tun), std::move(bind), std::move(log), timings));
}

Device::Device(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger log, Timings t)
    : tun_(std::move(tun)), bind_(std::move(bind)), log_(std::move(log)), timings_(t) {}

Device::~Device() { Close(); }

// A second call while up does nothing. If the bind fails to open, up_ stays false and Up may be
// called again.
base::Error Device::Up() {
  std::lock_guard<std::mutex> lk(lifeMu_);
  if (closed_) return base::NewError("device closed");
  if (up_) return {};
  uint16_t port;
  int workers;
  {
    std::shared_lock cl(cfgMu_);
    port = listenPort_;
    workers = timings_.cryptoWorkers;
  }
  auto opened = bind_->Open(port);
  if (!opened) return base::Wrap("open bind", opened.error());
  {
    std::unique_lock cl(cfgMu_);
    // Stores the port really taken, so a configured 0 becomes the number the bind chose.
    listenPort_ = *opened;
  }
  verbose("UDP bind has been updated");
  up_ = true;
  // A task that has not begun does not keep the device alive, but a running loop holds a strong
  // reference. Dropping the last outside pointer therefore does not stop a running device; Close
  // does.
  std::weak_ptr<Device> weak = weak_from_this();
  auto run = [weak](void (Device::*fn)()) {
    return [weak, fn] {
      if (auto d = weak.lock()) ((*d).*fn)();
    };
  };
  {
    Timings t = timingsSnapshot();
    RateLimiter::Options lo;
    lo.perSecond = t.handshakeSourceRate;
    lo.burst = t.handshakeSourceBurst;
    cookieLimiter_ = std::make_unique<RateLimiter>(lo);
    handshakeLimiter_ = std::make_unique<RateLimiter>(lo);
  }
  hsQueue_ = std::make_unique<base::Channel<HandshakeItem>>(kHandshakeQueue);
  pool_ = std::make_unique<CryptoPool>(workers > 0 ? workers : CryptoPool::DefaultWorkers(), "awg-crypt");
  txPipe_ = newTxPipeline(*pool_);
  rxPipe_ = newRxPipeline(*pool_);
  // The TUN and the bind's sockets are read with blocking waits in the
  // system: threads of their own.
  base::TaskOptions own;
  own.ownThread = true;
  tunTask_ = base::spawn("awg-tun", run(&Device::tunReaderLoop), own);
  recvTask_ = base::spawn("awg-recv", run(&Device::receiveLoop), own);
  timerTask_ = base::spawn("awg-timers", run(&Device::timerLoop));
  hsTask_ = base::spawn("awg-handshake", run(&Device::handshakeLoop));
  verbose("Interface state was Down, requested Up, now Up");
  return {};
}

void Device::Close() {
  std::lock_guard<std::mutex> lk(lifeMu_);
  // Set before anything is shut down, so running code can see it; it also makes the destructor's
  // call harmless after an explicit Close.
  if (closed_.exchange(true)) return;
  // These calls wake the tasks from their waits and must precede the joins, which would otherwise
  // block forever.
  bind_->Close();
  tun_->Close();
  timerKick();
  if (hsQueue_) hsQueue_->Close();
  for (base::Task* t : {&tunTask_, &recvTask_, &timerTask_, &hsTask_}) {
    if (t->Joinable()) t->Join();
  }
  // The batches in flight finish (sending and delivering nothing now), and
  // drop the sessions they hold.
  if (txPipe_) txPipe_->Close();
  // The tasks that feed the pipelines have ended by now, and the pool stops last because the
  // pipelines' batches need its workers.
  if (rxPipe_) rxPipe_->Close();
  if (pool_) pool_->Stop();
  removeAllPeers();
  {
    std::unique_lock cl(cfgMu_);
    sodium_memzero(identity_.priv.data(), 32);
    identity_.set = false;
  }
  std::lock_guard<std::mutex> il(indexMu_);
  indices_.clear();
}

void Device::SendKeepalivesToPeersWithCurrentKeypair() {
  if (closed_) return;
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock cl(cfgMu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    bool has;
    {
      std::lock_guard<std::mutex> lk(p->kpMu);
      has = p->current != nullptr;
    }
    // An empty packet is a keepalive. The session may be gone since the check, in which case
    // nothing is sent.
    if (has) sendWithCurrentKeypair(*p, {});
  }
}

uint32_t Device::newIndex(const std::shared_ptr<Peer>& peer) {
  std::lock_guard<std::mutex> lk(indexMu_);
  while (true) {
    uint32_t idx = randombytes_random();
    // Zero is kept free to mean "no index". The entry is filed under the same lock as the check,
    // so two callers cannot get one number; its null keypair marks a handshake.
    if (idx == 0 || indices_.count(idx)) continue;
    indices_[idx] = IndexEntry{peer, nullptr};
    return idx;
  }
}

std::shared_ptr<Keypair> Device::beginSession(Peer& peer) {
  SessionKeys keys;
  if (!DeriveSession(peer.hs, keys)) return nullptr;
  auto kp = std::make_shared<Keypair>();
  kp->send = keys.send;
  kp->recv = keys.recv;
  kp->initiator = keys.initiator;
  kp->created = std::chrono::steady_clock::now();
  kp->localIndex = peer.hs.localIndex;
  kp->remoteIndex = peer.hs.remoteIndex;
  sodium_memzero(keys.send.data(), 32);
  sodium_memzero(keys.recv.data(), 32);
  // The index passes from the handshake to the session; zero tells zeroKeys that the handshake no
  // longer owns one.
  peer.hs.localIndex = 0;
  setIndexKeypair(kp->localIndex, kp);
  return kp;
}

void Device::setIndexKeypair(uint32_t idx, const std::shared_ptr<Keypair>& kp) {
  std::lock_guard<std::mutex> lk(indexMu_);
  auto it = indices_.find(idx);
  // An index deleted in the meantime is not put back.
  if (it != indices_.end()) it->second.keypair = kp;
}

void Device::deleteIndex(uint32_t idx) {
  std::lock_guard<std::mutex> lk(indexMu_);
  indices_.erase(idx);
}

bool Device::lookupIndex(uint32_t idx, IndexEntry& out) {
  std::lock_guard<std::mutex> lk(indexMu_);
  auto it = indices_.find(idx);
  if (it == indices_.end()) return false;
  // The copy's shared pointers keep the peer and session alive after the lock is released, even if
  // the entry is erased.
  out = it->second;
  return true;
}

std::shared_ptr<Peer> Device::peerByKey(const Key32& pub) {
  std::shared_lock cl(cfgMu_);
  // The length is explicit because a raw key may contain zero bytes.
  auto it = peers_.find(std::string(reinterpret_cast<const char*>(pub.data()), 32));
  return it == peers_.end() ? nullptr : it->second;
}

// Unlinks the peer from the key map and the allowed IPs first, so that new lookups miss it, then
// wipes its keys and drops its waiting packets and timers.
void Device::removePeer(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock cl(cfgMu_);
    peers_.erase(std::string(reinterpret_cast<const char*>(peer->pub.data()), 32));
  }
  allowedIPs_.RemoveByPeer(peer.get());
  peer->zeroKeys(*this);
  {
    std::lock_guard<std::mutex> lk(peer->stagedMu);
    peer->staged.clear();
  }
  std::lock_guard<std::mutex> tl(timerMu_);
  peer->timers = {};
}

void Device::removeAllPeers() {
  // Works from a copy, since removePeer locks cfgMu_ itself and erases from the map being walked.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock cl(cfgMu_);
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) removePeer(p);
}

std::shared_ptr<const Obfuscation> Device::obfsSnapshot() const {
  std::shared_lock cl(cfgMu_);
  // Hands out a shared const object, so a reader keeps a consistent set even if the device
  // switches to another.
  return obfs_;
}

Identity Device::identitySnapshot() const {
  std::shared_lock cl(cfgMu_);
  return identity_;
}

Timings Device::timingsSnapshot() const {
  std::shared_lock cl(cfgMu_);
  return timings_;
}

}  // namespace awg
