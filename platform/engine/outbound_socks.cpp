// "socks": SOCKS 5 through a server, with user/password when the server
// entry has users: CONNECT for TCP, UDP ASSOCIATE for UDP (datagrams to the
// relay address the server names, each with the SOCKS UDP header; the
// association lives as long as its control connection).
#include <nlohmann/json.hpp>

#include "platform/base/context.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"
#include "platform/engine/relay_packet.h"
#include "platform/base/task.h"
#include "platform/engine/flow.h"

namespace engine {
namespace {

namespace jr = jsonread;

// Runs the SOCKS 5 handshake on a TCP connection to the server. A TCP flow then relays over that
// same connection, while a UDP flow opens a second, packet connection and keeps the first one as
// its control channel.
class Socks : public Proxy {
 public:
  Socks(Destination server, std::string user, std::string pass, TaskSetPtr tasks)
      : server_(std::move(server)), user_(std::move(user)), pass_(std::move(pass)), tasks_(std::move(tasks)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    ConnCloser closeAtEnd(*c);
    Destination bound;
    bool udp = target->network == Network::kUDP;
    // A server that never answers holds the handshake only until the flow
    // ends.
    auto stopHandshake = base::AfterFunc(ctx, [conn = *c] { conn->Close(); });
    // UDP ASSOCIATE names the address the client will send from. It is not known yet, so all zeros
    // are sent; the real target goes into each datagram's header instead.
    base::Error hs = handshake(**c, udp ? Destination{Network::kTCP, "0.0.0.0", 0} : *target, udp, &bound);
    // The guard must be off before the relay takes over the connection. A flow that ended in the
    // meantime is caught by the IsDone check, even if the handshake itself succeeded.
    stopHandshake();
    if (hs || ctx.IsDone()) {
      (*c)->Close();
      return base::Wrap("socks: handshake failed", hs ? hs : ctx.Err());
    }
    if (!udp) return RelayStream(ctx, link, *c);
    // The relay's address; an unspecified one means the server's own.
    if (auto ip = bound.IP(); !ip || ip->IsUnspecified()) bound.host = server_.host;
    bound.network = Network::kUDP;
    auto pc = dialer.DialPacket(ctx, bound);
    if (!pc) {
      (*c)->Close();
      return pc.error();
    }
    // The association ends with its control connection.
    auto control = *c;
    auto packets = *pc;
    const bool watched = SpawnTask(
        tasks_, "eng-socks-ctl",
        [control, packets] {
          // What the server sends on the control connection is read and thrown away; the read is
          // there to notice its end. Closing packets then makes the relay's pending read fail,
          // which ends the flow.
          uint8_t b[64];
          while (!control->Read(b).err) {
          }
          packets->Close();
        },
        SmallStack(64 * 1024));
    // Without the watcher nothing would notice the association ending and the relay could wait on
    // a dead one, so the flow is refused.
    if (!watched) {
      control->Close();
      packets->Close();
      return base::NewError("socks: no task for the control connection");
    }
    base::Error e = RelayPacketConn(ctx, link, std::make_shared<SocksPacketConn>(packets, *target), *target);
    // Also stops the watcher: its read fails, it closes the packet connection and its task ends.
    control->Close();
    return e;
  }

 private:
  // Datagrams with the SOCKS UDP header (RSV, FRAG 0, address) in front.
  class SocksPacketConn : public base::PacketConn {
   public:
    SocksPacketConn(base::PacketConnPtr c, Destination target) : c_(std::move(c)), target_(std::move(target)) {}
    base::IoResult Read(std::span<uint8_t> buf) override {
      std::vector<uint8_t> raw(65536);
      for (;;) {
        auto r = c_->Read(raw);
        if (r.err) return {0, r.err};
        // The header is two reserved bytes, the fragment number at index 2, then the address. At
        // least 4 bytes are needed so that the address type at index 3 exists.
        if (r.n < 4 || raw[2] != 0) continue;  // fragments are dropped
        size_t used = 0;
        if (!ParseSocksAddr({raw.data() + 3, r.n - 3}, &used, Network::kUDP)) continue;
        // For an IPv4 sender used is 7, so the payload starts at index 10. Whatever does not fit
        // into buf is lost with the datagram.
        size_t at = 3 + used;
        size_t n = std::min(buf.size(), r.n - at);
        std::copy_n(raw.begin() + static_cast<long>(at), n, buf.begin());
        return {n, {}};
      }
    }
    base::IoResult Write(std::span<const uint8_t> d) override {
      // The length is given because the bytes are NULs; without it the string would be empty.
      std::string out("\0\0\0", 3);
      if (base::Error e = AppendSocksAddr(out, target_)) return {0, e};
      out.append(reinterpret_cast<const char*>(d.data()), d.size());
      auto w = c_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
      return {w.err ? 0 : d.size(), w.err};
    }
    base::Error Close() override { return c_->Close(); }
    base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
    base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
    base::Error SetReadDeadline(base::Deadline d) override { return c_->SetReadDeadline(d); }
    base::Error SetWriteDeadline(base::Deadline d) override { return c_->SetWriteDeadline(d); }

