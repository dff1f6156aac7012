// Shadowsocks 2022 through the engine against a scripted server of the
// test (no SS2022 server ships in Debian): a page byte for byte, the
// node-EOF watch after the server's clean end, and a response for another
// request refused.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>

#include "platform/engine/instance.h"
#include "platform/engine/node_eof.h"
#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/ss2022.h"
#include "tests/integration/engine/peers.h"

namespace enginetest {
namespace {

using shadowsocks::Ss2022Aead;

// Drives the engine's Shadowsocks 2022 outbound against a server written out here, so the test
// controls each byte of the answer. The server opens the request with a key made from the shared
// key and the client's salt, notes the target, then seals an HTTP response under a salt of its own
// that echoes the client's. That echo ties a response to its request, and flipping one bit of it
// makes the refusal case. The tests build an engine instance from JSON, dial through its "proxy"
// outbound and compare the page or the error text.
constexpr const char* kPSK = "Cv7Ylrs4OysGzNPcg/WW7t2j+7qVq9Mz+U8lvX8RrDY=";  // 32 bytes

// Serves `body` to each SS2022 request: the first 1000 bytes in the
// response header's payload, the rest in chunks, then a clean end (FIN)
// while it keeps reading until the client goes.
class Ss2022Server {
 public:
  Ss2022Server(std::string body, bool wrongSalt = false) : body_(std::move(body)), wrongSalt_(wrongSalt) {
    // The key and listener must be ready before the thread starts, since it uses both. Port 0 lets
    // the system pick a free port, which port() reports.
    key_ = *shadowsocks::NewSs2022Key("2022-blake3-aes-256-gcm", kPSK);
    ln_ = std::move(*base::ListenTCP("127.0.0.1:0"));
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([this, c = *c] { serve(c); }).detach();
      }
    });
  }
  // Closing the listener makes Accept fail, which ends the loop; joining first would wait forever.
  ~Ss2022Server() {
    ln_->Close();
    th_.join();
  }
  uint16_t port() const { return ln_->Addr().port; }
  // Takes the lock because serve() writes the target on another thread. Empty until a request's
  // address has been decoded.
  std::string target() {
    std::lock_guard lk(mu_);
    return target_;
  }

 private:
  void serve(base::StreamConnPtr c) {
    size_t ks = key_->psk.size();
    std::vector<uint8_t> salt(ks);
    if (base::ReadFull(*c, salt).err) return;
    Ss2022Aead up(*key_, salt);
    // The fixed header is 1 type byte (0 for a request), 8 of timestamp and 2 of length, 11 in
    // all, plus the 16-byte tag. The timestamp is not checked here.
    std::vector<uint8_t> fixed(11 + 16);
    if (base::ReadFull(*c, fixed).err || up.Open(fixed) || fixed[0] != 0) return;
    size_t vlen = size_t(fixed[9]) << 8 | fixed[10];
    std::vector<uint8_t> var(vlen + 16);
    if (base::ReadFull(*c, var).err || up.Open(var)) return;
    auto addr = shadowsocks::SocksAddress::Decode({var.data(), vlen});
    if (!addr) return;
    {
      std::lock_guard lk(mu_);
      target_ = addr->HostPort();
    }
    // After the address come a 2-byte padding length, the padding and the first payload. For
    // page.test:8080 the address takes 1 + 1 + 9 + 2 = 13 bytes, so the padding length sits at
    // var[13] and var[14].
    size_t at = addr->Size();
    size_t pad = size_t(var[at]) << 8 | var[at + 1];
    std::string request(reinterpret_cast<char*>(var.data()) + at + 2 + pad, vlen - at - 2 - pad);
    // Read chunks until the request head is complete.
    while (request.find("\r\n\r\n") == std::string::npos) {
      // A chunk is two sealed pieces, a 2-byte length and then the data, each with its own 16-byte
      // tag, hence 18 bytes here.
      uint8_t ls[18];
      if (base::ReadFull(*c, ls).err || up.Open(ls)) return;
      std::vector<uint8_t> p((size_t(ls[0]) << 8 | ls[1]) + 16);
      if (base::ReadFull(*c, p).err || up.Open(p)) return;
      request.append(reinterpret_cast<char*>(p.data()), p.size() - 16);
    }
    std::string resp = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
    std::vector<uint8_t> ssalt(ks);
    RAND_bytes(ssalt.data(), static_cast<int>(ks));
    Ss2022Aead down(*key_, ssalt);
    std::string out(reinterpret_cast<char*>(ssalt.data()), ks);
    size_t first = std::min<size_t>(1000, resp.size());
    std::string hdr(1, '\x01');
    int64_t t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int i = 7; i >= 0; --i) hdr.push_back(static_cast<char>(uint64_t(t) >> (8 * i)));
    // Flipped only now, after the request was opened with the true salt, so the echo is the one
    // thing wrong with the response.
    if (wrongSalt_) salt[0] ^= 1;
    hdr.append(reinterpret_cast<char*>(salt.data()), ks);
    hdr.push_back(static_cast<char>(first >> 8));
    hdr.push_back(static_cast<char>(first));
    // The sealed header is 1 + 8 + 32 + 2 = 43 bytes. Its length field covers the next sealed
    // piece, so the first payload has no length chunk of its own. The client opens pieces in this
    // order, so the Seal calls must keep it.
    down.Seal({reinterpret_cast<const uint8_t*>(hdr.data()), hdr.size()}, out);
    down.Seal({reinterpret_cast<const uint8_t*>(resp.data()), first}, out);
    // For the 102,409-byte page, resp is 102,452 bytes with its head: 1,000 go first, then chunks
    // of 30,000 three times and 11,452. A one-byte body fits in the first payload and the loop
    // does not run.
    for (size_t at2 = first; at2 < resp.size();) {
      size_t n = std::min<size_t>(30000, resp.size() - at2);
      uint8_t l[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      down.Seal(l, out);
      down.Seal({reinterpret_cast<const uint8_t*>(resp.data()) + at2, n}, out);
      at2 += n;
    }
    c->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    c->CloseWrite();  // the server's clean end
    uint8_t sink[4096];
    // Holding the connection half open means a failed client write comes from the client's own
    // side, not from a reset by this one.
    while (!c->Read(sink).err) {
    }
  }

  std::string body_;
  bool wrongSalt_;
  std::shared_ptr<const shadowsocks::Ss2022Key> key_;
  std::unique_ptr<base::TCPListener> ln_;
  std::thread th_;
  std::mutex mu_;
  std::string target_;
};

