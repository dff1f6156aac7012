// System sockets behind the connection model: TCP streams, connected UDP,
// unconnected UDP, and the dialers that make them.
//
// Every socket is non-blocking underneath; a waiting call waits for the
// runtime's reactor to report the socket ready (a pooled task holds no
// thread meanwhile), and Close, CloseRead and deadline changes release it
// at once.  Dials honour the context: cancelling it (or
// its deadline) aborts a connect in progress.
//
// Every socket the core opens carries the process-wide socket mark (when
// set), so policy routing can keep the core's own traffic out of the
// system tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace base {

// The SO_MARK value put on every socket of the process (0 = none).
void SetSocketMark(uint32_t mark);
uint32_t SocketMark();

// Raises the process's open-file soft limit to its hard limit, as network
// daemons do (each flow holds sockets); answers the new soft limit.
Result<uint64_t> RaiseOpenFileLimit();

struct DialOptions {
  // TCP keep-alive probes (off unless asked for).  With keepAlive, the idle
  // time before the first probe, the time between probes and the probes
  // sent before the connection is dropped; zero keeps the system's value.
  bool keepAlive = false;
  std::chrono::seconds keepAliveIdle{0};
  std::chrono::seconds keepAliveInterval{0};
  int keepAliveCount = 0;
  // Local address to bind before connecting (empty = any).
  std::string_view localAddress;
  // Runs on each new socket before it connects (the caller's socket
  // options); an error ends that attempt with it.
  std::function<Error(int fd)> control;
};

// Resolves `host` to addresses (IP literals without a lookup).  Host names
// go through the system resolver.
Result<std::vector<IPAddr>> LookupHost(const Context& ctx, std::string_view host);

// Dials TCP to "host:port".  Tries each resolved address in turn.
Result<StreamConnPtr> DialTCP(const Context& ctx, std::string_view address, const DialOptions& opts = {});
// A connected UDP socket to "host:port".
Result<PacketConnPtr> DialUDP(const Context& ctx, std::string_view address);
// An unconnected UDP socket bound to `localAddress` ("" = any IPv6/IPv4
// address, system-chosen port; "ip:port" otherwise).
Result<PacketSocketPtr> ListenUDP(std::string_view localAddress);

// A TCP listener (for tests and local servers).
class TCPListener {
 public:
  virtual ~TCPListener() = default;
  virtual Result<StreamConnPtr> Accept() = 0;
  virtual Error Close() = 0;
  virtual AddrPort Addr() const = 0;
};
Result<std::unique_ptr<TCPListener>> ListenTCP(std::string_view localAddress);

// Wraps a connected TCP socket fd (takes ownership).
StreamConnPtr NewTCPConnFromFd(int fd);

}  // namespace base
