// Small loopback servers for the connectivity check's tests: an HTTP server
// that answers every request with a fixed reply (or misbehaves on purpose)
// and a UDP responder.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/transport/transport.h"
#include "platform/base/sysnet.h"

namespace connectivity::testing {

// A listener of system UDP sockets on 127.0.0.1 that counts the sockets it
// handed out and that are not closed yet, so a test can wait for the probes
// it started in the background before it ends.
class CountingListener : public config::PacketSocketListener {
 public:
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context&) const override {
    auto s = base::ListenUDP("127.0.0.1:0");
    if (!s) return s.error();
    return base::PacketSocketPtr(std::make_shared<Counted>(*s, open_));
  }
  int open() const { return open_->load(); }
  // Waits until every socket is closed (at most `limit`).  A task started
  // just before may not have opened its socket yet, so the wait lasts at
  // least a short grace period.
  bool WaitIdle(base::Duration limit = std::chrono::seconds(10)) const {
    const auto start = base::Now();
    const auto deadline = start + limit;
    const auto grace = start + std::chrono::milliseconds(100);
    while ((open_->load() > 0 || base::Now() < grace) && base::Now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the task that closed the last one finish its own return.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return open_->load() == 0;
  }

 private:
  class Counted : public base::PacketSocket {
   public:
    Counted(base::PacketSocketPtr s, std::shared_ptr<std::atomic<int>> open) : s_(std::move(s)), open_(std::move(open)) {
      ++*open_;
    }
    ~Counted() override { release(); }
    base::ReadFromResult ReadFrom(std::span<uint8_t> buf) override { return s_->ReadFrom(buf); }
    base::IoResult WriteTo(std::span<const uint8_t> data, const base::AddrPort& to) override {
      return s_->WriteTo(data, to);
    }
    base::Error Close() override {
      base::Error e = s_->Close();
      release();
      return e;
    }
    base::NetAddr LocalAddr() const override { return s_->LocalAddr(); }
    base::Error SetReadDeadline(base::Deadline d) override { return s_->SetReadDeadline(d); }
    base::Error SetWriteDeadline(base::Deadline d) override { return s_->SetWriteDeadline(d); }

   private:
    void release() {
      if (!released_.exchange(true)) --*open_;
    }
    base::PacketSocketPtr s_;
    std::shared_ptr<std::atomic<int>> open_;
    std::atomic<bool> released_{false};
  };
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

// Every listener of a test counts its sockets, so the test can wait for the
// probes it left running in the background (WaitIdle on each, then clear).
inline std::vector<std::shared_ptr<CountingListener>>& ListenersOfTest() {
  static std::vector<std::shared_ptr<CountingListener>> all;
  return all;
}

// A new counting listener, remembered in ListenersOfTest().
inline std::shared_ptr<CountingListener> NewCountingListener() {
  auto l = std::make_shared<CountingListener>();
  ListenersOfTest().push_back(l);
  return l;
}

class HTTPTestServer {
 public:
  enum class Mode {
    kReply204,   // reads the request, answers 204, closes
    kCloseOnly,  // accepts and closes at once
    kHang,       // accepts and says nothing until stopped
  };

  explicit HTTPTestServer(Mode mode = Mode::kReply204) : mode_(mode) {
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln) return;
    ln_ = std::move(*ln);
    addr_ = ln_->Addr();
    th_ = std::thread([this] { acceptLoop(); });
  }
  ~HTTPTestServer() {
    stop_ = true;
    if (ln_) ln_->Close();
    if (th_.joinable()) th_.join();
    // A worker still serving takes mu_ to note its request: it is joined
    // without the lock held.
    std::vector<base::StreamConnPtr> held;
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      held.swap(held_);
      workers.swap(workers_);
    }
    for (auto& c : held) c->Close();
    for (auto& t : workers) t.join();
  }

  bool ok() const { return ln_ != nullptr; }
  std::string address() const { return addr_.String(); }
  uint16_t port() const { return addr_.port; }
  std::string url(const std::string& path = "/generate_204") const { return "http://" + address() + path; }
  int accepted() const { return accepted_.load(); }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      ++accepted_;
      base::StreamConnPtr conn = *c;
      std::lock_guard lk(mu_);
      if (stop_) {
        conn->Close();
        return;
      }
      held_.push_back(conn);
      workers_.emplace_back([this, conn] { serve(conn); });
    }
  }

  void serve(const base::StreamConnPtr& conn) {
    if (mode_ == Mode::kCloseOnly) {
      conn->Close();
      return;
    }
    conn->SetDeadline(base::Now() + std::chrono::seconds(30));
    std::string req;
    uint8_t buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      auto r = conn->Read(buf);
      if (r.n == 0) break;
      req.append(reinterpret_cast<const char*>(buf), r.n);
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    if (mode_ == Mode::kHang) {
      conn->Read(buf);  // until the client or the server closes it
      return;
    }
    static const std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    conn->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
    conn->Close();
  }

  Mode mode_;
  std::unique_ptr<base::TCPListener> ln_;
  base::AddrPort addr_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<base::StreamConnPtr> held_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

// A UDP socket on 127.0.0.1 that records what it receives and, unless
// silent, answers every datagram with a short reply after `delay`.  With
// `dropFirst` it ignores that many datagrams before answering.
class UDPResponder {
 public:
  explicit UDPResponder(bool silent = false, base::Duration delay = base::Duration::zero(), int dropFirst = 0)
      : silent_(silent), delay_(delay), drop_(dropFirst) {
    auto s = base::ListenUDP("127.0.0.1:0");
    if (!s) return;
    sock_ = *s;
    auto ap = base::AddrPort::Parse(sock_->LocalAddr().address);
    if (ap) addr_ = *ap;
    th_ = std::thread([this] { loop(); });
  }
  ~UDPResponder() {
    if (sock_) sock_->Close();
    if (th_.joinable()) th_.join();
  }
  bool ok() const { return sock_ != nullptr && addr_.Valid(); }
  std::string address() const { return addr_.String(); }
  std::vector<std::vector<uint8_t>> received() const {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  void loop() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      auto r = sock_->ReadFrom(buf);
      if (r.n == 0 && r.err) return;
      {
        std::lock_guard lk(mu_);
        got_.emplace_back(buf.begin(), buf.begin() + static_cast<long>(r.n));
      }
      if (silent_) continue;
      if (drop_ > 0) {
        --drop_;
        continue;
      }
      if (delay_ > base::Duration::zero()) std::this_thread::sleep_for(delay_);
      static const uint8_t reply[] = {0x00, 0x00, 0x81, 0x05, 0, 1, 0, 0, 0, 0, 0, 0};
      sock_->WriteTo(reply, r.from);
    }
  }

  bool silent_;
  base::Duration delay_;
  int drop_;
  base::PacketSocketPtr sock_;
  base::AddrPort addr_;
  std::thread th_;
  mutable std::mutex mu_;
  std::vector<std::vector<uint8_t>> got_;
};

}  // namespace connectivity::testing
