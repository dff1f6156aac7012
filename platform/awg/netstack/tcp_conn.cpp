// TCP connections dialled through a network: blocking StreamConns over the
// stack's callbacks.  Received bytes are handed back to the stack's window
// only as the application reads them, and writes stop at the network's
// per-connection buffer size, so one connection never holds more than that
// in either direction.
#include <cerrno>
#include <cstring>
#include <deque>

#include "lwip/tcp.h"
#include "platform/awg/netstack/lwip_addr.h"
#include "platform/awg/netstack/net.h"
#include "platform/awg/netstack/netstate.h"
#include "platform/awg/netstack/stack.h"
#include "platform/base/sync.h"

namespace awg {

using netstack::FromLwip;
using netstack::StackMu;
using netstack::ToLwip;

namespace {

// The state the stack's callbacks reach through tcp_arg.  It keeps itself
// alive (`self`) while a pcb points at it.
struct TCPState {
  // A deliberate cycle: the stack holds a raw pointer to this state, and this reference keeps that
  // pointer valid. Whoever clears pcb must also drop it, or the state and its network stay alive
  // for good.
  std::shared_ptr<TCPState> self;  // set while attached to `pcb`
  struct tcp_pcb* pcb = nullptr;   // guarded by the stack lock
  std::shared_ptr<Net> net;        // keeps the interface alive
  size_t cap = 0;                  // buffer bytes, each direction

  std::mutex mu;  // guards everything below
  base::CondVar cv;
  bool connected = false;
  std::deque<uint8_t> rbuf;
  bool eof = false;       // the far end sent FIN
  bool rclosed = false;   // CloseRead
  bool closed = false;    // Close
  base::Error err;        // a reset or abort
  size_t unacked = 0;     // bytes read by the app, not yet given back to the window
  base::Deadline rdl, wdl;
  base::AddrPort local, remote;
};

// Cuts the pcb loose before it is closed or aborted, so that later stack events can not reach the
// state and tcp_abort does not call onErr. It leaves `self` to the caller, since dropping it here
// could free st while it is in use.
void detach(TCPState* st) {
  // Stack lock held.
  if (!st->pcb) return;
  tcp_arg(st->pcb, nullptr);
  tcp_recv(st->pcb, nullptr);
  tcp_sent(st->pcb, nullptr);
  tcp_err(st->pcb, nullptr);
  st->pcb = nullptr;
}

// A null pbuf is lwIP's sign that the far end has finished sending. Other data is copied into rbuf
// without calling tcp_recved, so the receive window stays smaller by that amount until Read gives
// it back; this is what bounds rbuf.
err_t onRecv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
  auto* st = static_cast<TCPState*>(arg);
  if (!st) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  std::lock_guard<std::mutex> lk(st->mu);
  if (!p || err != ERR_OK) {
    st->eof = true;
  } else {
    if (st->rclosed || st->closed) {
      // No reader will take these bytes, so their window is returned at once; otherwise the sender
      // would stall against a closed window.
      tcp_recved(pcb, p->tot_len);
    } else {
      for (struct pbuf* q = p; q; q = q->next) {
        auto* b = static_cast<const uint8_t*>(q->payload);
        st->rbuf.insert(st->rbuf.end(), b, b + q->len);
      }
    }
    // Returning ERR_OK tells the stack that the callback took the pbuf, so it has to be freed
    // here.
    pbuf_free(p);
  }
  st->cv.notify_all();
  return ERR_OK;
}

// The acknowledged length is not needed: Write works out its room afresh from the pcb, so waking
// it is enough.
err_t onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* st = static_cast<TCPState*>(arg);
  if (!st) return ERR_OK;
  std::lock_guard<std::mutex> lk(st->mu);
  st->cv.notify_all();
  return ERR_OK;
}

