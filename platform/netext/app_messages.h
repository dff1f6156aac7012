// The channel through which the app sends provider messages: a Unix stream
// socket in a root-owned folder.
//
//   auto srv = AppMessageServer::Listen("/run/wendrow/app.sock", {1000}, handler);
//   auto reply = SendAppMessage("/run/wendrow/app.sock", bytes);   // Result<optional<Bytes>>
//
// The server checks the sender's credentials (SO_PEERCRED) as soon as a
// connection is accepted and before anything is read from it: only root,
// the server's own user and the users it was given may send.  A refused
// peer is disconnected unread.
//
// Refusals are logged at most once per interval, with the count of those
// not logged.  A path where another server still listens is not taken over.
//
// Framing: the request is a 4-byte big-endian length and that many bytes
// (at most kMaxAppMessage); the answer is one byte (0 = no reply, 1 = reply,
// 2 = error), and for a reply or an error a 4-byte big-endian length and the
// bytes (an error's are its text).  A longer request is answered with an
// error unread.
//
// Thread-safety: each connection is served on a task of its own, at most
// `maxConnections` at once (more are refused at once), each with its own
// deadline, so a sender that stalls delays nobody else.  Handler calls are
// serialised; the handler may answer from another thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/netext/provider.h"
#include "platform/base/sync.h"

namespace netext {

inline constexpr size_t kMaxAppMessage = 1 << 20;
// Serving a message at least this long ends by giving freed heap memory back
// to the system.
inline constexpr size_t kReturnMemoryAfter = 64 << 10;

struct AppMessageLimits {
  std::chrono::milliseconds readDeadline{5000};    // to receive one whole message
  std::chrono::milliseconds replyDeadline{30000};  // for the handler's answer
  std::chrono::milliseconds writeDeadline{5000};   // to send the answer
  int maxConnections = 32;                         // served at once
  std::chrono::milliseconds refusalLogInterval{10000};
};

class AppMessageServer {
 public:
  using Handler = std::function<void(Bytes message, ReplyHandler reply)>;
  // Makes the folder of `path` (0755) when missing; refuses a folder that is
  // not owned by root or this process's user, or that group or others may
  // write to.
  static base::Result<std::unique_ptr<AppMessageServer>> Listen(const std::string& path, std::vector<uid_t> allowedUids,
                                                                Handler handler, AppMessageLimits limits = {});
  ~AppMessageServer();
  void Close();
  const std::string& path() const { return path_; }
  // Connections refused (credentials or too many at once) so far.
  int refused() const { return refused_.load(); }

 private:
  AppMessageServer(int fd, std::string path, std::vector<uid_t> allowed, Handler h, AppMessageLimits limits);
  void run();
  void serve(int fd);
  void refuse(int fd, const char* why, const ucred& cred);
  bool allowed(uid_t uid) const;
  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::vector<uid_t> allowed_;
  Handler handler_;
  AppMessageLimits limits_;
  std::atomic<int> refused_{0};
  std::atomic<bool> closed_{false};
  std::thread th_;
  std::mutex handlerMu_;
  std::mutex connMu_;
  base::CondVar connCv_;
  std::vector<int> conns_;  // being served
  // Refusal log: when the last line was written, refusals since.
  std::chrono::steady_clock::time_point lastRefusalLog_{};
  int unloggedRefusals_ = 0;
};

// Sends one message and waits for the answer; an error answer is an error.
base::Result<std::optional<Bytes>> SendAppMessage(const std::string& path, const Bytes& message,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace netext
