// Mux.Cool frames.
//
// A frame is a 2-byte big-endian metadata length, the metadata (session
// id, status, option; for New also network, port and address), and, when
// the option has the data bit, a 2-byte data length and the data.  The
// parser bounds every length: metadata at most kMaxMuxMetadata bytes, data
// at most 65535, and it never reads beyond what it was given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/engine/destination.h"

namespace engine::mux {

enum Status : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
enum Option : uint8_t { kOptData = 1, kOptError = 2 };
inline constexpr size_t kMaxMuxMetadata = 512;

// The carrier's pseudo-destination.
inline const Destination& MuxCoolDestination() {
  static const Destination d{Network::kTCP, "v1.mux.cool", 9527};
  return d;
}

struct FrameMeta {
  uint16_t session = 0;
  uint8_t status = 0;
  uint8_t option = 0;
  std::optional<Destination> target;  // New frames (and UDP Keep frames that carry one)
};

// Appends a frame; `data` is sent only when non-empty (sets the data bit).
base::Error AppendFrame(std::string& out, const FrameMeta& m, std::span<const uint8_t> data);

// Parses one frame from the front of `in`.  *used = 0 means more bytes are
// needed; `data` points into `in`.
base::Result<FrameMeta> ParseFrame(std::span<const uint8_t> in, size_t* used, std::span<const uint8_t>* data);

}  // namespace engine::mux
