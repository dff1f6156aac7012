// "vless": version 0, the user's 16-byte id, no addons, command (1 TCP,
// 2 UDP), port, address; the server answers version and addons before its
// data.  UDP datagrams travel with a 2-byte length in front.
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

 private:
  base::StreamConn& raw() { return inner(); }
  bool gotHeader_ = false;  // only the reading task touches it
};

}  // namespace

base::Error Vless::Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) {
  auto target = FlowTarget(ctx);
  if (!target) return target.error();
  // A flow reads the switch once, when it starts its dial.
  auto c = DialWithRetry(ctx, dialer, server_, SingleDialAttempt());
  if (!c) return c.error();
  std::string hdr;
  hdr.push_back(0);
  hdr.append(reinterpret_cast<const char*>(id_.data()), id_.size());
  hdr.push_back(0);  // no addons
  bool udp = target->network == Network::kUDP;
  hdr.push_back(udp ? 2 : 1);
  if (base::Error e = AppendPortThenAddr(hdr, *target)) return e;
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
  if (!flow->empty()) return b.scope.Fail(upath + ".flow", "flow \"" + *flow + "\" is not supported");
  return std::shared_ptr<Proxy>(std::make_shared<Vless>(su->server, su->id));
}

ENGINE_REGISTER(RegisterProxy("vless", buildVless));

}  // namespace
}  // namespace engine
