#include "platform/engine/hysteria/brutal.h"

#include <algorithm>

namespace engine::hysteria {
namespace {

constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr uint64_t kMinSamples = 50;     // fewer packets tell nothing about the path
constexpr double kMinAckRate = 0.8;
constexpr double kWindowRoundTrips = 2;  // the window holds this many round trips at the rate
constexpr uint64_t kMinWindowPackets = 10;
// A round trip counts as at least this long for the window.  The peer
// acknowledges every few dozen packets, so on a short path the bytes stay
// unacknowledged longer than the smoothed round trip says; a window of two
// such round trips stalled the sender well below its rate.
constexpr uint64_t kMinWindowRTT = 5000000;  // 5 ms

}  // namespace

Brutal::Slot& Brutal::slot(ngtcp2_tstamp ts) {
  const uint64_t second = ts / kNanosPerSecond;
  Slot& s = slots_[second % kSlots];
  if (s.second != second) s = Slot{second, 0, 0};
  return s;
}

double Brutal::AckRate(ngtcp2_tstamp ts) const {
  const uint64_t now = ts / kNanosPerSecond;
  uint64_t acked = 0, lost = 0;
  for (const Slot& s : slots_) {
    if (s.second == UINT64_MAX || s.second + kSlots <= now || s.second > now) continue;
    acked += s.acked;
    lost += s.lost;
  }
  if (acked + lost < kMinSamples) return 1;
  return std::max(kMinAckRate, static_cast<double>(acked) / static_cast<double>(acked + lost));
}

void Brutal::Update(ngtcp2_conn_stat& cstat, ngtcp2_tstamp ts) const {
  const double ackRate = AckRate(ts);
  const double rtt = static_cast<double>(std::max<uint64_t>(cstat.smoothed_rtt, kMinWindowRTT)) / kNanosPerSecond;
  const uint64_t minWindow = kMinWindowPackets * cstat.max_tx_udp_payload_size;
  const auto window = static_cast<uint64_t>(static_cast<double>(rate_) * rtt * kWindowRoundTrips / ackRate);
  cstat.cwnd = std::max(window, minWindow);
  cstat.pacing_rate = static_cast<double>(rate_) / ackRate / kNanosPerSecond;  // bytes per nanosecond
  // Bursts of a millisecond at the rate, at least the window's floor.
  cstat.send_quantum = std::max<size_t>(static_cast<size_t>(rate_ / 1000), minWindow);
}

ngtcp2_cc_custom Brutal::Hooks(Brutal* b) {
  ngtcp2_cc_custom h{};
  h.user_data = b;
  h.on_pkt_acked = [](void* ud, ngtcp2_conn_stat*, size_t, ngtcp2_tstamp, ngtcp2_tstamp ts) {
    static_cast<Brutal*>(ud)->OnAcked(ts);
  };
  h.on_pkt_lost = [](void* ud, ngtcp2_conn_stat*, size_t, ngtcp2_tstamp, ngtcp2_tstamp ts) {
    static_cast<Brutal*>(ud)->OnLost(ts);
  };
  h.on_ack_recv = [](void* ud, ngtcp2_conn_stat* cstat, ngtcp2_tstamp ts) {
    static_cast<Brutal*>(ud)->Update(*cstat, ts);
  };
  return h;
}

}  // namespace engine::hysteria
