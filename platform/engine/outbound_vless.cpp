// "vless": version 0, the user's 16-byte id, addons (the flow, for Vision),
// command (1 TCP, 2 UDP), port, address; the server answers version and
// addons before its data.  UDP datagrams travel with a 2-byte length in
// front.  The Vision flow ("xtls-rprx-vision", vision.h) pads TCP flows and
// copies them directly over the raw connection once the TLS inside is
// TLS 1.3 past its handshake; it needs TLS right under it, refuses UDP to
// port 443 unless its "-udp443" variant is set, and leaves other UDP flows
// as plain VLESS.
//
// Additions of this client: single-dial control (one dial attempt instead
// of the retry loop, switched by the runtime per outbound), the node-EOF
// uplink watch after the server's clean end, and the Vision compaction
// gate (the seam the Vision flow plugs into: write compaction on the
// uplink only once Vision's uplink switched to direct copy).
#include "platform/engine/outbound_vless.h"

#include <nlohmann/json.hpp>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"
#include "platform/engine/uuid.h"
#include "platform/engine/vision.h"

namespace engine {

base::Result<size_t> ParseVlessResponseHeader(std::span<const uint8_t> in) {
  if (in.size() < 2) return size_t{0};
  if (in[0] != 0) return base::Errorf("vless: unexpected response version {}", in[0]);
  size_t n = 2 + size_t(in[1]);
  return in.size() < n ? size_t{0} : n;
}

void VisionCompactGate::Update() {
  if (done_ || !state_ || !state_->uplinkDirectCopy.load()) return;
  done_ = true;
  if (reader_) reader_->AllowCompactWrites();
}

namespace {

namespace jr = jsonread;

// Reads the response header (version, addons) before the first data.
class VlessConn : public HeaderFirstConn {
 public:
  using HeaderFirstConn::HeaderFirstConn;
  base::IoResult Read(std::span<uint8_t> buf) override {
    if (!gotHeader_) {
      // At most 2 + 255 bytes: read exactly what the header says.
      std::vector<uint8_t> h(2);
      if (auto r = base::ReadFull(raw(), h); r.err) return {0, r.err};
      auto need = ParseVlessResponseHeader(h);
      if (!need) return {0, need.error()};
      if (*need == 0) {
        h.resize(2 + size_t(h[1]));
        if (auto r = base::ReadFull(raw(), std::span(h).subspan(2)); r.err) return {0, r.err};
      }
      gotHeader_ = true;
    }
    return HeaderFirstConn::Read(buf);
  }
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override {
    if (!gotHeader_ && !bufs.empty()) return Read(bufs.front());
    return HeaderFirstConn::ReadScatter(bufs);
  }

 private:
  base::StreamConn& raw() { return inner(); }
  bool gotHeader_ = false;  // only the reading task touches it
};

}  // namespace

base::Error Vless::Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) {
  auto target = FlowTarget(ctx);
  if (!target) return target.error();
  const bool vision = !flow_.empty();
  bool udp = target->network == Network::kUDP;
  if (vision && udp && target->port == 443 && flow_ != vision::kFlowUDP443) {
    return base::NewError("vless: Vision refuses UDP to port 443 (QUIC); the flow \"" +
                          std::string(vision::kFlowUDP443) + "\" allows it");
  }
  // A flow reads the switch once, when it starts its dial.
  auto c = DialWithRetry(ctx, dialer, server_, SingleDialAttempt());
  if (!c) return c.error();
  ConnCloser closeAtEnd(*c);
  std::string hdr;
  hdr.push_back(0);
  hdr.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  base::RawStreamAccess* raw = nullptr;
  if (vision && !udp) {
    raw = dynamic_cast<base::RawStreamAccess*>(c->get());
    if (!raw) {
      (*c)->Close();
      return base::NewError("vless: the Vision flow runs only right over TLS or REALITY");
    }
    // Addons: the flow (field 1, a text).
    hdr.push_back(static_cast<char>(2 + vision::kFlow.size()));
    hdr.push_back(0x0a);
    hdr.push_back(static_cast<char>(vision::kFlow.size()));
    hdr.append(vision::kFlow);
  } else {
    hdr.push_back(0);  // no addons
  }
  hdr.push_back(udp ? 2 : 1);
  if (base::Error e = AppendPortThenAddr(hdr, *target)) return e;
  if (raw) {
    auto framed = std::make_shared<VlessConn>(*c, std::move(hdr));
    auto gateState = std::make_shared<VisionState>();
    auto conn = std::make_shared<vision::Conn>(framed, *c, raw, id_, std::make_shared<vision::TrafficState>(),
                                               [gateState] { gateState->uplinkDirectCopy.store(true); });
    if (base::Error e = SendHeaderWithFirstData(*link.reader, *conn, [framed] { return framed->Flush(); })) return e;
    // Write compaction on the uplink only once Vision copies it directly.
    auto gate = std::make_shared<VisionCompactGate>(gateState, link.reader);
    RelayOptions o;
    o.watchNodeEOF = true;
    o.uplinkUpdate = [gate] { gate->Update(); };
    return RelayStream(ctx, link, conn, o);
  }
  if (!udp) {
    auto conn = std::make_shared<VlessConn>(*c, std::move(hdr));
    if (base::Error e = SendHeaderWithFirstData(*link.reader, *conn)) return e;
    RelayOptions o;
    o.watchNodeEOF = true;
    return RelayStream(ctx, link, conn, o);
  }
  auto conn = std::make_shared<VlessConn>(*c, std::move(hdr));
  if (base::Error f = conn->Flush()) return f;
  return RelayLengthPrefixedUDP(ctx, link, conn, *target);
}

namespace {

base::Result<std::shared_ptr<Proxy>> buildVless(const ProxyBuild& b) {
  auto su = jr::FirstServerUser(b.scope, b.settings);
  if (!su) return su.error();
  const jr::json& u = *su->user;
  const std::string& upath = su->path;
  auto enc = jr::String(b.scope, u, "encryption", upath, "none");
  if (!enc) return enc.error();
  if (*enc != "none" && !enc->empty()) return b.scope.Fail(upath + ".encryption", "only \"none\" is supported");
  auto flow = jr::String(b.scope, u, "flow", upath);
  if (!flow) return flow.error();
  if (!flow->empty() && *flow != vision::kFlow && *flow != vision::kFlowUDP443) {
    return b.scope.Fail(upath + ".flow", "flow \"" + *flow + "\" is not supported");
  }
  return std::shared_ptr<Proxy>(std::make_shared<Vless>(su->server, su->id, *flow));
}

ENGINE_REGISTER(RegisterProxy("vless", buildVless));

}  // namespace
}  // namespace engine
