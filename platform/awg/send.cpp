// The send side: packets from the tunnel are routed to their peer by
// allowed IPs, encrypted with the peer's current session and sent; without
// a session they wait (staged) while a handshake is initiated.
#include <sodium.h>

#include <cstring>

#include "platform/awg/bind.h"
#include "platform/awg/device.h"
#include "platform/awg/peer.h"
#include "platform/awg/pipeline.h"

namespace awg {

namespace {

// Datagrams handed to the bind in one call, and packets in one batch.
constexpr size_t kSendBatchLimit = 128;
constexpr size_t kMaxPacket = 65535;

size_t paddedLength(size_t len, size_t mtu) {
  if (len == 0) return 0;
  size_t padded = (len + 15) & ~size_t(15);
  if (padded > mtu) padded = std::max(len, mtu);
  return padded;
}

// The size of the transport message carrying `len` bytes.
size_t transportSize(const Obfuscation& obfs, size_t len, size_t mtu) {
  return obfs.Padding(MsgKind::kTransport) + kTransportHeaderSize + paddedLength(len, mtu) + 16;
}

struct Unsealed {
  uint8_t* plain;
  size_t body;
};

// Lays out the transport message of `packet` at `p` (random padding,
// header, the packet and its zero padding); the sealing is left to do.
Unsealed layOutTransport(const Obfuscation& obfs, const Keypair& kp, uint64_t nonce, std::span<const uint8_t> packet,
                         size_t mtu, uint8_t* p) {
  const size_t pad = obfs.Padding(MsgKind::kTransport);
  const size_t body = paddedLength(packet.size(), mtu);
  if (pad) randombytes_buf(p, pad);
  uint8_t* msg = p + pad;
  PutLE32(msg, obfs.Header(MsgKind::kTransport));
  PutLE32(msg + 4, kp.remoteIndex);
  PutLE64(msg + 8, nonce);
  uint8_t* plain = msg + kTransportHeaderSize;
  if (!packet.empty()) std::memcpy(plain, packet.data(), packet.size());
  std::memset(plain + packet.size(), 0, body - packet.size());
  return {plain, body};
}

void sealTransport(const Keypair& kp, uint64_t nonce, const Unsealed& u) {
  uint8_t nonce12[12] = {0};
  PutLE64(nonce12 + 4, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(u.plain, u.plain + u.body, nullptr, u.plain, u.body, nullptr, 0,
                                                     nullptr, nonce12, kp.send.data());
}

}  // namespace

// A batch of the TUN reader: the datagrams it laid out, back to back in one
// arena (so the bind can hand runs of them to the kernel as one segmented
// send), sealed by the crypto workers and sent in order.
struct TxBatch final : OrderedBatch {
  TxBatch(Device& d, size_t size) : dev(d), arena(new uint8_t[size]), arenaSize(size) {}

  Device& dev;
  std::unique_ptr<uint8_t[]> arena;  // left uninitialised: only what is used is touched
  const size_t arenaSize;
  size_t used = 0;
  struct Item {
    Peer* peer;
    const Keypair* kp;
    uint64_t nonce;
    size_t off, len;
    uint8_t* plain;
    size_t body;
  };
  std::vector<Item> items;
  // What the items point at, held until the batch is sent.
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<Keypair>> keypairs;
  // Taken at the batch's first packet.
  std::shared_ptr<const Obfuscation> obfs;
  Timings timings;

