#include "platform/engine/hysteria/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/mutex.h"
#include "platform/base/task.h"
#include "platform/engine/hysteria/brutal.h"
#include "platform/engine/hysteria/quic_library.h"

namespace engine::hysteria {

const base::Error& ErrStreamLimit() {
  static const base::Error e = base::errors::Sentinel("stream limit reached");
  return e;
}

namespace {

constexpr int kSocketBuffer = 4 << 20;

void growBuffers(base::RawControl* rc) {
  if (!rc) return;
  rc->Control([](int fd) {
    for (auto [opt, force] : {std::pair{SO_RCVBUF, SO_RCVBUFFORCE}, std::pair{SO_SNDBUF, SO_SNDBUFFORCE}}) {
      int want = kSocketBuffer;
      ::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof want);
      int got = 0;
      socklen_t len = sizeof got;
      // The system caps the size for unprivileged callers (and reports it
      // doubled); a privileged one may go past the cap.
      if (::getsockopt(fd, SOL_SOCKET, opt, &got, &len) == 0 && got < 2 * want) {
        ::setsockopt(fd, SOL_SOCKET, force, &want, sizeof want);
      }
    }
  });
}

}  // namespace

void GrowSocketBuffers(base::PacketConn& c) { growBuffers(dynamic_cast<base::RawControl*>(&c)); }
void GrowSocketBuffers(base::PacketSocket& s) { growBuffers(dynamic_cast<base::RawControl*>(&s)); }

namespace {

// The GnuTLS priorities QUIC allows: TLS 1.3 only, no middlebox
// compatibility records.
constexpr const char* kQuicPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
constexpr size_t kMaxPacket = 1452;
// Packets go to the socket in batches of up to kSendBatch (one system
// call, cut up by the kernel), and come from it in batches of up to
// kReadBatch, all handled under one lock before the answer is sent: a
// batch holds at least one coalesced run of a fast sender's datagrams
// (64 KiB), so a download is acknowledged once per run.
constexpr size_t kSendBatch = 64;
constexpr size_t kReadBatch = 64;
// Packets received before an acknowledgement is due (the library's
// default is 2): one per read batch on a bulk transfer.  Sending and
// handling an acknowledgement costs both sides a system call and a
// wake-up; one per 32 packets cost the downloading client a quarter of
// its driver's time.
constexpr size_t kAckThreshold = 64;
constexpr size_t kReadBuffer = 2048;  // the largest datagram we take (max_udp_payload_size)
constexpr size_t kSendBufferLimit = 4u << 20;  // bytes a stream's writer may queue ahead
// A writer held back by a full send buffer goes on once acknowledgements
// took it down to this: woken once per megabyte, not once per acknowledgement.
constexpr size_t kSendBufferResume = kSendBufferLimit - (1u << 20);
// Received stream bytes wait in blocks of this size (kept for reuse), so a
// packet's payload costs one copy and no allocation.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kDatagramQueue = 4096;
// The library sends a packet paced for up to this long ahead.
constexpr ngtcp2_tstamp kPacingAhead = 1000000;  // 1 ms

ngtcp2_tstamp quicNow() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count());
}

base::TimePoint fromStamp(ngtcp2_tstamp ts) {
  return base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(ts)));
}

void quicRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, static_cast<int>(len)); }

sockaddr_storage fakeAddr(uint16_t port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(0x7f000001);
  return ss;
}

}  // namespace

// One-slot wake-up: a waiter re-checks its condition after each.
class QuicPulse {
 public:
  void Notify() { ch_.TrySend(0); }
  void WaitUntil(base::Deadline d) { ch_.RecvUntil(d); }

 private:
  base::Channel<char> ch_{1};
};

struct StreamState {
  int64_t id = 0;
  // Receiving side: in-order bytes not yet read, in blocks of kBlockSize
  // capacity; reading starts at rxFront of the first.
  std::deque<std::vector<uint8_t>> rx;
  size_t rxFront = 0;
  // The buffer of a Read waiting for data: bytes that arrive while nothing
  // else waits go straight into it (rxDirectN of them so far).
  std::span<uint8_t> rxDirect;
  size_t rxDirectN = 0;
  bool wakeQueued = false;  // in the connection's toWake
  bool rxFin = false;
  base::Error rxErr;
  // Sending side: bytes from `base` (stream offset) not yet acknowledged.
  std::deque<std::vector<uint8_t>> tx;
  uint64_t txBase = 0, txEnd = 0, txSent = 0;
  bool finQueued = false, finSent = false;
  base::Error txErr;
  bool closed = false;
  bool queued = false;  // in the send queue
  size_t unflushed = 0;  // bytes read since the window was last offered
  base::Deadline readDeadline, writeDeadline;
  QuicPulse readPulse, writePulse;
  size_t handles = 0;
};
using StreamStatePtr = std::shared_ptr<StreamState>;

struct QuicConn::Impl {
  QuicConn* self = nullptr;
  bool server = false;
  QuicConfig cfg;
  QuicTLS tlsCfg;
  base::PacketConnPtr pc;
  std::function<void(std::string)> newID;

  // The connection's lock.  The connection's task holds it across a batch
  // of packets; the streams' readers and writers wait for it without
  // holding a pool thread.  Letting it go sends the packets that flushes
  // made under it (see sendMade).
  struct ConnLock {
    explicit ConnLock(Impl& impl) : m(impl) {}
    Impl& m;
    base::Mutex inner;
    void lock() { inner.lock(); }
    bool try_lock() { return inner.try_lock(); }
    void unlock() {
      const bool made = m.txMade.load(std::memory_order_relaxed);
      inner.unlock();
      if (made) m.sendMade();
    }
  };
  ConnLock mu{*this};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref connRef{};
  sockaddr_storage localSS{}, remoteSS{};
  ngtcp2_path path{};

