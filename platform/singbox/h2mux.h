// The client side of the platform's HTTP/2 multiplexer: one HTTP/2 client
// connection over an outbound's transport connection, each stream one
// CONNECT request whose request body is the upload and whose response body
// is the download.
//
//   auto s = singbox::H2MuxSession::New(conn);        // conn: the transport
//   auto c = (*s)->Open(/*tcp=*/true);                 // a stream
//   (*c)->Write(...); (*c)->Read(...);
//   (*c)->Close();                                     // never waits
//
// Closing a TCP stream is graceful: the upload is ended, the close waits (in
// the background) until the HTTP/2 layer took it, confirms with a PING that
// the server has everything sent so far, lingers while the server still
// shows progress (upload taken, connection-level WINDOW_UPDATE frames), and
// only then resets the stream.  Each close ends with one outcome:
// "server-ended", "upload-reset", "confirm-failed", "linger-reset",
// "linger-ended" or "linger-cap".  A UDP stream resets at once, in the
// background.  Reads of a closed stream fail at once with ErrClosed; a
// stream's read deadline holds (writes only wait for room in the upload
// buffer).
//
// Thread-safety: a session and its streams may be used from any threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/time.h"

namespace singbox {

// The graceful close's timings.  The client always runs the defaults; tests
// shorten them.
struct H2MuxCloseTuning {
  base::Duration uploadWait = std::chrono::seconds(30);      // the upload taken, or the server ended
  base::Duration confirmTimeout = std::chrono::seconds(30);  // the PING's answer
  base::Duration idleWindow = std::chrono::seconds(1);       // no progress this long ends the linger
  base::Duration lingerCap = std::chrono::seconds(10);       // the longest linger after the confirmation
  base::Duration tick = std::chrono::milliseconds(50);       // the linger's check period
  // Told each close's outcome and how long the close took.
  std::function<void(const std::string& outcome, base::Duration took)> report;
};
// nullptr restores the defaults.
void SetH2MuxCloseTuning(std::shared_ptr<const H2MuxCloseTuning> t);
std::shared_ptr<const H2MuxCloseTuning> H2MuxCloseTuningNow();

// The session's transport connection, watching what the server sends for
// connection-level WINDOW_UPDATE frames (credit for more upload).
class H2MuxCreditConn : public base::StreamConn {
 public:
  explicit H2MuxCreditConn(base::StreamConnPtr conn);
  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  base::Error CloseRead() override { return conn_->CloseRead(); }
  base::Error CloseWrite() override { return conn_->CloseWrite(); }
  base::NetAddr LocalAddr() const override { return conn_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return conn_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return conn_->SetWriteDeadline(d); }

  // The latest connection-level WINDOW_UPDATE (the creation time at first).
  base::TimePoint CreditAt() const;
  // Parses `data` as the next bytes of the server's frames.
  void Observe(std::span<const uint8_t> data);

 private:
  base::StreamConnPtr conn_;
  std::atomic<int64_t> creditAt_;
  // Frame parse state, touched only by the session's one reader.
  uint8_t hdr_[9] = {};
  int hdrN_ = 0;
  uint32_t left_ = 0;
  bool wu_ = false;
  int incN_ = 0;
};

class H2MuxSession {
 public:
  // Starts the session's HTTP/2 client connection over `conn`.
  static base::Result<std::shared_ptr<H2MuxSession>> New(base::StreamConnPtr conn);
  virtual ~H2MuxSession() = default;
  // A new stream (its setup completes in the background; reads wait for
  // it).  `tcp`: closes gracefully.
  virtual base::Result<base::StreamConnPtr> Open(bool tcp) = 0;
  // An HTTP/2 PING, answered or failed (ctx's end included).
  virtual base::Error Ping(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  // The connection failed or was closed: no stream opens any more.
  virtual bool Closed() const = 0;
};

}  // namespace singbox
