// The send side: packets from the tunnel are routed to their peer by
// allowed IPs, encrypted with the peer's current session and sent; without
// a session they wait (staged) while a handshake is initiated.
#include <sodium.h>

#include <cstring>

#include "platform/awg/bind.h"
#include "platform/awg/device.h"
#include "platform/awg/peer.h"

namespace awg {

// A burst of the TUN reader: the datagrams it sealed, back to back in one
// arena (so the bind can hand runs of them to the kernel as one segmented
// send), with the peer of each.
struct TxBurst {
  std::vector<uint8_t> arena;
  size_t used = 0;
  struct Item {
    std::shared_ptr<Peer> peer;
    size_t off, len;
  };
  std::vector<Item> items;
  std::shared_ptr<Peer> current;  // the peer of the packet being sealed
};
namespace {

// Datagrams handed to the bind in one call.
constexpr size_t kSendBatchLimit = 128;
constexpr size_t kMaxPacket = 65535;

// Set on the TUN reader's thread while it gathers a burst.
thread_local TxBurst* tlsBurst = nullptr;

size_t paddedLength(size_t len, size_t mtu) {
  if (len == 0) return 0;
  size_t padded = (len + 15) & ~size_t(15);
  if (padded > mtu) padded = std::max(len, mtu);
  return padded;
}

}  // namespace

void Device::tunReaderLoop() {
  std::vector<uint8_t> buf(kMaxPacket);
  TxBurst burst;
  // Room for a full burst of MTU-sized packets with their headers, padding
  // and tags.
  const size_t slot = size_t(tun_->MTU()) + kTransportHeaderSize + 16 + 64 + 1024;
  burst.arena.resize(kSendBatchLimit * slot);
  tlsBurst = &burst;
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
      burst.current = peer;
      if (!sendWithCurrentKeypair(*peer, pkt)) {
        burst.current.reset();
        // Keep the order: what was sealed before goes out first.
        flushBurst(burst);
        stagePacket(*peer, pkt);
        sendHandshakeInitiation(*peer, false);
      }
      burst.current.reset();
    }
    // Packets the device already holds join the burst; the burst leaves
    // when none is left, when it is full, or when the arena has no room
    // for another packet.
    if (tun_->Pending() == 0 || burst.items.size() >= kSendBatchLimit || burst.arena.size() - burst.used < slot) {
      flushBurst(burst);
    }
  }
  tlsBurst = nullptr;
}

void Device::flushBurst(TxBurst& burst) {
  size_t i = 0;
  std::vector<std::span<const uint8_t>> dgrams;
  while (i < burst.items.size()) {
    Peer& peer = *burst.items[i].peer;
    dgrams.clear();
    size_t j = i;
    for (; j < burst.items.size() && burst.items[j].peer.get() == &peer; j++) {
      dgrams.emplace_back(burst.arena.data() + burst.items[j].off, burst.items[j].len);
    }
    if (base::Error e = sendBuffers(peer, dgrams)) noteSendError(peer, e);
    i = j;
  }
  burst.items.clear();
  burst.used = 0;
}

base::Error Device::sendBuffers(Peer& peer, std::span<const std::span<const uint8_t>> dgrams) {
  if (closed_) return {};
  std::optional<base::AddrPort> ep;
  {
    std::lock_guard<std::mutex> lk(peer.epMu);
    ep = peer.endpoint;
  }
  if (!ep) return base::NewError("no known endpoint for peer");
  // Large bursts go to the bind in batches, so one call never holds more
  // than the bind's own batch limit asks of the kernel at once.  A batch
  // during which the bind switched segmentation offload off went out; the
  // later batches still go, and the notice is answered at the end.
  base::Error notice;
  for (size_t at = 0; at < dgrams.size(); at += kSendBatchLimit) {
    auto batch = dgrams.subspan(at, std::min(kSendBatchLimit, dgrams.size() - at));
    if (base::Error e = bind_->Send(batch, *ep)) {
      if (!IsOffloadOffNotice(e)) return e;
      notice = e;
      continue;
    }
    uint64_t bytes = 0;
    for (const auto& d : batch) bytes += d.size();
    peer.txBytes.fetch_add(bytes, std::memory_order_relaxed);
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

bool Device::sendWithCurrentKeypair(Peer& peer, std::span<const uint8_t> packet) {
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard<std::mutex> lk(peer.kpMu);
    kp = peer.current;
  }
  if (!kp) return false;
  const Timings t = timingsSnapshot();
  auto now = std::chrono::steady_clock::now();
  if (now - kp->created >= t.rejectAfterTime) return false;
  uint64_t nonce = kp->sendNonce.fetch_add(1, std::memory_order_relaxed);
  if (nonce >= kRejectAfterMessages) {
    kp->sendNonce.store(kRejectAfterMessages);
    return false;
  }
  auto obfs = obfsSnapshot();
  const size_t pad = obfs->Padding(MsgKind::kTransport);
  const size_t mtu = size_t(tun_->MTU());
  const size_t body = paddedLength(packet.size(), mtu);
  const size_t total = pad + kTransportHeaderSize + body + 16;
  TxBurst* burst = tlsBurst;
  if (burst && (!burst->current || burst->current.get() != &peer || burst->arena.size() - burst->used < total)) {
    burst = nullptr;  // not a packet of the burst being gathered
  }
  thread_local std::vector<uint8_t> out;
  uint8_t* p;
  if (burst) {
    p = burst->arena.data() + burst->used;
  } else {
    out.resize(total);
    p = out.data();
  }
  if (pad) randombytes_buf(p, pad);
  uint8_t* msg = p + pad;
  PutLE32(msg, obfs->Header(MsgKind::kTransport));
  PutLE32(msg + 4, kp->remoteIndex);
  PutLE64(msg + 8, nonce);
  uint8_t* plain = msg + kTransportHeaderSize;
  if (!packet.empty()) std::memcpy(plain, packet.data(), packet.size());
  std::memset(plain + packet.size(), 0, body - packet.size());
  uint8_t nonce12[12] = {0};
  PutLE64(nonce12 + 4, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(plain, plain + body, nullptr, plain, body, nullptr, 0, nullptr,
                                                     nonce12, kp->send.data());
  if (burst) {
    burst->items.push_back({burst->current, burst->used, total});
    burst->used += total;
  } else {
    std::span<const uint8_t> dg(p, total);
    if (base::Error e = sendBuffers(peer, {&dg, 1})) {
      noteSendError(peer, e);
      return true;  // the packet is lost, as a lost datagram would be
    }
  }
  if (!packet.empty()) timersDataSent(peer);
  timersAnyAuthenticatedPacketSent(peer);
  timersAnyAuthenticatedPacketTraversal(peer);
  if (kp->initiator && (nonce > kRekeyAfterMessages || now - kp->created > t.rekeyAfterTime)) {
    sendHandshakeInitiation(peer, false);
  }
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