  std::map<int64_t, StreamStatePtr> streams;
  // Streams that received bytes since the readers were last woken.
  std::vector<StreamStatePtr> toWake;
  // Takes the streams whose readers are due a wake-up into `out` (empty),
  // for wakeReaders once the lock is let go: a reader woken under it
  // finds it held, waits on it, and is woken a second time by the unlock.
  void takeReadersToWake(std::vector<StreamStatePtr>& out) {
    for (auto& s : toWake) s->wakeQueued = false;
    out.swap(toWake);
  }
  static void wakeReaders(std::vector<StreamStatePtr>& woken) {
    for (auto& s : woken) s->readPulse.Notify();
    woken.clear();
  }
  std::deque<int64_t> sendQueue;
  std::deque<std::vector<uint8_t>> dgramOut;
  // Send chunks whose bytes were acknowledged and receive blocks that were
  // read, for the next writes and packets: a bulk transfer otherwise
  // allocates and frees a block per write or packet, and the allocator
  // hands the pages back to the system and faults them in again.
  std::vector<std::vector<uint8_t>> spareChunks;
  static constexpr size_t kSpareChunks = 32;
  std::vector<uint8_t> takeChunk() {
    if (spareChunks.empty()) {
      std::vector<uint8_t> c;
      c.reserve(kBlockSize);
      return c;
    }
    std::vector<uint8_t> c = std::move(spareChunks.back());
    spareChunks.pop_back();
    c.clear();
    return c;
  }
  void recycleChunk(std::vector<uint8_t>&& c) {
    if (spareChunks.size() < kSpareChunks) spareChunks.push_back(std::move(c));
  }
  // Stores bytes that arrived in order on `s`: into a waiting reader's
  // buffer while nothing is queued ahead of them, else into the blocks.
  void storeReceived(StreamState& s, const uint8_t* data, size_t len) {
    if (s.rx.empty() && s.rxDirectN < s.rxDirect.size()) {
      size_t k = std::min(len, s.rxDirect.size() - s.rxDirectN);
      std::memcpy(s.rxDirect.data() + s.rxDirectN, data, k);
      s.rxDirectN += k;
      data += k;
      len -= k;
    }
    while (len > 0) {
      if (s.rx.empty() || s.rx.back().size() == s.rx.back().capacity()) s.rx.push_back(takeChunk());
      auto& b = s.rx.back();
      size_t k = std::min(len, b.capacity() - b.size());
      b.insert(b.end(), data, data + k);
      data += k;
      len -= k;
    }
  }
  base::Channel<std::vector<uint8_t>> dgramIn{kDatagramQueue};
  base::Channel<int64_t> acceptBidi{1024}, acceptUni{64};
  base::SignalPtr done = base::Signal::Make();
  base::SignalPtr handshake = base::Signal::Make();
  base::Error err;
  bool closing = false;
  base::Task driver;
  ngtcp2_tstamp driverDeadline = UINT64_MAX;
  std::unique_ptr<Brutal> brutal;  // the controller once SetBrutal ran

  ~Impl() {
    if (conn) quicLib().ngtcp2_conn_del(conn);
    if (session) quicLib().gnutls_deinit(session);
    if (cred) quicLib().gnutls_certificate_free_credentials(cred);
  }

