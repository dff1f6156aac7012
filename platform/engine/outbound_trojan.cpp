// "trojan": hex(SHA-224(password)) CRLF, command (1 connect, 3 UDP), the
// target address, CRLF, then the payload, all over the stream transport
// (TLS in practice).  UDP datagrams travel as address, length, CRLF,
// payload.
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"
#include "platform/engine/trojan_codec.h"

namespace engine {
namespace {

namespace jr = jsonread;

// Sends one header per flow and then the payload. The key is computed once when the outbound is
// built, so a flow just copies it.
class Trojan : public Proxy {
 public:
  Trojan(Destination server, std::string hexKey) : server_(std::move(server)), key_(std::move(hexKey)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    ConnCloser closeAtEnd(*c);
    // The key is 56 hex characters, so for an IPv4 target the header is 56 + 2 + 1 + 7 + 2 = 68
    // bytes.
    std::string hdr = key_ + "\r\n";
    hdr.push_back(target->network == Network::kUDP ? 3 : 1);
    if (base::Error e = AppendSocksAddr(hdr, *target)) return e;
    hdr += "\r\n";
    if (target->network == Network::kTCP) {
      // Holds the header back so that it can leave together with the first payload.
      // SendHeaderWithFirstData must finish before RelayStream starts, as both read from
      // link.reader.
      auto conn = std::make_shared<HeaderFirstConn>(*c, std::move(hdr));
      if (base::Error e = SendHeaderWithFirstData(*link.reader, *conn)) return e;
      return RelayStream(ctx, link, conn);
    }
    // UDP shares the header but not the relay, because each datagram needs its own address and
    // length framing on the stream.
    return RelayTrojanUDP(ctx, link, *c, std::move(hdr));
  }

 private:
  Destination server_;
  std::string key_;  // hex SHA-224 of the password
};

base::Result<std::shared_ptr<Proxy>> buildTrojan(const ProxyBuild& b) {
  std::string path;
  auto srv = jr::FirstServer(b.scope, b.settings, &path);
  if (!srv) return srv.error();
  auto dest = jr::ServerDestination(b.scope, **srv, path);
  if (!dest) return dest.error();
  auto pw = jr::String(b.scope, **srv, "password", path);
  if (!pw) return pw.error();
  // Refused here because an empty password would still hash to a well-formed key, and the mistake
  // would show up only at the server.
  if (pw->empty()) return b.scope.Fail(path + ".password", "must be given");
  return std::shared_ptr<Proxy>(std::make_shared<Trojan>(*dest, TrojanKey(*pw)));
}

ENGINE_REGISTER(RegisterProxy("trojan", buildTrojan));

}  // namespace
}  // namespace engine
