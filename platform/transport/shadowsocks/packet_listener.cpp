/*
 * Carries datagrams for many targets over one packet connection to the server. PacketCore does the
 * work: it puts the target address in front of the payload and seals both, and on the way back
 * opens, parses and filters what arrives. Two thin classes wrap it, one taking a target for each
 * call and one holding a fixed target. PacketListener asks the endpoint for a new server
 * connection for each socket and hands it over together with shared pointers to the key and the
 * salt generator.
 */
#include "platform/transport/shadowsocks/packet_listener.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/packet.h"

namespace shadowsocks {
namespace {

// Room for the largest datagram the server can send.
constexpr size_t kMaxDatagram = 65535;

// The sealing and opening shared by the packet socket and the packet
// connection.  One reader and one writer may work at the same time.
class PacketCore {
 public:
  // The key is copied into both members because sealer and opener each run their own cipher
  // context, which is what lets a read and a write overlap. A null `salts` passes through to
  // PacketSealer, which then picks random salts.
  PacketCore(base::PacketConnPtr server, std::shared_ptr<const EncryptionKey> key,
             std::shared_ptr<const SaltGenerator> salts)
      : server_(std::move(server)), sealer_(key, std::move(salts)), opener_(key) {}

  // Lays the plaintext out behind the space for the salt, so that Seal can work in place without a
  // second buffer. With a 32-byte salt, a 7-byte IPv4 address and 4 bytes of data, plainLen is 11,
  // the address starts at 32, the data at 39, and 59 bytes go out.
  base::IoResult WriteTo(const SocksAddress& to, std::span<const uint8_t> data) {
    std::lock_guard lk(wmu_);
    size_t plainLen = to.Size() + data.size();
    size_t salt = sealer_.SaltSize();
    // Shrinking a vector keeps its storage, so later datagrams reuse the allocation of the largest
    // one so far. wmu_ must stay held until the server write is done, since that write still reads
    // from wbuf_.
    wbuf_.resize(sealer_.SealedSize(plainLen));
    std::memcpy(wbuf_.data() + salt, to.Bytes().data(), to.Size());
    if (!data.empty()) std::memcpy(wbuf_.data() + salt + to.Size(), data.data(), data.size());
    auto n = sealer_.Seal(wbuf_, plainLen);
    if (!n) return {0, n.error()};
    base::IoResult r = server_->Write(std::span<const uint8_t>(wbuf_.data(), *n));
    if (r.err) return {0, r.err};
    // Reports the caller's payload size, not the larger wire size.
    return {data.size(), {}};
  }

  // Reads the next datagram that opens and parses; `accept` may refuse a
  // source, which drops the datagram too.
  template <typename Accept>
  base::IoResult ReadFrom(std::span<uint8_t> buf, SocksAddress& from, Accept accept) {
    std::lock_guard lk(rmu_);
    // The receive buffer is allocated on the first read, so a socket that only sends never pays
    // for it.
    if (!rbuf_) rbuf_ = std::make_unique<uint8_t[]>(kMaxDatagram);
    // Only a good datagram or an error from server_ ends this loop. While bad datagrams keep
    // coming the caller goes on waiting, with rmu_ held.
    for (;;) {
      base::IoResult r = server_->Read(std::span<uint8_t>(rbuf_.get(), kMaxDatagram));
      if (r.err) return {0, r.err};
      auto plain = opener_.Open(std::span<uint8_t>(rbuf_.get(), r.n));
      if (!plain) continue;
      auto addr = SocksAddress::Decode(*plain);
      if (!addr || !accept(*addr)) continue;
      auto payload = plain->subspan(addr->Size());
      // Whatever does not fit in `buf` is lost, because the next call reads a new datagram over
      // rbuf_.
      size_t n = std::min(payload.size(), buf.size());
      if (n > 0) std::memcpy(buf.data(), payload.data(), n);
      // `from` is written only on success; on an error the caller's value is left as it was.
      from = *addr;
      return {n, {}};
    }
  }

  const base::PacketConnPtr& Server() const { return server_; }