  size_t Count() const override { return items.size(); }
  void Crypt(size_t begin, size_t end) override {
    for (size_t i = begin; i < end; i++) {
      sealTransport(*items[i].kp, items[i].nonce, {items[i].plain, items[i].body});
    }
  }
  void InOrder() override { dev.sendTxBatch(*this); }
  void Clear() override {
    items.clear();
    peers.clear();
    keypairs.clear();
    obfs.reset();
    used = 0;
  }
  bool Full() const { return items.size() >= kSendBatchLimit; }
};

std::unique_ptr<Pipeline> Device::newTxPipeline(CryptoPool& pool) {
  // Room for a full batch of MTU-sized packets with their headers, padding
  // and tags; never less than one packet of the largest size with the
  // largest padding.
  const size_t slot = size_t(tun_->MTU()) + kTransportHeaderSize + 16 + 64 + 1024;
  const size_t arena = std::max(kSendBatchLimit * slot, kMaxDatagram + kTransportHeaderSize + kMaxPacket + 16);
  std::vector<std::unique_ptr<OrderedBatch>> batches;
  for (size_t i = 0; i < kBatchesInFlight; i++) batches.push_back(std::make_unique<TxBatch>(*this, arena));
  return std::make_unique<Pipeline>(pool, "awg-tx", std::move(batches));
}

void Device::tunReaderLoop() {
  std::vector<uint8_t> buf(kMaxPacket);
  const size_t mtu = size_t(tun_->MTU());
  TxBatch* batch = nullptr;
  while (!closed_) {
    base::IoResult r = tun_->Read(buf);
    if (r.err) {
      if (closed_ || base::errors::Is(r.err, base::ErrClosed())) break;
      errorf("Failed to read packet from TUN device: {}", r.err.Text());
      continue;
    }
    std::span<const uint8_t> pkt(buf.data(), r.n);
    std::span<const uint8_t> dst;
    if (pkt.size() >= 20 && (pkt[0] >> 4) == 4) {
      dst = pkt.subspan(16, 4);
    } else if (pkt.size() >= 40 && (pkt[0] >> 4) == 6) {
      dst = pkt.subspan(24, 16);
    } else {
      dst = {};
    }
    std::shared_ptr<Peer> peer = dst.empty() ? nullptr : allowedIPs_.Lookup(dst);
    if (peer) {
      if (batch && batch->arenaSize - batch->used < transportSize(*batch->obfs, pkt.size(), mtu)) {
        txPipe_->Submit(batch);
        batch = nullptr;
      }
      if (!batch) {
        batch = static_cast<TxBatch*>(txPipe_->Acquire());
        if (!batch) break;  // closed
        batch->obfs = obfsSnapshot();
        batch->timings = timingsSnapshot();
      }
      if (!addToBatch(*batch, peer, pkt)) {
        // Keep the order: what was laid out before goes out first.
        txPipe_->Submit(batch);
        batch = nullptr;
        stagePacket(*peer, pkt);
        sendHandshakeInitiation(*peer, false);
      }
    }
    // Packets the device already holds join the batch; the batch leaves
    // when none is left or when it is full.
    if (batch && (tun_->Pending() == 0 || batch->Full())) {
      txPipe_->Submit(batch);
      batch = nullptr;
    }
  }
  if (batch) txPipe_->Submit(batch);
}

bool Device::addToBatch(TxBatch& batch, const std::shared_ptr<Peer>& peer, std::span<const uint8_t> packet) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t nonce;
  std::shared_ptr<Keypair> kp = nextSendCounter(*peer, batch.timings, now, nonce);
  if (!kp) return false;
  const size_t mtu = size_t(tun_->MTU());
  const size_t total = transportSize(*batch.obfs, packet.size(), mtu);
  Unsealed u = layOutTransport(*batch.obfs, *kp, nonce, packet, mtu, batch.arena.get() + batch.used);
  batch.items.push_back({peer.get(), kp.get(), nonce, batch.used, total, u.plain, u.body});
  batch.used += total;
  if (batch.peers.empty() || batch.peers.back() != peer) batch.peers.push_back(peer);
  if (batch.keypairs.empty() || batch.keypairs.back() != kp) batch.keypairs.push_back(kp);
  transportSent(*peer, *kp, nonce, !packet.empty(), batch.timings, now);
  return true;
}

void Device::sendTxBatch(TxBatch& batch) {
  if (closed_) return;
  size_t i = 0;
  std::vector<std::span<const uint8_t>> dgrams;
  while (i < batch.items.size()) {
    Peer& peer = *batch.items[i].peer;
    dgrams.clear();
    size_t j = i;
    for (; j < batch.items.size() && batch.items[j].peer == &peer; j++) {
      dgrams.emplace_back(batch.arena.get() + batch.items[j].off, batch.items[j].len);
    }
    if (base::Error e = sendBuffers(peer, dgrams)) noteSendError(peer, e);
    i = j;
  }
}

base::Error Device::sendBuffers(Peer& peer, std::span<const std::span<const uint8_t>> dgrams) {
  if (closed_) return {};
  std::optional<base::AddrPort> ep;
  {
    std::lock_guard<std::mutex> lk(peer.epMu);
    ep = peer.endpoint;
  }
  if (!ep) return base::NewError("no known endpoint for peer");
  return SendInBatches(*bind_, dgrams, *ep, peer.txBytes);
}

base::Error SendInBatches(Bind& bind, std::span<const std::span<const uint8_t>> dgrams, const base::AddrPort& to,
                          std::atomic<uint64_t>& sentBytes) {
  // Large bursts go to the bind in batches, so one call never holds more
  // than the bind's own batch limit asks of the kernel at once.  A batch
  // during which the bind switched segmentation offload off went out; the
  // later batches still go, and the notice is answered at the end.
  base::Error notice;
  for (size_t at = 0; at < dgrams.size(); at += kSendBatchLimit) {
    auto batch = dgrams.subspan(at, std::min(kSendBatchLimit, dgrams.size() - at));
    if (base::Error e = bind.Send(batch, to)) {
      if (!IsOffloadOffNotice(e)) return e;
      notice = e;
      continue;
    }
    uint64_t bytes = 0;
    for (const auto& d : batch) bytes += d.size();
    sentBytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  return notice;
}

void Device::noteSendError(Peer& peer, const base::Error& e) {
  if (IsOffloadOffNotice(e)) {
    verbose("{}", e.Text());
  } else {
    errorf("{} - Failed to send data packets: {}", peer.name, e.Text());
  }
}

std::shared_ptr<Keypair> Device::nextSendCounter(Peer& peer, const Timings& t,
                                                 std::chrono::steady_clock::time_point now, uint64_t& nonce) {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard<std::mutex> lk(peer.kpMu);
    kp = peer.current;
  }
  if (!kp) return nullptr;
  if (now - kp->created >= t.rejectAfterTime) return nullptr;
  nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= kRejectAfterMessages) {
    kp->sendNonce.store(kRejectAfterMessages);
    return nullptr;
  }
  return kp;
}

