// "shadowsocks": the AEAD stream and packet formats of the transport
// toolkit, over the outbound's stream settings.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/base/task.h"
#include "platform/engine/flow.h"
#include "platform/engine/json_read.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/registry.h"
#include "platform/engine/relay.h"
#include "platform/engine/relay_packet.h"
#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/packet.h"
#include "platform/transport/shadowsocks/ss2022.h"
#include "platform/transport/shadowsocks/stream_dialer.h"

namespace engine {
namespace {

namespace jr = jsonread;

// A connected datagram flow through the server: each write is sealed with
// the target address in front; each read opened and the address dropped.
class SSPacketConn : public base::PacketConn {
 public:
  // Sealer and opener share the key but are otherwise separate, each with its own mutex, so a
  // reader and a writer do not hold each other up.
  SSPacketConn(base::PacketConnPtr c, std::shared_ptr<const shadowsocks::EncryptionKey> key, Destination target)
      : c_(std::move(c)), sealer_(key, nullptr), opener_(key), target_(std::move(target)) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    // Large enough for any UDP datagram. It is local to the call, so the blocking read below needs
    // no lock.
    std::vector<uint8_t> raw(65536);
    for (;;) {
      auto r = c_->Read(raw);
      if (r.err) return {0, r.err};
      // Taken after the blocking read and held until the body is copied out, so a waiting reader
      // never keeps the lock.
      std::lock_guard lk(readMu_);
      auto plain = opener_.Open({raw.data(), r.n});
      // A datagram that does not open is skipped and the loop waits for the next one; just an
      // error from the connection itself ends the read.
      if (!plain) continue;  // not ours: drop
      size_t used = 0;
      // Sets used to the length of the address in front, which is 7 for IPv4 (type 1, address 4,
      // port 2). The address itself is discarded, so the caller does not learn which sender the
      // server named.
      if (!ParseSocksAddr(*plain, &used, Network::kUDP)) continue;
      auto body = plain->subspan(used);
      // Keeps datagram semantics: with a 1400-byte body and a 1000-byte buffer the caller gets
      // 1000 bytes and the other 400 are lost, not kept for the next read.
      size_t n = std::min(body.size(), buf.size());
      std::copy_n(body.begin(), n, buf.begin());
      return {n, {}};
    }
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    std::string hdr;
    if (base::Error e = AppendSocksAddr(hdr, target_)) return {0, e};
    std::vector<uint8_t> out(sealer_.SealedSize(hdr.size() + data.size()));
    // The plaintext is laid out behind the space for the salt and sealed in place. With a 7-byte
    // IPv4 address and 100 bytes of data, 107 bytes start at SaltSize(), and Seal is told that
    // same 107.
    std::copy(hdr.begin(), hdr.end(), out.begin() + sealer_.SaltSize());
    std::copy(data.begin(), data.end(), out.begin() + sealer_.SaltSize() + hdr.size());
    // Held over the send as well, so datagrams leave in the order they were sealed.
    std::lock_guard lk(writeMu_);
    auto n = sealer_.Seal(out, hdr.size() + data.size());
    if (!n) return {0, n.error()};
    auto w = c_->Write({out.data(), *n});
    // Reports the caller's own byte count, not the sealed size, which also covers salt, address
    // and tag.
    return {w.err ? 0 : data.size(), w.err};
  }
  // Takes neither mutex, so a close can go through while another thread is blocked in Read or
  // Write.
  base::Error Close() override { return c_->Close(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return c_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return c_->SetWriteDeadline(d); }

 private:
  base::PacketConnPtr c_;
  std::mutex readMu_, writeMu_;
  shadowsocks::PacketSealer sealer_;  // guarded by writeMu_
  shadowsocks::PacketOpener opener_;  // guarded by readMu_
  Destination target_;
};

// Classic AEAD ciphers. TCP flows wrap the dialed connection in an encrypting stream, and UDP
// flows wrap a packet connection in SSPacketConn. The key is shared read-only between flows.
class Shadowsocks : public Proxy {
 public:
  Shadowsocks(Destination server, std::shared_ptr<const shadowsocks::EncryptionKey> key)
      : server_(std::move(server)), key_(std::move(key)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    if (target->network == Network::kUDP) {
      // Dials the server, not the target; the target travels inside each sealed datagram.
      auto pc = dialer.DialPacket(ctx, server_);
      if (!pc) return pc.error();
      return RelayPacketConn(ctx, link, std::make_shared<SSPacketConn>(*pc, key_, *target), *target);
    }
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    ConnCloser closeAtEnd(*c);
    // The target's host and port go into the encrypted stream, where the server reads them to know
    // where to connect.
    auto ss = shadowsocks::NewStreamConn(*c, key_, target->HostPort());
    if (!ss) return ss.error();
    return RelayStream(ctx, link, *ss);
  }

