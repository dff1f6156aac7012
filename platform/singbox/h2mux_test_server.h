// The server side of the HTTP/2 connection multiplexer, for tests: it
// takes a session's two-byte header, serves HTTP/2 over the rest, answers
// each CONNECT stream with 200, reads the stream's request (flags, SOCKS
// address, port), connects to that destination, sends the status byte and
// relays both ways.  A destination named by RefuseDestination gets status 1
// and the reason instead.
//
// Put it behind a proxy server whose outbound sends every connection to
// 127.0.0.1:Port(), so that the client's session connection (to the
// multiplexer's reserved destination) lands here.
//
// Thread-safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/sysnet.h"

namespace singbox::testing {

class H2MuxTestServer {
 public:
  H2MuxTestServer();
  ~H2MuxTestServer();
  H2MuxTestServer(const H2MuxTestServer&) = delete;
  H2MuxTestServer& operator=(const H2MuxTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // Sessions that opened with the h2mux header, streams they carried, and
  // each stream's destination as "host:port" (IPv6 in brackets), in order.
  int Sessions() const { return sessions_.load(); }
  int Streams() const { return streams_.load(); }
  std::vector<std::string> Destinations() const;
  // Connections whose first two bytes were not version 0, kind h2mux.
  int BadHeaders() const { return badHeaders_.load(); }
  void RefuseDestination(const std::string& hostport, const std::string& reason);

  struct Conn;

 private:
  void serve(base::StreamConnPtr c);
  friend struct Conn;

  std::unique_ptr<base::TCPListener> ln_;
  uint16_t port_ = 0;
  std::atomic<int> sessions_{0}, streams_{0}, badHeaders_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;                  // guarded by mu_
  std::vector<base::StreamConnPtr> conns_;            // guarded by mu_
  std::vector<std::string> destinations_;             // guarded by mu_
  std::vector<std::pair<std::string, std::string>> refuse_;  // guarded by mu_
};

}  // namespace singbox::testing