void Device::transportSent(Peer& peer, const Keypair& kp, uint64_t nonce, bool data, const Timings& t,
                           std::chrono::steady_clock::time_point now) {
  if (data) timersDataSent(peer);
  timersAnyAuthenticatedPacketSent(peer);
  timersAnyAuthenticatedPacketTraversal(peer);
  if (kp.initiator && (nonce > kRekeyAfterMessages || now - kp.created > t.rekeyAfterTime)) {
    sendHandshakeInitiation(peer, false);
  }
}

bool Device::sendWithCurrentKeypair(Peer& peer, std::span<const uint8_t> packet) {
  const Timings t = timingsSnapshot();
  const auto now = std::chrono::steady_clock::now();
  uint64_t nonce;
  std::shared_ptr<Keypair> kp = nextSendCounter(peer, t, now, nonce);
  if (!kp) return false;
  auto obfs = obfsSnapshot();
  const size_t mtu = size_t(tun_->MTU());
  thread_local std::vector<uint8_t> out;
  out.resize(transportSize(*obfs, packet.size(), mtu));
  sealTransport(*kp, nonce, layOutTransport(*obfs, *kp, nonce, packet, mtu, out.data()));
  std::span<const uint8_t> dg(out);
  if (base::Error e = sendBuffers(peer, {&dg, 1})) {
    noteSendError(peer, e);
    return true;  // the packet is lost, as a lost datagram would be
  }
  transportSent(peer, *kp, nonce, !packet.empty(), t, now);
  return true;
}

