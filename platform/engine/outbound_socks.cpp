// "socks": SOCKS 5 CONNECT through a server, with user/password when the
// server entry has users.  UDP is not carried.
#include <nlohmann/json.hpp>

#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"

namespace engine {
namespace {

namespace jr = jsonread;

class Socks : public Proxy {
 public:
  Socks(Destination server, std::string user, std::string pass)
      : server_(std::move(server)), user_(std::move(user)), pass_(std::move(pass)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    if (target->network != Network::kTCP) return base::NewError("socks: UDP is not supported");
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    if (base::Error e = handshake(**c, *target)) {
      (*c)->Close();
      return base::Wrap("socks: handshake failed", e);
    }
    return RelayStream(ctx, link, *c);
  }

 private:
  base::Error handshake(base::StreamConn& c, const Destination& target) {
    bool auth = !user_.empty();
    std::string hello = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    if (auto w = c.Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); w.err) return w.err;
    uint8_t r[2];
    if (auto rr = base::ReadFull(c, r); rr.err) return rr.err;
    if (r[0] != 5 || r[1] != (auth ? 2 : 0)) return base::NewError("server refused the authentication method");
    if (auth) {
      if (user_.size() > 255 || pass_.size() > 255) return base::NewError("user or password too long");
      std::string a{'\x01', static_cast<char>(user_.size())};
      a += user_;
      a.push_back(static_cast<char>(pass_.size()));
      a += pass_;
      if (auto w = c.Write({reinterpret_cast<const uint8_t*>(a.data()), a.size()}); w.err) return w.err;
      if (auto rr = base::ReadFull(c, r); rr.err) return rr.err;
      if (r[1] != 0) return base::NewError("authentication refused");
    }
    std::string req("\x05\x01\x00", 3);
    if (base::Error e = AppendSocksAddr(req, target)) return e;
    if (auto w = c.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); w.err) return w.err;
    uint8_t head[4];
    if (auto rr = base::ReadFull(c, head); rr.err) return rr.err;
    if (head[0] != 5 || head[1] != 0) return base::Errorf("server answered {}", head[1]);
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (head[3] == 3) {
      uint8_t l;
      if (auto rr = base::ReadFull(c, {&l, 1}); rr.err) return rr.err;
      rest = size_t(l) + 2;
    }
    if (rest == 0) return base::NewError("bad address type in reply");
    std::vector<uint8_t> skip(rest);
    return base::ReadFull(c, skip).err;
  }

  Destination server_;
  std::string user_, pass_;
};

base::Result<std::shared_ptr<Proxy>> buildSocks(const ProxyBuild& b) {
  std::string path;
  auto srv = jr::FirstServer(b.scope, b.settings, &path);
  if (!srv) return srv.error();
  auto dest = jr::ServerDestination(b.scope, **srv, path);
  if (!dest) return dest.error();
  std::string user, pass;
  if (const jr::json* users = jr::Member(**srv, "users"); users && users->is_array() && !users->empty()) {
    auto u = jr::String(b.scope, (*users)[0], "user", path + ".users[0]");
    if (!u) return u.error();
    auto p = jr::String(b.scope, (*users)[0], "pass", path + ".users[0]");
    if (!p) return p.error();
    user = *u;
    pass = *p;
  }
  return std::shared_ptr<Proxy>(std::make_shared<Socks>(*dest, user, pass));
}

ENGINE_REGISTER(RegisterProxy("socks", buildSocks));

}  // namespace
}  // namespace engine
