// Small UDP peers for the UDP probe's tests: a resolver that answers every
// query (optionally with a wrong id or without the response bit) and a STUN
// responder that can drop datagrams over a size or answer only some tries.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/config/legsvc/udp_probe.h"
#include "platform/base/sysnet.h"

namespace config::testing {

class UDPPeer {
 public:
  // `answer` gets a datagram and gives the reply (empty: none).
  explicit UDPPeer(std::function<std::vector<uint8_t>(std::span<const uint8_t>)> answer,
                   const std::string& at = "127.0.0.1:0")
      : answer_(std::move(answer)) {
    auto s = base::ListenUDP(at);
    if (!s.ok()) return;
    sock_ = *s;
    th_ = std::thread([this] {
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = sock_->ReadFrom(buf);
        if (r.err) return;
        ++seen;
        auto reply = answer_({buf.data(), r.n});
        if (!reply.empty()) sock_->WriteTo(reply, r.from);
      }
    });
  }
  ~UDPPeer() {
    if (sock_) sock_->Close();
    if (th_.joinable()) th_.join();
  }
  std::string addr() const { return sock_ ? sock_->LocalAddr().address : ""; }
  std::atomic<int> seen{0};

 private:
  std::function<std::vector<uint8_t>(std::span<const uint8_t>)> answer_;
  base::PacketSocketPtr sock_;
  std::thread th_;
};

// A Binding Success for a STUN request (same transaction id), or nothing
// for what is not one.
inline std::vector<uint8_t> stunAnswer(std::span<const uint8_t> req) {
  if (req.size() < 20 || req[0] != 0 || req[1] != 1) return {};
  std::vector<uint8_t> out(req.begin(), req.begin() + 20);
  out[0] = 0x01;
  out[1] = 0x01;
  out[2] = out[3] = 0;
  return out;
}

// A DNS answer header for a query: its id (xor `idFlip`) and the response
// bit unless `noQR`.
inline std::vector<uint8_t> dnsAnswer(std::span<const uint8_t> q, uint16_t idFlip = 0, bool noQR = false) {
  if (q.size() < 12) return {};
  std::vector<uint8_t> out(q.begin(), q.end());
  out[0] ^= uint8_t(idFlip >> 8);
  out[1] ^= uint8_t(idFlip);
  out[2] = noQR ? 0x01 : 0x81;
  out[3] = 0x80;
  return out;
}

// Points the UDP probe's targets at peers of the test's own on loopback for
// the object's life, instead of the public resolver, STUN server and QUIC
// host: a resolver that answers every query, and a STUN responder that also
// stands for the QUIC host (it answers no QUIC).
class loopbackProbeTargets {
 public:
  loopbackProbeTargets() {
    setLegProbeResolver(dns.addr());
    setLegProbeSTUN(stun.addr());
    setLegProbeQUIC(stun.addr());
  }
  ~loopbackProbeTargets() {
    setLegProbeResolver(resolverWas_);
    setLegProbeSTUN(stunWas_);
    setLegProbeQUIC(quicWas_);
  }
  loopbackProbeTargets(const loopbackProbeTargets&) = delete;
  loopbackProbeTargets& operator=(const loopbackProbeTargets&) = delete;

  UDPPeer dns{[](std::span<const uint8_t> q) { return dnsAnswer(q); }};
  UDPPeer stun{stunAnswer};

 private:
  std::string resolverWas_ = legProbeResolver(), stunWas_ = legProbeSTUN(), quicWas_ = legProbeQUIC();
};

}  // namespace config::testing
