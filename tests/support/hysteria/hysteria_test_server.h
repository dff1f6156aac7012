// A small Hysteria 2 server for the tests and the benchmark, on the same
// QUIC code as the client: authentication answered with status 233 (a
// wrong password gets 404), TCP requests dialled from the server's side,
// UDP messages relayed through a socket per session, the Salamander mask,
// and every port of a range served (for port hopping).
//
//   hytest::ServerOptions o;
//   o.password = "secret";
//   o.certPEM = pki.LeafChainPEM(); o.keyPEM = pki.LeafKeyPEM();
//   hytest::Server s(o);       // s.ok(), s.Port()
//
// The destructor stops every task and closes every connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/engine/hysteria/quic.h"

namespace hytest {

struct ServerOptions {
  std::string listenIP = "127.0.0.1";
  // Ports to serve; empty: one port the system picks.
  std::vector<uint16_t> ports;
  std::string password;
  std::string salamander;  // the mask's password; empty: none
  bool udp = true;
  std::string certPEM, keyPEM;
  // "Hysteria-CC-RX" of the answer: "auto" or a number.
  std::string ccRx = "auto";
  uint64_t maxIncomingStreams = 1024;
  // A handshake that never completes: packets are read and dropped.
  bool silent = false;
  // TCP requests are read and never answered (until the client gives up).
  bool silentRequests = false;
  // At the end of each TCP request, a line on stderr with how this side's
  // sender fared meanwhile (what held it back), for the benchmark.
  bool reportSenders = false;
};

class Server {
 public:
  explicit Server(ServerOptions o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  uint16_t Port() const { return ports_.empty() ? 0 : ports_.front(); }
  const std::vector<uint16_t>& Ports() const { return ports_; }
  // Stops serving: every socket and connection closes.
  void Stop();

  int Authenticated() const;
  // TCP requests read.
  int Requests() const;
  int Refused() const;
  int Connections() const;
  // Datagrams that arrived on each port (port hopping shows here).
  std::map<uint16_t, uint64_t> PacketsByPort() const;
  // Closes every client connection (not the sockets).
  void DropConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  ServerOptions opts_;
  std::vector<uint16_t> ports_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace hytest