  // ---- callbacks ----
  static Impl* of(void* ud) { return static_cast<Impl*>(ud); }

  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void*) {
    Impl* m = of(ud);
    auto s = m->stream(id, true);
    if (!s) return 0;
    if (len) m->storeReceived(*s, data, len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rxFin = true;
    // The reader is woken once the packets read together are all in.
    if (!s->wakeQueued) {
      s->wakeQueued = true;
      m->toWake.push_back(s);
    }
    return 0;
  }
  static int onAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
    Impl* m = of(ud);
    auto it = m->streams.find(id);
    if (it == m->streams.end()) return 0;
    StreamState& s = *it->second;
    uint64_t upto = offset + len;
    bool freed = false;
    while (!s.tx.empty() && s.txBase + s.tx.front().size() <= upto) {
      s.txBase += s.tx.front().size();
      m->recycleChunk(std::move(s.tx.front()));
      s.tx.pop_front();
      freed = true;
    }
    if (freed && s.txEnd - s.txBase <= kSendBufferResume) s.writePulse.Notify();
    return 0;
  }
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* ud) {
    Impl* m = of(ud);
    m->stream(id, true);
    if (quicLib().ngtcp2_is_bidi_stream(id)) {
      m->acceptBidi.TrySend(id);
    } else {
      m->acceptUni.TrySend(id);
    }
    return 0;
  }
  static int onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t code, void* ud, void*) {
    Impl* m = of(ud);
    auto it = m->streams.find(id);
    if (it == m->streams.end()) return 0;
    StreamState& s = *it->second;
    s.closed = true;
    if (!s.rxFin && !s.rxErr) s.rxErr = base::Errorf("stream {} closed with code {}", id, code);
    if (!s.txErr) s.txErr = base::Errorf("stream {} closed", id);
    s.readPulse.Notify();
    s.writePulse.Notify();
    if (s.handles == 0) m->streams.erase(it);
    return 0;
  }
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    Impl* m = of(ud);
    if (auto s = m->stream(id, false)) {
      s->rxErr = base::Errorf("stream {} reset by the peer with code {}", id, code);
      s->readPulse.Notify();
    }
    return 0;
  }
  static int onStopSending(ngtcp2_conn* c, int64_t id, uint64_t code, void* ud, void*) {
    Impl* m = of(ud);
    if (auto s = m->stream(id, false)) {
      s->txErr = base::Errorf("stream {} stopped by the peer with code {}", id, code);
      s->writePulse.Notify();
    }
    quicLib().ngtcp2_conn_shutdown_stream_write(c, id, code);
    return 0;
  }
  static int onExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
    of(ud)->requeue(id);
    return 0;
  }
  static int onExtendStreams(ngtcp2_conn*, uint64_t, void*) { return 0; }
  static int onRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
    of(ud)->dgramIn.TrySend(std::vector<uint8_t>(data, data + len));
    return 0;
  }
  static int onHandshakeCompleted(ngtcp2_conn*, void* ud) {
    of(ud)->handshake->Fire();
    return 0;
  }
  static int onNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    RAND_bytes(cid->data, static_cast<int>(cidlen));
    cid->datalen = cidlen;
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    Impl* m = of(ud);
    if (m->newID) m->newID(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
    return 0;
  }
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }

  static int verifyPeer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(quicLib().gnutls_session_get_ptr(session));
    Impl* m = static_cast<Impl*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = quicLib().gnutls_certificate_get_peers(session, &n);
    tls::CertificateCheck chk;
    chk.serverName = m->tlsCfg.serverName;
    for (unsigned i = 0; i < n; i++) chk.chainDER.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (!m->tlsCfg.verifier) return -1;
    if (base::Error e = m->tlsCfg.verifier(chk)) {
      m->err = base::Wrap("tls: failed to verify certificate", e);
      return -1;
    }
    return 0;
  }

  StreamStatePtr stream(int64_t id, bool create) {
    auto it = streams.find(id);
    if (it != streams.end()) return it->second;
    if (!create) return nullptr;
    auto s = std::make_shared<StreamState>();
    s->id = id;
    streams[id] = s;
    return s;
  }
  void requeue(int64_t id) {
    auto it = streams.find(id);
    if (it == streams.end()) return;
    StreamState& s = *it->second;
    if (!s.queued && (s.txSent < s.txEnd || (s.finQueued && !s.finSent))) {
      s.queued = true;
      sendQueue.push_back(id);
    }
  }

  // ---- setup ----
  base::Error setupTLS() {
    int flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA;
    if (quicLib().gnutls_init(&session, flags) != 0) return base::NewError("tls: gnutls_init failed");
    if (quicLib().gnutls_priority_set_direct(session, kQuicPriority, nullptr) != 0) return base::NewError("tls: priorities");
    if (quicLib().gnutls_certificate_allocate_credentials(&cred) != 0) return base::NewError("tls: credentials");
    if (server) {
      gnutls_datum_t c{reinterpret_cast<unsigned char*>(tlsCfg.certPEM.data()),
                       static_cast<unsigned>(tlsCfg.certPEM.size())};
      gnutls_datum_t k{reinterpret_cast<unsigned char*>(tlsCfg.keyPEM.data()),
                       static_cast<unsigned>(tlsCfg.keyPEM.size())};
      if (quicLib().gnutls_certificate_set_x509_key_mem(cred, &c, &k, GNUTLS_X509_FMT_PEM) != 0) {
        return base::NewError("tls: the server certificate or key does not load");
      }
      if (quicLib().ngtcp2_crypto_gnutls_configure_server_session(session) != 0) return base::NewError("tls: quic server");
    } else {
      if (quicLib().ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return base::NewError("tls: quic client");
      quicLib().gnutls_session_set_verify_function(session, &Impl::verifyPeer);
      const std::string& sni = tlsCfg.serverName;
      if (!sni.empty() && !base::IPAddr::Parse(sni)) {
        quicLib().gnutls_server_name_set(session, GNUTLS_NAME_DNS, sni.data(), sni.size());
      }
    }
    if (quicLib().gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred) != 0) return base::NewError("tls: credentials");
    std::vector<gnutls_datum_t> protos;
    for (auto& p : tlsCfg.alpn) {
      protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    if (!protos.empty()) {
      quicLib().gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
    }
    connRef.get_conn = &Impl::getConn;
    connRef.user_data = this;
    quicLib().gnutls_session_set_ptr(session, &connRef);
    return {};
  }

  void fillCallbacks(ngtcp2_callbacks& cb) {
    cb = {};
    if (server) {
      cb.recv_client_initial = quicLib().ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = quicLib().ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = quicLib().ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = quicLib().ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = quicLib().ngtcp2_crypto_encrypt_cb;
    cb.decrypt = quicLib().ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = quicLib().ngtcp2_crypto_hp_mask_cb;
    cb.update_key = quicLib().ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = quicLib().ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = quicLib().ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = quicLib().ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = quicLib().ngtcp2_crypto_version_negotiation_cb;
    cb.rand = quicRand;
    cb.get_new_connection_id = &Impl::onNewConnectionID;
    cb.recv_stream_data = &Impl::onRecvStreamData;
    cb.acked_stream_data_offset = &Impl::onAcked;
    cb.stream_open = &Impl::onStreamOpen;
    cb.stream_close = &Impl::onStreamClose;
    cb.stream_reset = &Impl::onStreamReset;
    cb.stream_stop_sending = &Impl::onStopSending;
    cb.extend_max_stream_data = &Impl::onExtendStreamData;
    cb.extend_max_local_streams_bidi = &Impl::onExtendStreams;
    cb.recv_datagram = &Impl::onRecvDatagram;
    cb.handshake_completed = &Impl::onHandshakeCompleted;
  }

  void fillSettings(ngtcp2_settings& st, ngtcp2_transport_params& tp) {
    quicLib().ngtcp2_settings_default(&st);
    st.initial_ts = quicNow();
    st.max_window = cfg.connWindow;
    st.max_stream_window = cfg.streamWindow;
    st.max_tx_udp_payload_size = kMaxPacket - cfg.packetOverhead;
    st.no_pmtud = cfg.disablePathMTUDiscovery ? 1 : 0;
    st.ack_thresh = kAckThreshold;
    switch (cfg.congestion) {
      case Congestion::kReno: st.cc_algo = NGTCP2_CC_ALGO_RENO; break;
      case Congestion::kCubic: st.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
      case Congestion::kBBR: st.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    }
    if (cfg.packetOverhead) st.no_tx_udp_payload_size_shaping = 0;
    quicLib().ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = cfg.streamWindow;
    tp.initial_max_stream_data_bidi_remote = cfg.streamWindow;
    tp.initial_max_stream_data_uni = cfg.streamWindow;
    tp.initial_max_data = cfg.connWindow;
    tp.initial_max_streams_bidi = server ? cfg.maxIncomingStreams : 0;
    tp.initial_max_streams_uni = 16;
    tp.max_idle_timeout = static_cast<ngtcp2_duration>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.idleTimeout).count());
    tp.max_datagram_frame_size = cfg.maxDatagramFrame;
    tp.max_udp_payload_size = kReadBuffer - cfg.packetOverhead;
    tp.active_connection_id_limit = 8;
  }

  void setPath() {
    auto local = pc->LocalAddr();
    auto remote = pc->RemoteAddr();
    localSS = fakeAddr(1);
    remoteSS = fakeAddr(2);
    path.local.addr = reinterpret_cast<sockaddr*>(&localSS);
    path.local.addrlen = sizeof(sockaddr_in);
    path.remote.addr = reinterpret_cast<sockaddr*>(&remoteSS);
    path.remote.addrlen = sizeof(sockaddr_in);
    (void)local;
    (void)remote;
  }

  // ---- I/O, under mu ----
  void fail(base::Error e) {
    if (!err) err = std::move(e);
    closing = true;
    for (auto& [id, s] : streams) {
      if (!s->rxErr) s->rxErr = err;
      if (!s->txErr) s->txErr = err;
      s->readPulse.Notify();
      s->writePulse.Notify();
    }
    dgramIn.Close();
    acceptBidi.Close();
    acceptUni.Close();
    done->Fire();
  }

  base::Error sendPacket(const uint8_t* data, size_t len) {
    auto r = pc->Write({data, len});
    return r.err;
  }

  // Packets a flush wrote, up to kSendBatch, sent together.
  struct TxBatch {
    std::vector<uint8_t> buf = std::vector<uint8_t>(kSendBatch * kMaxPacket);
    std::array<std::span<const uint8_t>, kSendBatch> packets;
    size_t count = 0;
  };
  using TxBatchPtr = std::unique_ptr<TxBatch>;
  static constexpr size_t kSpareBatches = 8;
  TxBatchPtr txCur = std::make_unique<TxBatch>();  // under mu
  // Batches made and not yet sent, in the order they were made, and spare
  // ones (under txMu).  txMade: `made` is not empty.
  base::Mutex txMu;
  std::vector<TxBatchPtr> made, spareBatches;
  std::atomic<bool> txMade{false};
  std::atomic<bool> txSending{false};  // a sendMade is sending
  uint8_t* txSlot() { return txCur->buf.data() + txCur->count * kMaxPacket; }
  // Queues the packet just written into txSlot().
  void queuePacket(size_t len) {
    if (len >= (kMaxPacket - cfg.packetOverhead) / 2) payloadSent = true;
    txCur->packets[txCur->count] = {txSlot(), len};
    if (++txCur->count == kSendBatch) batchMade();
  }
  // Hands the batch being written to the sender (under mu).
  void batchMade() {
    if (txCur->count == 0) return;
    std::lock_guard lk(txMu);
    made.push_back(std::move(txCur));
    txMade.store(true);
    if (spareBatches.empty()) {
      txCur = std::make_unique<TxBatch>();
    } else {
      txCur = std::move(spareBatches.back());
      spareBatches.pop_back();
    }
  }
  // Sends the batches made so far, after mu was let go: the system call
  // (and on a local path the peer's receive, which the kernel runs in it)
  // then holds up neither the stream readers and writers nor the packets
  // waiting for the lock.  Batches leave in the order they were made:
  // one sender at a time takes every batch made, and a caller that finds
  // another sending leaves its batches to it.
  void sendMade() {
    base::Error closedErr;
    std::vector<TxBatchPtr> batches;
    for (;;) {
      if (txSending.exchange(true)) return;
      for (;;) {
        {
          std::lock_guard lk(txMu);
          for (auto& b : batches) {
            b->count = 0;
            if (spareBatches.size() < kSpareBatches) spareBatches.push_back(std::move(b));
          }
          batches.clear();
          batches.swap(made);
          txMade.store(false, std::memory_order_relaxed);
        }
        if (batches.empty()) break;
        for (auto& b : batches) {
          if (closedErr) break;
          auto r = pc->WriteBatch({b->packets.data(), b->count});
          // A datagram the network did not take is lost like any other.
          if (r.err && base::errors::Is(r.err, base::ErrClosed())) closedErr = r.err;
        }
      }
      txSending.store(false);
      // A batch made after the last look, by a caller that found us sending
      // (sequentially consistent, with its store of txMade and its look at
      // txSending: one of the two sees the other).
      if (!txMade.load()) break;
    }
    if (closedErr) {
      std::lock_guard lk(mu.inner);
      if (!closing) fail(closedErr);
    }
  }

  void flushLocked() {
    if (closing || !conn) return;
    flushPackets();
    batchMade();
    if (closing) return;
    // Pacing spaces out what streams and datagrams send.  A flush of
    // acknowledgements and window updates alone does not start a pause:
    // the pause's timer would wake the driver once per flush (a downloading
    // client's every batch) with nothing held back; its bytes count with
    // the next payload's.
    if (payloadSent) {
      payloadSent = false;
      quicLib().ngtcp2_conn_update_pkt_tx_time(conn, quicNow());
      ngtcp2_conn_stat st;
      quicLib().ngtcp2_conn_get_conn_stat(conn, &st);
      sent.sends++;
      if (st.bytes_in_flight + st.max_tx_udp_payload_size > st.cwnd) sent.windowLimited++;
      else if (sendQueue.empty()) sent.drained++;
      sent.windowSum += st.cwnd;
      sent.rttSumNs += st.smoothed_rtt;
      sent.minRttNs = st.min_rtt;
    }
    wakeDriver();
  }

  QuicConn::SenderStats sent;
  // Stream or datagram bytes went out since the last pause: a datagram, or
  // a packet of at least half the largest size (new or resent stream
  // data; acknowledgements and window updates make small ones).
  bool payloadSent = false;
  void flushPackets() {
    const size_t max = kMaxPacket - cfg.packetOverhead;
    ngtcp2_path_storage ps;
    quicLib().ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_tstamp ts = quicNow();
    for (int rounds = 0; rounds < 4096; rounds++) {
      if (!dgramOut.empty()) {
        auto& d = dgramOut.front();
        ngtcp2_vec v{d.data(), d.size()};
        int accepted = 0;
        uint8_t* buf = txSlot();
        auto n = quicLib().ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max, &accepted,
                                             NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
        if (accepted) payloadSent = true;
        if (accepted || (n < 0 && n != NGTCP2_ERR_WRITE_MORE)) dgramOut.pop_front();
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        if (n < 0) {
          if (n == NGTCP2_ERR_INVALID_ARGUMENT) continue;  // larger than the peer takes: dropped
          fail(base::Errorf("quic: {}", quicLib().ngtcp2_strerror(static_cast<int>(n))));
          return;
        }
        if (n == 0) break;
        queuePacket(static_cast<size_t>(n));
        continue;
      }
      StreamStatePtr s;
      while (!sendQueue.empty() && !s) {
        auto it = streams.find(sendQueue.front());
        sendQueue.pop_front();
        if (it == streams.end()) continue;
        it->second->queued = false;
        if (it->second->txSent < it->second->txEnd || (it->second->finQueued && !it->second->finSent)) s = it->second;
      }
      ngtcp2_vec vec[16];
      size_t vcnt = 0;
      uint32_t flags = 0;
      int64_t sid = -1;
      if (s) {
        sid = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t off = s->txBase;
        for (auto& c : s->tx) {
          uint64_t cend = off + c.size();
          if (cend > s->txSent && vcnt < 16) {
            size_t skip = s->txSent > off ? static_cast<size_t>(s->txSent - off) : 0;
            vec[vcnt++] = {c.data() + skip, c.size() - skip};
          }
          off = cend;
          if (vcnt == 16) break;
        }
        if (s->finQueued && off == s->txEnd) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize wlen = -1;
      uint8_t* buf = txSlot();
      auto n = quicLib().ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max, &wlen, flags, sid, vec, vcnt, ts);
      if (s && wlen >= 0) {
        s->txSent += static_cast<uint64_t>(wlen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->txSent == s->txEnd) s->finSent = true;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) {
          if (s) requeueFront(*s);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          continue;  // waits for the peer's window (extend_max_stream_data requeues)
        }
        fail(base::Errorf("quic: {}", quicLib().ngtcp2_strerror(static_cast<int>(n))));
        return;
      }
      if (s) requeue(s->id);
      if (n == 0) break;
      queuePacket(static_cast<size_t>(n));
    }
  }
  void requeueFront(StreamState& s) {
    if (!s.queued && (s.txSent < s.txEnd || (s.finQueued && !s.finSent))) {
      s.queued = true;
      sendQueue.push_front(s.id);
    }
  }
  // When the driver must next run the library's timers.  The pacing time
  // counts only while something waits to go out that the congestion and
  // connection windows would let through: a sender held back by its
  // congestion window is woken by the acknowledgements that open it, and
  // woke once per burst for nothing.  The library sends up to kPacingAhead
  // before the pacing time.
  ngtcp2_tstamp driverExpiry() {
    const ngtcp2_tstamp timers = quicLib().ngtcp2_conn_get_timer_expiry(conn);
    const ngtcp2_tstamp all = quicLib().ngtcp2_conn_get_expiry(conn);
    if (all >= timers || !paceable()) return timers;
    return all > kPacingAhead ? all - kPacingAhead : 0;  // when pacing lets them go
  }
  // Bytes wait to be sent, and only pacing (or a flush cut at its bound)
  // holds them back.
  bool paceable() {
    if (sendQueue.empty() && dgramOut.empty()) return false;
    ngtcp2_conn_stat st;
    quicLib().ngtcp2_conn_get_conn_stat(conn, &st);
    if (st.bytes_in_flight + st.max_tx_udp_payload_size > st.cwnd) return false;
    return !dgramOut.empty() || quicLib().ngtcp2_conn_get_max_data_left(conn) > 0;
  }
  void wakeDriver() {
    ngtcp2_tstamp exp = driverExpiry();
    if (exp < driverDeadline) {
      driverDeadline = exp;
      pc->SetReadDeadline(fromStamp(exp));
    }
  }

  // Handles one packet that arrived and sends what it made sendable; the
  // readers to wake go to `woken`.
  void readPacket(const uint8_t* data, size_t len, std::vector<StreamStatePtr>& woken) {
    if (takePacket(data, len)) flushLocked();
    takeReadersToWake(woken);
  }
  // Handles one packet that arrived; false once the connection ended.
  bool takePacket(const uint8_t* data, size_t len) {
    ngtcp2_pkt_info pi{};
    int rv = quicLib().ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, quicNow());
    if (rv != 0) {
      if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
        ngtcp2_connection_close_error ce;
        quicLib().ngtcp2_conn_get_connection_close_error(conn, &ce);
        fail(ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                 ? base::Errorf("quic: the peer closed the connection with code {:#x}", ce.error_code)
                 : base::Errorf("quic: the peer closed the connection ({:#x})", ce.error_code));
        return false;
      }
      if (rv == NGTCP2_ERR_DROP_CONN) {
        fail(base::NewError("quic: connection dropped"));
        return false;
      }
      if (rv == NGTCP2_ERR_CRYPTO) {
        if (!err) err = base::Errorf("quic: tls alert {}", quicLib().ngtcp2_conn_get_tls_alert(conn));
      }
      base::Error e = err ? err : base::Errorf("quic: {}", quicLib().ngtcp2_strerror(rv));
      closeLocked(rv == NGTCP2_ERR_CRYPTO ? 0 : 0, true, rv);
      fail(e);
      return false;
    }
    return true;
  }

  void onTimer() {
    int rv = quicLib().ngtcp2_conn_handle_expiry(conn, quicNow());
    if (rv != 0) {
      fail(rv == NGTCP2_ERR_IDLE_CLOSE ? base::NewError("timeout: no recent network activity")
                                      : base::Errorf("quic: {}", quicLib().ngtcp2_strerror(rv)));
      return;
    }
    flushLocked();
  }

  // Sends CONNECTION_CLOSE (application `code`, or the transport error of
  // `liberr` when `transport`).
  void closeLocked(uint64_t code, bool transport, int liberr = 0) {
    if (!conn || quicLib().ngtcp2_conn_is_in_closing_period(conn) || quicLib().ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_connection_close_error ce;
    quicLib().ngtcp2_connection_close_error_default(&ce);
    if (transport) {
      quicLib().ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
    } else {
      quicLib().ngtcp2_connection_close_error_set_application_error(&ce, code, nullptr, 0);
    }
    uint8_t buf[kMaxPacket];
    ngtcp2_path_storage ps;
    quicLib().ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = quicLib().ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, kMaxPacket - cfg.packetOverhead, &ce,
                                                quicNow());
    if (n > 0) sendPacket(buf, static_cast<size_t>(n));
  }

  void runDriver(std::weak_ptr<QuicConn> weak) {
    std::vector<uint8_t> storage(kReadBatch * kReadBuffer);
    std::array<std::span<uint8_t>, kReadBatch> bufs;
    for (size_t i = 0; i < kReadBatch; i++) bufs[i] = {storage.data() + i * kReadBuffer, kReadBuffer};
    std::array<size_t, kReadBatch> lens{};
    std::vector<StreamStatePtr> woken;
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (closing) break;
        driverDeadline = driverExpiry();
        pc->SetReadDeadline(driverDeadline == UINT64_MAX ? base::Deadline() : fromStamp(driverDeadline));
      }
      auto r = pc->ReadBatch(bufs, lens);
      std::unique_lock lk(mu);
      if (closing) break;
      if (r.err) {
        if (base::IsTimeout(r.err)) {
          // A timer expired, or pacing lets more go out now.
          onTimer();
          continue;
        }
        fail(base::Wrap("quic: read", r.err));
        break;
      }
      bool live = true;
      for (size_t i = 0; i < r.n && live; i++) live = takePacket(bufs[i].data(), lens[i]);
      // The acknowledgement goes out before the readers run.
      if (live) flushLocked();
      takeReadersToWake(woken);
      lk.unlock();
      wakeReaders(woken);
      // Packets already queued are read before the timers run again.
    }
    (void)weak;
    pc->Close();
  }
};

