// The "websocket" endpoint node: a fixed server reached inside a WebSocket
// connection.  Registered on both endpoint parsers: the stream form carries
// a byte stream, the packet form one datagram per message.
//
//   {"$type": "websocket", "url": "wss://server.test/path", "endpoint": "192.0.2.1:8443"}
//
// `url` fixes the scheme and port ("ws"/"http" without a port: ws, 80;
// "wss"/"https": wss, 443; another scheme stays as given and fails at
// connect time); `endpoint` (a stream-endpoint node) is where the TCP
// connection goes, by default the URL's host and port.  The only request
// header is the client's User-Agent.
//
// Errors: "invalid config format: <cause>", "url is invalid: <cause>",
// "failed to parse websocket endpoint: <cause>".
//
// The stream form's connection can be closed safely while a Read or Write
// is in progress: a close during a write closes only the connection
// underneath, a close during a read sends the close frame and then closes
// it, an idle close is the WebSocket's own graceful close.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/model/type_parser.h"
#include "core/config/transport/transport.h"
#include "platform/base/conn.h"

namespace config {

ParseFunc<StreamEndpointPtr> NewWebsocketStreamEndpointSubParser(ParseFunc<StreamEndpointPtr> parseStreamEndpoint);
ParseFunc<PacketEndpointPtr> NewWebsocketPacketEndpointSubParser(ParseFunc<StreamEndpointPtr> parseStreamEndpoint);

// The connection of the stream form (exposed for its tests).
class wsCloseSafeConn : public base::StreamConn {
 public:
  wsCloseSafeConn(base::StreamConnPtr ws, base::StreamConnPtr raw) : ws_(std::move(ws)), raw_(std::move(raw)) {}
  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::Error Close() override;
  base::NetAddr LocalAddr() const override { return ws_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return ws_->RemoteAddr(); }
  base::Error SetDeadline(base::Deadline d) override { return ws_->SetDeadline(d); }
  base::Error SetReadDeadline(base::Deadline d) override { return ws_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return ws_->SetWriteDeadline(d); }

 private:
  bool enter(int& counter);
  void leave(int& counter);

  base::StreamConnPtr ws_;
  base::StreamConnPtr raw_;  // below any TLS
  std::mutex mu_;
  int inRead_ = 0;      // guarded by mu_: reads and read shutdowns in progress
  int inWrite_ = 0;     // guarded by mu_: writes and write shutdowns in progress
  bool closed_ = false;  // guarded by mu_
};

}  // namespace config
