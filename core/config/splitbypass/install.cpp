/*
 * Connects the split bypass to the tunnel code by filling in hooks: each newSession call wraps a
 * fresh split session in an adapter, while the UDP and packet checks forward to free functions.
 * The bypass list arrives separately, through a method handler, so a session made earlier follows
 * a new list without being rebuilt.
 */
#include "core/config/splitbypass/install.h"

#include <memory>
#include <string>

#include "core/config/splitbypass/split_session.h"
#include "core/config/splitbypass/split_udp.h"
#include "core/methods/methods.h"
#include "core/tun2socks/hooks.h"

namespace config {

namespace {

// The packet path's view of a session.
class splitSessionAdapter final : public tun2socks::SplitSession {
 public:
  explicit splitSessionAdapter(AppleSplitSessionPtr s) : s_(std::move(s)) {}
  // The number of closed connections is dropped, because the packet path's interface returns
  // nothing.
  void Close() override { (void)s_->Close(); }
  StreamDialerPtr StreamDialer(StreamDialerPtr tunnel) override { return s_->StreamDialer(std::move(tunnel)); }
  PacketSocketListenerPtr DirectFirstListener(PacketSocketListenerPtr tunnel,
                                              std::function<bool()> tunnelUsable) override {
    return s_->DirectFirstListener(std::move(tunnel), std::move(tunnelUsable));
  }

 private:
  AppleSplitSessionPtr s_;
};

bool splitDirectPacket(std::span<const uint8_t> packet, bool uplink) {
  return AppleSplitDirectPacket(packet, uplink);
}

}  // namespace

void InstallSplitBypass() {
  tun2socks::SplitHooks hooks;
  hooks.newSession = [](const tun2socks::SplitDirectPaths& paths) -> tun2socks::SplitSessionPtr {
    return std::make_shared<splitSessionAdapter>(NewAppleSplitSession(paths.tcp, paths.udp));
  };
  hooks.bypassUDP = [](const base::AddrPort& a) { return AppleSplitBypassUDP(a); };
  tun2socks::SetSplitHooks(std::move(hooks));
  tun2socks::SetSplitDirectPacket(&splitDirectPacket);
  vestrel::SetMethodHandler("SetSplitTunnelBypass", [](std::string_view in) -> base::Result<std::string> {
    SetSplitTunnelBypass(in);
    // The reply is an empty string whatever the list held.
    return std::string();
  });
}

}  // namespace config