// ---- QuicConn ----

QuicConn::QuicConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

QuicConn::~QuicConn() {
  Close(0);
  if (impl_->driver.Joinable()) impl_->driver.Join();
}

base::Result<QuicConnPtr> QuicConn::Dial(const base::Context& ctx, base::PacketConnPtr pc, const QuicConfig& cfg,
                                         const QuicTLS& tlsCfg) {
  if (base::Error e = LoadQuicLibrary()) {
    pc->Close();
    return e;
  }
  auto impl = std::make_unique<Impl>();
  impl->server = false;
  impl->cfg = cfg;
  impl->tlsCfg = tlsCfg;
  impl->pc = pc;
  Impl& m = *impl;
  auto conn = std::make_shared<QuicConn>(std::move(impl));
  if (base::Error e = m.setupTLS()) {
    pc->Close();
    return e;
  }
  m.setPath();
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  RAND_bytes(dcid.data, static_cast<int>(dcid.datalen));
  scid.datalen = 17;
  RAND_bytes(scid.data, static_cast<int>(scid.datalen));
  ngtcp2_callbacks cb;
  m.fillCallbacks(cb);
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
  m.fillSettings(st, tp);
  {
    std::lock_guard lk(m.mu);
    if (quicLib().ngtcp2_conn_client_new(&m.conn, &dcid, &scid, &m.path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr, &m) != 0) {
      pc->Close();
      return base::NewError("quic: cannot make the connection");
    }
    quicLib().ngtcp2_conn_set_tls_native_handle(m.conn, m.session);
    if (cfg.keepAlive.count() > 0) {
      quicLib().ngtcp2_conn_set_keep_alive_timeout(
          m.conn, static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg.keepAlive).count()));
    }
    m.flushLocked();
  }
  std::weak_ptr<QuicConn> weak = conn;
  m.driver = base::spawn("quic-conn", [&m, weak] { m.runDriver(weak); });
  int got = base::waitAny({m.handshake, m.done, ctx.Done()}, std::nullopt);
  if (got != 0) {
    base::Error e;
    {
      std::lock_guard lk(m.mu);
      e = got == 1 ? m.err : ctx.Err();
      if (!e) e = base::NewError("quic: handshake failed");
    }
    conn->Close(0);
    return e;
  }
  return conn;
}

