// Small pieces the outbound protocols share: address encodings, a
// connection that hands out bytes read ahead first, and the dial retry.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/engine/destination.h"
#include "platform/engine/proxy.h"

namespace engine {

// SOCKS-style address: atyp 1 = IPv4, 3 = domain, 4 = IPv6, then the
// address and the port (big-endian).  Used by SOCKS 5, Trojan and
// Shadowsocks.  Fails for a domain longer than 255 bytes.
base::Error AppendSocksAddr(std::string& out, const Destination& d);
// Parses one from `in`; `used` gets its length.  Bounded by `in`.
base::Result<Destination> ParseSocksAddr(std::span<const uint8_t> in, size_t* used, Network net);

// VLESS/VMess-style: port first (big-endian), then atyp 1 = IPv4,
// 2 = domain, 3 = IPv6, then the address.
base::Error AppendPortThenAddr(std::string& out, const Destination& d);

void PutU16(std::string& out, uint16_t v);

// Hands out `ahead` first, then reads the connection.
class PrefixConn : public base::StreamConn, public base::ScatterReader, public base::ReadWaiter {
 public:
  PrefixConn(base::StreamConnPtr c, std::string ahead)
      : c_(std::move(c)), scatter_(dynamic_cast<base::ScatterReader*>(c_.get())), ahead_(std::move(ahead)) {}
  base::IoResult Read(std::span<uint8_t> buf) override;
  // Once the bytes read ahead are given out, a scattered read of the
  // connection below where it offers one (else one Read into the first).
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override;
  void WaitReadable() override;
  base::IoResult Write(std::span<const uint8_t> d) override { return c_->Write(d); }
  base::Error Close() override { return c_->Close(); }
  base::Error CloseRead() override { return c_->CloseRead(); }
  base::Error CloseWrite() override { return c_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return c_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return c_->SetWriteDeadline(d); }

 protected:
  base::StreamConn& inner() { return *c_; }

 private:
  base::StreamConnPtr c_;
  base::ScatterReader* const scatter_;  // c_'s, when it offers one
  std::mutex mu_;
  std::string ahead_;  // guarded by mu_
};

// A stream whose first write carries the request header in front.  Gathered
// writes reach the connection below as they are (in one step when it
// offers that too).
class HeaderFirstConn : public PrefixConn, public base::GatherWriter {
 public:
  HeaderFirstConn(base::StreamConnPtr c, std::string header) : PrefixConn(c, ""), c_(c), header_(std::move(header)) {}
  base::IoResult Write(std::span<const uint8_t> d) override;
  base::IoResult WriteGather(std::span<const std::span<const uint8_t>> parts) override;
  // Sends the header alone if no write did yet.
  base::Error Flush();

 private:
  base::StreamConnPtr c_;
  std::mutex mu_;
  std::string header_;  // guarded by mu_: sent with the first write
};

// Closes the connection an outbound dialled for a flow when the outbound's
// Process returns, by whatever path: a connection that tasks of its own
// hold (an HTTP/2 stream's reader) would otherwise outlive the flow until
// the server hangs up.
class ConnCloser {
 public:
  explicit ConnCloser(base::StreamConnPtr c) : c_(std::move(c)) {}
  ~ConnCloser() {
    if (c_) c_->Close();
  }
  ConnCloser(const ConnCloser&) = delete;
  ConnCloser& operator=(const ConnCloser&) = delete;

 private:
  base::StreamConnPtr c_;
};

// Waits a moment (kFirstDataWait) for the client's first bytes so they
// leave with the header in one write; a server-first protocol gets the
// header alone.  An uplink that already ended half-closes the connection.
inline constexpr base::Duration kFirstDataWait = base::milliseconds(50);
class Reader;
// `flush` sends the header alone.
base::Error SendHeaderWithFirstData(Reader& uplink, base::StreamConn& conn, const std::function<base::Error()>& flush);
inline base::Error SendHeaderWithFirstData(Reader& uplink, HeaderFirstConn& conn) {
  return SendHeaderWithFirstData(uplink, conn, [&conn] { return conn.Flush(); });
}

// Dial pauses of the retry loop: attempt i (from 0) waits i * step first.
struct RetryPolicy {
  int attempts = 5;
  base::Duration step = base::milliseconds(200);
};
extern RetryPolicy dialRetryPolicy;  // a setting; tests shorten it

// Dials the server through `dialer`: `attempts` tries (1 with single
// dial), pausing as the policy says.  After the last failure:
// "failed to find an available destination" wrapping the attempts'
// errors and the cause "all retry attempts failed".
base::Result<base::StreamConnPtr> DialWithRetry(const base::Context& ctx, OutboundDialer& dialer,
                                                const Destination& server, bool singleDial);

// The destination of the flow in `ctx`, or an error.
base::Result<Destination> FlowTarget(const base::Context& ctx);

// Reads until `delim` (included) or `limit` bytes; the bytes after the
// delimiter that were read too go to `rest`.
base::Result<std::string> ReadUntil(base::StreamConn& c, std::string_view delim, size_t limit, std::string* rest);

}  // namespace engine
