// The connections the uplink relay writes to in batches (base::GatherWriter)
// when the peer stops taking bytes part way through a batch: each reports
// the caller's bytes the peer really got (framing never counted, a cut
// sealed record not at all), and a stream the cut broke takes nothing more.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sync.h"
#include "platform/base/sysnet.h"
#include "platform/engine/outbound_vmess.h"
#include "platform/engine/proto_util.h"
#include "platform/engine/vmess_crypto.h"
#include "platform/http/tls.h"
#include "platform/http/tls_test_server.h"
#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/stream.h"
#include "platform/transport/shadowsocks/stream_dialer.h"
#include "platform/transport/websocket/websocket.h"

namespace engine {
namespace {

const base::Error& errPeerStopped() {
  static const base::Error* e = new base::Error(base::NewError("test peer: stopped taking bytes"));
  return *e;
}

// Passes writes on to `inner` (when given) and keeps a copy of what it
// passed once armed.  Armed with a budget, it passes that many bytes more,
// then fails every write with errPeerStopped() and the count it passed.
// `answer` plays the server for reads without `inner`: given everything
// written so far, the bytes to hand out next.
class CutConn : public base::StreamConn {
 public:
  CutConn(base::StreamConnPtr inner, std::function<std::string(const std::string&)> answer = {})
      : inner_(std::move(inner)), answer_(std::move(answer)) {}

  void Arm(size_t budget) {
    std::lock_guard lk(mu_);
    armed_ = true;
    budget_ = budget;
    wire_.clear();
  }
  // Takes every byte again (the wire copy goes on).
  void Lift() {
    std::lock_guard lk(mu_);
    budget_ = SIZE_MAX;
  }
  std::string Wire() {
    std::lock_guard lk(mu_);
    return wire_;
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    if (inner_) return inner_->Read(buf);
    std::lock_guard lk(mu_);
    if (answer_) pending_ += answer_(written_);
    if (pending_.empty()) return {0, base::ErrEOF()};
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_.erase(0, n);
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> d) override {
    size_t n = d.size();
    {
      std::lock_guard lk(mu_);
      if (armed_) {
        n = std::min(n, budget_);
        budget_ -= n;
        wire_.append(reinterpret_cast<const char*>(d.data()), n);
      }
      written_.append(reinterpret_cast<const char*>(d.data()), n);
    }
    if (inner_ && n > 0) {
      if (auto w = inner_->Write(d.first(n)); w.err) return w;
    }
    if (n < d.size()) return {n, errPeerStopped()};
    return {n, {}};
  }
  base::Error Close() override { return inner_ ? inner_->Close() : base::Error(); }
  base::Error CloseRead() override { return inner_ ? inner_->CloseRead() : base::Error(); }
  base::Error CloseWrite() override { return inner_ ? inner_->CloseWrite() : base::Error(); }
  base::NetAddr LocalAddr() const override { return {}; }
  base::NetAddr RemoteAddr() const override { return {}; }
  base::Error SetReadDeadline(base::Deadline d) override {
    return inner_ ? inner_->SetReadDeadline(d) : base::Error();
  }
  base::Error SetWriteDeadline(base::Deadline d) override {
    return inner_ ? inner_->SetWriteDeadline(d) : base::Error();
  }

