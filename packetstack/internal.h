// Internals of the stack driver shared by its files and its tests: the
// process-wide state, the flow objects and the guards.  Not for use outside
// packetstack/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lwip/ip_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "packetstack/lwip_stack.h"
#include "platform/base/mutex.h"
#include "platform/base/spin.h"
#include "platform/base/sync.h"
#include "platform/base/timer.h"

namespace core {

// ---------------------------------------------------------------------------
// Process-wide state.

// The one lock held around every call into the TCP/IP stack (the tasks of
// many flows take it: its waiters hold no thread).
extern base::Mutex stackMutex;

// Initialises the TCP/IP stack once per process (interface MTU 1500, buffer
// pool, error values, coreStartTime).  Every entry point calls it.
void ensureInit();

// "pbuf allocation failed": the stack had no buffer for a packet or datagram.
const base::Error& errPbufAlloc();

// Increased by one each time a stack closes.  Guarded by stackMutex.
extern uint64_t stackGeneration;

// Registered handlers and output function.  Guarded by stackMutex.
std::shared_ptr<TCPConnHandler> tcpHandlerLocked();
std::shared_ptr<UDPConnHandler> udpHandlerLocked();

// Stall clock: nanoseconds since the package started, plus 1 (never 0).
int64_t stallNow();
// Wall-clock nanoseconds since 1970-01-01 UTC.
int64_t wallNowNs();

// Result codes of the flow objects towards the stack callbacks.
enum class lwipCode { OK = 0, ABRT = 1, CONN = 2, CLSD = 3 };

// The stack's address record <-> our address, without text.
base::IPAddr toIPAddr(const ip_addr_t& a);
bool toLwipAddr(const base::IPAddr& ip, ip_addr_t* out);
// Through the stack's own text conversion.
std::string ipAddrNTOA(const ip_addr_t& a);
base::Error ipAddrATON(std::string_view text, ip_addr_t* out);

// ---------------------------------------------------------------------------
// Guards.

struct guardCounters {
  std::atomic<uint64_t> writeMid{0}, writeNil{0}, closeWrite{0}, refusedSkip{0}, abortFreed{0},
      closeFreed{0}, rxClosedFree{0}, udpStaleGen{0}, idleHalfClose{0}, recvStall{0}, timeWaitFree{0},
      ownedFree{0}, stalePcb{0}, orphanPcb{0}, flowReset{0};
};
extern guardCounters guards;

struct dropCounters {
  std::atomic<uint64_t> noTCPHandler{0}, noUDPHandler{0}, badUDPAddr{0};
};
extern dropCounters drops;

// Writes `msg` as a warning the first time `once` is passed; later calls
// write nothing.
void warnOnce(std::atomic<bool>& once, std::string_view msg);

struct guardOnce {
  std::atomic<bool> orphan{false}, ownedFree{false}, timeWaitFree{false}, rxClosedFree{false}, stalePcb{false},
      writeNil{false}, closeFreed{false}, abortFreed{false}, idleHalfClose{false}, recvStall{false},
      udpStaleGen{false}, noTCPHandler{false}, noUDPHandler{false}, badUDPAddr{false};
};
extern guardOnce onceFlags;

// ---------------------------------------------------------------------------
// TCP flows.

enum class tcpConnState : int {
  New = 0,            // made by the accept callback
  Connecting = 1,     // handed to the handler; Handle has not returned
  Connected = 2,      // Handle returned without error
  WriteClosed = 3,    // the handler sent its FIN; the app may still send
  ReceiveClosed = 4,  // the app sent its FIN; the handler may still write
  Closing = 5,        // both sides closed; the block closes at the next check
  Aborting = 6,       // the block is aborted at the next check
  Closed = 7,         // released: no block, no map entry
  Errored = 8,        // the stack freed the block, or it was found lost
};

const base::Error& errRecvStalled();
const base::Error& errPcbLost();
const base::Error& errRecvStallReset();

class tcpConn final : public TCPConn, public base::ReadWaiter, public std::enable_shared_from_this<tcpConn> {
 public:
  tcpConn(struct tcp_pcb* pcb, std::shared_ptr<TCPConnHandler> handler, base::AddrPort local,
          base::AddrPort remote, uint32_t* keyArg, uint32_t key);
  ~tcpConn() override;
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;

  // StreamConn / TCPConn, for the handler.
  base::IoResult Read(std::span<uint8_t> buf) override;
  // Returns once Read has an answer at hand: the app's bytes, its end, a
  // reset or a close.  A copy waits here before it takes its buffer.
  void WaitReadable() override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  base::Error SetDeadline(base::Deadline) override { return {}; }
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }
  void Abort() override;
  // Abort for a caller that holds stackMutex already (the stack's close
  // aborts every flow under one hold).
  void abortStackLocked();
  std::function<bool()> OnReset(std::function<void(const base::Error&)> f) override;
  std::function<bool()> OnEnd(std::function<void()> f) override;