base::Result<QuicConnPtr> QuicConn::Accept(base::PacketConnPtr pc, std::span<const uint8_t> initial,
                                           const QuicConfig& cfg, const QuicTLS& tlsCfg,
                                           std::function<void(std::string)> newID) {
  if (base::Error e = LoadQuicLibrary()) return e;
  ngtcp2_pkt_hd hd;
  if (quicLib().ngtcp2_accept(&hd, initial.data(), initial.size()) != 0) return base::NewError("quic: not an initial packet");
  auto impl = std::make_unique<Impl>();
  impl->server = true;
  impl->cfg = cfg;
  impl->tlsCfg = tlsCfg;
  impl->pc = pc;
  impl->newID = std::move(newID);
  Impl& m = *impl;
  auto conn = std::make_shared<QuicConn>(std::move(impl));
  if (base::Error e = m.setupTLS()) return e;
  m.setPath();
  ngtcp2_cid scid;
  scid.datalen = 17;
  RAND_bytes(scid.data, static_cast<int>(scid.datalen));
  if (m.newID) m.newID(std::string(reinterpret_cast<const char*>(scid.data), scid.datalen));
  ngtcp2_callbacks cb;
  m.fillCallbacks(cb);
  ngtcp2_settings st;
  ngtcp2_transport_params tp;
  m.fillSettings(st, tp);
  tp.original_dcid = hd.dcid;
  tp.stateless_reset_token_present = 1;
  RAND_bytes(tp.stateless_reset_token, sizeof(tp.stateless_reset_token));
  {
    std::lock_guard lk(m.mu);
    // The client's path as the server sees it is swapped.
    std::swap(m.path.local, m.path.remote);
    if (quicLib().ngtcp2_conn_server_new(&m.conn, &hd.scid, &scid, &m.path, hd.version, &cb, &st, &tp, nullptr, &m) != 0) {
      return base::NewError("quic: cannot make the connection");
    }
    quicLib().ngtcp2_conn_set_tls_native_handle(m.conn, m.session);
    std::vector<StreamStatePtr> none;  // no stream exists yet
    m.readPacket(initial.data(), initial.size(), none);
    if (m.closing) return m.err ? m.err : base::NewError("quic: handshake failed");
  }
  std::weak_ptr<QuicConn> weak = conn;
  m.driver = base::spawn("quic-conn", [&m, weak] { m.runDriver(weak); });
  return conn;
}