 private:
  base::PacketConnPtr server_;
  std::mutex wmu_;
  PacketSealer sealer_;
  std::vector<uint8_t> wbuf_;
  std::mutex rmu_;
  PacketOpener opener_;
  std::unique_ptr<uint8_t[]> rbuf_;
};

class SsPacketSocket final : public base::PacketSocket {
 public:
  SsPacketSocket(base::PacketConnPtr server, std::shared_ptr<const EncryptionKey> key,
                 std::shared_ptr<const SaltGenerator> salts)
      : core_(std::move(server), std::move(key), std::move(salts)) {}

  base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override {
    SocksAddress from;
    // Replies name their source by IP; a datagram naming a host is dropped.
    base::IoResult r = core_.ReadFrom(buf, from, [](const SocksAddress& a) { return a.ToAddrPort().has_value(); });
    if (r.err) return {0, {}, r.err};
    // The filter above has already refused sources without an IP and port, so the optional holds a
    // value here.
    return {r.n, *from.ToAddrPort(), {}};
  }

  base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
    if (!to.Valid()) return {0, base::NewError("shadowsocks: invalid destination address")};
    return core_.WriteTo(SocksAddress::FromAddrPort(to), data);
  }

  // Goes to the server connection without taking PacketCore's locks. A reader waiting for a
  // datagram holds rmu_, and a Close that needed it would wait behind that reader.
  base::Error Close() override { return core_.Server()->Close(); }
  base::NetAddr LocalAddr() const override { return core_.Server()->LocalAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return core_.Server()->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return core_.Server()->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return core_.Server()->SetWriteDeadline(d); }

 private:
  PacketCore core_;
};

class SsPacketConn final : public base::PacketConn {
 public:
  SsPacketConn(base::PacketConnPtr server, std::shared_ptr<const EncryptionKey> key,
               std::shared_ptr<const SaltGenerator> salts, const SocksAddress& target,
               std::string address)
      : core_(std::move(server), std::move(key), std::move(salts)), target_(target),
        address_(std::move(address)) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    SocksAddress from;
    // The source address is parsed and then thrown away, since Read has no way to report it.
    return core_.ReadFrom(buf, from, [](const SocksAddress&) { return true; });
  }
  base::IoResult Write(std::span<const uint8_t> data) override { return core_.WriteTo(target_, data); }
  base::Error Close() override { return core_.Server()->Close(); }
  base::NetAddr LocalAddr() const override { return core_.Server()->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return {"udp", address_}; }
  base::Error SetDeadline(base::Deadline d) override { return core_.Server()->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return core_.Server()->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return core_.Server()->SetWriteDeadline(d); }

 private:
  PacketCore core_;
  SocksAddress target_;
  std::string address_;
};

}  // namespace

base::PacketSocketPtr NewPacketSocket(base::PacketConnPtr server, std::shared_ptr<const EncryptionKey> key,
                                      std::shared_ptr<const SaltGenerator> salts) {
  return std::make_shared<SsPacketSocket>(std::move(server), std::move(key), std::move(salts));
}

PacketListener::PacketListener(PacketConnectFunc endpoint, std::shared_ptr<const EncryptionKey> key,
                               std::shared_ptr<const SaltGenerator> salts)
    : endpoint_(std::move(endpoint)), key_(std::move(key)), salts_(std::move(salts)) {}

base::Result<base::PacketSocketPtr> PacketListener::ListenPacket(const base::Context& ctx) const {
  auto server = endpoint_(ctx);
  if (!server) return server.error();
  // An endpoint can succeed and still hand back a null pointer; it is caught here because
  // PacketCore dereferences the connection without a check.
  if (!*server) return base::NewError("shadowsocks: endpoint returned no connection");
  return NewPacketSocket(std::move(*server), key_, salts_);
}

base::Result<base::PacketConnPtr> PacketListener::DialPacket(const base::Context& ctx,
                                                             std::string_view address) const {
  // The address is parsed before the endpoint is called, so a malformed one fails without opening
  // a connection.
  auto target = SocksAddress::FromHostPort(address);
  if (!target) return target.error();
  auto server = endpoint_(ctx);
  if (!server) return server.error();
  if (!*server) return base::NewError("shadowsocks: endpoint returned no connection");
  return base::PacketConnPtr(
      std::make_shared<SsPacketConn>(std::move(*server), key_, salts_, *target, std::string(address)));
}

}  // namespace shadowsocks