 private:
  base::StreamConnPtr inner_;
  std::function<std::string(const std::string&)> answer_;
  std::mutex mu_;
  bool armed_ = false;
  size_t budget_ = SIZE_MAX;
  std::string wire_;     // what left since Arm
  std::string written_;  // everything that left
  std::string pending_;  // answered, not yet read
};

// A loopback server that keeps what one connection sends until it ends.
class SinkServer {
 public:
  SinkServer() {
    auto l = base::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      auto c = listener_->Accept();
      if (!c) return;
      (*c)->SetReadDeadline(base::Now() + base::seconds(20));  // no test hangs forever
      uint8_t buf[16384];
      for (auto r = (*c)->Read(buf); r.n > 0; r = (*c)->Read(buf)) {
        std::lock_guard lk(mu_);
        got_.append(reinterpret_cast<char*>(buf), r.n);
      }
      (*c)->Close();
      ended_.Fire();
    });
  }
  ~SinkServer() {
    listener_->Close();
    thread_.join();
  }
  std::string Addr() const { return listener_->Addr().String(); }
  // What arrived, once the connection ended.
  std::string Got() {
    EXPECT_TRUE(ended_.WaitFor(base::seconds(20))) << "the connection to the sink never ended";
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::unique_ptr<base::TCPListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
  base::Signal ended_;
};

// The masked binary frames a WebSocket client sent, unmasked and joined; a
// cut last frame gives the payload bytes it has.
std::string wsPayload(const std::string& wire) {
  std::string out;
  size_t at = 0;
  while (at + 2 <= wire.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(wire.data()) + at;
    uint64_t len = p[1] & 0x7f;
    size_t head = 2;
    if (len == 126) {
      if (at + 4 > wire.size()) break;
      len = uint64_t(p[2]) << 8 | p[3];
      head = 4;
    } else if (len == 127) {
      if (at + 10 > wire.size()) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      head = 10;
    }
    if (at + head + 4 > wire.size()) break;
    const uint8_t* mask = p + head;
    head += 4;
    const size_t have = std::min<size_t>(len, wire.size() - at - head);
    for (size_t i = 0; i < have; ++i) out.push_back(static_cast<char>(p[head + i] ^ mask[i & 3]));
    at += head + have;
  }
  return out;
}

// The payload of the whole records of a Shadowsocks stream (salt first).
std::string ssPayload(const std::string& wire, std::shared_ptr<const shadowsocks::EncryptionKey> key) {
  shadowsocks::StreamOpener opener(key);
  std::string out;
  for (size_t at = 0;;) {
    auto next = opener.Next();
    if (!next) {
      ADD_FAILURE() << next.error().Text();
      return out;
    }
    if (!next->empty()) {
      out.append(reinterpret_cast<const char*>(next->data()), next->size());
      opener.Consume(next->size());
      continue;
    }
    if (at == wire.size()) return out;
    auto space = opener.Space();
    const size_t n = std::min(space.size(), wire.size() - at);
    std::memcpy(space.data(), wire.data() + at, n);
    opener.Received(n);
    at += n;
  }
}

// The payload of the whole chunks of a VMess body after `head` header bytes.
std::string vmessPayload(const std::string& wire, size_t head, const vmess::Key16& key, const vmess::Key16& iv) {
  vmess::ChunkAEAD aead(vmess::Cipher::kAES128GCM, key, iv);
  std::string out;
  for (size_t at = head; at + 2 <= wire.size();) {
    const size_t len = size_t(uint8_t(wire[at])) << 8 | uint8_t(wire[at + 1]);
    if (at + 2 + len > wire.size()) break;
    std::vector<uint8_t> sealed(wire.begin() + at + 2, wire.begin() + at + 2 + len);
    if (base::Error e = aead.Open(sealed)) {
      ADD_FAILURE() << e.Text();
      break;
    }
    out.append(reinterpret_cast<const char*>(sealed.data()), len - 16);
    at += 2 + len;
  }
  return out;
}

websocket::ClientOptions wsOptions() {
  websocket::ClientOptions o;
  o.host = "ws.test";
  return o;
}

// One writer under test, over a fresh CutConn.
struct GatherBed {
  std::shared_ptr<CutConn> cut;
  base::StreamConnPtr conn;
  // The caller's bytes the peer got (after Arm); the connection is closed
  // first where only the peer can tell.
  std::function<std::string()> delivered;
  // Whether a cut leaves the stream unable to take more (sealed records,
  // frames); a plain byte stream goes on.
  bool cutBreaks = true;
  // Set up state the bed needs to live as long as the connection.
  std::shared_ptr<void> keep;
};

struct GatherCase {
  const char* name;
  std::function<GatherBed()> make;
};

std::vector<GatherCase> gatherCases() {
  std::vector<GatherCase> out;
  for (const char* cipher : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    out.push_back({cipher, [cipher] {
                     GatherBed b;
                     auto key = *shadowsocks::NewEncryptionKey(cipher, "gather writers");
                     b.cut = std::make_shared<CutConn>(nullptr);
                     shadowsocks::StreamDialerOptions o;
                     o.clientDataWait = base::seconds(30);  // the header goes with the first write
                     auto c = shadowsocks::NewStreamConn(b.cut, key, "example.test:443", o);
                     EXPECT_TRUE(c.ok());
                     b.conn = *c;
                     const size_t head = shadowsocks::SocksAddress::FromHostPort("example.test:443")->Bytes().size();
                     b.delivered = [cut = b.cut, key, head] {
                       std::string p = ssPayload(cut->Wire(), key);
                       return p.size() > head ? p.substr(head) : std::string();
                     };
                     return b;
                   }});
  }
  out.push_back({"vmess", [] {
                   GatherBed b;
                   vmess::Key16 key, iv;
                   for (size_t i = 0; i < 16; ++i) key[i] = uint8_t(i), iv[i] = uint8_t(100 + i);
                   const std::string header(61, 'H');
                   b.cut = std::make_shared<CutConn>(nullptr);
                   b.conn = NewVmessConn(b.cut, vmess::Cipher::kAES128GCM, key, iv, 7, header);
                   b.delivered = [cut = b.cut, key, iv, head = header.size()] {
                     return vmessPayload(cut->Wire(), head, key, iv);
                   };
                   return b;
                 }});
  out.push_back({"websocket", [] {
                   GatherBed b;
                   // Answers the upgrade request once it has come whole.
                   auto answered = std::make_shared<bool>(false);
                   b.cut = std::make_shared<CutConn>(nullptr, [answered](const std::string& written) {
                     const std::string name = "Sec-WebSocket-Key: ";
                     size_t k = written.find(name);
                     if (*answered || written.find("\r\n\r\n") == std::string::npos || k == std::string::npos) {
                       return std::string();
                     }
                     *answered = true;
                     std::string key = written.substr(k + name.size(), written.find("\r\n", k) - k - name.size());
                     return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " +
                            websocket::AcceptKey(key) + "\r\n\r\n";
                   });
                   auto c = websocket::Client(base::Context::Background(), b.cut, wsOptions());
                   EXPECT_TRUE(c.ok()) << c.error().Text();
                   b.conn = *c;
                   b.delivered = [cut = b.cut] { return wsPayload(cut->Wire()); };
                   return b;
                 }});
  out.push_back({"header first", [] {
                   GatherBed b;
                   b.cut = std::make_shared<CutConn>(nullptr);
                   const std::string header = "REQUEST-HEADER";
                   b.conn = std::make_shared<HeaderFirstConn>(b.cut, header);
                   b.delivered = [cut = b.cut, header] {
                     std::string w = cut->Wire();
                     EXPECT_EQ(w.substr(0, header.size()), header.substr(0, w.size()));
                     return w.size() > header.size() ? w.substr(header.size()) : std::string();
                   };
                   b.cutBreaks = false;
                   return b;
                 }});
  out.push_back({"tls", [] {
                   // Through OpenSSL's server, which hands on the records it
                   // could open.
                   struct Peer {
                     SinkServer sink;
                     http::TestPKI pki{{"writers.test"}};
                     http::TLSTestFront front{pki, sink.Addr()};
                   };
                   auto peer = std::make_shared<Peer>();
                   GatherBed b;
                   b.keep = peer;
                   auto raw = base::DialTCP({}, "127.0.0.1:" + std::to_string(peer->front.Port()));
                   EXPECT_TRUE(raw.ok());
                   b.cut = std::make_shared<CutConn>(*raw);
                   http::TLSClientConfig cfg;
                   cfg.serverName = "writers.test";
                   cfg.rootsPEM = peer->pki.RootPEM();
                   auto c = http::TLSClient({}, b.cut, cfg);
                   EXPECT_TRUE(c.ok()) << c.error().Text();
                   b.conn = *c;
                   // Only the sending side ends before the sink has it all:
                   // closing a socket whose reads wait unread (the server's
                   // session tickets) resets it, and the reset drops what the
                   // server had not read yet.
                   b.delivered = [cut = b.cut, conn = b.conn, peer] {
                     cut->CloseWrite();
                     std::string got = peer->sink.Got();
                     conn->Close();
                     return got;
                   };
                   return b;
                 }});
  return out;
}

TEST(GatherWriters, AWriteCutShortCountsWhatThePeerGot) {
  // 200,000 bytes in parts of several sizes (one empty): more than one
  // batch of the writers that seal in batches, and records of every kind.
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 253);
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  const std::vector<std::span<const uint8_t>> parts = {
      {d, 3000}, {d + 3000, 0}, {d + 3000, 40000}, {d + 43000, 7}, {d + 43007, data.size() - 43007}};
  // Where the peer stops: inside the framing in front, inside the first
  // record, further into the first batch, in the second batch.
  for (size_t budget : {size_t{5}, size_t{100}, size_t{20000}, size_t{100000}}) {
    for (const GatherCase& w : gatherCases()) {
      SCOPED_TRACE(std::string(w.name) + ", cut after " + std::to_string(budget) + " bytes");
      GatherBed b = w.make();
      ASSERT_TRUE(b.conn);
      auto* g = dynamic_cast<base::GatherWriter*>(b.conn.get());
      ASSERT_NE(g, nullptr);
      b.cut->Arm(budget);
      base::IoResult r = g->WriteGather(parts);
      ASSERT_TRUE(base::errors::Is(r.err, errPeerStopped())) << r.err.Text();
      EXPECT_EQ(b.cut->Wire().size(), budget);
      EXPECT_LT(r.n, data.size());

      // Once the peer takes bytes again: a broken stream sends nothing more,
      // a byte stream goes on from where it stopped.
      b.cut->Lift();
      const std::string more = "and then some";
      base::IoResult again = b.conn->Write({reinterpret_cast<const uint8_t*>(more.data()), more.size()});
      std::string want = data.substr(0, r.n);
      if (b.cutBreaks) {
        EXPECT_TRUE(again.err) << "a write after the cut was taken";
        EXPECT_EQ(b.cut->Wire().size(), budget) << "bytes left after the cut";
      } else {
        EXPECT_FALSE(again.err) << again.err.Text();
        want += more;
      }
      const std::string got = b.delivered();
      EXPECT_EQ(got.size(), want.size()) << "reported " << r.n;
      EXPECT_TRUE(got == want) << "the peer got other bytes than the caller's";
      b.conn->Close();
    }
  }
}

}  // namespace
}  // namespace engine
