/*
 * Wraps a QUIC stream, or a numbered share of a connection's datagrams, as an ordinary stream
 * connection. Stream data goes straight through, apart from the frame type a client puts before
 * its first write. Datagrams take two paths: outgoing ones go directly to the connection with the
 * session id stamped in, incoming ones pass from Run through feed into the session's queue, where
 * Read waits. The manager's map holds raw pointers, so the sessions own the manager and leave the
 * map, under its lock, before they are destroyed.
 */
#include "platform/engine/hysteria/conn.h"

#include <cstring>

#include "platform/engine/hysteria/protocol.h"

namespace engine::hysteria {

// ---- InterConn ----

InterConn::InterConn(QuicStreamPtr stream, bool client, std::function<void()> onClose)
    : stream_(std::move(stream)), client_(client), onClose_(std::move(onClose)) {}

InterConn::~InterConn() { Close(); }

base::IoResult InterConn::Read(std::span<uint8_t> buf) { return stream_->Read(buf); }
base::IoResult InterConn::ReadScatter(std::span<const std::span<uint8_t>> bufs) { return stream_->ReadScatter(bufs); }

base::IoResult InterConn::Write(std::span<const uint8_t> data) {
  // Counted before anything reaches the stream so that Close can tell whether a write is in
  // progress; the local guard takes the count back on every return path.
  writing_.fetch_add(1);
  struct done {
    std::atomic<int>& w;
    ~done() { w.fetch_sub(1); }
  } d{writing_};
  if (client_.load()) {
    std::lock_guard lk(mu_);
    // Checked again under the lock, since another writer may have sent the prefix while this one
    // waited. The type and the data go out in one write, and client_ is cleared only on success,
    // so after an error the next write sends the prefix again. The returned count leaves out the
    // prefix: 10 bytes of data report 10.
    if (client_.load()) {
      std::vector<uint8_t> out;
      out.reserve(data.size() + 2);
      AppendVarint(out, kTCPRequestFrame);
      out.insert(out.end(), data.begin(), data.end());
      auto r = stream_->Write(out);
      if (r.err) return {0, r.err};
      client_.store(false);
      return {data.size(), {}};
    }
  }
  return stream_->Write(data);
}

base::Error InterConn::Close() {
  base::Error err;
  bool ran = false;
  std::call_once(closeOnce_, [&] {
    ran = true;
    const bool busy = writing_.load() > 0;
    if (busy) stream_->CancelWrite(0);
    stream_->CancelRead(0);
    if (!busy) {
      err = stream_->CloseWrite();
      // A write that started after the first check may have met the closing stream; the sending
      // side is then reset as for a busy close, and the error of the graceful end is dropped.
      if (writing_.load() > 0) {
        stream_->CancelWrite(0);
        err = {};
      }
    }
    if (onClose_) onClose_();
  });
  return ran ? err : base::Error();
}

base::Error InterConn::CloseRead() {
  stream_->CancelRead(0);
  return {};
}

base::Error InterConn::CloseWrite() { return stream_->CloseWrite(); }
base::NetAddr InterConn::LocalAddr() const { return stream_->Conn()->LocalAddr(); }
base::NetAddr InterConn::RemoteAddr() const { return stream_->Conn()->RemoteAddr(); }
base::Error InterConn::SetReadDeadline(base::Deadline d) { return stream_->SetReadDeadline(d); }
base::Error InterConn::SetWriteDeadline(base::Deadline d) { return stream_->SetWriteDeadline(d); }

// ---- InterUdpConn ----

InterUdpConn::InterUdpConn(std::shared_ptr<UdpSessionManager> mgr, QuicConnPtr conn, uint32_t id)
    : mgr_(std::move(mgr)), conn_(std::move(conn)), id_(id), last_(base::Now()) {}

InterUdpConn::~InterUdpConn() { Close(); }

base::IoResult InterUdpConn::Read(std::span<uint8_t> buf) {
  auto d = ch_.Recv();
  if (!d) return {0, base::ErrEOF()};
  if (d->size() > buf.size()) return {0, base::NewError("short buffer")};
  std::memcpy(buf.data(), d->data(), d->size());
  SetLast();
  return {d->size(), {}};
}

base::IoResult InterUdpConn::Write(std::span<const uint8_t> data) {
  SetLast();
  if (data.size() < 4) return {0, base::NewError("hysteria: a UDP message holds at least its session id")};
  std::vector<uint8_t> out(data.begin(), data.end());
  out[0] = static_cast<uint8_t>(id_ >> 24);
  out[1] = static_cast<uint8_t>(id_ >> 16);
  out[2] = static_cast<uint8_t>(id_ >> 8);
  out[3] = static_cast<uint8_t>(id_);
  if (base::Error e = conn_->SendDatagram(out)) return {0, e};
  return {data.size(), {}};
}

base::Error InterUdpConn::Close() {
  mgr_->closeSession(*this);
  return {};
}

base::NetAddr InterUdpConn::LocalAddr() const { return conn_->LocalAddr(); }
base::NetAddr InterUdpConn::RemoteAddr() const { return conn_->RemoteAddr(); }
size_t InterUdpConn::MaxMessage() const { return 1200 - 3; }

void InterUdpConn::SetLast() {
  std::lock_guard lk(mu_);
  last_ = base::Now();
}

base::TimePoint InterUdpConn::GetLast() const {
  std::lock_guard lk(mu_);
  return last_;
}

// ---- UdpSessionManager ----

void UdpSessionManager::Run() {
  for (;;) {
    auto d = conn_->ReceiveDatagram();
    if (!d) break;
    if (d->size() < 4) continue;
    uint32_t id = (uint32_t{(*d)[0]} << 24) | (uint32_t{(*d)[1]} << 16) | (uint32_t{(*d)[2]} << 8) | (*d)[3];
    feed(id, std::move(*d));
  }
  std::unique_lock lk(mu_);
  closed_ = true;
  for (auto& [id, s] : m_) {
    s->closed_.store(true);
    s->ch_.Close();
  }
  m_.clear();
}

void UdpSessionManager::feed(uint32_t id, std::vector<uint8_t> d) {
  // The shared lock is held across TrySend because closeSession needs the exclusive one to remove
  // a session, which keeps the raw pointer valid here.
  std::shared_lock lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return;
  it->second->ch_.TrySend(std::move(d));  // a full queue drops it
}

base::Result<std::shared_ptr<InterUdpConn>> UdpSessionManager::NewSession() {
  std::unique_lock lk(mu_);
  if (closed_) return base::NewError("closed");
  auto s = std::make_shared<InterUdpConn>(shared_from_this(), conn_, next_);
  m_[next_] = s.get();
  next_++;
  return s;
}

void UdpSessionManager::closeSession(InterUdpConn& s) {
  {
    std::unique_lock lk(mu_);
    if (!s.closed_.exchange(true)) {
      s.ch_.Close();
      m_.erase(s.id_);
    }
  }
  // Outside the lock, and on its own once flag: Run may already have set closed_, yet the
  // session's use must still be given back.
  std::call_once(s.released_, [this] {
    if (onClose_) onClose_();
  });
}

bool UdpSessionManager::Closed() const {
  std::shared_lock lk(mu_);
  return closed_;
}

size_t UdpSessionManager::Sessions() const {
  std::shared_lock lk(mu_);
  return m_.size();
}

}  // namespace engine::hysteria
