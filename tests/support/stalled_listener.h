// A raw loopback listener with a zero backlog that never accepts: once its
// queue holds one connection, further handshakes stall, so a connect to it
// hangs until its dialler gives up.  Tests of cancellation and deadlines
// use it to hold a dial in progress.
//
// Header-only, so any test binary can use it without linking ztestsupport.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace testsupport {

class StalledListener {
 public:
  using DialFn = std::function<base::Result<base::StreamConnPtr>(const base::Context&, const std::string& addr)>;

  StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 0) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  ~StalledListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;

  // "127.0.0.1:port", or "" when the listener could not be made.
  const std::string& addr() const { return addr_; }
  uint16_t port() const { return port_; }

  // A dial started on a task of its own, with the cancel function of its
  // context.
  struct Pending {
    std::future<base::Result<base::StreamConnPtr>> f;
    base::CancelFunc cancel;
  };
  // Dials with `dial` until a dial stays pending for 300 ms and returns it;
  // nothing when every dial completed (the kernel finished each handshake).
  // Dials that connected are held open, keeping the queue full.
  std::optional<Pending> Hang(const std::function<std::pair<base::Context, base::CancelFunc>()>& makeCtx,
                              const DialFn& dial) {
    for (int i = 0; i < 16; ++i) {
      auto [ctx, cancel] = makeCtx();
      Pending p{std::async(std::launch::async, [dial, ctx = ctx, a = addr_] { return dial(ctx, a); }), cancel};
      if (p.f.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) {
        auto r = p.f.get();
        if (r) held_.push_back(*r);
        continue;
      }
      return p;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string addr_;
  std::vector<base::StreamConnPtr> held_;
};

}  // namespace testsupport
