// The "ws" stream transport: a WebSocket connection (the toolkit's client)
// over the security layer.  "wsSettings": path (default "/"), host, and
// headers (its "Host" wins).
#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"
#include "platform/engine/registry.h"
#include "platform/transport/websocket/websocket.h"

namespace engine {
namespace {

using nlohmann::json;
namespace jr = jsonread;

// Keeps options that were checked at build and opens a new lower connection for each Dial.
class WSTransport : public Transport {
 public:
  WSTransport(decltype(TransportBuild::lower) lower, websocket::ClientOptions o)
      : lower_(std::move(lower)), opts_(std::move(o)) {}
  base::Result<base::StreamConnPtr> Dial(const base::Context& ctx, const Destination& server) override {
    // The WebSocket upgrade is an HTTP/1.1 request, so that is the protocol offered to the layer
    // below.
    auto raw = lower_(ctx, server, {"http/1.1"});
    if (!raw) return raw.error();
    // A copy, because the host filled in below depends on this call's server and must not stick to
    // later dials.
    websocket::ClientOptions o = opts_;
    if (o.host.empty()) o.host = server.HostPort();
    auto ws = websocket::Client(ctx, *raw, o);
    if (!ws) return ws.error();
    return base::StreamConnPtr(*ws);
  }

 private:
  decltype(TransportBuild::lower) lower_;
  websocket::ClientOptions opts_;
};

base::Result<std::shared_ptr<Transport>> buildWS(const TransportBuild& b) {
  // Static so that the reference below stays valid when "wsSettings" is absent; the defaults then
  // apply.
  static const json kEmpty = json::object();
  const json* s = jr::Member(b.stream, "wsSettings");
  const json& w = s ? *s : kEmpty;
  const std::string path = "streamSettings.wsSettings";
  websocket::ClientOptions o;
  auto p = jr::String(b.scope, w, "path", path, "/");
  if (!p) return p.error();
  o.path = *p;
  // May stay empty: Dial then uses the server's host and port.
  auto host = jr::String(b.scope, w, "host", path);
  if (!host) return host.error();
  o.host = *host;
  if (const json* h = jr::Member(w, "headers")) {
    if (!h->is_object()) return b.scope.Fail(path + ".headers", "must be an object");
    for (const auto& [k, v] : h->items()) {
      // A number or boolean is refused rather than converted, and one bad value fails the whole
      // build.
      if (!v.is_string()) return b.scope.Fail(path + ".headers", "values must be texts");
      o.headers.push_back({k, v.get<std::string>()});
    }
  }
  return std::shared_ptr<Transport>(std::make_shared<WSTransport>(b.lower, std::move(o)));
}

// Both names share one builder, and both read "wsSettings".
ENGINE_REGISTER(RegisterTransport("ws", buildWS));
ENGINE_REGISTER(RegisterTransport("websocket", buildWS));

}  // namespace
}  // namespace engine
