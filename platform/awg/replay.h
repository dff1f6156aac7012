// The sliding replay window of a session's receive counter: a counter is
// accepted once, and only while it is at most kReplayWindow behind the
// highest counter seen (a ring of bit blocks, as RFC 6479 describes).
//
// Thread-safety: none; the keypair's receive lock guards it.
#pragma once

#include <array>
#include <cstdint>

namespace awg {

inline constexpr uint64_t kReplayWindow = 2048;

class ReplayFilter {
 public:
  // True when `counter` is below `limit`, inside the window and not seen
  // before; it is then marked as seen.
  bool ValidateCounter(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  static constexpr uint64_t kBlocks = kReplayWindow / 64 + 1;
  uint64_t last_ = 0;
  std::array<uint64_t, kBlocks> ring_{};
};

}  // namespace awg