// Runs when the stack has dropped the pcb by itself, for example after a reset. It records the
// error for Read, Write or a waiting dial, and releases the state's reference to itself.
void onErr(void* arg, err_t err) {
  auto* st = static_cast<TCPState*>(arg);
  if (!st) return;
  // The pcb is already gone.
  std::shared_ptr<TCPState> keep = std::move(st->self);
  st->pcb = nullptr;
  // `keep` is declared before this lock and so destroyed after it, which matters because it may be
  // the last owner of the state that contains the mutex.
  std::lock_guard<std::mutex> lk(st->mu);
  int code = err == ERR_RST ? ECONNRESET : err == ERR_ABRT ? ECONNABORTED : ECONNREFUSED;
  // A reset during the handshake means that nobody accepts on that port: ERR_RST gives
  // ECONNREFUSED before onConnected has run and ECONNRESET after it.
  if (!st->connected && err == ERR_RST) code = ECONNREFUSED;
  st->err = base::SysErr(st->connected ? "read tcp" : "dial tcp", code);
  st->cv.notify_all();
}

err_t onConnected(void* arg, struct tcp_pcb* pcb, err_t) {
  auto* st = static_cast<TCPState*>(arg);
  if (!st) return ERR_OK;
  std::lock_guard<std::mutex> lk(st->mu);
  st->connected = true;
  // The port was picked by the stack, so the local address is taken from the pcb. It is written
  // before the TCPConn exists, which lets LocalAddr read it without the lock.
  st->local.ip = FromLwip(&pcb->local_ip);
  st->local.port = pcb->local_port;
  st->cv.notify_all();
  return ERR_OK;
}

bool passed(const base::Deadline& d) { return d && base::Clock::now() >= *d; }

class TCPConn : public base::StreamConn {
 public:
  explicit TCPConn(std::shared_ptr<TCPState> st) : st_(std::move(st)) {}
  ~TCPConn() override { Close(); }

  // Blocks until there is data, an end or an error. The order of the checks is part of the
  // behaviour: close and an expired deadline win over buffered data, while buffered data is
  // delivered before EOF or a reset is reported.
  base::IoResult Read(std::span<uint8_t> buf) override {
    size_t n = 0;
    {
      std::unique_lock<std::mutex> lk(st_->mu);
      while (true) {
        if (st_->closed) return {0, base::ErrClosed()};
        if (passed(st_->rdl)) return {0, base::ErrTimeout()};
        if (!st_->rbuf.empty()) break;
        if (st_->rclosed || st_->eof) return {0, base::ErrEOF()};
        if (st_->err) return {0, st_->err};
        if (st_->rdl) {
          st_->cv.wait_until(lk, *st_->rdl);
        } else {
          st_->cv.wait(lk);
        }
      }
      n = std::min(buf.size(), st_->rbuf.size());
      std::copy_n(st_->rbuf.begin(), n, buf.begin());
      st_->rbuf.erase(st_->rbuf.begin(), st_->rbuf.begin() + ptrdiff_t(n));
      st_->unacked += n;
      // Small reads save up their window credit to avoid taking the stack lock each time. With
      // 20000 bytes buffered and reads of 4096, the first three return here and the fourth reaches
      // 16384 and gives it all back. An emptied buffer also gives back, or a sender waiting for
      // window could stall.
      if (st_->unacked < 16384 && !st_->rbuf.empty()) return {n, {}};
    }
    giveBackWindow();
    return {n, {}};
  }