// The 300-second half-close limits lie far beyond the test's waits, so they cannot be what seals
// the uplink. Returns null after recording the failure, so callers assert on it.
std::shared_ptr<engine::Instance> ss2022Instance(uint16_t port) {
  auto inst = engine::Instance::New(
      R"({"policy":{"levels":{"0":{"uplinkOnly":300,"downlinkOnly":300}}},"outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
      std::to_string(port) + R"(,"method":"2022-blake3-aes-256-gcm","password":")" + kPSK + R"("}]}}]})");
  EXPECT_TRUE(inst) << inst.error().Text();
  return inst ? *inst : nullptr;
}

TEST(EngineSs2022, FetchesAPageAndSealsTheQuietUplinkAfterTheServersEnd) {
  Ss2022Server server(PatternBody(100 * 1024 + 9));
  auto inst = ss2022Instance(server.port());
  ASSERT_TRUE(inst);
  engine::SetNodeEOFWatchPeriod(base::milliseconds(300));
  auto conn = inst->DialTCP(base::Context::Background(), {engine::Network::kTCP, "page.test", 8080},
                            engine::ForcedTag("proxy"));
  ASSERT_TRUE(conn);
  std::string got = FetchPage(*conn);
  EXPECT_TRUE(got == PatternBody(100 * 1024 + 9)) << got.size();
  EXPECT_EQ(server.target(), "page.test:8080");
  // Three watch periods of 300 ms, so the watch has time to notice the server's end before the
  // write below.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  uint8_t one = 'x';
  EXPECT_TRUE((*conn)->Write({&one, 1}).err) << "the quiet uplink is sealed after the server's end";
  engine::SetNodeEOFWatchPeriod(base::Duration::zero());
  (*conn)->Close();
}

TEST(EngineSs2022, ResponseForAnotherRequestIsRefused) {
  Ss2022Server server("x", /*wrongSalt=*/true);
  auto inst = ss2022Instance(server.port());
  ASSERT_TRUE(inst);
  base::Error why;
  base::Signal got;
  engine::DispatchOptions o = engine::ForcedTag("proxy");
  // Runs while the fetch is under way, so it stores the error before firing the signal, and the
  // test reads the error only after the wait. Both locals are captured by reference.
  o.errorSink = [&](const base::Error& e) {
    why = e;
    got.Fire();
  };
  auto conn = inst->DialTCP(base::Context::Background(), {engine::Network::kTCP, "page.test", 80}, o);
  ASSERT_TRUE(conn);
  EXPECT_EQ(FetchPage(*conn).substr(0, 11), "<no header:");
  ASSERT_TRUE(got.WaitFor(base::seconds(5)));
  EXPECT_NE(why.Text().find("the response is for another request"), std::string::npos) << why.Text();
}

TEST(EngineSs2022, KeysAreCheckedAtBuildWithoutQuotingThem) {
  // The first is well-formed base64 but holds 5 bytes where the method needs 32; the second is not
  // base64 at all.
  for (const char* bad : {"c2hvcnQ=", "not base64!"}) {
    base::Error e = engine::CheckOutboundJSON(
        std::string(R"({"tag":"s","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":1,"method":"2022-blake3-aes-256-gcm","password":")") +
        bad + "\"}]}}");
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Text().starts_with("outbound \"s\": settings.servers[0].password: shadowsocks 2022: ")) << e.Text();
    EXPECT_EQ(e.Text().find(bad), std::string::npos);
  }
}

}  // namespace
}  // namespace enginetest
