// VLESS Vision: the flow that pads the TLS handshake inside a proxied
// connection and then, once the inner TLS 1.3 handshake is over, copies the
// inner records directly over the raw connection instead of wrapping them
// in the outer TLS a second time.
//
// Wire form, in each direction while padding lasts: the first frame starts
// with the user's 16-byte id; every frame is
//   command (1) | content length (2, big-endian) | padding length (2) |
//   content | padding
// with command 0 (padding continues), 1 (padding ends: plain bytes follow
// inside the outer TLS) or 2 (direct: after this outer record the bytes
// travel on the raw connection).  A sender asks for direct copy only after
// it saw a TLS 1.3 ServerHello (any cipher but TLS_AES_128_CCM_8_SHA256)
// and then an application-data record of its own; after eight frames
// without that it ends padding.
//
// Thread-safety: TrafficState is shared by a flow's two directions (atomic
// fields); Padder and Unpadder belong to one direction each.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/errors.h"

namespace engine::vision {

inline constexpr std::string_view kFlow = "xtls-rprx-vision";
inline constexpr std::string_view kFlowUDP443 = "xtls-rprx-vision-udp443";
inline constexpr uint8_t kContinue = 0;
inline constexpr uint8_t kEnd = 1;
inline constexpr uint8_t kDirect = 2;
inline constexpr int kFramesToFilter = 8;

// What the flow learned of the TLS it carries.
struct TrafficState {
  std::atomic<bool> clientHello{false};  // the uplink began with a ClientHello
  std::atomic<bool> tls13{false};        // a TLS 1.3 ServerHello came back
  std::atomic<bool> directCipher{true};  // its cipher allows direct copy
  // Per direction: frames still examined, and whether padding is over.
  struct Side {
    std::atomic<int> framesLeft{kFramesToFilter};
    std::atomic<bool> padding{true};
    std::atomic<bool> direct{false};
  };
  Side uplink, downlink;
};

// Looks at the first bytes of a direction for a ClientHello or ServerHello.
void FilterTLS(TrafficState& st, std::span<const uint8_t> data);

// The command of the frame that carries `data` out on `side` (after
// FilterTLS saw it).
uint8_t NextCommand(TrafficState& st, TrafficState::Side& side, std::span<const uint8_t> data);

class Padder {
 public:
  explicit Padder(std::array<uint8_t, 16> id) : id_(id) {}
  // Appends `data` as frames to `out`; the last frame carries `command`,
  // any before it "continue".  Handshake-sized content gets long padding.
  void Frame(std::span<const uint8_t> data, uint8_t command, std::vector<uint8_t>& out);

 private:
  const std::array<uint8_t, 16> id_;
  bool first_ = true;
};

class Unpadder {
 public:
  explicit Unpadder(std::array<uint8_t, 16> id) : id_(id) {}
  struct Step {
    size_t used = 0;              // bytes of the input taken
    std::optional<uint8_t> ended;  // kEnd or kDirect: padding is over after `used`
    base::Error err;              // a wrong id
  };
  // Takes frames from `in` and appends their content to `out`; stops right
  // after a frame that ends padding.
  Step Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

 private:
  enum class Phase { kId, kHeader, kContent, kPadding };
  const std::array<uint8_t, 16> id_;
  Phase phase_ = Phase::kId;
  size_t need_ = 16;
  uint8_t head_[5] = {};
  size_t have_ = 0;
  uint8_t command_ = 0;
  size_t padding_ = 0;
};

using RawAccess = base::RawStreamAccess;

// One Vision connection: pads and unpads over `framed` (the VLESS
// connection inside the outer TLS) and switches each direction to the raw
// connection when padding ends with direct copy.  `onUplinkDirect` runs
// once, when the uplink switched.
class Conn : public base::StreamConn {
 public:
  Conn(base::StreamConnPtr framed, base::StreamConnPtr outer, RawAccess* raw, std::array<uint8_t, 16> id,
       std::shared_ptr<TrafficState> st, std::function<void()> onUplinkDirect = {});
  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::NetAddr LocalAddr() const override { return framed_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return framed_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline d) override;
  const std::shared_ptr<TrafficState>& State() const { return st_; }

 private:
  const base::StreamConnPtr framed_;
  const base::StreamConnPtr outer_;  // keeps the TLS connection alive
  RawAccess* const rawAccess_;
  const base::StreamConnPtr raw_;
  const std::shared_ptr<TrafficState> st_;
  const std::function<void()> onUplinkDirect_;
  // Reading side (one reader at a time):
  Unpadder unpadder_;
  std::vector<uint8_t> in_;       // read from framed_, not yet parsed
  std::vector<uint8_t> ready_;    // content not yet handed out
  size_t readyAt_ = 0;
  bool readPadding_ = true;
  bool readDirect_ = false;
  // Writing side (one writer at a time):
  Padder padder_;
  std::vector<uint8_t> frame_;
};

}  // namespace engine::vision