void QuicConn::Deliver(std::span<const uint8_t> packet) {
  Impl& m = *impl_;
  std::vector<StreamStatePtr> woken;
  {
    std::lock_guard lk(m.mu);
    if (m.closing) return;
    m.readPacket(packet.data(), packet.size(), woken);
  }
  Impl::wakeReaders(woken);
}

base::Result<QuicStreamPtr> QuicConn::OpenStream() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closing) return m.err ? m.err : base::ErrClosed();
  int64_t id = 0;
  int rv = quicLib().ngtcp2_conn_open_bidi_stream(m.conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrStreamLimit();
  if (rv != 0) return base::Errorf("quic: {}", quicLib().ngtcp2_strerror(rv));
  m.stream(id, true)->handles++;
  return std::make_shared<QuicStream>(shared_from_this(), id);
}

base::Result<QuicStreamPtr> QuicConn::OpenUniStream() {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closing) return m.err ? m.err : base::ErrClosed();
  int64_t id = 0;
  int rv = quicLib().ngtcp2_conn_open_uni_stream(m.conn, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return ErrStreamLimit();
  if (rv != 0) return base::Errorf("quic: {}", quicLib().ngtcp2_strerror(rv));
  m.stream(id, true)->handles++;
  return std::make_shared<QuicStream>(shared_from_this(), id);
}