  // Loops until all data is handed to the stack, so success means queued there, not acknowledged
  // by the peer. On close, error or deadline it returns the count already queued.
  base::IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      {
        std::lock_guard<std::mutex> lk(st_->mu);
        if (st_->closed) return {done, base::ErrClosed()};
        if (st_->err) return {done, st_->err};
        if (passed(st_->wdl)) return {done, base::ErrTimeout()};
      }
      size_t wrote = 0;
      bool gone = false;
      base::Deadline wdl;
      {
        std::lock_guard<std::mutex> lk(st_->mu);
        wdl = st_->wdl;
      }
      // Has to come before the stack lock is taken: the queue drains while this waits, and
      // waitForRoom must not be called with that lock held.
      st_->net->waitForRoom(wdl);
      {
        std::lock_guard<std::mutex> lk(StackMu());
        struct tcp_pcb* pcb = st_->pcb;
        if (!pcb) {
          gone = true;
        } else {
          // The used part of the stack's send buffer is what was queued and not yet acknowledged.
          // With a cap of 65536 and 60000 in flight, at most 5536 more bytes are accepted in this
          // round. 0xFFFF is the most that tcp_write's 16-bit length can carry.
          size_t inflight = TCP_SND_BUF - pcb->snd_buf;
          size_t room = inflight >= st_->cap ? 0 : st_->cap - inflight;
          room = std::min<size_t>({room, pcb->snd_buf, data.size() - done, 0xFFFF});
          if (room > 0 && pcb->snd_queuelen < TCP_SND_QUEUELEN - 2 &&
              tcp_write(pcb, data.data() + done, u16_t(room), TCP_WRITE_FLAG_COPY) == ERR_OK) {
            wrote = room;
          }
          tcp_output(pcb);
        }
      }
      if (gone) {
        std::lock_guard<std::mutex> lk(st_->mu);
        return {done, st_->err ? st_->err : base::ErrClosed()};
      }
      done += wrote;
      if (wrote == 0) {
        std::unique_lock<std::mutex> lk(st_->mu);
        auto until = base::Clock::now() + std::chrono::milliseconds(50);
        if (st_->wdl && *st_->wdl < until) until = *st_->wdl;
        // An acknowledgement may arrive after the stack lock was released and before this wait
        // begins, and its wake-up is then missed. The 50 ms limit makes sure that the room is
        // looked at again.
        st_->cv.wait_until(lk, until);
      }
    }
    return {done, {}};
  }

  base::Error Close() override {
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->closed) return {};
      // The flag is set and readers are woken in a scope of its own, because st_->mu must be
      // released before the stack lock is taken.
      st_->closed = true;
      st_->cv.notify_all();
    }
    // Declared before the stack lock, so the reference is released only after that lock is.
    std::shared_ptr<TCPState> keep;
    std::lock_guard<std::mutex> lk(StackMu());
    if (struct tcp_pcb* pcb = st_->pcb) {
      detach(st_.get());
      keep = std::move(st_->self);
      // After detach nothing here points at the pcb any more, so if tcp_close can not go through,
      // the abort is what frees it.
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
    return {};
  }

  // Purely local: buffered bytes are dropped, Read returns EOF from now on, and onRecv discards
  // what still arrives.
  base::Error CloseRead() override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->rclosed = true;
    st_->rbuf.clear();
    st_->cv.notify_all();
    return {};
  }

  // Shuts down only the sending side; Read keeps working until the far end finishes too.
  base::Error CloseWrite() override {
    std::lock_guard<std::mutex> lk(StackMu());
    if (!st_->pcb) return base::ErrClosed();
    tcp_shutdown(st_->pcb, 0, 1);
    return {};
  }

  base::NetAddr LocalAddr() const override { return {"tcp", st_->local.String()}; }
  base::NetAddr RemoteAddr() const override { return {"tcp", st_->remote.String()}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->rdl = d;
    st_->cv.notify_all();
    return {};
  }
  base::Error SetWriteDeadline(base::Deadline d) override {
    std::lock_guard<std::mutex> lk(st_->mu);
    st_->wdl = d;
    st_->cv.notify_all();
    return {};
  }

 private:
  void giveBackWindow() {
    size_t n;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      // The count is taken and zeroed under the state's lock, which is then released before the
      // stack lock, so two readers can not credit the same bytes twice.
      n = st_->unacked;
      st_->unacked = 0;
    }
    std::lock_guard<std::mutex> lk(StackMu());
    if (!st_->pcb || n == 0) return;
    while (n > 0) {
      // tcp_recved takes a 16-bit length, so 70000 bytes go back as 65535 and then 4465.
      u16_t part = u16_t(std::min<size_t>(n, 0xFFFF));
      tcp_recved(st_->pcb, part);
      n -= part;
    }
  }

  std::shared_ptr<TCPState> st_;
};

}  // namespace

