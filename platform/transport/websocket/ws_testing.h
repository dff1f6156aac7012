// Test helper: the server side of a WebSocket upgrade, for scripted peers.
#pragma once

#include <string>

#include "platform/base/conn.h"
#include "platform/transport/websocket/websocket.h"

namespace websocket {

// Reads the client's upgrade request from `c` and answers 101 with the
// accept key.  Returns the request head ("" when the client went away).
inline std::string AcceptUpgradeForTest(base::StreamConn& c) {
  std::string req;
  uint8_t buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto r = c.Read(buf);
    if (r.err) return "";
    req.append(reinterpret_cast<char*>(buf), r.n);
  }
  size_t k = req.find("Sec-WebSocket-Key: ");
  if (k == std::string::npos) return "";
  k += 19;
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + AcceptKey(req.substr(k, req.find("\r\n", k) - k)) + "\r\n\r\n";
  c.Write({reinterpret_cast<const uint8_t*>(resp.data()), resp.size()});
  return req;
}

}  // namespace websocket