base::Result<QuicStreamPtr> QuicConn::AcceptStream(const base::Context& ctx, bool uni) {
  Impl& m = *impl_;
  auto& ch = uni ? m.acceptUni : m.acceptBidi;
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    auto id = ch.RecvFor(base::milliseconds(200));
    if (!id) {
      if (ch.Closed()) {
        std::lock_guard lk(m.mu);
        return m.err ? m.err : base::ErrClosed();
      }
      continue;
    }
    std::lock_guard lk(m.mu);
    auto s = m.stream(*id, true);
    s->handles++;
    return std::make_shared<QuicStream>(shared_from_this(), *id);
  }
}

base::Error QuicConn::SendDatagram(std::span<const uint8_t> data) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closing) return m.err ? m.err : base::ErrClosed();
  const ngtcp2_transport_params* rp = quicLib().ngtcp2_conn_get_remote_transport_params(m.conn);
  if (!rp || rp->max_datagram_frame_size == 0) return base::NewError("quic: the peer takes no datagrams");
  if (data.size() + 3 > rp->max_datagram_frame_size) {
    return base::Errorf("quic: datagram of {} bytes too large (at most {})", data.size(),
                        rp->max_datagram_frame_size - 3);
  }
  if (m.dgramOut.size() >= kDatagramQueue) return {};  // dropped, as the network would
  m.dgramOut.emplace_back(data.begin(), data.end());
  m.flushLocked();
  return {};
}

base::Result<std::vector<uint8_t>> QuicConn::ReceiveDatagram() {
  Impl& m = *impl_;
  auto d = m.dgramIn.Recv();
  if (!d) {
    std::lock_guard lk(m.mu);
    return m.err ? m.err : base::ErrClosed();
  }
  return std::move(*d);
}

void QuicConn::Close(uint64_t appCode, const std::string&) {
  Impl& m = *impl_;
  {
    std::lock_guard lk(m.mu);
    if (!m.closing) {
      m.closeLocked(appCode, false);
      m.fail(base::ErrClosed());
    }
  }
  m.pc->Close();
}

void QuicConn::SetBrutal(uint64_t bytesPerSecond) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.closing || !m.conn) return;
  auto b = std::make_unique<Brutal>(bytesPerSecond);
  ngtcp2_cc_custom hooks = Brutal::Hooks(b.get());
  quicLib().ngtcp2_conn_set_cc_custom(m.conn, &hooks);
  m.brutal = std::move(b);  // the one it replaces is no longer called
}

uint64_t QuicConn::CongestionWindow() const {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (!m.conn) return 0;
  ngtcp2_conn_stat st;
  quicLib().ngtcp2_conn_get_conn_stat(m.conn, &st);
  return st.cwnd;
}

QuicConn::SenderStats QuicConn::Sent() const {
  std::lock_guard lk(impl_->mu);
  return impl_->sent;
}

std::string QuicConn::CongestionName() const {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  if (m.brutal) return "brutal";
  switch (m.cfg.congestion) {
    case Congestion::kReno: return "reno";
    case Congestion::kCubic: return "cubic";
    case Congestion::kBBR: return "bbr";
  }
  return "";
}

base::SignalPtr QuicConn::Done() const { return impl_->done; }
base::Error QuicConn::Err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}
bool QuicConn::HandshakeDone() const { return impl_->handshake->Fired(); }
base::NetAddr QuicConn::LocalAddr() const { return impl_->pc->LocalAddr(); }
base::NetAddr QuicConn::RemoteAddr() const { return impl_->pc->RemoteAddr(); }

