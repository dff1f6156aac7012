// A WireGuard device with AmneziaWG's obfuscation, in user space.
//
// The device sits between a packet device (the tunnel side: IP packets
// leave through Read and arrive through Write) and a UDP bind (the network
// side).  It is configured through UAPI text (uapi.cpp), brought up, and
// closed once:
//
//   auto dev = awg::Device::Create(tun, std::make_shared<awg::UDPBind>(), logger);
//   dev->IpcSet("private_key=...\npublic_key=...\nendpoint=...\nallowed_ip=0.0.0.0/0\n");
//   dev->Up();
//   ...
//   dev->Close();   // wipes every key
//
// The protocol: Noise IKpsk2 handshakes (noise.h), mac1/mac2 and cookie
// replies (cookie.h), sessions with a 2048-packet replay window
// (keypair.h), the rekey, keepalive and give-up timers (timers.cpp), and
// allowed IPs that route outgoing packets and check incoming sources
// (allowedips.h).  The obfuscation (obfs.h) wraps the wire format.
//
// Log lines go to the two functions of `Logger` as a format and its
// arguments, unformatted, so a log policy can look at the format first.
//
// Thread-safety: every public method may be called from any thread.  The
// device runs threads of its own while up (tunnel reader, bind receiver,
// timers, crypto workers and the in-order senders and deliverers of
// pipeline.h); Close joins them.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/awg/allowedips.h"
#include "platform/awg/bind.h"
#include "platform/awg/cookie.h"
#include "platform/awg/noise.h"
#include "platform/awg/obfs.h"
#include "platform/awg/ratelimiter.h"
#include "platform/base/conn.h"
#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/base/sync.h"
#include "platform/base/task.h"
#include "platform/base/sync.h"

namespace awg {

// The tunnel side of the device.
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // Waits for the next packet to send through the tunnel; ErrClosed once
  // closed.
  virtual base::IoResult Read(std::span<uint8_t> buf) = 0;
  // Hands a packet that came out of the tunnel to the stack.
  virtual base::Error Write(std::span<const uint8_t> packet) = 0;
  virtual int MTU() const = 0;
  virtual base::Error Close() = 0;
  // Packets Read can hand out now without waiting (0 when unknown), so a
  // burst can be encrypted and sent as one batch.
  virtual size_t Pending() const { return 0; }
  // Hands several packets to the stack in one go; by default one Write
  // each.  The first error is returned.
  virtual base::Error WriteBatch(std::span<const std::span<const uint8_t>> packets) {
    base::Error first;
    for (const auto& p : packets) {
      if (base::Error e = Write(p); e && !first) first = e;
    }
    return first;
  }
};

struct Logger {
  std::function<void(std::string_view format, fmt::format_args args)> verbosef;
  std::function<void(std::string_view format, fmt::format_args args)> errorf;
};

// Protocol timings (the defaults are WireGuard's; tests shorten them) and
// the device's crypto workers.
struct Timings {
  using D = std::chrono::steady_clock::duration;
  D rekeyAfterTime = std::chrono::seconds(120);
  D rejectAfterTime = std::chrono::seconds(180);
  D rekeyAttemptTime = std::chrono::seconds(90);
  D rekeyTimeout = std::chrono::seconds(5);
  D keepaliveTimeout = std::chrono::seconds(10);
  // Handshake attempts before giving up; 0: rekeyAttemptTime / rekeyTimeout.
  int maxHandshakeAttempts = 0;
  // Initiations accepted from one peer at most this often.
  D initiationMinGap = std::chrono::milliseconds(20);
  // Handshake messages per second above which the device is under load (it
  // is also under load while its handshake queue is an eighth full, and for
  // a second after either).  Under load an initiation or response without a
  // valid mac2 gets a cookie reply, at most `handshakeSourceRate` a second
  // per source, and one with a valid mac2 is handled at most that often per
  // source; the rest are dropped.
  int underLoadPerSecond = 4096;
  int handshakeSourceRate = 20;
  int handshakeSourceBurst = 5;
  // Random extra on the retransmit timer (up to a third of a second).
  bool jitter = true;
  // Threads that seal and open transport packets; 0: one per CPU the
  // process may run on (at most 4).  Read when the device goes up.
  int cryptoWorkers = 0;
};

// A peer's burst of datagrams to `to`: handed to the bind in batches of at
// most 128.  A batch the bind answers with the offload-off notice went out
// (its bytes are not counted) and the rest still go; the notice is the
// answer at the end.  Any other error ends the burst at once.  `sentBytes`
// grows by the bytes of every batch sent.
base::Error SendInBatches(Bind& bind, std::span<const std::span<const uint8_t>> dgrams, const base::AddrPort& to,
                          std::atomic<uint64_t>& sentBytes);

