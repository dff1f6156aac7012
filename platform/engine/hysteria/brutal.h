// Brutal: a congestion controller that sends at a fixed rate whatever the
// path does.  Loss does not slow it down; it sends more to make up for it:
// the window and the pacing rate are the configured rate divided by the
// share of packets acknowledged over the last five seconds (never below
// 0.8, so loss adds at most a quarter), the window being twice the rate's
// bytes in one smoothed round trip (counted as at least 5 ms).
//
// It sits under the QUIC connection through our ngtcp2 patch's hook for an
// application's own controller (ngtcp2_conn_set_cc_custom); Hooks() gives
// the callbacks, which run under the connection's lock.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstdint>

namespace engine::hysteria {

class Brutal {
 public:
  explicit Brutal(uint64_t bytesPerSecond) : rate_(bytesPerSecond) {}

  void OnAcked(ngtcp2_tstamp ts) { slot(ts).acked++; }
  void OnLost(ngtcp2_tstamp ts) { slot(ts).lost++; }
  // The share of packets acknowledged in the last five seconds; 1 until
  // there are enough of them to tell, never below 0.8.
  double AckRate(ngtcp2_tstamp ts) const;
  // Sets the window, the pacing rate and the burst of `cstat`.
  void Update(ngtcp2_conn_stat& cstat, ngtcp2_tstamp ts) const;

  uint64_t Rate() const { return rate_; }
  // The callbacks for ngtcp2_conn_set_cc_custom; `b` outlives the connection.
  static ngtcp2_cc_custom Hooks(Brutal* b);

 private:
  struct Slot {
    uint64_t second = UINT64_MAX;
    uint64_t acked = 0, lost = 0;
  };
  static constexpr size_t kSlots = 5;  // one a second
  Slot& slot(ngtcp2_tstamp ts);

  uint64_t rate_;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace engine::hysteria
