// The HTTP/2 connection multiplexer in front of an outbound: sessions,
// which session a stream joins, and each stream's request and status.
#include "platform/singbox/mux_client.h"

#include <algorithm>
#include <mutex>

#include "platform/base/netaddr.h"
#include "platform/singbox/h2mux.h"

namespace singbox {

namespace {

constexpr int kMuxDefaultConnections = 4;
constexpr int kMuxDefaultMinStreams = 4;
constexpr uint8_t kMuxStatusOK = 0;
constexpr size_t kMuxReasonMax = 4096;

struct MuxSession {
  std::shared_ptr<H2MuxSession> h2;
  int streams = 0;  // open streams; guarded by the outbound's lock
};

// One stream: its request went out with the open; the first read takes
// the server's status.
class MuxStreamConn : public base::StreamConn {
 public:
  MuxStreamConn(base::StreamConnPtr inner, std::function<void()> onClose)
      : inner_(std::move(inner)), onClose_(std::move(onClose)) {}
  ~MuxStreamConn() override { Close(); }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard l(statusMu_);
    if (!statusErr_ && !statusRead_) statusErr_ = readStatus();
    if (statusErr_) return {0, statusErr_};
    return inner_->Read(buf);
  }
  base::IoResult Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    base::Error e = inner_->Close();
    if (onClose_) onClose_();
    return e;
  }
  base::Error CloseRead() override { return inner_->CloseRead(); }
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return inner_->SetWriteDeadline(d); }

 private:
  base::Error readStatus() {
    uint8_t status = 0;
    auto r = base::ReadFull(*inner_, {&status, 1});
    if (r.err) return r.err;
    statusRead_ = true;
    if (status == kMuxStatusOK) return {};
    // A refusal: its reason, as an unsigned varint length and the text.
    uint64_t len = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (auto rr = base::ReadFull(*inner_, {&b, 1}); rr.err) return base::NewError("mux: the server refused the stream");
      len |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    std::string reason(static_cast<size_t>(std::min<uint64_t>(len, kMuxReasonMax)), '\0');
    if (!reason.empty()) {
      if (auto rr = base::ReadFull(*inner_, {reinterpret_cast<uint8_t*>(reason.data()), reason.size()}); rr.err)
        reason.clear();
    }
    return base::NewError("mux: the server refused the stream" + (reason.empty() ? "" : ": " + reason));
  }

  const base::StreamConnPtr inner_;
  const std::function<void()> onClose_;
  std::atomic<bool> closed_{false};
  std::mutex statusMu_;
  bool statusRead_ = false;  // guarded by statusMu_
  base::Error statusErr_;    // guarded by statusMu_
};

class MuxOutbound : public Outbound, public std::enable_shared_from_this<MuxOutbound> {
 public:
  MuxOutbound(OutboundPtr inner, const MultiplexOptions& o) : inner_(std::move(inner)) {
    maxStreams_ = o.maxStreams;
    maxConnections_ = o.maxConnections;
    minStreams_ = o.minStreams;
    if (maxStreams_ == 0 && maxConnections_ == 0 && minStreams_ == 0) {
      maxConnections_ = kMuxDefaultConnections;
      minStreams_ = kMuxDefaultMinStreams;
    }
  }
  const std::string& Type() const override { return inner_->Type(); }
  const std::string& Tag() const override { return inner_->Tag(); }
  std::vector<std::string> Networks() const override { return inner_->Networks(); }

  base::Result<base::StreamConnPtr> DialContext(const base::Context& ctx, const std::string& hostport) override {
    auto req = MuxStreamRequest(hostport);
    if (!req) return req.error();
    // A session that failed since it was offered gets one successor.
    base::Result<std::shared_ptr<MuxSession>> s = base::ErrClosed();
    base::Result<base::StreamConnPtr> c = base::ErrClosed();
    for (int attempt = 0; attempt < 2; ++attempt) {
      s = offer(ctx);
      if (!s) return s.error();
      c = (*s)->h2->Open(true);
      if (c) {
        if (auto w = (*c)->Write(*req); w.err) {
          (*c)->Close();
          c = w.err;
        }
      }
      if (c) break;
      release(*s);
      if (!(*s)->h2->Closed()) break;
    }
    if (!c) return c.error();
    std::weak_ptr<MuxOutbound> self = weak_from_this();
    std::weak_ptr<MuxSession> ws = *s;
    return base::StreamConnPtr(std::make_shared<MuxStreamConn>(*c, [self, ws] {
      auto o = self.lock();
      auto sess = ws.lock();
      if (o && sess) o->release(sess);
    }));
  }

