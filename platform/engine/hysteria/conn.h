// What the Hysteria transport hands out: a QUIC stream as a stream
// connection (InterConn) and a UDP session over QUIC datagrams
// (InterUdpConn), with the per-connection session manager.
//
// Each of them gives back its place in the shared connection's use count
// exactly once, when it is closed.  A stream closed while a write is in
// progress resets its sending side instead of ending it gracefully.
//
// Thread-safety: one Read and one Write at a time per connection; Close
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/base/conn.h"
#include "platform/base/sync.h"
#include "platform/engine/hysteria/quic.h"

namespace engine::hysteria {

class InterConn : public base::StreamConn, public base::ScatterReader {
 public:
  // `client`: the first successful write is prefixed with the TCP request
  // frame type.  `onClose` runs once, on the first Close.
  InterConn(QuicStreamPtr stream, bool client, std::function<void()> onClose);
  ~InterConn() override;

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult ReadScatter(std::span<const std::span<uint8_t>> bufs) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseRead() override;
  base::Error CloseWrite() override;
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  base::Error SetReadDeadline(base::Deadline d) override;
  base::Error SetWriteDeadline(base::Deadline d) override;

  const QuicStreamPtr& Stream() const { return stream_; }

 private:
  QuicStreamPtr stream_;
  std::atomic<bool> client_;
  std::mutex mu_;  // the first write
  std::function<void()> onClose_;
  std::once_flag closeOnce_;
  std::atomic<int> writing_{0};
};

class UdpSessionManager;

// One UDP session: each Read gives one whole received message (session id
// first); Write sends one, writing the session id into its first 4 bytes.
// Deadlines do nothing.  It is a stream connection only so that it travels
// the engine's stream dial path; Read and Write keep message boundaries.
class InterUdpConn : public base::StreamConn {
 public:
  InterUdpConn(std::shared_ptr<UdpSessionManager> mgr, QuicConnPtr conn, uint32_t id);
  ~InterUdpConn() override;

  base::IoResult Read(std::span<uint8_t> buf) override;
  base::IoResult Write(std::span<const uint8_t> data) override;
  base::Error Close() override;
  base::Error CloseRead() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  base::NetAddr LocalAddr() const override;
  base::NetAddr RemoteAddr() const override;
  base::Error SetReadDeadline(base::Deadline) override { return {}; }
  base::Error SetWriteDeadline(base::Deadline) override { return {}; }

  uint32_t ID() const { return id_; }
  // The largest message Write sends whole.
  size_t MaxMessage() const;
  void SetLast();
  base::TimePoint GetLast() const;

 private:
  friend class UdpSessionManager;
  std::shared_ptr<UdpSessionManager> mgr_;
  QuicConnPtr conn_;
  uint32_t id_;
  base::Channel<std::vector<uint8_t>> ch_{1024};
  std::atomic<bool> closed_{false};
  std::once_flag released_;
  mutable std::mutex mu_;
  base::TimePoint last_;
};

class UdpSessionManager : public std::enable_shared_from_this<UdpSessionManager> {
 public:
  // `onClose` runs once for each session that is closed.
  UdpSessionManager(QuicConnPtr conn, std::function<void()> onClose) : conn_(std::move(conn)), onClose_(std::move(onClose)) {}

  // Receives datagrams until the connection ends (a task of its own).
  void Run();
  // A new session; "closed" once reception ended.
  base::Result<std::shared_ptr<InterUdpConn>> NewSession();
  bool Closed() const;
  size_t Sessions() const;

 private:
  friend class InterUdpConn;
  void feed(uint32_t id, std::vector<uint8_t> d);
  void closeSession(InterUdpConn& s);

  QuicConnPtr conn_;
  std::function<void()> onClose_;
  mutable std::shared_mutex mu_;
  std::map<uint32_t, InterUdpConn*> m_;
  uint32_t next_ = 1;
  bool closed_ = false;
};

}  // namespace engine::hysteria
