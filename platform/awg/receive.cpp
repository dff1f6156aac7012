// The receive side: datagrams from the bind are told apart by length and
// header value, handshake messages are checked (mac1 always; mac2 under
// load) and answered, and transport messages are decrypted, checked
// against the replay window and the peer's allowed IPs, and handed to the
// tunnel.
#include <sodium.h>

#include <cstring>

#include "platform/awg/device.h"
#include "platform/awg/peer.h"
#include "platform/awg/pipeline.h"

namespace awg {
namespace {

constexpr size_t kRecvBuffer = 65536;
// Buffers per receive batch.  Most datagrams are at most an MTU and a
// header, but a buffer may take a coalesced run of up to kRecvBuffer bytes,
// and every batch in flight holds its buffers: eight keep the device's
// memory where one batch of 32 kept it, with runs of hundreds of datagrams.
constexpr size_t kRecvBatch = 8;

// Turns an address and port into the bytes a cookie is tied to: the address, then the port high
// byte first, so port 51820 ends in 0xCA 0x6C. checkMacs passes the same string to CheckMac2 and
// CreateReply, so the two must agree on this layout.
std::string sourceBytes(const base::AddrPort& a) {
  const auto& b = a.ip.Bytes16();
  std::string s(reinterpret_cast<const char*>(b.data()), b.size());
  s.push_back(char(a.port >> 8));
  s.push_back(char(a.port & 0xff));
  return s;
}

// Decrypts in place, leaving the plaintext right after the header, and returns false when the tag
// does not match. The nonce is four zero bytes and the little-endian counter. The message must
// hold the header and a 16-byte tag, as a shorter one would make the size subtractions wrap.
bool openTransport(const Keypair& kp, uint64_t counter, std::span<uint8_t> msg) {
  uint8_t nonce12[12] = {0};
  PutLE64(nonce12 + 4, counter);
  uint8_t* body = msg.data() + kTransportHeaderSize;
  const size_t sealed = msg.size() - kTransportHeaderSize;
  return crypto_aead_chacha20poly1305_ietf_decrypt_detached(body, nullptr, body, sealed - 16, body + sealed - 16,
                                                            nullptr, 0, nonce12, kp.recv.data()) == 0;
}

}  // namespace

// A batch of the bind receiver: the datagrams of one receive, their
// transport messages opened by the crypto workers and delivered in the
// order they arrived.
struct RxBatch final : OrderedBatch {
  explicit RxBatch(Device& d) : dev(d) {
    for (size_t i = 0; i < kRecvBatch; i++) {
      store.emplace_back(new uint8_t[kRecvBuffer]);  // left uninitialised: only what is used is touched
      bufs.emplace_back(store.back().get(), kRecvBuffer);
    }
  }

  Device& dev;
  std::vector<std::unique_ptr<uint8_t[]>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<Bind::Received> got;
  struct Item {
    Peer* peer;
    Keypair* kp;
    std::span<uint8_t> msg;
    base::AddrPort from;
    uint64_t counter;
    bool opened;
  };
  std::vector<Item> items;
  // What the items point at, held until the batch is delivered.
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<Keypair>> keypairs;
  std::vector<std::span<const uint8_t>> toTun;

