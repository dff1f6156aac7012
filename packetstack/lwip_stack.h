// The stack driver: one user-space TCP/IP stack (lwIP with our changes) that
// terminates every TCP connection and UDP flow the system tunnel carries.
//
//   core::RegisterTCPConnHandler(tcpHandler);
//   core::RegisterUDPConnHandler(udpHandler);
//   core::RegisterOutputFn([&](std::span<const uint8_t> pkt) { return tun.Write(pkt); });
//   auto stack = core::NewLWIPStack();        // Result<LWIPStackPtr>
//   stack.value()->Write(packet);             // each IP packet from the tunnel
//   ...
//   stack.value()->Close();
//
// Everything here except the stack object is process-wide and outlives a
// stack: the stack lock, the handler and output registrations, the flow
// maps, the buffer pool and the guard counters.  At most one stack is open at
// a time (the caller waits for a closing stack before it builds the next).
//
// Lock order of the packet path, outermost first: a TCP flow's writer lock,
// the stack lock, a flow's own lock, a flow's wake lock.  Every callback of
// the stack (including the output function) runs on the task that entered
// the stack, with the stack lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packetstack/tcp_conn.h"
#include "packetstack/udp_conn.h"
#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "platform/base/netaddr.h"
#include "platform/base/result.h"

namespace core {

// One running stack.
//
// Thread-safety: all operations may be called from any thread, but never from
// inside a stack callback (the output function, a handler's ReceiveTo).
class LWIPStack {
 public:
  virtual ~LWIPStack() = default;
  // Closes the stack once: its timer tasks end, Write refuses, every UDP flow
  // is closed and every TCP flow is aborted (the app's connections reset).
  // Waits for the stack's own tasks to end.  Always answers no error; later
  // calls do nothing.
  virtual base::Error Close() = 0;
  // Restarts the stack's timers.
  virtual void RestartTimeouts() = 0;
  // One IP packet from the system tunnel into the stack.  The packet must
  // stay unchanged until Write returns.  Returns the packet's length, or 0
  // and one of "stack closed", "short IPv4 packet", "short IPv6 packet",
  // "unknown IP version", "packet too large", "pbuf allocation failed",
  // "packet not handled".  An empty packet returns 0 and no error.
  virtual base::IoResult Write(std::span<const uint8_t> packet) = 0;
};
using LWIPStackPtr = std::shared_ptr<LWIPStack>;

// Creates and starts a stack: the catch-all TCP listener, the catch-all UDP
// endpoint, the stack timer (every 250 ms, which also hands memory back after
// traffic, see idleMemoryReturnMs) and the stall ticker (every 2 s).
// Errors: "tcp_new return nil", "port in use", "invalid PCB state",
// "unknown tcp_bind return value", "can not allocate tcp pcb", "could not
// allocate udp pcb", "address already in use".
base::Result<LWIPStackPtr> NewLWIPStack();

// The function that takes every packet the stack emits.  It runs with the
// stack lock held: it must be done with the bytes when it returns and must not
// call back into the stack.  Its result is ignored.
using OutputFn = std::function<base::IoResult(std::span<const uint8_t> packet)>;

// Registrations, each replacing the previous one.  Register the handlers
// before the first packet is written; a connection or datagram that finds no
// handler is dropped (counted in DropStats, logged once).
void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> h);
void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> h);
void RegisterOutputFn(OutputFn fn);
// The current registrations (so that a caller can restore them).
std::shared_ptr<TCPConnHandler> CurrentTCPConnHandler();
std::shared_ptr<UDPConnHandler> CurrentUDPConnHandler();
OutputFn CurrentOutputFn();

// Whether the stack leaves TCP checksums to whoever takes its output (a
// device that finishes them, as a TUN in offload mode does): TCP segments
// then leave with a zero checksum field.  Off (the initial state): every
// segment carries its full checksum.  Holds from the next segment on, for
// every stack until changed.
void SetTCPChecksumOffload(bool on);
bool TCPChecksumOffload();

// "ip:port" (or "[ip6]:port") resolved as an address; nullopt when the text
// is not an IP literal.
std::optional<base::AddrPort> ParseTCPAddr(std::string_view ip, uint16_t port);
std::optional<base::AddrPort> ParseUDPAddr(std::string_view ip, uint16_t port);

// Buffers of the packet path: AllocBytes gives at least n bytes (a pooled
// 2048-byte buffer for n <= 2048); FreeBytes returns a buffer of 2048 bytes
// or more to the pool.  Use only the first n bytes.
std::vector<uint8_t> AllocBytes(size_t n);
void FreeBytes(std::vector<uint8_t>&& buf);

// After a burst of traffic, once no packet has entered the stack for this
// long, the heap's free memory goes back to the system (once per quiet
// spell), so the idle footprint returns near where it started.  Checked by
// the stack timer (every 250 ms); 0 (the initial value) means 6 s.
extern std::atomic<int64_t> idleMemoryReturnMs;
// An app that closes its side while its dial is still under way is given
// this long (ms) before the dial is ended: one that sent its request and
// half-closed at once (printf ... | nc -N) still gets its answer when the
// server is reachable, while one that gave up (a timed-out connect during an
// outage) does not keep its dial, task and socket until the dialer's own
// limit.  0 ends the dial at once.
extern std::atomic<int64_t> appGaveUpGraceMs;
// How many times the stack has handed free memory back.
uint64_t IdleMemoryReturns();

// "tcpconn guards: writeMid=%d ... flowReset=%d": the fifteen guard counters
// of the flows, summed up at disconnect.
std::string GuardStats();
// "packet drops: noTCPHandler=%d noUDPHandler=%d badUDPAddr=%d": packets the
// stack dropped because no handler was registered or an address did not
// convert.
std::string DropStats();

}  // namespace core