  // Driven by the stack callbacks; stackMutex held by the caller.
  // Receive takes the chain when it answers OK.
  lwipCode Receive(struct pbuf* p);
  lwipCode LocalClosed();
  // The app sent its FIN while its first data waits for Handle (the stack
  // drops that FIN for now): its dial ends.
  void AppClosedWhileConnecting();
  lwipCode Sent(uint16_t len);
  lwipCode Poll();
  // The stack freed the block (or it was found lost).
  void Err(const base::Error& err);

  // The handler task (started by the accept callback).
  void runHandler();
  // Idle half-closed reaper step; takes stackMutex.
  bool abortIfIdleHalfClosed(int64_t cutoff);
  // Stalled-receive reaper step, on a task of its own.
  void resetStalled();

  struct tcp_pcb* pcbForCallback() const { return pcb; }  // stackMutex held
  uint32_t key() const { return connKey; }
  tcpConnState currentState();
  size_t queuedBytes();

  // Wall-clock ns at which the flow became write-closed, moved by app data
  // and by the idle reaper; 0 while never write-closed.  Read without locks.
  std::atomic<int64_t> halfClosedAt{0};
  // While app data waits for the handler: the stall clock when the handler
  // last made progress (or the data arrived); 0 otherwise.
  std::atomic<int64_t> recvBlockedAt{0};

 private:
  // All of these run with stackMutex held.
  lwipCode checkState();
  lwipCode checkStateLocked(std::unique_lock<std::mutex>& lk);
  struct tcp_pcb* ownedPcb();
  void teardownIfLost();
  void closeInternal();  // flow lock held
  void abortInternal();  // flow lock held
  // Flow lock held; the caller holds a reference to the flow (the map's
  // may be the last other one).
  void release();
  void flushAck(size_t n);
  // `allTaken`: the stack took the waiting writer's last bytes (stackMutex
  // held), so the writer may return without taking stackMutex again.
  void wakeWriter(bool allTaken = false);
  void notifyReadable();  // flow lock held
  // Waits (flow lock held through `lk`) until Read has an answer at hand.
  void awaitReadable(std::unique_lock<std::mutex>& lk);
  void notifyReset(std::unique_lock<std::mutex>& lk);
  // While Handle runs, an app that closed its side ends the work done for
  // the flow (the end hook) once appGaveUpGraceMs passed with the flow still
  // connecting; flow lock held.
  void appClosedWhileConnectingLocked();
  // Runs the end hook now if the flow is still connecting.
  void endDialOfAppThatGaveUp();

  // Guarded by stackMutex.
  struct tcp_pcb* pcb;
  bool pcbLost = false;

  const std::shared_ptr<TCPConnHandler> handler;
  const base::AddrPort localAddr;   // the app's address and port
  const base::AddrPort remoteAddr;  // the destination the app dialled
  uint32_t* const connKeyArg;       // the block's callback argument
  const uint32_t connKey;

  // Serialises Write calls; a writer holds it except while it waits.
  std::mutex canWrite;

  // The flow lock: guards state, reset, onReset, onEnd and the receive queue.
  std::mutex mu;
  base::CondVar readable;  // on mu: data, end or reset for Read
  // Moved by every notification of `readable`, for a Read that spins
  // before it waits.
  std::atomic<uint64_t> readGen{0};
  // A Read that finds nothing looks this long for the next segment before
  // it sleeps, while segments keep coming that soon.
  base::SpinGate readGate{std::chrono::microseconds(50)};
  tcpConnState state = tcpConnState::New;
  base::Error reset;
  struct resetHook {
    std::function<void(const base::Error&)> f;
  };
  std::shared_ptr<resetHook> onReset;
  struct endHook {
    std::function<void()> f;
  };
  std::shared_ptr<endHook> onEnd;  // run by release
  base::Timer gaveUpTimer;         // armed by an app's FIN while connecting
  bool handlerReturned = false;    // Handle returned (the dial is over)
  // Stores `hook` in `slot` (flow lock held) and returns its cancel, which
  // answers true when it removed the hook before it ran.
  template <class Hook>
  std::function<bool()> armHook(std::shared_ptr<Hook> tcpConn::*slot, std::shared_ptr<Hook> hook);
  // The app's bytes not yet read: the stack's own buffers, one pbuf after the
  // other (each detached before it is freed); rxOff is the read offset in the
  // first.  Unacknowledged to the stack until Read takes them.
  struct pbuf* rxHead = nullptr;
  struct pbuf* rxTail = nullptr;
  size_t rxOff = 0;
  size_t rxBytes = 0;
  // Bytes Read took but the stack has not been told of yet; they are told in
  // batches (see flushAck).
  size_t ackPending = 0;
  bool rxEOF = false;       // the app's FIN was seen
  bool readClosed = false;  // CloseRead was called
  bool closedByHandler = false;  // Close was called: reads answer ErrClosed

