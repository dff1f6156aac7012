// "http": HTTP CONNECT through a proxy server, with Basic credentials when
// the server entry has users.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/base/base64.h"
#include "platform/base/context.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"

namespace engine {
namespace {

namespace jr = jsonread;

// Asks the proxy for a tunnel to the flow's target and relays over it once the proxy has answered
// 200. One object serves many flows, so Process keeps its state in locals.
class HTTPConnect : public Proxy {
 public:
  HTTPConnect(Destination server, std::string auth) : server_(std::move(server)), auth_(std::move(auth)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    // Checked before dialing, so a UDP flow costs no connection.
    if (target->network != Network::kTCP) return base::NewError("http: UDP is not supported");
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    ConnCloser closeAtEnd(*c);
    std::string hp = target->HostPort();
    // A space or line break in the host would split the request line or add headers. The parameter
    // is unsigned char because bytes from 0x80 up would be negative as signed char and wrongly
    // match <= 0x20.
    if (std::any_of(hp.begin(), hp.end(), [](unsigned char ch) { return ch <= 0x20 || ch == 0x7f; })) {
      return base::NewError("http: target host holds characters a request line cannot carry");
    }
    std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
    if (!auth_.empty()) req += "Proxy-Authorization: Basic " + auth_ + "\r\n";
    req += "\r\n";
    if (auto w = (*c)->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); w.err) {
      (*c)->Close();
      return w.err;
    }
    // Takes bytes that arrived behind the answer's blank line; they already belong to the tunnel
    // and are handed to the relay through PrefixConn.
    std::string rest;
    // A proxy that never answers holds the request only until the flow ends.
    auto stopAnswer = base::AfterFunc(ctx, [conn = *c] { conn->Close(); });
    auto head = ReadUntil(**c, "\r\n\r\n", 16 * 1024, &rest);
    // The handshake guard ends here. The IsDone check that follows is still needed, as the flow
    // may have ended, and the connection been closed, just after a complete answer was read.
    stopAnswer();
    if (!head || ctx.IsDone()) {
      (*c)->Close();
      return base::Wrap("http: reading the proxy's answer", head ? ctx.Err() : head.error());
    }
    // "HTTP/1.1 200 Connection established"
    size_t sp = head->find(' ');
    // Compares the three characters after the first space. In the example the space is at index 8,
    // so "200" is expected at index 9; the HTTP version and the reason text play no part.
    if (sp == std::string::npos || head->compare(sp + 1, 3, "200") != 0) {
      (*c)->Close();
      return base::Errorf("http: proxy refused: {}", head->substr(0, std::min<size_t>(head->find("\r\n"), 100)));
    }
    auto conn = std::make_shared<PrefixConn>(*c, std::move(rest));
    return RelayStream(ctx, link, conn);
  }

 private:
  Destination server_;
  std::string auth_;  // base64 user:pass, empty = none
};

base::Result<std::shared_ptr<Proxy>> buildHTTP(const ProxyBuild& b) {
  std::string path;
  auto srv = jr::FirstServer(b.scope, b.settings, &path);
  if (!srv) return srv.error();
  auto dest = jr::ServerDestination(b.scope, **srv, path);
  if (!dest) return dest.error();
  std::string auth;
  // Uses the first user and ignores the rest; no users means no Proxy-Authorization header.
  if (const jr::json* users = jr::Member(**srv, "users"); users && users->is_array() && !users->empty()) {
    auto u = jr::String(b.scope, (*users)[0], "user", path + ".users[0]");
    if (!u) return u.error();
    auto p = jr::String(b.scope, (*users)[0], "pass", path + ".users[0]");
    if (!p) return p.error();
    // The colon is added even for blank names, so the result is never empty here and an empty
    // auth_ can stand for "none". User "a" with pass "b" gives "YTpi".
    auth = base::EncodeBase64(*u + ":" + *p);
  }
  return std::shared_ptr<Proxy>(std::make_shared<HTTPConnect>(*dest, auth));
}

ENGINE_REGISTER(RegisterProxy("http", buildHTTP));

}  // namespace
}  // namespace engine
