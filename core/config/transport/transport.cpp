#include "core/config/transport/transport.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/base/netaddr.h"
#include "platform/base/sysnet.h"

namespace config {

base::Result<base::PacketSocketPtr> PacketListener::ListenPacket(const base::Context& ctx) const {
  if (!Listener) return base::NewError("packet listener is not set");
  return Listener->ListenPacket(ctx);
}

base::Result<base::StreamConnPtr> TransportPair::DialStream(const base::Context& ctx,
                                                            std::string_view address) const {
  if (!StreamDialer || !StreamDialer->Dial) return base::NewError("stream dialer is not set");
  return StreamDialer->Dial(ctx, address);
}

base::Result<base::PacketSocketPtr> TransportPair::ListenPacket(const base::Context& ctx) const {
  if (!PacketListener) return base::NewError("packet listener is not set");
  return PacketListener->ListenPacket(ctx);
}

namespace {

class BoundPacketConn : public base::PacketConn {
 public:
  BoundPacketConn(base::PacketSocketPtr sock, base::AddrPort dst, std::string dstText)
      : sock_(std::move(sock)), dst_(dst), dstText_(std::move(dstText)) {}
  ~BoundPacketConn() override { sock_->Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override {
    auto r = sock_->ReadFrom(buf);
    return {r.n, r.err};
  }
  base::IoResult Write(std::span<const uint8_t> data) override { return sock_->WriteTo(data, dst_); }
  base::Error Close() override { return sock_->Close(); }
  base::NetAddr LocalAddr() const override { return sock_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return {"udp", dstText_}; }
  base::Error SetDeadline(base::Deadline d) override { return sock_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return sock_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return sock_->SetWriteDeadline(d); }

 private:
  base::PacketSocketPtr sock_;
  base::AddrPort dst_;
  std::string dstText_;
};

// Resolves "host:port" to one address (IP literals without a lookup).
base::Result<base::AddrPort> resolveUDPAddress(const base::Context& ctx, std::string_view address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return hp.error();
  const auto& [host, portText] = *hp;
  unsigned long port = 0;
  if (portText.empty() || portText.size() > 5 ||
      !std::all_of(portText.begin(), portText.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return base::NewError(fmt::format("address {}: invalid port", address));
  }
  port = std::stoul(portText);
  if (port > 65535) return base::NewError(fmt::format("address {}: invalid port", address));
  if (auto ip = base::IPAddr::Parse(host)) return base::AddrPort{*ip, static_cast<uint16_t>(port)};
  auto ips = base::LookupHost(ctx, host);
  if (!ips) return ips.error();
  if (ips->empty()) return base::NewError(fmt::format("lookup {}: no such host", host));
  return base::AddrPort{ips->front(), static_cast<uint16_t>(port)};
}

}  // namespace

base::PacketConnPtr NewBoundPacketConn(base::PacketSocketPtr socket, base::AddrPort destination,
                                       std::string destinationText) {
  return std::make_shared<BoundPacketConn>(std::move(socket), destination, std::move(destinationText));
}

base::Result<base::PacketConnPtr> DialPacketThroughListener(const base::Context& ctx,
                                                            const PacketSocketListener& listener,
                                                            std::string_view address) {
  auto dst = resolveUDPAddress(ctx, address);
  if (!dst) return dst.error();
  auto sock = listener.ListenPacket(ctx);
  if (!sock) return sock.error();
  return NewBoundPacketConn(std::move(*sock), *dst, std::string(address));
}

// ---- Router knobs --------------------------------------------------------

namespace {
std::atomic<std::shared_ptr<const RouterKnobs>>& knobsCell() {
  static std::atomic<std::shared_ptr<const RouterKnobs>> cell;
  return cell;
}
}  // namespace

std::shared_ptr<const RouterKnobs> routerKnobs() { return knobsCell().load(); }
void installRouterKnobs(std::shared_ptr<const RouterKnobs> knobs) { knobsCell().store(std::move(knobs)); }

std::function<bool()> relayPoolSessionHook;
std::function<bool(std::string_view)> xrayDialRefusedHook;

RelayCopySizes routerRelayCopy(int up, int down) {
  auto k = routerKnobs();
  if (!k) return {up, down};
  if (k->UplinkRelayCopyKiB > 0 && relayPoolSessionHook && relayPoolSessionHook()) up = k->UplinkRelayCopyKiB * 1024;
  if (k->DownlinkRelayCopyKiB >= 1) down = k->DownlinkRelayCopyKiB * 1024;
  return {up, down};
}

std::string xrayLegRefusalCompletes(std::string_view errText) {
  auto k = routerKnobs();
  if (k && k->LegRefusal) return xrayLegRefusalKind(errText);
  return "";
}

std::string xrayLegRefusalKind(std::string_view errText) {
  std::string text(errText);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.find("remote error") != std::string::npos) return "";
  for (const char* call : {"connect", "sendto", "sendmsg", "write", "bind", "socket"}) {
    for (const char* why : {": operation not permitted", ": permission denied"}) {
      if (text.find(std::string(call) + why) != std::string::npos) return "local";
    }
  }
  if (xrayDialRefusedHook && xrayDialRefusedHook(errText)) return "refused";
  return "";
}

}  // namespace config