   private:
    base::PacketConnPtr c_;
    Destination target_;
  };

  // Greeting, authentication and the request (CONNECT, or UDP ASSOCIATE);
  // `bound` gets the address of the server's reply.
  base::Error handshake(base::StreamConn& c, const Destination& target, bool udp, Destination* bound) {
    // The user name alone decides: a password without a user is ignored.
    bool auth = !user_.empty();
    // Version 5, one method offered: 2 for user and password, 0 for none. As there is just one
    // offer, the server has to answer with that same method.
    std::string hello = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
    if (auto w = c.Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}); w.err) return w.err;
    uint8_t r[2];
    if (auto rr = base::ReadFull(c, r); rr.err) return rr.err;
    if (r[0] != 5 || r[1] != (auth ? 2 : 0)) return base::NewError("server refused the authentication method");
    if (auth) {
      // Each length is sent as a single byte, so anything longer would be cut and shift the fields
      // after it.
      if (user_.size() > 255 || pass_.size() > 255) return base::NewError("user or password too long");
      // Version 1 of the sub-negotiation, then each field behind its length: user "bob" and
      // password "xy" make 01 03 "bob" 02 "xy", 8 bytes in all.
      std::string a{'\x01', static_cast<char>(user_.size())};
      a += user_;
      a.push_back(static_cast<char>(pass_.size()));
      a += pass_;
      if (auto w = c.Write({reinterpret_cast<const uint8_t*>(a.data()), a.size()}); w.err) return w.err;
      if (auto rr = base::ReadFull(c, r); rr.err) return rr.err;
      if (r[1] != 0) return base::NewError("authentication refused");
    }
    std::string req(udp ? std::string("\x05\x03\x00", 3) : std::string("\x05\x01\x00", 3));
    if (base::Error e = AppendSocksAddr(req, target)) return e;
    if (auto w = c.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()}); w.err) return w.err;
    // Version, reply code, a reserved byte and the address type. The rest is read in exact sizes,
    // because bytes behind the reply are already the target's data and the relay reads them from
    // this same connection.
    uint8_t head[4];
    if (auto rr = base::ReadFull(c, head); rr.err) return rr.err;
    if (head[0] != 5 || head[1] != 0) return base::Errorf("server answered {}", head[1]);
    // Rebuilds the address in wire form, type byte first, so that ParseSocksAddr can read it.
    std::vector<uint8_t> addr{head[3]};
    // Address plus 2 port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6. Zero marks a name, handled next,
    // or an unknown type, refused below.
    size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    if (head[3] == 3) {
      uint8_t l;
      if (auto rr = base::ReadFull(c, {&l, 1}); rr.err) return rr.err;
      addr.push_back(l);
      // A name of 11 bytes leaves 13 to read. Even an empty name gives 2, so this branch never
      // runs into the zero check.
      rest = size_t(l) + 2;
    }
    if (rest == 0) return base::NewError("bad address type in reply");
    size_t at = addr.size();
    addr.resize(at + rest);
    if (auto rr = base::ReadFull(c, std::span(addr).subspan(at)); rr.err) return rr.err;
    size_t used = 0;
    auto b = ParseSocksAddr(addr, &used, Network::kUDP);
    if (!b) return b.error();
    *bound = *b;
    return {};
  }

  Destination server_;
  std::string user_, pass_;
  const TaskSetPtr tasks_;  // the instance's: the control watchers run there
};

base::Result<std::shared_ptr<Proxy>> buildSocks(const ProxyBuild& b) {
  std::string path;
  auto srv = jr::FirstServer(b.scope, b.settings, &path);
  if (!srv) return srv.error();
  auto dest = jr::ServerDestination(b.scope, **srv, path);
  if (!dest) return dest.error();
  std::string user, pass;
  // Takes the first user entry; with none, both strings stay empty and the handshake offers no
  // authentication.
  if (const jr::json* users = jr::Member(**srv, "users"); users && users->is_array() && !users->empty()) {
    auto u = jr::String(b.scope, (*users)[0], "user", path + ".users[0]");
    if (!u) return u.error();
    auto p = jr::String(b.scope, (*users)[0], "pass", path + ".users[0]");
    if (!p) return p.error();
    user = *u;
    pass = *p;
  }
  return std::shared_ptr<Proxy>(std::make_shared<Socks>(*dest, user, pass, b.scope.tasks));
}

ENGINE_REGISTER(RegisterProxy("socks", buildSocks));

}  // namespace
}  // namespace engine