  size_t Count() const override { return items.size(); }
  // Writes only the items from begin up to end, so separate ranges can be opened at the same time
  // without a lock. A message that fails keeps its place with opened false and is passed over on
  // delivery.
  void Crypt(size_t begin, size_t end) override {
    for (size_t i = begin; i < end; i++) items[i].opened = openTransport(*items[i].kp, items[i].counter, items[i].msg);
  }
  void InOrder() override { dev.deliverRxBatch(*this); }
  void Clear() override {
    got.clear();
    items.clear();
    peers.clear();
    keypairs.clear();
    toTun.clear();
  }
};

std::unique_ptr<Pipeline> Device::newRxPipeline(CryptoPool& pool) {
  std::vector<std::unique_ptr<OrderedBatch>> batches;
  for (size_t i = 0; i < kBatchesInFlight; i++) batches.push_back(std::make_unique<RxBatch>(*this));
  return std::make_unique<Pipeline>(pool, "awg-rx", std::move(batches));
}

void Device::receiveLoop() {
  while (!closed_) {
    auto* batch = static_cast<RxBatch*>(rxPipe_->Acquire());
    if (!batch) break;  // closed
    base::Error err = bind_->ReceiveBatch(batch->bufs, batch->got);
    if (err) {
      // A failed receive still hands its batch back, or the pipeline would run short of batches.
      // No items were added, so nothing reaches the tunnel.
      rxPipe_->Submit(batch);
      if (closed_ || base::errors::Is(err, base::ErrClosed())) break;
      errorf("Failed to receive packet: {}", err.Text());
      continue;
    }
    // Handshake messages are answered here, in arrival order; transport
    // messages join the batch.
    for (const auto& g : batch->got) handleDatagram(g.data, g.from, batch);
    rxPipe_->Submit(batch);
  }
}

// Runs as the batch's in-order step, so replay checks and tunnel writes follow arrival order
// although decryption may not. The spans collected in toTun point into the batch's own buffers, so
// they must be written before the batch is cleared.
void Device::deliverRxBatch(RxBatch& batch) {
  if (closed_) return;
  for (auto& it : batch.items) {
    if (it.opened) deliverTransport(*it.peer, *it.kp, it.msg, it.from, it.counter, &batch.toTun);
  }
  if (!batch.toTun.empty()) {
    if (base::Error e = tun_->WriteBatch(batch.toTun)) errorf("Failed to write packet to TUN device: {}", e.Text());
  }
}

void Device::ReceiveDatagram(std::span<uint8_t> dgram, const base::AddrPort& from) {
  if (closed_) return;
  handleDatagram(dgram, from, nullptr);
}

// Counts one handshake message per call, so it has to be called once for each. The count restarts
// once a second has passed; going over the limit, or finding the queue an eighth full, sets the
// loaded state for one second from now. With a limit of 20, the 21st call in a window returns
// true, and so do calls in the following second.
bool Device::underLoad() {
  const bool queueDeep = hsQueue_ && hsQueue_->Size() >= kHandshakeQueue / 8;
  const int perSecond = timingsSnapshot().underLoadPerSecond;
  std::lock_guard<std::mutex> lk(loadMu_);
  auto now = std::chrono::steady_clock::now();
  if (now - loadWindow_ >= std::chrono::seconds(1)) {
    loadWindow_ = now;
    loadCount_ = 0;
  }
  if (++loadCount_ > perSecond || queueDeep) underLoadUntil_ = now + std::chrono::seconds(1);
  return now < underLoadUntil_;
}

void Device::handshakeLoop() {
  while (auto item = hsQueue_->Recv()) {
    if (closed_) break;
    std::span<const uint8_t> msg(item->msg.data(), item->len);
    if (item->initiation) {
      handleInitiation(msg, item->from);
    } else {
      handleResponse(msg, item->from);
    }
  }
}

void Device::handleDatagram(std::span<uint8_t> d, const base::AddrPort& from, RxBatch* batch) {
  auto obfs = obfsSnapshot();
  MsgKind kind = obfs->Classify(d);
  if (kind == MsgKind::kUnknown) return;  // junk, signature packets, noise
  std::span<uint8_t> msg = d.subspan(obfs->Padding(kind));
  // From the receive loop, initiations and responses go to the handshake
  // task; a full queue drops them (their senders try again).
  if (batch && hsQueue_ && (kind == MsgKind::kInitiation || kind == MsgKind::kResponse)) {
    // The bytes are copied because they lie in the batch's buffer, which a later receive reuses
    // while the item may still wait in the queue.
    HandshakeItem item;
    if (msg.size() > item.msg.size()) return;
    std::memcpy(item.msg.data(), msg.data(), msg.size());
    item.len = uint8_t(msg.size());
    item.initiation = kind == MsgKind::kInitiation;
    item.from = from;
    if (!hsQueue_->TrySend(std::move(item))) hsDropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  switch (kind) {
    case MsgKind::kInitiation:
      handleInitiation(msg, from);
      break;
    case MsgKind::kResponse:
      handleResponse(msg, from);
      break;
    case MsgKind::kCookieReply:
      handleCookieReply(msg);
      break;
    case MsgKind::kTransport:
      handleTransport(msg, from, batch);
      break;
    case MsgKind::kUnknown:
      break;
  }
}

// Returns true when the caller may go on with the handshake. mac1 is tested first, so a message
// failing it neither counts towards the load nor gets an answer. A false return may mean a cookie
// reply was sent: the sender then has to come back with a valid mac2.
bool Device::checkMacs(std::span<const uint8_t> msg, size_t mac1At, uint32_t senderIndex,
                       const base::AddrPort& from, const char* what) {
  if (!cookieChecker_.CheckMac1(msg, mac1At)) {
    verbose("Invalid MAC1 on handshake {} from {}", what, from.String());
    return false;
  }
  bool cookiesOff;
  {
    std::shared_lock cl(cfgMu_);
    cookiesOff = disableCookies_;
  }
  if (cookiesOff || !underLoad()) return true;
  std::string src = sourceBytes(from);
  // Under load: a message that proves its source address is handled within
  // that source's budget; any other gets a cookie reply within another.
  if (cookieChecker_.CheckMac2(msg, mac1At, src)) return !handshakeLimiter_ || handshakeLimiter_->Allow(from.ip);
  if (cookieLimiter_ && !cookieLimiter_->Allow(from.ip)) return false;
  auto obfs = obfsSnapshot();
  const size_t pad = obfs->Padding(MsgKind::kCookieReply);
  std::vector<uint8_t> reply(pad + kCookieReplySize);
  if (pad) randombytes_buf(reply.data(), pad);
  cookieChecker_.CreateReply(msg, mac1At, senderIndex, obfs->Header(MsgKind::kCookieReply), src,
                             std::span<uint8_t>(reply).subspan(pad));
  std::span<const uint8_t> dg(reply);
  if (base::Error e = bind_->Send({&dg, 1}, from)) {
    errorf("Failed to send cookie reply: {}", e.Text());
  }
  return false;
}

void Device::handleInitiation(std::span<const uint8_t> msg, const base::AddrPort& from) {
  if (!checkMacs(msg, kInitiationMac1, LE32(msg.data() + 4), from, "initiation")) return;
  auto read = ReadInitiation(identitySnapshot(), msg);
  if (!read) {
    verbose("Received invalid initiation message from {}", from.String());
    return;
  }
  std::shared_ptr<Peer> peer = peerByKey(read->peerStatic);
  bool accepted = false;
  if (peer) {
    // The initiation itself reveals which peer sent it, so the lock can only be taken after
    // ReadInitiation. It is released before sendHandshakeResponse, which locks hsMu again and
    // would deadlock.
    std::lock_guard<std::mutex> lk(peer->hsMu);
    accepted = AcceptInitiation(peer->hs, *read, std::chrono::steady_clock::now(), timingsSnapshot().initiationMinGap);
  }
  sodium_memzero(read->chainKey.data(), 32);
  if (!peer) return;
  if (!accepted) {
    verbose("{} - Received invalid initiation (replayed or too soon)", peer->name);
    return;
  }
  {
    std::lock_guard<std::mutex> lk(peer->epMu);
    peer->endpoint = from;
  }
  verbose("{} - Received handshake initiation", peer->name);
  peer->rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
  timersAnyAuthenticatedPacketTraversal(*peer);
  timersAnyAuthenticatedPacketReceived(*peer);
  sendHandshakeResponse(*peer);
}

void Device::handleResponse(std::span<const uint8_t> msg, const base::AddrPort& from) {
  if (!checkMacs(msg, kResponseMac1, LE32(msg.data() + 4), from, "response")) return;
  IndexEntry entry;
  if (!lookupIndex(LE32(msg.data() + 8), entry) || entry.keypair || !entry.peer) return;
  Peer& peer = *entry.peer;
  std::shared_ptr<Keypair> kp;
  {
    // Held until the new session is in place, so another handshake cannot change the state in
    // between. kpMu is taken inside hsMu, the same order as in sendHandshakeResponse.
    std::lock_guard<std::mutex> lk(peer.hsMu);
    if (!ConsumeResponse(identitySnapshot(), peer.hs, msg)) {
      verbose("{} - Received invalid handshake response", peer.name);
      return;
    }
    kp = beginSession(peer);
    if (!kp) return;
    std::shared_ptr<Keypair> dropped1, dropped2;
    {
      std::lock_guard<std::mutex> kl(peer.kpMu);
      dropped1 = std::move(peer.previous);
      // An unconfirmed next session is kept as the fallback in place of current. From previous P,
      // current C and next N, the new K gives previous N and current K, with P and C dropped;
      // without N it gives previous C and current K, with only P dropped.
      if (peer.next) {
        dropped2 = std::move(peer.current);
        peer.previous = std::move(peer.next);
      } else {
        peer.previous = std::move(peer.current);
      }
      peer.current = kp;
    }
    for (auto* d : {&dropped1, &dropped2}) {
      if (*d) deleteIndex((*d)->localIndex);
    }
  }
  {
    std::lock_guard<std::mutex> lk(peer.epMu);
    peer.endpoint = from;
  }
  verbose("{} - Received handshake response", peer.name);
  peer.rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
  timersAnyAuthenticatedPacketTraversal(peer);
  timersAnyAuthenticatedPacketReceived(peer);
  timersHandshakeComplete(peer);
  timersSessionDerived(peer);
  // The responder keeps its new session in next until a transport message arrives on it, so
  // something has to be sent even without data. Staged packets go out instead if there are some.
  // This runs after hsMu is released, since it may start a handshake that locks it.
  sendKeepalive(peer);
}

void Device::handleCookieReply(std::span<const uint8_t> msg) {
  IndexEntry entry;
  if (!lookupIndex(LE32(msg.data() + 4), entry) || !entry.peer) return;
  std::lock_guard<std::mutex> lk(entry.peer->hsMu);
  if (!entry.peer->cookieGen.ConsumeReply(msg)) {
    verbose("Could not decrypt invalid cookie response");
  }
}

void Device::handleTransport(std::span<uint8_t> msg, const base::AddrPort& from, RxBatch* batch) {
  IndexEntry entry;
  if (!lookupIndex(LE32(msg.data() + 4), entry) || !entry.keypair || !entry.peer) return;
  const Timings t = timingsSnapshot();
  if (std::chrono::steady_clock::now() - entry.keypair->created >= t.rejectAfterTime) return;
  const uint64_t counter = LE64(msg.data() + 8);
  if (batch) {
    batch->items.push_back({entry.peer.get(), entry.keypair.get(), msg, from, counter, false});
    // Comparing with the last entry alone keeps one reference per run of equal peers: A, A, B, A
    // stores A, B, A. The extra references are harmless.
    if (batch->peers.empty() || batch->peers.back() != entry.peer) batch->peers.push_back(entry.peer);
    if (batch->keypairs.empty() || batch->keypairs.back() != entry.keypair) batch->keypairs.push_back(entry.keypair);
    return;
  }
  if (!openTransport(*entry.keypair, counter, msg)) return;
  deliverTransport(*entry.peer, *entry.keypair, msg, from, counter, nullptr);
}

// Expects a message already decrypted and authenticated, with the plaintext in place after the
// header. The replay check depends on that: a forged counter must not advance the window and shut
// out genuine messages.
void Device::deliverTransport(Peer& peer, Keypair& kp, std::span<uint8_t> msg, const base::AddrPort& from,
                              uint64_t counter, std::vector<std::span<const uint8_t>>* toTun) {
  const Timings t = timingsSnapshot();
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lk(kp.recvMu);
    if (!kp.replay.ValidateCounter(counter, kRejectAfterMessages)) return;
  }
  // The initiator's first use of a responder's session confirms it.
  bool rotated = false;
  std::shared_ptr<Keypair> dropped;
  {
    std::lock_guard<std::mutex> kl(peer.kpMu);
    // Current moves to previous so its late messages can still be opened; the old previous loses
    // its index, after kpMu is released.
    if (peer.next && peer.next.get() == &kp) {
      dropped = std::move(peer.previous);
      peer.previous = std::move(peer.current);
      peer.current = std::move(peer.next);
      rotated = true;
    }
  }
  if (dropped) deleteIndex(dropped->localIndex);
  if (rotated) timersHandshakeComplete(peer);
  {
    std::lock_guard<std::mutex> lk(peer.epMu);
    peer.endpoint = from;
  }
  peer.rxBytes.fetch_add(msg.size(), std::memory_order_relaxed);
  timersAnyAuthenticatedPacketTraversal(peer);
  timersAnyAuthenticatedPacketReceived(peer);
  // Renews a session that is close to expiry even if this side only receives. With timeouts of
  // 180, 10 and 5 seconds that starts after 165. Only the initiator does so, which keeps both ends
  // from starting at once.
  if (kp.initiator && now - kp.created > t.rejectAfterTime - t.keepaliveTimeout - t.rekeyTimeout) {
    bool isCurrent;
    {
      std::lock_guard<std::mutex> kl(peer.kpMu);
      isCurrent = peer.current.get() == &kp;
    }
    // Called without kpMu, because it locks hsMu, and sendHandshakeResponse takes kpMu while
    // holding hsMu.
    if (isCurrent) sendHandshakeInitiation(peer, false);
  }
  std::span<const uint8_t> plain(msg.data() + kTransportHeaderSize, msg.size() - kTransportHeaderSize - 16);
  if (plain.empty()) {
    verbose("{} - Receiving keepalive packet", peer.name);
    return;
  }
  timersDataReceived(peer);
  std::span<const uint8_t> src;
  size_t total = 0;
  if ((plain[0] >> 4) == 4 && plain.size() >= 20) {
    total = (size_t(plain[2]) << 8) | plain[3];
    src = plain.subspan(12, 4);
  } else if ((plain[0] >> 4) == 6 && plain.size() >= 40) {
    total = 40 + ((size_t(plain[4]) << 8) | plain[5]);
    src = plain.subspan(8, 16);
  } else {
    verbose("{} - Packet is neither IPv4 nor IPv6, dropping", peer.name);
    return;
  }
  // The sender pads to a multiple of 16, up to the MTU, so total may be smaller than plain: a
  // 61-byte packet arrives as 64 bytes and is cut back to 61.
  if (total < 20 || total > plain.size()) return;
  // The source must route back to the peer whose session decrypted the packet, or one peer could
  // send under another's address.
  if (allowedIPs_.Lookup(src).get() != &peer) {
    verbose("{} - Packet has unallowed source IP, dropping", peer.name);
    return;
  }
  if (toTun) {
    toTun->push_back(plain.first(total));
  } else if (base::Error e = tun_->Write(plain.first(total))) {
    errorf("Failed to write packet to TUN device: {}", e.Text());
  }
}

}  // namespace awg
