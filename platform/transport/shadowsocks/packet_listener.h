// The Shadowsocks datagram client.
//
//   PacketListener listener(connectToServer, *key);       // packet endpoint + key
//   auto sock = listener.ListenPacket(ctx);               // unconnected socket
//   (*sock)->WriteTo(payload, target);                    // sealed, with target address
//   auto r = (*sock)->ReadFrom(buf);                      // r.from = the replying target
//
// Every ListenPacket opens a new connection to the server through the packet
// endpoint.  Each datagram carries its own salt.  Datagrams from the server
// that do not authenticate or do not parse are dropped, as the network
// would drop a damaged datagram; they never end the socket.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/salt.h"

namespace shadowsocks {

// Connects to the one Shadowsocks server (a packet endpoint).
using PacketConnectFunc = std::function<base::Result<base::PacketConnPtr>(const base::Context&)>;

class PacketListener {
 public:
  // `salts` nullptr = random salts.
  PacketListener(PacketConnectFunc endpoint, std::shared_ptr<const EncryptionKey> key,
                 std::shared_ptr<const SaltGenerator> salts = nullptr);

  // An unconnected packet socket whose datagrams go through the server.
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const;

  // A packet connection bound to `address` ("host:port"; a host name is
  // passed to the server, which resolves it).  Replies are taken from any
  // source, since a name cannot be matched against the replying address.
  base::Result<base::PacketConnPtr> DialPacket(const base::Context& ctx, std::string_view address) const;

 private:
  PacketConnectFunc endpoint_;
  std::shared_ptr<const EncryptionKey> key_;
  std::shared_ptr<const SaltGenerator> salts_;
};

// Wraps an established connection to the server into a packet socket (what
// ListenPacket does after connecting).
base::PacketSocketPtr NewPacketSocket(base::PacketConnPtr server, std::shared_ptr<const EncryptionKey> key,
                                      std::shared_ptr<const SaltGenerator> salts = nullptr);

}  // namespace shadowsocks