class Peer;
struct Keypair;
struct TxBatch;
struct RxBatch;
class CryptoPool;
class Pipeline;

class Device : public std::enable_shared_from_this<Device> {
 public:
  static std::shared_ptr<Device> Create(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger log,
                                        Timings timings = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a UAPI set document ("key=value" lines).  Unknown keys and bad
  // values are refused; the document's earlier lines stay applied.
  base::Error IpcSet(std::string_view doc);
  // The UAPI get document.
  base::Result<std::string> IpcGet();
  // Opens the bind and starts the device's threads.
  base::Error Up();
  // Stops everything, closes the bind and the packet device, wipes keys.
  void Close();
  bool IsClosed() const { return closed_.load(); }
  // Sends a keepalive to every peer that has a current session.
  void SendKeepalivesToPeersWithCurrentKeypair();
  // Hands one datagram to the receive path, as the bind's receiver does for
  // each datagram it reads.  The datagram may be changed in place.
  void ReceiveDatagram(std::span<uint8_t> dgram, const base::AddrPort& from);

 private:
  friend class Peer;
  friend struct TxBatch;
  friend struct RxBatch;
  // Batches of each direction in flight at once.
  static constexpr size_t kBatchesInFlight = 4;
  Device(std::shared_ptr<PacketDevice> tun, std::shared_ptr<Bind> bind, Logger log, Timings t);

  // ---- uapi.cpp ----
  struct SetState;
  base::Error setLine(std::string_view key, std::string_view value, SetState& st);
  base::Error setPeerLine(std::string_view key, std::string_view value, SetState& st);

  // ---- send.cpp ----
  std::unique_ptr<Pipeline> newTxPipeline(CryptoPool& pool);
  void tunReaderLoop();
  // Lays out `packet` in the batch with the next counter of the peer's
  // current session (sealed later by a worker); false when there is no
  // usable session.
  bool addToBatch(TxBatch& batch, const std::shared_ptr<Peer>& peer, std::span<const uint8_t> packet);
  // Sends a sealed batch, in order, one bind send per run of one peer's
  // datagrams.
  void sendTxBatch(TxBatch& batch);
  // The current session and its next send counter; null when there is no
  // usable session.
  std::shared_ptr<Keypair> nextSendCounter(Peer& peer, const Timings& t, std::chrono::steady_clock::time_point now,
                                           uint64_t& nonce);
  // Timers and the rekey check after a transport message went out.
  void transportSent(Peer& peer, const Keypair& kp, uint64_t nonce, bool data, const Timings& t,
                     std::chrono::steady_clock::time_point now);
  // A data send's error: the offload-off notice as a verbose line, anything
  // else as "Failed to send data packets".
  void noteSendError(Peer& peer, const base::Error& e);
  // Sends datagrams to a peer's endpoint.
  base::Error sendBuffers(Peer& peer, std::span<const std::span<const uint8_t>> dgrams);
  void sendHandshakeInitiation(Peer& peer, bool isRetry);
  void sendHandshakeResponse(Peer& peer);
  void sendStagedPackets(Peer& peer);
  void sendKeepalive(Peer& peer);
  // Encrypts `packet` (empty: a keepalive) with the current session and
  // sends it; false when there is no usable session.
  bool sendWithCurrentKeypair(Peer& peer, std::span<const uint8_t> packet);
  void stagePacket(Peer& peer, std::span<const uint8_t> packet);

  // ---- receive.cpp ----
  std::unique_ptr<Pipeline> newRxPipeline(CryptoPool& pool);
  void receiveLoop();
  // `batch`: where transport messages go to be opened by the workers; null
  // opens and delivers them at once.
  void handleDatagram(std::span<uint8_t> dgram, const base::AddrPort& from, RxBatch* batch);
  void handleInitiation(std::span<const uint8_t> msg, const base::AddrPort& from);
  void handleResponse(std::span<const uint8_t> msg, const base::AddrPort& from);
  void handleCookieReply(std::span<const uint8_t> msg);
  void handleTransport(std::span<uint8_t> msg, const base::AddrPort& from, RxBatch* batch);
  // The in-order part of receiving an opened transport message: the replay
  // window, session confirmation, endpoint, timers, the source check;
  // the packet goes to `toTun` (or straight to the tunnel when null).
  void deliverTransport(Peer& peer, Keypair& kp, std::span<uint8_t> msg, const base::AddrPort& from,
                        uint64_t counter, std::vector<std::span<const uint8_t>>* toTun);
  // Delivers an opened batch, in order, to the tunnel in one write.
  void deliverRxBatch(RxBatch& batch);
  bool underLoad();
  // Handshake messages the receive loop read wait here for the handshake
  // task, so that a flood of them never holds up transport messages: a
  // full queue drops what comes.
  struct HandshakeItem {
    std::array<uint8_t, 148> msg;
    uint8_t len;
    bool initiation;
    base::AddrPort from;
  };
  static constexpr size_t kHandshakeQueue = 1024;
  void handshakeLoop();
  // mac checks of a handshake message; may answer with a cookie reply.
  bool checkMacs(std::span<const uint8_t> msg, size_t mac1At, uint32_t senderIndex, const base::AddrPort& from,
                 const char* what);

  // ---- timers.cpp ----
  void timerLoop();
  void timerKick();
  void firePeerTimers(const std::shared_ptr<Peer>& peer, std::chrono::steady_clock::time_point now);
  // Protocol events that arm or stop a peer's timers.
  void timersDataSent(Peer& peer);
  void timersDataReceived(Peer& peer);
  void timersAnyAuthenticatedPacketSent(Peer& peer);
  void timersAnyAuthenticatedPacketReceived(Peer& peer);
  void timersAnyAuthenticatedPacketTraversal(Peer& peer);
  void timersHandshakeInitiated(Peer& peer);
  void timersHandshakeComplete(Peer& peer);
  void timersSessionDerived(Peer& peer);

 public:
  // ---- index table (device.cpp) ----
  struct IndexEntry {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // null: the index names a handshake
  };

 private:
  uint32_t newIndex(const std::shared_ptr<Peer>& peer);
  // The session of a completed handshake (peer's hsMu held), filed under
  // its index; null when the handshake is not complete.
  std::shared_ptr<Keypair> beginSession(Peer& peer);
  void setIndexKeypair(uint32_t idx, const std::shared_ptr<Keypair>& kp);
  void deleteIndex(uint32_t idx);
  bool lookupIndex(uint32_t idx, IndexEntry& out);

  std::shared_ptr<Peer> peerByKey(const Key32& pub);
  void removePeer(const std::shared_ptr<Peer>& peer);
  void removeAllPeers();
  std::shared_ptr<const Obfuscation> obfsSnapshot() const;
  Identity identitySnapshot() const;
  Timings timingsSnapshot() const;

  template <typename... Args>
  void verbose(fmt::format_string<Args...> f, Args&&... args) {
    fmt::string_view sv = f;
    if (log_.verbosef) log_.verbosef(std::string_view(sv.data(), sv.size()), fmt::make_format_args(args...));
  }
  template <typename... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) {
    fmt::string_view sv = f;
    if (log_.errorf) log_.errorf(std::string_view(sv.data(), sv.size()), fmt::make_format_args(args...));
  }

