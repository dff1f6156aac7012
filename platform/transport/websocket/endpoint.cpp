/*
 * Builds connect functions that open a WebSocket over a stream the caller supplies. The factories
 * only store their arguments; parsing, connecting, optional TLS and the upgrade all happen on each
 * call of the returned function. The stream form returns the resulting connection as it is, while
 * the packet form wraps it so that message boundaries serve as datagram boundaries.
 */
#include "platform/transport/websocket/endpoint.h"

#include <algorithm>
#include <cstring>

#include "platform/http/tls.h"
#include "platform/transport/websocket/websocket.h"

namespace websocket {
namespace {

base::Result<ConnPtr> dialWS(const base::Context& ctx, const std::string& url, const StreamConnect& connect,
                             const EndpointOptions& opts) {
  // Parsed before connecting, so a malformed URL opens no connection.
  auto u = ParseWSURL(url);
  if (!u) return u.error();
  auto raw = connect(ctx);
  if (!raw) return raw.error();
  base::StreamConnPtr conn = *raw;
  if (u->secure) {
    http::TLSClientConfig tc;
    tc.serverName = u->host;
    tc.rootsPEM = opts.rootsPEM;
    // The upgrade request is an HTTP/1.1 GET, so no other protocol may be negotiated.
    tc.alpn = {"http/1.1"};
    auto t = http::TLSClient(ctx, conn, tc);
    if (!t) return t.error();
    conn = *t;
  }
  ClientOptions co;
  // The Host header leaves out a scheme's default port: wss on 443 sends the bare host, wss on
  // 8443 sends host:8443.
  bool defaultPort = u->port == (u->secure ? 443 : 80);
  if (defaultPort) {
    // ParseWSURL strips the brackets of an IPv6 literal, so ::1 must become [::1] again.
    co.host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  } else {
    co.host = base::JoinHostPort(u->host, std::to_string(u->port));
  }
  co.path = u->path;
  co.headers = opts.headers;
  // Client closes conn itself when the handshake fails.
  return Client(ctx, conn, co);
}

// One datagram per message.
class MessagePacketConn : public base::PacketConn {
 public:
  explicit MessagePacketConn(ConnPtr ws) : ws_(std::move(ws)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    std::string msg;
    if (base::Error e = ws_->ReadMessage(&msg)) return {0, e};
    // A message longer than buf loses its tail: 1500 bytes read into 1200 return 1200, and the
    // next Read starts at the next message.
    size_t n = std::min(buf.size(), msg.size());
    std::memcpy(buf.data(), msg.data(), n);
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> d) override { return ws_->Write(d); }
  base::Error Close() override { return ws_->Close(); }
  base::NetAddr LocalAddr() const override { return ws_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return ws_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return ws_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return ws_->SetWriteDeadline(d); }

 private:
  ConnPtr ws_;
};

}  // namespace

base::Result<StreamConnect> NewStreamEndpoint(std::string url, StreamConnect connect, EndpointOptions opts) {
  return StreamConnect([url = std::move(url), connect = std::move(connect),
                        opts = std::move(opts)](const base::Context& ctx) -> base::Result<base::StreamConnPtr> {
    auto ws = dialWS(ctx, url, connect, opts);
    if (!ws) return ws.error();
    return base::StreamConnPtr(*ws);
  });
}

base::Result<PacketConnect> NewPacketEndpoint(std::string url, StreamConnect connect, EndpointOptions opts) {
  // The captures are owned copies, so the function can outlive this call and dial a new connection
  // each time.
  return PacketConnect([url = std::move(url), connect = std::move(connect),
                        opts = std::move(opts)](const base::Context& ctx) -> base::Result<base::PacketConnPtr> {
    auto ws = dialWS(ctx, url, connect, opts);
    if (!ws) return ws.error();
    return base::PacketConnPtr(std::make_shared<MessagePacketConn>(*ws));
  });
}

}  // namespace websocket