void Device::stagePacket(Peer& peer, std::span<const uint8_t> packet) {
  std::lock_guard<std::mutex> lk(peer.stagedMu);
  if (peer.staged.size() >= Peer::kMaxStaged) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

void Device::sendStagedPackets(Peer& peer) {
  std::deque<std::vector<uint8_t>> packets;
  {
    std::lock_guard<std::mutex> lk(peer.stagedMu);
    packets.swap(peer.staged);
  }
  while (!packets.empty()) {
    if (!sendWithCurrentKeypair(peer, packets.front())) {
      std::lock_guard<std::mutex> lk(peer.stagedMu);
      for (auto it = packets.rbegin(); it != packets.rend(); ++it) peer.staged.push_front(std::move(*it));
      while (peer.staged.size() > Peer::kMaxStaged) peer.staged.pop_front();
      break;
    }
    packets.pop_front();
  }
  bool left;
  {
    std::lock_guard<std::mutex> lk(peer.stagedMu);
    left = !peer.staged.empty();
  }
  if (left) sendHandshakeInitiation(peer, false);
}

void Device::sendKeepalive(Peer& peer) {
  bool staged;
  {
    std::lock_guard<std::mutex> lk(peer.stagedMu);
    staged = !peer.staged.empty();
  }
  if (staged) {
    sendStagedPackets(peer);
    return;
  }
  if (sendWithCurrentKeypair(peer, {})) {
    verbose("{} - Sending keepalive packet", peer.name);
  } else {
    sendHandshakeInitiation(peer, false);
  }
}

void Device::sendHandshakeInitiation(Peer& peer, bool isRetry) {
  if (closed_) return;
  const Timings t = timingsSnapshot();
  if (!isRetry) {
    std::lock_guard<std::mutex> tl(timerMu_);
    peer.timers.handshakeAttempts = 0;
  }
  auto obfs = obfsSnapshot();
  const size_t pad = obfs->Padding(MsgKind::kInitiation);
  std::vector<uint8_t> msg(pad + kInitiationSize);
  if (pad) randombytes_buf(msg.data(), pad);
  {
    std::lock_guard<std::mutex> lk(peer.hsMu);
    auto now = std::chrono::steady_clock::now();
    if (!isRetry && peer.lastSentHandshake && now - *peer.lastSentHandshake < t.rekeyTimeout) return;
    peer.lastSentHandshake = now;
    if (peer.hs.localIndex) deleteIndex(peer.hs.localIndex);
    uint32_t idx = newIndex(peer.shared_from_this());
    std::span<uint8_t> body(msg.data() + pad, kInitiationSize);
    if (!CreateInitiation(identitySnapshot(), peer.hs, idx, obfs->Header(MsgKind::kInitiation), body)) {
      deleteIndex(idx);
      peer.hs.localIndex = 0;
      errorf("{} - Failed to create initiation message", peer.name);
      return;
    }
    peer.cookieGen.AddMacs(body, kInitiationMac1);
  }
  verbose("{} - Sending handshake initiation", peer.name);
  std::vector<std::vector<uint8_t>> pre = obfs->Preamble(preambleCounter_.fetch_add(1));
  std::vector<std::span<const uint8_t>> dgrams;
  dgrams.reserve(pre.size() + 1);
  for (const auto& d : pre) dgrams.emplace_back(d);
  dgrams.emplace_back(msg);
  timersAnyAuthenticatedPacketTraversal(peer);
  timersAnyAuthenticatedPacketSent(peer);
  if (base::Error e = sendBuffers(peer, dgrams)) {
    errorf("{} - Failed to send handshake initiation: {}", peer.name, e.Text());
  }
  timersHandshakeInitiated(peer);
}

void Device::sendHandshakeResponse(Peer& peer) {
  auto obfs = obfsSnapshot();
  const size_t pad = obfs->Padding(MsgKind::kResponse);
  std::vector<uint8_t> msg(pad + kResponseSize);
  if (pad) randombytes_buf(msg.data(), pad);
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard<std::mutex> lk(peer.hsMu);
    peer.lastSentHandshake = std::chrono::steady_clock::now();
    uint32_t idx = newIndex(peer.shared_from_this());
    std::span<uint8_t> body(msg.data() + pad, kResponseSize);
    if (!CreateResponse(peer.hs, idx, obfs->Header(MsgKind::kResponse), body)) {
      deleteIndex(idx);
      errorf("{} - Failed to create response message", peer.name);
      return;
    }
    peer.cookieGen.AddMacs(body, kResponseMac1);
    kp = beginSession(peer);
    if (!kp) {
      deleteIndex(idx);
      return;
    }
    std::shared_ptr<Keypair> oldNext;
    {
      std::lock_guard<std::mutex> kl(peer.kpMu);
      oldNext = std::move(peer.next);
      peer.next = kp;
    }
    if (oldNext) deleteIndex(oldNext->localIndex);
  }
  timersSessionDerived(peer);
  verbose("{} - Sending handshake response", peer.name);
  timersAnyAuthenticatedPacketTraversal(peer);
  timersAnyAuthenticatedPacketSent(peer);
  std::span<const uint8_t> dg(msg);
  if (base::Error e = sendBuffers(peer, {&dg, 1})) {
    errorf("{} - Failed to send handshake response: {}", peer.name, e.Text());
  }
}

}  // namespace awg