  std::shared_ptr<PacketDevice> tun_;
  std::shared_ptr<Bind> bind_;
  Logger log_;

  // Configuration, guarded by cfgMu_.
  mutable std::shared_mutex cfgMu_;
  Identity identity_;
  uint16_t listenPort_ = 0;
  std::shared_ptr<const Obfuscation> obfs_ = std::make_shared<Obfuscation>();
  Timings timings_;
  bool disableCookies_ = false;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;  // by public key bytes

  AllowedIPs allowedIPs_;
  CookieChecker cookieChecker_;

  // Index table: receiver indices of handshakes and sessions.
  std::mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> indices_;

  // Handshake load, guarded by loadMu_.
  std::mutex loadMu_;
  std::chrono::steady_clock::time_point loadWindow_{};
  int loadCount_ = 0;
  std::chrono::steady_clock::time_point underLoadUntil_{};
  // Per-source budgets for work done under load (set up by Up).
  std::unique_ptr<RateLimiter> cookieLimiter_, handshakeLimiter_;
  std::unique_ptr<base::Channel<HandshakeItem>> hsQueue_;
  std::atomic<uint64_t> hsDropped_{0};

  // Lifecycle, guarded by lifeMu_.
  std::mutex lifeMu_;
  bool up_ = false;
  std::atomic<bool> closed_{false};
  base::Task tunTask_, recvTask_, timerTask_, hsTask_;
  // Set by Up, closed by Close (the pipelines before the pool).
  std::unique_ptr<CryptoPool> pool_;
  std::unique_ptr<Pipeline> txPipe_, rxPipe_;

  // The timer thread's wake-up.
  std::mutex timerMu_;
  base::CondVar timerCv_;
  bool timerWake_ = false;

  std::atomic<uint32_t> preambleCounter_{0};
};

}  // namespace awg
