/*
 * Turns destinations into address bytes and back, dials with retries, and wraps streams so that
 * bytes can be put in front of what is read or written. PrefixConn serves stored bytes before it
 * reads the connection; HeaderFirstConn holds a request header until the first write or a Flush
 * takes it along. SendHeaderWithFirstData drives the latter from an uplink pipe. The wrappers
 * guard their stored bytes with a mutex but release it before network calls, so a slow peer does
 * not hold it.
 */
#include "platform/engine/proto_util.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <thread>

#include "platform/engine/flow.h"
#include "platform/engine/pipe.h"

namespace engine {

RetryPolicy dialRetryPolicy;

// High byte first: 443 is 0x01BB and is written as 1, 187.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

namespace {
void appendIP(std::string& out, const base::IPAddr& ip) {
  if (ip.Is4()) {
    uint32_t v = ip.V4Value();
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  } else {
    out.append(reinterpret_cast<const char*>(ip.Bytes16().data()), 16);
  }
}
}  // namespace

// The host "a.io" with port 443 becomes 3, 4, the four letters, 1, 187: eight bytes. The name's
// length has to fit one byte, and it is checked before anything is appended, so a failure leaves
// `out` unchanged.
base::Error AppendSocksAddr(std::string& out, const Destination& d) {
  if (auto ip = d.IP()) {
    out.push_back(ip->Is4() ? 1 : 4);
    appendIP(out, *ip);
  } else {
    if (d.host.size() > 255) return base::NewError("domain name too long");
    out.push_back(3);
    out.push_back(static_cast<char>(d.host.size()));
    out += d.host;
  }
  PutU16(out, d.port);
  return {};
}

// The same host and port become 1, 187, 2, 4 and the four letters. The type numbers differ from
// the SOCKS form, so the two are not interchangeable. The port goes in before the length check and
// stays in `out` after a failure.
base::Error AppendPortThenAddr(std::string& out, const Destination& d) {
  PutU16(out, d.port);
  if (auto ip = d.IP()) {
    out.push_back(ip->Is4() ? 1 : 3);
    appendIP(out, *ip);
  } else {
    if (d.host.size() > 255) return base::NewError("domain name too long");
    out.push_back(2);
    out.push_back(static_cast<char>(d.host.size()));
    out += d.host;
  }
  return {};
}

// n is the offset of the port. Every case checks the length with the two port bytes included (1 +
// 4 + 2 = 7 for IPv4), so the read after the switch stays in bounds. For a four-letter name n is 6
// and `used` becomes 8. `used` is written only on success.
base::Result<Destination> ParseSocksAddr(std::span<const uint8_t> in, size_t* used, Network net) {
  if (in.empty()) return base::NewError("address: short");
  Destination d;
  d.network = net;
  size_t n = 0;
  switch (in[0]) {
    case 1:
      if (in.size() < 7) return base::NewError("address: short");
      d.host = base::IPAddr::V4(in[1], in[2], in[3], in[4]).String();
      n = 5;
      break;
    case 4:
      if (in.size() < 19) return base::NewError("address: short");
      d.host = base::IPAddr::V6(in.data() + 1).String();
      n = 17;
      break;
    case 3: {
      if (in.size() < 2) return base::NewError("address: short");
      size_t l = in[1];
      if (l == 0 || in.size() < 2 + l + 2) return base::NewError("address: short");
      d.host.assign(reinterpret_cast<const char*>(in.data() + 2), l);
      n = 2 + l;
      break;
    }
    default:
      return base::NewError("address: unknown type");
  }
  d.port = static_cast<uint16_t>(in[n] << 8 | in[n + 1]);
  *used = n + 2;
  return d;
}

// Stored bytes are returned alone, even if they do not fill the buffer; topping up from the
// connection could block while data is already at hand.
base::IoResult PrefixConn::Read(std::span<uint8_t> buf) {
  {
    std::lock_guard lk(mu_);
    if (!ahead_.empty()) {
      size_t n = std::min(buf.size(), ahead_.size());
      std::memcpy(buf.data(), ahead_.data(), n);
      ahead_.erase(0, n);
      return {n, {}};
    }
  }
  return c_->Read(buf);
}

base::IoResult PrefixConn::ReadScatter(std::span<const std::span<uint8_t>> bufs) {
  if (bufs.empty()) return {};
  bool aheadLeft;
  {
    std::lock_guard lk(mu_);
    aheadLeft = !ahead_.empty();
  }
  // Read takes the lock itself, so it is called after the block above has released it.
  if (!scatter_ || aheadLeft) return Read(bufs.front());
  return scatter_->ReadScatter(bufs);
}

// Stored bytes count as readable. Waiting on the connection would stall if the peer has nothing
// more to send.
void PrefixConn::WaitReadable() {
  {
    std::lock_guard lk(mu_);
    if (!ahead_.empty()) return;
  }
  base::WaitReadable(*c_);
}

base::Result<base::StreamConnPtr> DialWithRetry(const base::Context& ctx, OutboundDialer& dialer,
                                                const Destination& server, bool singleDial) {
  // Copied once, so a change of the setting does not affect a loop already running.
  RetryPolicy p = dialRetryPolicy;
  singleDial = singleDial || SingleDial(ctx);
  int attempts = singleDial ? 1 : std::max(1, p.attempts);
  std::vector<std::string> errs;
  for (int i = 0; i < attempts; ++i) {
    auto c = dialer.DialStream(ctx, server);
    if (c) return c;
    std::string t = c.error().Text();
    // Equal texts are listed once, so five identical refusals give one entry.
    if (std::find(errs.begin(), errs.end(), t) == errs.end()) errs.push_back(t);
    // The pause after attempt i grows by one step each time.
    if (ctx.IsDone() || (i > 0 && !singleDial && ctx.WaitFor(p.step * i))) break;
  }
  std::string all;
  for (auto& e : errs) all += (all.empty() ? "" : " | ") + e;
  static const base::Error& kAll = *new base::Error(base::errors::Sentinel("all retry attempts failed"));
  base::Error retry = base::WithCause(fmt::format("all retry attempts failed: [{}]", all), kAll);
  return base::Wrap("failed to find an available destination", retry);
}

base::Result<Destination> FlowTarget(const base::Context& ctx) {
  auto f = FlowFromContext(ctx);
  if (!f) return base::NewError("no flow target");
  return f->target;
}

base::Result<std::string> ReadUntil(base::StreamConn& c, std::string_view delim, size_t limit, std::string* rest) {
  std::string got;
  uint8_t buf[1024];
  while (got.size() < limit) {
    auto r = c.Read({buf, std::min(sizeof buf, limit - got.size())});
    if (r.err) return r.err;
    got.append(reinterpret_cast<char*>(buf), r.n);
    // Searches everything read so far, so a delimiter split over two reads is found. With
    // delimiter "##" and "ab##cd" read, `at` is 2, `rest` gets "cd" and "ab##" is returned; the
    // tail is copied out before the resize cuts it off.
    size_t at = got.find(delim);
    if (at != std::string::npos) {
      *rest = got.substr(at + delim.size());
      got.resize(at + delim.size());
      return got;
    }
  }
  return base::NewError("response header too long");
}

base::IoResult HeaderFirstConn::Write(std::span<const uint8_t> d) {
  std::unique_lock lk(mu_);
  if (!header_.empty()) {
    std::string all = std::move(header_);
    header_.clear();
    const size_t head = all.size();
    all.append(reinterpret_cast<const char*>(d.data()), d.size());
    lk.unlock();
    auto r = c_->Write({reinterpret_cast<const uint8_t*>(all.data()), all.size()});
    if (!r.err) return {d.size(), {}};
    // The count is of the caller's bytes; what did not leave of the header
    // still goes first.
    if (r.n >= head) return {std::min(r.n, all.size()) - head, r.err};
    lk.lock();
    header_ = all.substr(r.n, head - r.n);
    return {0, r.err};
  }
  lk.unlock();
  return c_->Write(d);
}

base::IoResult HeaderFirstConn::WriteGather(std::span<const std::span<const uint8_t>> parts) {
  {
    std::unique_lock lk(mu_);
    if (!header_.empty()) {
      // The first write: header and data in one piece.
      lk.unlock();
      // The lock is released by now because Write takes mu_ itself, and a std::mutex must not be
      // locked twice by one thread.
      std::string all;
      for (auto p : parts) all.append(reinterpret_cast<const char*>(p.data()), p.size());
      return Write({reinterpret_cast<const uint8_t*>(all.data()), all.size()});
    }
  }
  return base::WriteGathered(*c_, parts);
}

// Does nothing once a write has taken the header. After a failed send the unsent rest is kept, so
// a later call goes on from there.
base::Error HeaderFirstConn::Flush() {
  std::unique_lock lk(mu_);
  if (header_.empty()) return {};
  std::string h = std::move(header_);
  header_.clear();
  lk.unlock();
  auto r = c_->Write({reinterpret_cast<const uint8_t*>(h.data()), h.size()});
  if (r.err && r.n < h.size()) {
    lk.lock();
    header_ = h.substr(r.n);
  }
  return r.err;
}

// The header is sent even when the uplink ended or failed without data; only then is the uplink's
// result looked at. A timeout merely means the client has not spoken yet and counts as success.
base::Error SendHeaderWithFirstData(Reader& uplink, base::StreamConn& conn, const std::function<base::Error()>& flush) {
  MultiBuffer first;
  base::Error e = uplink.ReadMultiBufferTimeout(first, kFirstDataWait);
  if (MultiBufferHasData(first)) {
    std::string body;
    for (auto& b : first) {
      if (b) body.append(reinterpret_cast<const char*>(b->Data()), b->Len());
    }
    if (auto w = conn.Write({reinterpret_cast<const uint8_t*>(body.data()), body.size()}); w.err) return w.err;
  } else if (base::Error f = flush()) {
    return f;
  }
  if (!e || base::errors::Is(e, ErrReadTimeout())) return {};
  if (base::errors::Is(e, base::ErrEOF())) {
    // Comes after the flush above, since nothing can be sent once the write side is closed.
    conn.CloseWrite();
    return {};
  }
  return e;
}

}  // namespace engine
