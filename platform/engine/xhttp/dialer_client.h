// The dialer client of XHTTP: one HTTP transport with its carrier
// connections, shared by many proxied connections, with the first-response
// watchdog and the connections it tracks.
//
// HTTP/2 carrier connections are registered (`Track`) so that the client
// knows when one last heard from the server.  When a download or streaming
// request got its connection and then, within `firstResponseTimeout`, saw
// neither its response headers nor one byte on any tracked connection, the
// watchdog marks the client closed, logs a warning, calls the process-wide
// hook, cancels the request and closes every tracked connection.  A limit
// of 0 means no watchdog (every carrier but REALITY over HTTP/2).
//
// Thread-safety: every method from any thread.  The request task and the
// watchdog decide who owns a request's outcome through one atomic flag.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/time.h"
#include "platform/engine/task_set.h"
#include "platform/engine/xhttp/roundtrip.h"

namespace engine::xhttp {

// Settings read at every use (tests set them short).
extern std::atomic<base::Duration> xhttpHandshakeTimeout;       // 15 s
extern std::atomic<base::Duration> xhttpFirstResponseTimeout;   // 10 s
extern std::atomic<int32_t> xhttpH2StreamWindow;                // 0: the stack's default
// Re-runs of closeIdle after the first: 250 ms, 1 s, 2 s, 8 s.  Written
// only before dials start.
extern std::vector<base::Duration> xhttpCloseIdleDelays;

// Told about each watchdog expiry: the traced context of the request (every
// value of the dial context is there) and when the request got its
// connection.  Runs on the timer task; must return promptly.
using FirstResponseWatchdogHook = std::function<void(const base::Context&, base::TimePoint)>;
// Installs `hook` (nullptr empties the slot); gives the previous one.
FirstResponseWatchdogHook SetFirstResponseWatchdogHook(FirstResponseWatchdogHook hook);

// The response reader of one request: waits for the body, or for the
// request's failure.
class WaitReadCloser : public StreamBody {
 public:
  base::IoResult Read(std::span<uint8_t> buf) override;
  base::Error Close() override;
  base::Error SetReadDeadline(base::Deadline d) override;
  void Set(std::unique_ptr<StreamBody> body);
  // Keeps `err` for Read unless it is empty or a cancellation, then closes.
  void fail(base::Error err);
  // Run by a Close that comes before the body or the request's failure
  // (nobody will read the response).  Set once, before the reader is handed
  // out.
  void OnAbandon(std::function<void()> fn) { abandon_ = std::move(fn); }

 private:
  const base::SignalPtr wait_ = base::Signal::Make();
  std::mutex mu_;
  std::function<void()> abandon_;       // guarded by mu_ once handed out
  std::shared_ptr<StreamBody> reader_;  // guarded by mu_
  base::Error err_;                     // guarded by mu_
  base::Deadline deadline_;             // guarded by mu_
};

class DialerClient : public std::enable_shared_from_this<DialerClient> {
 public:
  // The request tasks run on `tasks` (when given).
  DialerClient(std::shared_ptr<HTTPTransport> transport, std::string httpVersion, base::Duration firstResponseTimeout,
               TaskSetPtr tasks = nullptr)
      : transport_(std::move(transport)), httpVersion_(std::move(httpVersion)),
        firstResponseTimeout_(firstResponseTimeout), tasks_(std::move(tasks)) {}

  struct Opened {
    std::shared_ptr<WaitReadCloser> reader;
    base::NetAddr remote, local;
    base::Error err;
  };
  // Starts one request (download or streaming; `uploadOnly` for the upload
  // request of stream-up) and returns once it got its connection or failed,
  // or with `ctx`'s error when `ctx` ends first (the request is then
  // cancelled).  Once it got its connection the request outlives `ctx`: a
  // failed build, the watchdog and closing its reader before the response
  // came cancel it.
  Opened OpenStream(const base::Context& ctx, Request req, bool uploadOnly);
  // One upload request of packet-up; waits for its response.
  base::Error PostPacket(const base::Context& ctx, Request req, const base::SignalPtr& written);

  bool IsClosed() const { return closed_.load(); }
  void MarkClosed() { closed_.store(true); }
  const std::string& HTTPVersion() const { return httpVersion_; }
  base::Duration FirstResponseTimeout() const { return firstResponseTimeout_; }
  const std::shared_ptr<HTTPTransport>& Transport() const { return transport_; }

  // Registers an HTTP/2 carrier connection; the result reads and closes
  // through the registration.
  base::StreamConnPtr Track(base::StreamConnPtr conn);
  size_t TrackedCount() const;
  // No tracked connection read a byte at or after `t`.
  bool silentSince(base::TimePoint t) const;
  // Closes every tracked connection.
  void killConns();
  // Closes the transport's idle connections now and again after each of
  // xhttpCloseIdleDelays.
  void closeIdle();
  // Marks the client closed and closes every connection of its transport
  // (the requests on them fail): its instance is closing.
  void CloseAll();

  class Tracked;

 private:
  friend class Tracked;
  void untrack(Tracked* c);

  const std::shared_ptr<HTTPTransport> transport_;
  const std::string httpVersion_;
  const base::Duration firstResponseTimeout_;
  const TaskSetPtr tasks_;
  std::atomic<bool> closed_{false};
  mutable std::mutex connsMu_;
  std::set<Tracked*> conns_;  // guarded by connsMu_
};

// "10s", "300ms", "1.5s": a duration as the log writes it.
std::string DurationText(base::Duration d);

}  // namespace engine::xhttp
