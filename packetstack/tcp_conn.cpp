// TCP flows: the stack callbacks of TCP connections and the flow object the
// handler reads from and writes to.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/tcp.h"
#include "zephlin_hooks.h"
#include "packetstack/glue.h"
#include "packetstack/internal.h"
#include "platform/base/deferred.h"
#include "platform/base/log.h"
#include "platform/base/spin.h"
#include "platform/base/task.h"

// The flow frees the stack's buffers it holds outside the stack lock; that
// is a plain heap free only with these options.
#if !MEM_LIBC_MALLOC || !MEMP_MEM_MALLOC || LWIP_STATS
#error "flows free pbufs outside the stack lock: needs MEM_LIBC_MALLOC, MEMP_MEM_MALLOC and no stats"
#endif

namespace core {

// ---------------------------------------------------------------------------
// Error values. They are never destroyed: a flow's task may still hand one
// out while the process exits.

const base::Error& ErrAppReset() {
  static const base::Error& e =
      *new base::Error(base::Wrap("the app's tcp flow was reset", base::SysErr("", ECONNRESET)));
  return e;
}

const base::Error& errRecvStalled() {
  static const base::Error& e =
      *new base::Error(base::errors::Sentinel("tcp receive stalled: the upstream stopped accepting data"));
  return e;
}

const base::Error& errPcbLost() {
  static const base::Error& e =
      *new base::Error(base::Wrap("pcb no longer owned (lwIP freed it without a callback)", ErrAppReset()));
  return e;
}

namespace {

// "<errRecvStalled>: <ErrAppReset>", wrapping both.
class recvStallResetError final : public base::ErrorImpl {
 public:
  std::string Text() const override { return errRecvStalled().Text() + ": " + ErrAppReset().Text(); }
  std::shared_ptr<const base::ErrorImpl> Cause() const override { return ErrAppReset().impl(); }
  bool Matches(const base::ErrorImpl* target) const override { return target == errRecvStalled().impl().get(); }
};

}  // namespace

const base::Error& errRecvStallReset() {
  static const base::Error e{std::make_shared<recvStallResetError>()};
  return e;
}

namespace {

const base::Error& errUnexpected() {
  static const base::Error& e = *new base::Error(base::NewError("unexpected error"));
  return e;
}

// The error a flow gets when the stack released its block with `code`.
base::Error errorForRelease(err_t code) {
  static const base::Error& aborted = *new base::Error(base::Wrap("connection aborted", ErrAppReset()));
  static const base::Error& reseted = *new base::Error(base::Wrap("connection reseted", ErrAppReset()));
  static const base::Error& closed = *new base::Error(base::NewError("connection closed by lwip"));
  static const base::Error& rxClosed =
      *new base::Error(base::NewError("connection closed by lwip (rx-closed silent free)"));
  static const base::Error& twFree = *new base::Error(base::NewError("connection aborted by lwip (time-wait free)"));
  static const base::Error& ownedFree =
      *new base::Error(base::Wrap("connection freed by lwip (owned pcb)", ErrAppReset()));
  switch (code) {
    case ERR_ABRT:
      return aborted;
    case ERR_RST:
      return reseted;
    case ERR_CLSD:
      return closed;
    case ERR_RX_CLOSED_FREE:
      guards.rxClosedFree++;
      warnOnce(onceFlags.rxClosedFree, "T2SGUARD r4 rx-closed silent-free notified (double free averted)");
      return rxClosed;
    case ERR_TIME_WAIT_FREE:
      guards.timeWaitFree++;
      warnOnce(onceFlags.timeWaitFree, "T2SGUARD r6 time-wait free notified (double free averted)");
      return twFree;
    case ERR_PCB_FREED:
      guards.ownedFree++;
      warnOnce(onceFlags.ownedFree,
               "T2SGUARD r6 owned pcb freed on an unlisted lwIP path (notified, double free averted)");
      return ownedFree;
    default:
      return base::Wrap(fmt::format("lwip error code {}", static_cast<int>(code)), ErrAppReset());
  }
}

err_t toStackCode(lwipCode c) {
  switch (c) {
    case lwipCode::OK:
      return ERR_OK;
    case lwipCode::ABRT:
      return ERR_ABRT;
    case lwipCode::CONN:
      return ERR_CONN;
    case lwipCode::CLSD:
      break;
  }
  slog::Error("tcp callback", "err", errUnexpected());
  return ERR_OK;
}

// Frees a list of pbufs linked through `next`, one by one.
void freeDetached(struct pbuf* list) {
  while (list != nullptr) {
    struct pbuf* next = list->next;
    list->next = nullptr;
    pbuf_free(list);
    list = next;
  }
}

// The flow a receive, sent or poll callback is for.  A block that no flow
// owns (an orphan) is detached and aborted; the caller then answers ABRT.
std::shared_ptr<tcpConn> tcpConnForCallback(void* arg, struct tcp_pcb* pcb) {
  if (arg != nullptr) {
    auto c = tcpConnMap.get(get_conn_key_val(static_cast<uint32_t*>(arg)));
    if (c && c->pcbForCallback() == pcb) return c;
  }
  guards.orphanPcb++;
  warnOnce(onceFlags.orphan, "T2SGUARD r6 callback for a pcb no conn owns: detached and reset");
  if (pcb != nullptr) {
    t2s_tcp_pcb_detach(pcb);
    tcp_abort(pcb);
  }
  return nullptr;
}

bool isClosedState(tcpConnState s) { return s == tcpConnState::Closed || s == tcpConnState::Errored; }

// Read confirms consumed bytes to the stack in batches of this size.
constexpr size_t kAckBatchBytes = TCP_WND_UPDATE_THRESHOLD;
// Hands what the send buffer takes of `data` to the stack (copied); returns
// the count taken.  A full send queue just takes less; any other refusal is
// put in `err`.
size_t writeToStack(struct tcp_pcb* p, const uint8_t* data, size_t len, base::Error& err) {
  size_t taken = 0;
  while (taken < len) {
    const size_t n = std::min<size_t>({static_cast<size_t>(tcp_sndbuf(p)), len - taken, 0xffff});
    if (n == 0) break;
    const err_t e = tcp_write(p, data + taken, static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY);
    if (e == ERR_MEM) break;
    if (e != ERR_OK) {
      err = base::Errorf("tcp_write failed ({})", static_cast<int>(e));
      break;
    }
    taken += n;
  }
  return taken;
}

// While part of the send buffer is unacknowledged, a writer's bytes go to
// the stack only once at least half of it is free, or all that is left
// fits: what is taken at once leaves as one flight, and the small pieces
// single acknowledgements free would otherwise leave as small flights of
// their own, mostly from the writer's thread rather than from the thread
// that read the acknowledgement.  Nothing in flight means the whole buffer
// is free, so a writer never waits for an acknowledgement that cannot come
// (and the stack's poll still hands over whatever fits).
constexpr size_t kMinTake = TCP_SND_BUF / 2;
bool worthTaking(struct tcp_pcb* p, size_t left) { return tcp_sndbuf(p) >= std::min(left, kMinTake); }

}  // namespace

// ---------------------------------------------------------------------------
// Stack callbacks (stackMutex held).

err_t tcpAcceptFn(void* /*arg*/, struct tcp_pcb* newpcb, err_t err) {
  if (err != ERR_OK) return err;
  if (newpcb == nullptr) return ERR_VAL;
  auto handler = tcpHandlerLocked();
  if (!handler) {
    drops.noTCPHandler++;
    warnOnce(onceFlags.noTCPHandler, "tcp connection dropped: no TCP connection handler registered");
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  uint32_t* cell = new_conn_key_arg();
  if (cell == nullptr) {
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  const base::AddrPort local{toIPAddr(newpcb->remote_ip), newpcb->remote_port};
  const base::AddrPort remote{toIPAddr(newpcb->local_ip), newpcb->local_port};
  auto conn = tcpConnMap.insertNew([&](uint32_t key) {
    set_conn_key_val(cell, key);
    return std::make_shared<tcpConn>(newpcb, handler, local, remote, cell, key);
  });
  tcp_arg(newpcb, cell);
  set_tcp_recv_callback(newpcb);
  set_tcp_sent_callback(newpcb);
  set_tcp_err_callback(newpcb);
  set_tcp_poll_callback(newpcb, 8);  // every 4 s

  base::Task t = base::spawn("tcp-flow", [conn] { conn->runHandler(); });
  if (!t.Joinable()) {
    // No task: nobody will serve the flow.  Detach first so that the abort
    // does not call back with the cell the flow frees.
    t2s_tcp_pcb_detach(newpcb);
    conn->Err(base::NewError("no task for the tcp flow"));
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  t.Detach();
  return ERR_OK;
}

err_t tcpRecvFn(void* arg, struct tcp_pcb* tpcb, struct pbuf* p, err_t err) {
  if (err != ERR_OK && err != ERR_ABRT) return err;  // the chain stays with the stack
  auto c = tcpConnForCallback(arg, tpcb);
  if (!c) {
    if (p != nullptr) pbuf_free(p);
    return ERR_ABRT;
  }
  if (p == nullptr) {
    return c->LocalClosed() == lwipCode::ABRT ? ERR_ABRT : ERR_OK;
  }
  const u16_t len = p->tot_len;
  switch (c->Receive(p)) {
    case lwipCode::OK:
      return ERR_OK;  // the flow holds the chain until Read takes it
    case lwipCode::ABRT:
      pbuf_free(p);
      return ERR_ABRT;
    case lwipCode::CONN:
      return ERR_CONN;  // the stack keeps the chain as refused data
    case lwipCode::CLSD:
      tcp_recved(tpcb, len);
      tcp_shutdown(tpcb, 1, 0);
      pbuf_free(p);
      return ERR_OK;
  }
  return ERR_OK;
}

err_t tcpSentFn(void* arg, struct tcp_pcb* tpcb, u16_t len) {
  auto c = tcpConnForCallback(arg, tpcb);
  if (!c) return ERR_ABRT;
  return toStackCode(c->Sent(len));
}

err_t tcpPollFn(void* arg, struct tcp_pcb* tpcb) {
  auto c = tcpConnForCallback(arg, tpcb);
  if (!c) return ERR_ABRT;
  return toStackCode(c->Poll());
}

void tcpErrFn(void* arg, err_t code) {
  if (arg == nullptr) return;
  auto c = tcpConnMap.get(get_conn_key_val(static_cast<uint32_t*>(arg)));
  if (!c) return;
  c->Err(errorForRelease(code));
}

}  // namespace core

extern "C" err_t t2s_tcp_inpacket(struct tcp_pcb* pcb, const struct tcp_hdr* hdr) {
  // A listening block shares only the common fields: its state is read
  // first.
  if (pcb == nullptr || pcb->state == LISTEN || pcb->state == TIME_WAIT) return ERR_OK;
  if (pcb->refused_data == nullptr || (TCPH_FLAGS(hdr) & TCP_FIN) == 0 || pcb->callback_arg == nullptr) return ERR_OK;
  auto c = core::tcpConnMap.get(core::get_conn_key_val(static_cast<uint32_t*>(pcb->callback_arg)));
  if (c && c->pcbForCallback() == pcb) c->AppClosedWhileConnecting();
  return ERR_OK;
}

namespace core {

// ---------------------------------------------------------------------------
// The flow object.

tcpConn::tcpConn(struct tcp_pcb* p, std::shared_ptr<TCPConnHandler> h, base::AddrPort local, base::AddrPort remote,
                 uint32_t* keyArg, uint32_t key)
    : pcb(p), handler(std::move(h)), localAddr(local), remoteAddr(remote), connKeyArg(keyArg), connKey(key) {
  state = tcpConnState::Connecting;
}

tcpConn::~tcpConn() {
  // Bytes nobody read; ours alone, so no stack lock is needed to free them.
  freeDetached(rxHead);
}

base::NetAddr tcpConn::LocalAddr() const { return {"tcp", localAddr.String()}; }
base::NetAddr tcpConn::RemoteAddr() const { return {"tcp", remoteAddr.String()}; }

tcpConnState tcpConn::currentState() {
  std::lock_guard lk(mu);
  return state;
}

size_t tcpConn::queuedBytes() {
  std::lock_guard lk(mu);
  return rxBytes;
}

void tcpConn::runHandler() {
  base::Error err;
  try {
    err = handler->Handle(shared_from_this(), remoteAddr);
  } catch (...) {
    err = base::NewError("tcp handler failed: " + base::currentExceptionText());
  }
  {
    std::lock_guard lk(mu);
    handlerReturned = true;
  }
  if (err) {
    Abort();
    return;
  }
  {
    std::lock_guard lk(mu);
    if (state != tcpConnState::Connecting) return;  // a close or abort came first
    state = tcpConnState::Connected;
  }
  std::lock_guard slk(stackMutex);
  tcpConnState st;
  {
    std::lock_guard lk(mu);
    st = state;
  }
  struct tcp_pcb* p = ownedPcb();
  if (st != tcpConnState::Connected || p == nullptr) {
    guards.refusedSkip++;
    teardownIfLost();
    return;
  }
  // Bytes the app sent while the handler was dialling: deliver them now.
  if (p->refused_data != nullptr) (void)tcp_process_refused_data(p);
}

lwipCode tcpConn::Receive(struct pbuf* p) {
  std::unique_lock lk(mu);
  switch (state) {
    case tcpConnState::New:
    case tcpConnState::Connecting:
      return lwipCode::CONN;
    case tcpConnState::Connected:
    case tcpConnState::WriteClosed:
      break;
    case tcpConnState::ReceiveClosed:
    case tcpConnState::Closing:
    case tcpConnState::Aborting:
    case tcpConnState::Closed:
      return lwipCode::CLSD;
    case tcpConnState::Errored:
      abortInternal();
      return lwipCode::ABRT;
  }
  if (readClosed) return lwipCode::CLSD;
  if (halfClosedAt.load() != 0) halfClosedAt.store(wallNowNs());
  // Hold the stack's buffers; they are acknowledged as Read consumes them,
  // which keeps the app within the receive window (back-pressure).
  const bool wasEmpty = rxBytes == 0;
  rxBytes += p->tot_len;
  if (rxHead == nullptr) {
    rxHead = p;
  } else {
    rxTail->next = p;
  }
  struct pbuf* last = p;
  while (last->next != nullptr) last = last->next;
  rxTail = last;
  if (wasEmpty) recvBlockedAt.store(stallNow());
  notifyReadable();
  return lwipCode::OK;
}

base::IoResult tcpConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, {}};
  std::unique_lock lk(mu);
  awaitReadable(lk);
  if (reset) return {0, reset};
  if (closedByHandler) return {0, base::ErrClosed()};
  if (rxBytes == 0) {
    if (rxEOF || readClosed) return {0, base::ErrEOF()};
    return {0, base::ErrClosed()};
  }
  size_t n = 0;
  struct pbuf* consumed = nullptr;
  while (n < buf.size() && rxHead != nullptr) {
    struct pbuf* q = rxHead;
    const size_t take = std::min<size_t>(q->len - rxOff, buf.size() - n);
    std::memcpy(buf.data() + n, static_cast<const uint8_t*>(q->payload) + rxOff, take);
    n += take;
    rxOff += take;
    if (rxOff == q->len) {
      rxHead = q->next;
      if (rxHead == nullptr) rxTail = nullptr;
      q->next = consumed;
      consumed = q;
      rxOff = 0;
    }
  }
  rxBytes -= n;
  recvBlockedAt.store(rxBytes > 0 ? stallNow() : 0);
  ackPending += n;
  size_t ack = 0;
  if (ackPending >= kAckBatchBytes) {
    ack = ackPending;
    ackPending = 0;
  }
  lk.unlock();
  freeDetached(consumed);
  flushAck(ack);
  return {n, {}};
}

void tcpConn::WaitReadable() {
  std::unique_lock lk(mu);
  awaitReadable(lk);
}

void tcpConn::awaitReadable(std::unique_lock<std::mutex>& lk) {
  const auto answered = [&] {
    return reset || closedByHandler || rxBytes > 0 || rxEOF || readClosed || state == tcpConnState::Closing ||
           state == tcpConnState::Aborting || isClosedState(state);
  };
  bool spun = false;
  while (!answered()) {
    if (!spun) {
      spun = true;
      if (readGate.IsOpen()) {
        // A busy flow's next segment is usually a few microseconds away:
        // look for it before sleeping (see base::SpinGate), then check
        // again under the lock whatever the look saw.
        const uint64_t seen = readGen.load(std::memory_order_relaxed);
        lk.unlock();
        (void)readGate.Look([&] { return readGen.load(std::memory_order_relaxed) != seen; });
        lk.lock();
        continue;
      }
    }
    readGate.Sleeping();
    readable.wait(lk);
    readGate.Woke();
  }
}

// Confirms n consumed bytes to the stack: its receive window reopens.
//
// Read confirms in batches of kAckBatchBytes: the stack sends a window update
// only once the window's right edge moved that far anyway, and a batch saves
// the reader a hand-off of the stack lock per segment.  What stays unconfirmed
// is less than a batch, so the app always keeps most of the window and a
// sender never waits for it.
void tcpConn::flushAck(size_t n) {
  if (n == 0) return;
  // The window update this makes is written to the device by this thread
  // once it has let go of the stack, as Write's segments are, instead of
  // waking a writer thread for one small packet per batch.
  base::DeferSection output;
  std::lock_guard slk(stackMutex);
  struct tcp_pcb* p = ownedPcb();
  if (p == nullptr) return;
  while (n > 0) {
    const auto chunk = static_cast<u16_t>(std::min<size_t>(n, 0xffff));
    tcp_recved(p, chunk);
    n -= chunk;
  }
}

lwipCode tcpConn::LocalClosed() {
  {
    std::lock_guard lk(mu);
    appClosedWhileConnectingLocked();
    if (state < tcpConnState::ReceiveClosed) {
      rxEOF = true;
      state = state == tcpConnState::WriteClosed ? tcpConnState::Closing : tcpConnState::ReceiveClosed;
      notifyReadable();
      wakeWriter();
    }
  }
  return checkState();
}

void tcpConn::AppClosedWhileConnecting() {
  std::lock_guard lk(mu);
  appClosedWhileConnectingLocked();
}

void tcpConn::appClosedWhileConnectingLocked() {
  // An app that closes before its dial completed has most likely given up on
  // it (a timed-out connect, a closed page), but it may only have sent its
  // request and half-closed: the dial ends with the flow if it has not
  // completed within the grace.  The stack drops such a FIN while the
  // request waits; the app sends it again, and the stack takes it once the
  // dial is done.
  if (state != tcpConnState::New && state != tcpConnState::Connecting) return;
  if (!onEnd || gaveUpTimer.Active()) return;
  const int64_t grace = appGaveUpGraceMs.load();
  if (grace <= 0) {
    auto hook = std::move(onEnd);
    onEnd.reset();
    base::spawn("tcp-end-hook", [hook] { hook->f(); }).Detach();
    return;
  }
  std::weak_ptr<tcpConn> weak = weak_from_this();
  gaveUpTimer = base::Timer::After(std::chrono::milliseconds(grace), [weak] {
    if (auto self = weak.lock()) self->endDialOfAppThatGaveUp();
  });
}

void tcpConn::endDialOfAppThatGaveUp() {
  std::shared_ptr<endHook> hook;
  {
    std::lock_guard lk(mu);
    // The FIN may have moved the state on (a FIN the stack took): what
    // counts is whether the dial is done.
    if (handlerReturned) return;
    hook = std::move(onEnd);
    onEnd.reset();
  }
  if (hook) base::spawn("tcp-end-hook", [hook] { hook->f(); }).Detach();
}

bool isWritableState(tcpConnState s) {
  return s == tcpConnState::Connecting || s == tcpConnState::Connected || s == tcpConnState::ReceiveClosed;
}

lwipCode tcpConn::Sent(uint16_t /*len*/) {
  std::unique_lock lk(mu);
  if (pcb != nullptr && isWritableState(state)) {
    // The writer's pending bytes go out from here, in this acknowledgement's
    // own output; the writer is woken only once they are all taken.
    if (pending.left > 0 && worthTaking(pcb, pending.left) && pushPending(pcb)) wakeWriter(pending.left == 0);
    return lwipCode::OK;
  }
  return checkStateLocked(lk);
}

bool tcpConn::pushPending(struct tcp_pcb* p) {
  base::Error err;
  const size_t n = writeToStack(p, pending.data, pending.left, err);
  pending.data += n;
  pending.left -= n;
  if (err) {
    // The stack takes nothing more on this connection: the writer hears of
    // it with the count taken so far.
    pending.err = err;
    return true;
  }
  return pending.left == 0;
}

lwipCode tcpConn::Poll() {
  std::unique_lock lk(mu);
  // Pending bytes normally leave on acknowledgements; the poll retries those
  // a full send queue turned away (the stack's timer sends them once the
  // poll returns).
  if (pcb != nullptr && isWritableState(state) && pending.left > 0 && pushPending(pcb)) wakeWriter(pending.left == 0);
  return checkStateLocked(lk);
}

lwipCode tcpConn::checkState() {
  std::unique_lock lk(mu);
  return checkStateLocked(lk);
}

lwipCode tcpConn::checkStateLocked(std::unique_lock<std::mutex>& /*lk*/) {
  switch (state) {
    case tcpConnState::Closed:
      return lwipCode::OK;
    case tcpConnState::Closing:
      closeInternal();
      return lwipCode::OK;
    case tcpConnState::Aborting:
      abortInternal();
      return lwipCode::ABRT;
    default:
      wakeWriter();
      return lwipCode::OK;
  }
}

struct tcp_pcb* tcpConn::ownedPcb() {
  if (pcb == nullptr) return nullptr;
  if (t2s_tcp_pcb_owner(pcb, connKeyArg) != 0) return pcb;
  pcb = nullptr;
  pcbLost = true;
  guards.stalePcb++;
  warnOnce(onceFlags.stalePcb,
           "T2SGUARD r6 stale pcb disowned (lwIP no longer holds it for this conn; C call refused, double free "
           "averted)");
  return nullptr;
}

void tcpConn::teardownIfLost() {
  if (!pcbLost) return;
  {
    std::lock_guard lk(mu);
    if (isClosedState(state)) return;
  }
  Err(errPcbLost());
}

void tcpConn::closeInternal() {
  struct tcp_pcb* p = ownedPcb();
  pcb = nullptr;
  if (p != nullptr) {
    t2s_tcp_pcb_detach(p);
    release();
    err_t e = tcp_close(p);
    if (e != ERR_OK) {
      // The stack kept the block and nobody would retry the close: reset it.
      slog::Debug("tcp flow", "err",
                  fmt::format("close TCP connection failed, lwip error code {}", static_cast<int>(e)));
      tcp_abort(p);
    }
    return;
  }
  release();
  if (!pcbLost) {
    guards.closeFreed++;
    warnOnce(onceFlags.closeFreed, "T2SGUARD tcp_close on freed pcb averted");
  }
}

void tcpConn::abortInternal() {
  struct tcp_pcb* p = ownedPcb();
  pcb = nullptr;
  // Whatever the app sent and the handler did not read is dropped with the
  // flow.
  freeDetached(rxHead);
  rxHead = rxTail = nullptr;
  rxOff = rxBytes = 0;
  if (p != nullptr) {
    t2s_tcp_pcb_detach(p);
    release();
    tcp_abort(p);
    return;
  }
  release();
  if (!pcbLost) {
    guards.abortFreed++;
    warnOnce(onceFlags.abortFreed, "T2SGUARD tcp_abort on freed pcb averted");
  }
}

void tcpConn::release() {
  if (tcpConnMap.eraseIf(connKey, this)) free_conn_key_arg(connKeyArg);
  state = tcpConnState::Closed;
  recvBlockedAt.store(0);
  notifyReadable();
  wakeWriter();
  if (onEnd) {
    auto hook = std::move(onEnd);
    onEnd.reset();
    base::spawn("tcp-end-hook", [hook] { hook->f(); }).Detach();
  }
}

void tcpConn::notifyReadable() {
  readGen.fetch_add(1, std::memory_order_relaxed);
  readable.notify_all();
}

void tcpConn::wakeWriter(bool allTaken) {
  std::lock_guard lk(wake.mu);
  ++wake.gen;
  if (allTaken) wake.allTaken = true;
  wake.cv.notify_all();
}

void tcpConn::Err(const base::Error& err) {
  std::unique_lock lk(mu);
  pcb = nullptr;
  if (!reset && base::errors::Is(err, ErrAppReset())) {
    reset = err;
    guards.flowReset++;
  }
  release();
  state = tcpConnState::Errored;
  notifyReset(lk);
}

// Runs the reset hook (once, in a task of its own) when the reset is known.
void tcpConn::notifyReset(std::unique_lock<std::mutex>& /*lk*/) {
  if (!onReset || !reset) return;
  auto hook = std::move(onReset);
  onReset.reset();
  base::Error r = reset;
  base::spawn("tcp-reset-hook", [hook, r] { hook->f(r); }).Detach();
}

base::IoResult tcpConn::Write(std::span<const uint8_t> data) {
  std::lock_guard wlk(canWrite);
  const uint8_t* next = data.data();
  size_t left = data.size();  // not yet taken by the stack
  bool waited = false;
  // The segments these bytes make may be written to the device by this
  // thread once it has let go of the stack (see base::DeferSection): the
  // section ends after slk on every return, and runs before each wait.
  base::DeferSection output;
  std::unique_lock slk(stackMutex);
  for (;;) {
    if (waited) {
      // What the acknowledgements took meanwhile; from here on this thread
      // hands the rest over itself.
      next = pending.data;
      left = pending.left;
      base::Error err = std::move(pending.err);
      pending = {};
      if (err) return {data.size() - left, err};
    }
    if (left == 0) return {data.size(), {}};
    base::Error refuse;
    {
      std::lock_guard lk(mu);
      if (state == tcpConnState::New) {
        refuse = errUnexpected();
      } else if (!isWritableState(state)) {
        refuse = base::ErrClosed();
      }
    }
    if (refuse) {
      if (waited) guards.writeMid++;
      return {data.size() - left, refuse};
    }
    struct tcp_pcb* p = ownedPcb();
    if (p == nullptr) {
      if (pcbLost) {
        teardownIfLost();
      } else {
        guards.writeNil++;
        warnOnce(onceFlags.writeNil, "T2SGUARD write on nil pcb averted");
      }
      return {data.size() - left, base::ErrClosed()};
    }
    base::Error err;
    const size_t n = worthTaking(p, left) ? writeToStack(p, next, left, err) : 0;
    next += n;
    left -= n;
    if (n > 0) tcp_output(p);
    if (err) return {data.size() - left, err};
    if (left == 0) return {data.size(), {}};
    // The send buffer is full (or too little of it is free, see
    // worthTaking): the acknowledgements hand the rest to the stack as they
    // free it.  Armed while stackMutex is held: an
    // acknowledgement after this point always finds the wake-up.
    pending = {next, left, {}};
    uint64_t gen;
    {
      std::lock_guard wk(wake.mu);
      gen = wake.gen;
      wake.allTaken = false;
    }
    slk.unlock();
    output.Run();
    {
      std::unique_lock wk(wake.mu);
      wake.cv.wait(wk, [&] { return wake.gen != gen; });
      // The acknowledgement that took the last bytes still holds the
      // stack's lock: waiting for it here would only put this thread back
      // to sleep.  Once all is taken the callbacks leave `pending` alone.
      if (wake.allTaken) return {data.size(), {}};
    }
    slk.lock();
    waited = true;
  }
}

base::Error tcpConn::CloseWrite() {
  std::lock_guard slk(stackMutex);
  {
    std::lock_guard lk(mu);
    switch (state) {
      case tcpConnState::New:
      case tcpConnState::Connecting:
      case tcpConnState::Connected:
        state = tcpConnState::WriteClosed;
        halfClosedAt.store(wallNowNs());
        wakeWriter();  // a writer waiting for its pending bytes sees the close
        break;
      case tcpConnState::ReceiveClosed:
        state = tcpConnState::Closing;
        wakeWriter();
        break;
      case tcpConnState::WriteClosed:
      case tcpConnState::Closing:
        return {};
      case tcpConnState::Aborting:
      case tcpConnState::Closed:
      case tcpConnState::Errored:
        guards.closeWrite++;
        return {};
    }
  }
  struct tcp_pcb* p = ownedPcb();
  if (p != nullptr) {
    tcp_shutdown(p, 0, 1);  // FIN to the app, after every byte the stack took
  } else {
    guards.closeWrite++;
    teardownIfLost();
  }
  return {};
}

base::Error tcpConn::CloseRead() {
  struct pbuf* dropped;
  size_t n;
  {
    std::lock_guard lk(mu);
    if (readClosed) return {};
    readClosed = true;
    dropped = rxHead;
    n = rxBytes + ackPending;
    ackPending = 0;
    rxHead = rxTail = nullptr;
    rxOff = rxBytes = 0;
    recvBlockedAt.store(0);
    notifyReadable();
  }
  freeDetached(dropped);
  flushAck(n);  // later data is acknowledged and discarded by the stack callback
  return {};
}

base::Error tcpConn::Close() {
  std::call_once(closeOnce, [this] {
    if (base::Error e = CloseRead()) closeErr = e;
    if (base::Error e = CloseWrite()) closeErr = e;
    std::lock_guard lk(mu);
    closedByHandler = true;
    notifyReadable();
  });
  return closeErr;
}

void tcpConn::Abort() {
  {
    std::lock_guard lk(mu);
    if (state < tcpConnState::Aborting) state = tcpConnState::Aborting;
  }
  std::lock_guard slk(stackMutex);
  (void)checkState();
}

void tcpConn::abortStackLocked() {
  {
    std::lock_guard lk(mu);
    if (state < tcpConnState::Aborting) state = tcpConnState::Aborting;
  }
  (void)checkState();
}

template <class Hook>
std::function<bool()> tcpConn::armHook(std::shared_ptr<Hook> tcpConn::*slot, std::shared_ptr<Hook> hook) {
  this->*slot = hook;
  std::weak_ptr<tcpConn> self = weak_from_this();
  return [self, slot, hook]() {
    auto c = self.lock();
    if (!c) return false;
    std::lock_guard lk(c->mu);
    if ((*c).*slot != hook) return false;
    ((*c).*slot).reset();
    return true;
  };
}

std::function<bool()> tcpConn::OnReset(std::function<void(const base::Error&)> f) {
  std::lock_guard lk(mu);
  if (reset) {
    base::Error r = reset;
    base::spawn("tcp-reset-hook", [f = std::move(f), r] { f(r); }).Detach();
    return [] { return false; };
  }
  return armHook(&tcpConn::onReset, std::make_shared<resetHook>(resetHook{std::move(f)}));
}

std::function<bool()> tcpConn::OnEnd(std::function<void()> f) {
  std::lock_guard lk(mu);
  if (isClosedState(state)) {
    base::spawn("tcp-end-hook", [f = std::move(f)] { f(); }).Detach();
    return [] { return false; };
  }
  return armHook(&tcpConn::onEnd, std::make_shared<endHook>(endHook{std::move(f)}));
}

// ---------------------------------------------------------------------------
// Map.

std::shared_ptr<tcpConn> tcpConnMapT::insertNew(const std::function<std::shared_ptr<tcpConn>(uint32_t)>& make) {
  std::lock_guard lk(mu);
  uint32_t key;
  do {
    key = lwip_port_rand();
  } while (m.count(key) != 0);
  auto c = make(key);
  m.emplace(key, c);
  return c;
}

std::shared_ptr<tcpConn> tcpConnMapT::get(uint32_t key) {
  std::lock_guard lk(mu);
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second;
}

bool tcpConnMapT::eraseIf(uint32_t key, const tcpConn* c) {
  std::shared_ptr<tcpConn> victim;  // dropped outside the map lock
  std::lock_guard lk(mu);
  auto it = m.find(key);
  if (it == m.end() || it->second.get() != c) return false;
  victim = std::move(it->second);
  m.erase(it);
  return true;
}

std::vector<std::shared_ptr<tcpConn>> tcpConnMapT::snapshot() {
  std::lock_guard lk(mu);
  std::vector<std::shared_ptr<tcpConn>> out;
  out.reserve(m.size());
  for (auto& [k, c] : m) out.push_back(c);
  return out;
}

size_t tcpConnMapT::size() {
  std::lock_guard lk(mu);
  return m.size();
}

}  // namespace core
