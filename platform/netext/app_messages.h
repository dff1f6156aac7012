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
// Framing: the request is a 4-byte big-endian length and that many bytes
// (at most 1 MiB); the answer is one byte (0 = no reply, 1 = reply), and for
// a reply a 4-byte big-endian length and the bytes.
//
// Thread-safety: connections are served one at a time on the server's own
// thread; the handler runs there and may answer from another thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/result.h"
#include "platform/netext/provider.h"

namespace netext {

inline constexpr size_t kMaxAppMessage = 1 << 20;

class AppMessageServer {
 public:
  using Handler = std::function<void(Bytes message, ReplyHandler reply)>;
  // Makes the folder of `path` (0755) when missing; refuses a folder that is
  // not owned by root or this process's user, or that group or others may
  // write to.
  static base::Result<std::unique_ptr<AppMessageServer>> Listen(const std::string& path, std::vector<uid_t> allowedUids,
                                                                Handler handler);
  ~AppMessageServer();
  void Close();
  const std::string& path() const { return path_; }
  // Connections refused for their credentials so far.
  int refused() const { return refused_.load(); }

 private:
  AppMessageServer(int fd, std::string path, std::vector<uid_t> allowed, Handler h);
  void run();
  void serve(int fd);
  bool allowed(uid_t uid) const;
  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::vector<uid_t> allowed_;
  Handler handler_;
  std::atomic<int> refused_{0};
  std::atomic<bool> closed_{false};
  std::thread th_;
};

// Sends one message and waits for the answer.
base::Result<std::optional<Bytes>> SendAppMessage(const std::string& path, const Bytes& message,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace netext
