/*
 * Moves the window forward by clearing the ring blocks it newly enters, then tests and sets one
 * bit for the counter.
 */
#include "platform/awg/replay.h"

namespace awg {

bool ReplayFilter::ValidateCounter(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> 6;
  if (counter > last_) {
    uint64_t current = last_ >> 6;
    uint64_t diff = block - current;
    // A jump past the whole ring needs each of the 33 blocks cleared just once.
    if (diff > kBlocks) diff = kBlocks;
    for (uint64_t i = current + 1; i <= current + diff; i++) ring_[i % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kReplayWindow) {
    return false;
  }
  uint64_t& word = ring_[block % kBlocks];
  uint64_t bit = uint64_t(1) << (counter & 63);
  if (word & bit) return false;
  word |= bit;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace awg