  base::Result<base::PacketConnPtr> ListenPacket(const base::Context& ctx, const std::string& hostport) override {
    return inner_->ListenPacket(ctx, hostport);
  }

 private:
  // The session the next stream joins (counted in), opened when needed.
  // Sessions open one at a time, so that dials arriving together share the
  // one that opens first.
  base::Result<std::shared_ptr<MuxSession>> offer(const base::Context& ctx) {
    if (auto s = pick()) return s;
    std::lock_guard opening(openMu_);
    if (auto s = pick()) return s;
    // A new session: one connection through the outbound to the
    // multiplexer's destination.
    // Shared by streams to come: none of this stream's own values.
    auto conn = inner_->DialContext(base::WithValue(ctx, &connContextKey, ConnContextFn{}), kMuxDestination);
    if (!conn) return conn.error();
    const uint8_t hello[2] = {kMuxVersion, kMuxKindH2};
    if (auto w = (*conn)->Write(hello); w.err) {
      (*conn)->Close();
      return w.err;
    }
    auto h2 = H2MuxSession::New(*conn);
    if (!h2) {
      (*conn)->Close();
      return h2.error();
    }
    auto s = std::make_shared<MuxSession>();
    s->h2 = std::move(*h2);
    s->streams = 1;
    std::lock_guard l(mu_);
    sessions_.push_back(s);
    return s;
  }

  // An open session that takes one more stream (counted in), or none.
  std::shared_ptr<MuxSession> pick() {
    std::lock_guard l(mu_);
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [](const std::shared_ptr<MuxSession>& s) { return s->h2->Closed(); }),
                    sessions_.end());
    std::shared_ptr<MuxSession> least;
    for (const auto& s : sessions_)
      if (!least || s->streams < least->streams) least = s;
    if (!least || !takes(*least)) return nullptr;
    ++least->streams;
    return least;
  }

  // Whether a session that already exists takes one more stream; the
  // caller holds mu_.
  bool takes(const MuxSession& s) const {
    if (s.streams == 0) return true;
    if (maxStreams_ > 0) return s.streams < maxStreams_;
    return s.streams < minStreams_ || static_cast<int>(sessions_.size()) >= maxConnections_;
  }

  // A stream of `s` ended.
  void release(const std::shared_ptr<MuxSession>& s) {
    std::lock_guard l(mu_);
    if (s->streams > 0) --s->streams;
  }

  const OutboundPtr inner_;
  int maxStreams_ = 0, maxConnections_ = 0, minStreams_ = 0;
  std::mutex openMu_;  // held while a session opens
  std::mutex mu_;
  std::vector<std::shared_ptr<MuxSession>> sessions_;  // guarded by mu_
};

}  // namespace

base::Result<std::vector<uint8_t>> MuxStreamRequest(const std::string& hostport) {
  auto hp = base::SplitHostPort(hostport);
  if (!hp) return hp.error();
  const auto& [host, portText] = *hp;
  int port = 0;
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoi(portText)) > 65535)
    return base::Errorf("mux: bad port in {:?}", hostport);
  std::vector<uint8_t> out = {0, 0};  // flags: a TCP stream
  if (auto ip = base::IPAddr::Parse(host)) {
    if (ip->Is4()) {
      const uint32_t v = ip->V4Value();
      out.insert(out.end(), {1, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    } else {
      out.push_back(4);
      out.insert(out.end(), ip->Bytes16().begin(), ip->Bytes16().end());
    }
  } else {
    if (host.empty() || host.size() > 255) return base::Errorf("mux: bad host in {:?}", hostport);
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

OutboundPtr NewMuxOutbound(OutboundPtr inner, const MultiplexOptions& options) {
  return std::make_shared<MuxOutbound>(std::move(inner), options);
}

}  // namespace singbox
