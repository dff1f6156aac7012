// A small XHTTP server for tests: HTTP/1.1 and HTTP/2 without TLS (put a
// TLS front or nginx before it), the three request shapes of the client:
//   GET  <path><session>        the download of a session
//   POST <path><session>/<seq>  one numbered upload packet
//   POST <path><session>        the streamed upload of a session
//   POST <path>                 both directions in one request
// Each session is handed to `app` on a task of its own as a byte stream
// (reads: the uplink in order; writes: the downlink).
//
// Thread-safety: the accessors may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/sysnet.h"
#include "platform/http/message.h"

namespace engine::xhttp::testing {

struct SeenRequest {
  std::string proto;  // "h2" or "http/1.1"
  std::string method;
  std::string path;
  http::Header header;
};

class XHTTPTestServer {
 public:
  using App = std::function<void(base::StreamConn& session)>;
  struct Options {
    std::string path = "/xh/";
    // HTTP/2: the SETTINGS_MAX_FRAME_SIZE announced (0 = none).
    uint32_t announceMaxFrameSize = 0;
    // Requests whose path holds this text get no answer at all.
    std::string holdPathsWith;
  };

  XHTTPTestServer(App app, Options o);
  explicit XHTTPTestServer(App app) : XHTTPTestServer(std::move(app), Options{}) {}
  ~XHTTPTestServer();
  XHTTPTestServer(const XHTTPTestServer&) = delete;
  XHTTPTestServer& operator=(const XHTTPTestServer&) = delete;

  uint16_t Port() const { return port_; }
  // From now on every new request gets no answer at all (or again one).
  void SetHoldAll(bool hold) { holdAll_.store(hold); }
  int Accepted() const { return accepted_.load(); }
  // Connections still open.
  int Open() const { return open_.load(); }
  std::vector<SeenRequest> Requests() const;
  // The largest DATA frame the server sent on HTTP/2.
  size_t LargestFrame() const { return largestFrame_.load(); }
  // SETTINGS_INITIAL_WINDOW_SIZE of the last HTTP/2 client SETTINGS frame
  // that carried one; -1 before any.
  int64_t ClientStreamWindow() const { return clientWindow_.load(); }

  struct Session;
  struct Impl;

 private:
  void serve(base::StreamConnPtr c);
  std::shared_ptr<Session> session(const std::string& id);
  void record(SeenRequest r);
  void startApp(const std::shared_ptr<Session>& s);

  const App app_;
  const Options opts_;
  std::unique_ptr<base::TCPListener> ln_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<size_t> largestFrame_{0};
  std::atomic<int64_t> clientWindow_{-1};
  std::atomic<bool> holdAll_{false};
  bool holds(const std::string& path) const;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;                         // guarded by mu_
  std::vector<base::StreamConnPtr> conns_;                   // guarded by mu_
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // guarded by mu_
  std::vector<std::shared_ptr<Session>> all_;                // guarded by mu_
  std::vector<SeenRequest> seen_;                            // guarded by mu_

  friend struct Impl;
};

// App helpers: the first byte of a session picks what the server does.
//  'D' + 8-byte big-endian count: the server sends that many pattern bytes.
//  'U' + 8-byte count: the server reads that many bytes and answers their
//      SHA-256.
//  'E': echo until the uplink ends.
void PatternApp(base::StreamConn& s);
// The byte at offset `i` of a 'D' download.
inline uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 131 + (i >> 11)) & 0xff); }

}  // namespace engine::xhttp::testing
