// Test doubles for the device: an in-memory network of binds and packet
// devices, so two devices can talk without sockets, and every datagram on
// the wire can be looked at.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <sodium.h>

#include <string>

#include "platform/awg/device.h"
#include "platform/base/sync.h"

namespace awg::testing {

// A fresh key pair in the forms configurations and UAPI text use.
struct TestKeys {
  std::string privHex, pubHex, privB64, pubB64;
};
inline TestKeys NewTestKeys() {
  uint8_t priv[32], pub[32];
  randombytes_buf(priv, 32);
  crypto_scalarmult_base(pub, priv);
  TestKeys k;
  char h[65], b[64];
  sodium_bin2hex(h, sizeof h, priv, 32);
  k.privHex = h;
  sodium_bin2hex(h, sizeof h, pub, 32);
  k.pubHex = h;
  sodium_bin2base64(b, sizeof b, priv, 32, sodium_base64_VARIANT_ORIGINAL);
  k.privB64 = b;
  sodium_bin2base64(b, sizeof b, pub, 32, sodium_base64_VARIANT_ORIGINAL);
  k.pubB64 = b;
  return k;
}

// Datagrams between MemBinds of one network, by address.
class MemNetwork : public std::enable_shared_from_this<MemNetwork> {
 public:
  struct Datagram {
    base::AddrPort from, to;
    std::vector<uint8_t> data;
  };
  // Sees every datagram; returning false drops it.
  std::function<bool(const Datagram&)> filter;

  std::mutex mu;
  base::CondVar cv;
  std::map<base::AddrPort, std::deque<Datagram>> queues;
  std::map<base::AddrPort, bool> open;
  std::vector<Datagram> log;  // every datagram sent

  // Queues datagrams at their destination as one run, past the filter
  // and the log, so a receiver finds them waiting together.
  void inject(std::vector<Datagram> ds) {
    std::unique_lock lk(mu);
    for (auto& d : ds) queues[d.to].push_back(std::move(d));
    cv.notify_all();
  }

  void deliver(Datagram d) {
    std::unique_lock lk(mu);
    log.push_back(d);
    if (filter && !filter(d)) return;
    if (!open[d.to]) return;
    queues[d.to].push_back(std::move(d));
    cv.notify_all();
  }
};

class MemBind : public Bind {
 public:
  MemBind(std::shared_ptr<MemNetwork> net, base::AddrPort addr) : net_(std::move(net)), addr_(addr) {}
  base::Result<uint16_t> Open(uint16_t) override {
    std::unique_lock lk(net_->mu);
    closed_ = false;
    net_->open[addr_] = true;
    return addr_.port;
  }
  base::ReadFromResult Receive(std::span<uint8_t> buf) override {
    std::unique_lock lk(net_->mu);
    net_->cv.wait(lk, [&] { return closed_ || !net_->queues[addr_].empty(); });
    if (closed_) return {0, {}, base::ErrClosed()};
    auto d = std::move(net_->queues[addr_].front());
    net_->queues[addr_].pop_front();
    size_t n = std::min(buf.size(), d.data.size());
    std::copy(d.data.begin(), d.data.begin() + n, buf.begin());
    return {n, d.from, {}};
  }
  // Takes every datagram waiting, up to one per buffer.
  base::Error ReceiveBatch(std::span<std::span<uint8_t>> bufs, std::vector<Received>& out) override {
    out.clear();
    std::unique_lock lk(net_->mu);
    net_->cv.wait(lk, [&] { return closed_ || !net_->queues[addr_].empty(); });
    if (closed_) return base::ErrClosed();
    auto& q = net_->queues[addr_];
    for (size_t i = 0; i < bufs.size() && !q.empty(); i++) {
      size_t n = std::min(bufs[i].size(), q.front().data.size());
      std::copy_n(q.front().data.begin(), n, bufs[i].begin());
      out.push_back({bufs[i].first(n), q.front().from});
      q.pop_front();
    }
    return {};
  }
  base::Error Send(std::span<const std::span<const uint8_t>> dgrams, const base::AddrPort& to) override {
    sendCalls.fetch_add(1);
    if (sendError) return sendError;
    for (auto& d : dgrams) net_->deliver({addr_, to, std::vector<uint8_t>(d.begin(), d.end())});
    return {};
  }
  base::Error Close() override {
    std::unique_lock lk(net_->mu);
    closed_ = true;
    net_->open[addr_] = false;
    net_->cv.notify_all();
    return {};
  }
  base::Error sendError;
  std::atomic<int> sendCalls{0};

 private:
  std::shared_ptr<MemNetwork> net_;
  base::AddrPort addr_;
  bool closed_ = false;
};

// A packet device fed and read by the test.
class ChanTun : public PacketDevice {
 public:
  explicit ChanTun(int mtu = 1420) : mtu_(mtu) {}
  void Inject(std::vector<uint8_t> pkt) {
    std::unique_lock lk(mu_);
    out_.push_back(std::move(pkt));
    cv_.notify_all();
  }
  // Queues all at once, so the device finds them waiting together.
  void InjectAll(std::vector<std::vector<uint8_t>> pkts) {
    std::unique_lock lk(mu_);
    for (auto& p : pkts) out_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits for a packet written by the device.
  std::optional<std::vector<uint8_t>> Received(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !in_.empty(); })) return std::nullopt;
    auto p = std::move(in_.front());
    in_.pop_front();
    return p;
  }
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !out_.empty(); });
    if (closed_) return {0, base::ErrClosed()};
    auto p = std::move(out_.front());
    out_.pop_front();
    std::copy(p.begin(), p.end(), buf.begin());
    return {p.size(), {}};
  }
  base::Error Write(std::span<const uint8_t> pkt) override {
    std::unique_lock lk(mu_);
    in_.emplace_back(pkt.begin(), pkt.end());
    cv_.notify_all();
    return {};
  }
  int MTU() const override { return mtu_; }
  size_t Pending() const override {
    std::unique_lock lk(mu_);
    return out_.size();
  }
  base::Error Close() override {
    std::unique_lock lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  int mtu_;
  mutable std::mutex mu_;
  base::CondVar cv_;
  std::deque<std::vector<uint8_t>> out_, in_;
  bool closed_ = false;
};

// An IPv4 UDP packet (checksums left zero) carrying `payload`.
inline std::vector<uint8_t> UDPPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                      std::vector<uint8_t> payload) {
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  p[20] = 0x30;
  p[21] = 0x39;
  p[22] = 0x00;
  p[23] = 0x35;
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

}  // namespace awg::testing