// Starts the handshake under the stack lock, then waits on the state's condition variable for
// onConnected, onErr or the context. On failure the pcb is aborted, so no half-open connection
// outlives the call.
base::Result<base::StreamConnPtr> Net::DialContextTCPAddrPort(const base::Context& ctx, base::AddrPort dst) {
  if (closed_) return base::Wrap("dial tcp " + dst.String(), base::ErrClosed());
  auto st = std::make_shared<TCPState>();
  st->net = shared_from_this();
  st->cap = tcpBufBytes_.load();
  st->remote = dst;
  st->remote.ip = dst.ip.Unmap();
  base::IPAddr src = localFor(dst.ip);
  if (!src.Valid() || src.Is4() != st->remote.ip.Is4()) {
    return base::Errorf("dial tcp {}: no local address of that family", dst.String());
  }
  {
    std::lock_guard<std::mutex> lk(StackMu());
    // The network may have closed since the check of closed_ above; under the stack lock the
    // answer can no longer change before the pcb is set up.
    if (!st_ || !st_->added) return base::Wrap("dial tcp " + dst.String(), base::ErrClosed());
    struct tcp_pcb* pcb = tcp_new_ip_type(src.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) return base::Errorf("dial tcp {}: can not allocate tcp pcb", dst.String());
    // Networks share one stack, so the connection is pinned to this network's interface and not
    // left to a route lookup among them.
    tcp_bind_netif(pcb, &st_->nif);
    ip_addr_t la = ToLwip(src), ra = ToLwip(st->remote.ip);
    if (tcp_bind(pcb, &la, 0) != ERR_OK) {
      tcp_abort(pcb);
      return base::Errorf("dial tcp {}: no free local port", dst.String());
    }
    // The receive window starts at the connection's buffer size.
    tcpwnd_size_t wnd = tcpwnd_size_t(std::min<size_t>(st->cap, TCP_WND));
    // Set before tcp_connect so that the SYN already announces this window.
    pcb->rcv_wnd = pcb->rcv_ann_wnd = wnd;
    tcp_nagle_disable(pcb);
    st->pcb = pcb;
    st->self = st;
    tcp_arg(pcb, st.get());
    tcp_recv(pcb, onRecv);
    tcp_sent(pcb, onSent);
    tcp_err(pcb, onErr);
    if (tcp_connect(pcb, &ra, dst.port, onConnected) != ERR_OK) {
      // The callbacks go first, because tcp_abort would otherwise report through onErr to a state
      // that is being given up here.
      detach(st.get());
      st->self.reset();
      tcp_abort(pcb);
      return base::Errorf("dial tcp {}: connect failed", dst.String());
    }
  }
  // The wait below does not watch the context itself, so its end has to wake it. Taking the lock
  // keeps the wake-up from falling between the loop's check and its wait.
  auto stopWatch = base::AfterFunc(ctx, [st] {
    std::lock_guard<std::mutex> lk(st->mu);
    st->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(st->mu);
  base::Deadline dl = ctx.GetDeadline();
  while (!st->connected && !st->err && !ctx.IsDone()) {
    if (dl) {
      st->cv.wait_until(lk, *dl);
    } else {
      st->cv.wait(lk);
    }
  }
  bool ok = st->connected && !st->err;
  base::Error err = st->err;
  lk.unlock();
  stopWatch();
  if (!ok) {
    std::shared_ptr<TCPState> keep;
    {
      std::lock_guard<std::mutex> sl(StackMu());
      // The pcb is null here if onErr has already run. It can also be a connection that was just
      // established as the context ended, and that one is aborted as well.
      if (struct tcp_pcb* pcb = st->pcb) {
        detach(st.get());
        keep = std::move(st->self);
        tcp_abort(pcb);
      }
    }
    if (err) return base::Wrap("dial tcp " + dst.String(), err);
    base::Error cerr = ctx.Err();
    // A passed deadline is reported as a timeout, so that base::IsTimeout recognises it; a plain
    // cancellation keeps the context's error.
    if (base::errors::Is(cerr, base::ErrDeadlineExceeded())) {
      return base::Wrap("dial tcp " + dst.String(), base::ErrTimeout());
    }
    return base::Wrap("dial tcp " + dst.String(), cerr ? cerr : base::ErrCanceled());
  }
  return base::StreamConnPtr(std::make_shared<TCPConn>(st));
}

}  // namespace awg