// ---- QuicStream ----

QuicStream::~QuicStream() {
  auto& m = conn_->impl();
  std::lock_guard lk(m.mu);
  auto it = m.streams.find(id_);
  if (it == m.streams.end()) return;
  if (--it->second->handles == 0 && it->second->closed) m.streams.erase(it);
}

base::IoResult QuicStream::Read(std::span<uint8_t> buf) {
  const std::span<uint8_t> one[] = {buf};
  return ReadScatter(one);
}

base::IoResult QuicStream::ReadScatter(std::span<const std::span<uint8_t>> bufs) {
  auto& m = conn_->impl();
  std::unique_lock lk(m.mu);
  auto s = m.stream(id_, false);
  if (!s) return {0, base::ErrClosed()};
  while (!bufs.empty() && bufs.front().empty()) bufs = bufs.subspan(1);
  if (bufs.empty()) return {0, {}};
  for (;;) {
    // What arrived straight into the first buffer, then the blocks, filling
    // the buffers in order.
    size_t n = s->rxDirectN, at = 0, off = s->rxDirectN;
    s->rxDirect = {};
    s->rxDirectN = 0;
    while (at < bufs.size() && !s->rx.empty()) {
      if (off == bufs[at].size()) {
        at++;
        off = 0;
        continue;
      }
      auto& c = s->rx.front();
      size_t k = std::min(bufs[at].size() - off, c.size() - s->rxFront);
      std::memcpy(bufs[at].data() + off, c.data() + s->rxFront, k);
      n += k;
      off += k;
      s->rxFront += k;
      if (s->rxFront < c.size()) continue;
      s->rxFront = 0;
      m.recycleChunk(std::move(c));
      s->rx.pop_front();
    }
    if (n > 0) {
      if (!m.closing) {
        quicLib().ngtcp2_conn_extend_max_stream_offset(m.conn, id_, n);
        quicLib().ngtcp2_conn_extend_max_offset(m.conn, n);
        // The window goes out with the next packet anyway; a read sends
        // one itself only after a good part of a window or when it caught
        // up (the sender may be waiting for it).
        s->unflushed += n;
        if (s->rx.empty() || s->unflushed >= 256 * 1024) {
          s->unflushed = 0;
          m.flushLocked();
        }
      }
      return {n, {}};
    }
    if (s->rxErr) return {0, s->rxErr};
    if (s->rxFin) return {0, base::ErrEOF()};
    if (s->readDeadline && base::Now() >= *s->readDeadline) return {0, base::ErrTimeout()};
    base::Deadline d = s->readDeadline;
    s->rxDirect = bufs.front();
    lk.unlock();
    s->readPulse.WaitUntil(d);
    lk.lock();
  }
}

base::IoResult QuicStream::Write(std::span<const uint8_t> data) {
  auto& m = conn_->impl();
  std::unique_lock lk(m.mu);
  auto s = m.stream(id_, false);
  if (!s) return {0, base::ErrClosed()};
  size_t done = 0;
  while (done < data.size()) {
    if (s->txErr) return {done, s->txErr};
    if (s->finQueued) return {done, base::ErrClosed()};
    if (s->writeDeadline && base::Now() >= *s->writeDeadline) return {done, base::ErrTimeout()};
    uint64_t queued = s->txEnd - s->txBase;
    if (queued >= kSendBufferLimit) {
      base::Deadline d = s->writeDeadline;
      lk.unlock();
      s->writePulse.WaitUntil(d);
      lk.lock();
      continue;
    }
    size_t k = std::min<size_t>(data.size() - done, kSendBufferLimit - queued);
    k = std::min<size_t>(k, 64 * 1024);
    std::vector<uint8_t> chunk = m.takeChunk();
    chunk.assign(data.begin() + done, data.begin() + done + k);
    s->tx.push_back(std::move(chunk));
    s->txEnd += k;
    done += k;
    m.requeue(id_);
    m.flushLocked();
  }
  return {done, {}};
}

base::Error QuicStream::CloseWrite() {
  auto& m = conn_->impl();
  std::lock_guard lk(m.mu);
  auto s = m.stream(id_, false);
  if (!s || s->finQueued) return {};
  if (s->txErr) return s->txErr;
  s->finQueued = true;
  m.requeue(id_);
  m.flushLocked();
  return {};
}

void QuicStream::CancelWrite(uint64_t code) {
  auto& m = conn_->impl();
  std::lock_guard lk(m.mu);
  auto s = m.stream(id_, false);
  if (!s) return;
  if (!s->txErr) s->txErr = base::ErrClosed();
  s->finQueued = true;
  s->writePulse.Notify();
  if (!m.closing) {
    quicLib().ngtcp2_conn_shutdown_stream_write(m.conn, id_, code);
    m.flushLocked();
  }
}

void QuicStream::CancelRead(uint64_t code) {
  auto& m = conn_->impl();
  std::lock_guard lk(m.mu);
  auto s = m.stream(id_, false);
  if (!s) return;
  if (!s->rxErr && !s->rxFin) s->rxErr = base::ErrClosed();
  s->rx.clear();
  s->readPulse.Notify();
  if (!m.closing) {
    quicLib().ngtcp2_conn_shutdown_stream_read(m.conn, id_, code);
    m.flushLocked();
  }
}

base::Error QuicStream::SetReadDeadline(base::Deadline d) {
  auto& m = conn_->impl();
  std::lock_guard lk(m.mu);
  if (auto s = m.stream(id_, false)) {
    s->readDeadline = d;
    s->readPulse.Notify();
  }
  return {};
}

base::Error QuicStream::SetWriteDeadline(base::Deadline d) {
  auto& m = conn_->impl();
  std::lock_guard lk(m.mu);
  if (auto s = m.stream(id_, false)) {
    s->writeDeadline = d;
    s->writePulse.Notify();
  }
  return {};
}

}  // namespace engine::hysteria