 private:
  Destination server_;
  std::shared_ptr<const shadowsocks::EncryptionKey> key_;
};

// Shadowsocks 2022: the relay allows write compaction on the uplink and
// watches the uplink after the server's clean end.
class Shadowsocks2022 : public Proxy {
 public:
  Shadowsocks2022(Destination server, std::shared_ptr<const shadowsocks::Ss2022Key> key)
      : server_(std::move(server)), key_(std::move(key)) {}

  base::Error Process(const base::Context& ctx, const Link& link, OutboundDialer& dialer) override {
    auto target = FlowTarget(ctx);
    if (!target) return target.error();
    if (target->network == Network::kUDP) return base::NewError("shadowsocks 2022: UDP is not supported");
    auto c = DialWithRetry(ctx, dialer, server_, false);
    if (!c) return c.error();
    ConnCloser closeAtEnd(*c);
    auto ss = shadowsocks::NewSs2022StreamConn(*c, key_, target->HostPort());
    if (!ss) return ss.error();
    auto conn = *ss;
    // Runs before RelayStream because both take uplink data from link.reader. The flush callback
    // holds its own reference to the connection.
    if (base::Error e = SendHeaderWithFirstData(*link.reader, *conn, [conn] { return conn->Flush(); })) return e;
    RelayOptions o;
    o.watchNodeEOF = true;
    o.compactUplink = true;
    return RelayStream(ctx, link, conn, o);
  }

 private:
  Destination server_;
  std::shared_ptr<const shadowsocks::Ss2022Key> key_;
};

base::Result<std::shared_ptr<Proxy>> buildShadowsocks(const ProxyBuild& b) {
  std::string path;
  auto srv = jr::FirstServer(b.scope, b.settings, &path);
  if (!srv) return srv.error();
  auto dest = jr::ServerDestination(b.scope, **srv, path);
  if (!dest) return dest.error();
  auto method = jr::String(b.scope, **srv, "method", path);
  if (!method) return method.error();
  auto pw = jr::String(b.scope, **srv, "password", path);
  if (!pw) return pw.error();
  // The method name picks the class: the 2022 methods need a different key type and stream format
  // from the classic ciphers.
  if (shadowsocks::IsSs2022Method(*method)) {
    auto key = shadowsocks::NewSs2022Key(*method, *pw);
    // The method is already recognised at this point, so a key failure is reported against the
    // password. For the classic ciphers below it is reported against the method.
    if (!key) return b.scope.Fail(path + ".password", key.error().Text());
    return std::shared_ptr<Proxy>(std::make_shared<Shadowsocks2022>(*dest, *key));
  }
  auto key = shadowsocks::NewEncryptionKey(*method, *pw);
  if (!key) return b.scope.Fail(path + ".method", "unsupported cipher \"" + *method + "\"");
  return std::shared_ptr<Proxy>(std::make_shared<Shadowsocks>(*dest, *key));
}

ENGINE_REGISTER(RegisterProxy("shadowsocks", buildShadowsocks));

}  // namespace
}  // namespace engine