  std::once_flag closeOnce;
  base::Error closeErr;

  // The bytes of the Write under way that the stack had no room for yet,
  // still in the writer's own buffer (the writer waits until they are all
  // taken).  The acknowledgement callback hands them to the stack as its
  // send buffer frees up, so the next segments leave at once, without a
  // hand-off to the writer's thread, which is woken once they are all taken
  // or the flow can take no more.  Guarded by stackMutex.
  struct pendingWrite {
    const uint8_t* data = nullptr;
    size_t left = 0;   // bytes not yet taken
    base::Error err;   // a refusal of the stack met by the callback
  } pending;
  // Hands what the stack takes of the pending bytes to it (stackMutex
  // held); true when the writer is to be woken: all taken, or refused.
  bool pushPending(struct tcp_pcb* p);

  // Wakes the writer that waits for its pending bytes (lock order: after mu).
  struct writerWake {
    std::mutex mu;
    base::CondVar cv;
    uint64_t gen = 0;
    // Set with the wake-up that tells the writer all its bytes were taken;
    // cleared by the writer before it waits.
    bool allTaken = false;
  } wake;
};

// The callback key -> flow map, safe for concurrent use (its own leaf lock).
class tcpConnMapT {
 public:
  // Draws a random key that no flow holds and stores `make(key)` under it.
  std::shared_ptr<tcpConn> insertNew(const std::function<std::shared_ptr<tcpConn>(uint32_t)>& make);
  std::shared_ptr<tcpConn> get(uint32_t key);
  // Removes the entry for `key` when it is `c`; true if removed.
  bool eraseIf(uint32_t key, const tcpConn* c);
  std::vector<std::shared_ptr<tcpConn>> snapshot();
  size_t size();

 private:
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<tcpConn>> m;
};
extern tcpConnMapT tcpConnMap;

// Reapers.
void reapIdleHalfClosed(int64_t nowWallNs, std::chrono::nanoseconds idle);
void reapStalledReceive(int64_t nowStall, std::chrono::nanoseconds limit);

// ---------------------------------------------------------------------------
// UDP flows.

enum class udpConnState : int { Connecting = 0, Connected = 1, Closed = 2 };

class udpConn final : public UDPConn, public std::enable_shared_from_this<udpConn> {
 public:
  static constexpr size_t kMaxPending = 64;

  udpConn(struct udp_pcb* pcb, std::shared_ptr<UDPConnHandler> handler, const ip_addr_t& localIP, uint16_t localPort,
          base::AddrPort local, uint64_t stackGen);

  base::Error Close() override;
  base::AddrPort LocalAddr() const override { return localAddr; }
  base::Error ReceiveTo(std::span<const uint8_t> data, const base::AddrPort& dst) override;
  base::IoResult WriteFrom(std::span<const uint8_t> data, const base::AddrPort& src) override;

  // The connect task.
  void runConnect(base::AddrPort target);
  udpConnState currentState();

 private:
  base::Error checkState();

  struct udpPacket {
    std::vector<uint8_t> data;
    base::AddrPort addr;
  };

  const std::shared_ptr<UDPConnHandler> handler;
  const base::AddrPort localAddr;
  ip_addr_t localIP;
  const uint16_t localPort;
  const uint64_t stackGen;  // stackGeneration when the flow was made

  // The flow lock: guards state, pcb and the queue.
  std::mutex mu;
  struct udp_pcb* pcb;
  udpConnState state = udpConnState::Connecting;
  std::vector<udpPacket> pending;  // while connecting; capacity kMaxPending
};

struct addrPortHash {
  size_t operator()(const base::AddrPort& a) const noexcept;
};

// The app socket -> flow map, safe for concurrent use (its own leaf lock).
class udpConnMapT {
 public:
  std::shared_ptr<udpConn> get(const base::AddrPort& src);
  void put(const base::AddrPort& src, std::shared_ptr<udpConn> c);
  bool eraseIf(const base::AddrPort& src, const udpConn* c);
  std::vector<std::shared_ptr<udpConn>> snapshot();
  size_t size();

 private:
  std::mutex mu;
  std::unordered_map<base::AddrPort, std::shared_ptr<udpConn>, addrPortHash> m;
};
extern udpConnMapT udpConnMap;

}  // namespace core
