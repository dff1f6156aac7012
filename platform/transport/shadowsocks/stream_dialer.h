// The Shadowsocks stream client.
//
//   auto key = NewEncryptionKey("aes-256-gcm", secret);
//   StreamDialer dialer(connectToServer, *key);          // endpoint + key
//   auto conn = dialer.DialStream(ctx, "example.test:443");
//
// Each dial opens a new connection through the endpoint, then hands out a
// stream connection that speaks the AEAD stream format.  The target address
// is not sent at once: the client waits up to `clientDataWait` (10 ms) for
// the application's first bytes, so that the request header and the first
// data leave in one record and one write.  When no data comes in time (a
// protocol where the server speaks first), the header goes out alone.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/salt.h"

namespace shadowsocks {

// Connects to the one Shadowsocks server (a stream endpoint).
using StreamConnectFunc = std::function<base::Result<base::StreamConnPtr>(const base::Context&)>;

inline constexpr base::Duration kClientDataWait = base::milliseconds(10);

struct StreamDialerOptions {
  // Where the salts come from; nullptr = random salts.
  std::shared_ptr<const SaltGenerator> saltGenerator;
  // How long the request header waits for the first application bytes.
  base::Duration clientDataWait = kClientDataWait;
};

class StreamDialer {
 public:
  StreamDialer(StreamConnectFunc endpoint, std::shared_ptr<const EncryptionKey> key,
               StreamDialerOptions opts = {});

  // Opens a stream to `address` ("host:port") through the server.  A bad
  // address fails before anything is dialled; a failure of the endpoint is
  // returned unchanged.
  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const;

 private:
  StreamConnectFunc endpoint_;
  std::shared_ptr<const EncryptionKey> key_;
  StreamDialerOptions opts_;
};

// Wraps an established connection to the server into a Shadowsocks stream
// to `address` (what DialStream does after connecting).  On failure the
// given connection is closed.
base::Result<base::StreamConnPtr> NewStreamConn(base::StreamConnPtr server,
                                                std::shared_ptr<const EncryptionKey> key,
                                                std::string_view address,
                                                const StreamDialerOptions& opts = {});

}  // namespace shadowsocks
