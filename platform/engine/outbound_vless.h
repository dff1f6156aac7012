// The VLESS outbound, with the controls the runtime uses on it.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/pipe.h"
#include "platform/engine/proxy.h"

namespace engine {

class Vless : public Proxy, public SingleDialControl {
 public:
  Vless(Destination server, std::array<uint8_t, 16> id, std::string flow = "")
      : server_(std::move(server)), id_(id), flow_(std::move(flow)) {}
  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override;
  void SetSingleDialAttempt(bool on) override { singleDial_.store(on); }
  bool SingleDialAttempt() const override { return singleDial_.load(); }

 private:
  const Destination server_;
  const std::array<uint8_t, 16> id_;
  const std::string flow_;  // "" or a Vision flow
  std::atomic<bool> singleDial_{false};
};

// The Vision flow's traffic state, as far as the gate reads it.
struct VisionState {
  std::atomic<bool> uplinkDirectCopy{false};  // padding ended on the uplink
};

// An activity updater of a Vision TCP flow: grants write compaction on the
// uplink pipe once, after Vision's uplink switched to direct copy.  Used
// only by the flow's uplink task.
class VisionCompactGate {
 public:
  VisionCompactGate(std::shared_ptr<VisionState> state, std::shared_ptr<Reader> reader)
      : state_(std::move(state)), reader_(std::move(reader)) {}
  void Update();
  bool Done() const { return done_; }

 private:
  std::shared_ptr<VisionState> state_;
  std::shared_ptr<Reader> reader_;
  bool done_ = false;
};

// The response header at the front of `in`: version 0, addons length,
// addons.  Returns its size, 0 when more bytes are needed, or an error for
// another version.
base::Result<size_t> ParseVlessResponseHeader(std::span<const uint8_t> in);

// Relays a UDP flow whose datagrams travel with a 2-byte big-endian length
// in front (VLESS, and VMess's chunks carry their own).
base::Error RelayLengthPrefixedUDP(const base::Context& ctx, const Link& link, base::StreamConnPtr conn,
                                   const Destination& from);

}  // namespace engine
