// The Shadowsocks client against a real server (shadowsocks-libev's
// ss-server) on loopback, for every cipher, over TCP and UDP, to echo
// servers of the test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/sysnet.h"
#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/packet_listener.h"
#include "platform/transport/shadowsocks/salt.h"
#include "platform/transport/shadowsocks/stream_dialer.h"
#include "tests/support/support.h"

namespace shadowsocks {
namespace {

constexpr const char* kPassword = "integration-test-password";

// The span does not own its data, so the string has to outlive it. A temporary made from a literal
// lasts until the end of the full expression, which covers the call it is passed to.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Server {
  std::unique_ptr<testsupport::SsServer> ss;
  std::shared_ptr<const EncryptionKey> key;
};

// The parameter is the cipher name. SetUp runs for each test, so each one gets its own ss-server,
// and the server and the client key are both built from that name and kPassword.
class ShadowsocksIntegration : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (testsupport::FindBinary("ss-server").empty()) {
      GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed; run scripts/install-deps.sh";
    }
    ss_ = std::make_unique<testsupport::SsServer>(GetParam(), kPassword);
    ASSERT_TRUE(ss_->ok()) << "ss-server did not start:\n" << ss_->Log();
    auto key = NewEncryptionKey(GetParam(), kPassword);
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
  }

  // The key is a parameter so that a test can dial with one that does not match the server. The
  // address is copied into the lambda, so the dialer holds no reference to the fixture.
  StreamDialer streamDialer(std::shared_ptr<const EncryptionKey> key,
                            std::shared_ptr<const SaltGenerator> salts = nullptr) {
    std::string addr = ss_->address();
    StreamDialerOptions opts;
    opts.saltGenerator = std::move(salts);
    return StreamDialer([addr](const base::Context& ctx) { return base::DialTCP(ctx, addr); }, std::move(key),
                        opts);
  }

  PacketListener packetListener(std::shared_ptr<const SaltGenerator> salts = nullptr) {
    std::string addr = ss_->address();
    return PacketListener([addr](const base::Context& ctx) { return base::DialUDP(ctx, addr); }, key_,
                          std::move(salts));
  }

  // Sends `body` through the stream while reading the echo, then half-closes
  // and expects the echo to end cleanly.
  void echoThrough(const base::StreamConnPtr& conn, const std::vector<uint8_t>& body) {
    // The deadline bounds the exchange, so a stalled server ends the test with an error instead of
    // leaving a read, or the join of the writer, waiting without limit.
    conn->SetDeadline(base::Now() + base::seconds(60));
    base::Error writeErr;
    // Writing needs its own thread. With the 4 MiB body, sending everything before reading could
    // fill the buffers in both directions, and then neither the client nor the echo server could
    // go on.
    std::thread writer([&] {
      // Uneven writes, so records and writes do not line up.
      size_t off = 0, step = 1;
      while (off < body.size() && !writeErr) {
        size_t n = std::min(body.size() - off, step);
        writeErr = conn->Write(std::span(body).subspan(off, n)).err;
        off += n;
        // The steps run 1, 8, 57, 400, 2801, 19608, 137257, 160788 and so on. The modulo keeps
        // them between 1 and 200003, and the min above cuts the last write to what is left of the
        // body.
        step = step * 7 % 200003 + 1;
      }
    });
    std::vector<uint8_t> got;
    got.reserve(body.size());
    std::vector<uint8_t> buf(32 * 1024);
    base::Error readErr;
    while (got.size() < body.size()) {
      auto r = conn->Read(buf);
      if (r.err) {
        readErr = r.err;
        // Leaves the loop rather than the function, because the writer has to be joined first:
        // destroying a joinable std::thread terminates the program.
        break;
      }
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    }
    // writeErr belongs to the writer thread until this join; only afterwards may this thread read
    // it.
    writer.join();
    ASSERT_FALSE(writeErr) << writeErr.Text();
    ASSERT_FALSE(readErr) << readErr.Text() << " after " << got.size() << " bytes";
    ASSERT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "echo differs from what was sent";

    // Half-close: the echo server sees the end, ends its side, and the
    // client reads a clean end of stream.
    ASSERT_FALSE(conn->CloseWrite());
    auto r = conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::errors::Is(r.err, base::ErrEOF())) << r.err.Text();
  }

  std::unique_ptr<testsupport::SsServer> ss_;
  std::shared_ptr<const EncryptionKey> key_;
};

TEST_P(ShadowsocksIntegration, TcpEchoOfSmallAndLargeBodies) {
  testsupport::TCPEchoServer echo;
  auto dialer = streamDialer(key_);
  std::mt19937 rng(42);
  // The sizes are one byte, 5000 bytes and 4194304 bytes. The generator has a fixed seed, so each
  // run sends the same bodies.
  for (size_t size : {size_t{1}, size_t{5000}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> body(size);
    for (auto& b : body) b = static_cast<uint8_t>(rng());
    auto conn = dialer.DialStream({}, echo.address());
    ASSERT_TRUE(conn) << conn.error().Text();
    echoThrough(*conn, body);
    (*conn)->Close();
  }
}

TEST_P(ShadowsocksIntegration, TcpToAHostName) {
  testsupport::TCPEchoServer echo;
  auto port = echo.address().substr(echo.address().rfind(':') + 1);
  auto conn = streamDialer(key_).DialStream({}, "localhost:" + port);
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string text = "by name";
  echoThrough(*conn, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST_P(ShadowsocksIntegration, TcpWithSaltPrefix) {
  testsupport::TCPEchoServer echo;
  // A TLS-record-looking start of the stream.
  auto dialer = streamDialer(key_, NewPrefixSaltGenerator({0x16, 0x03, 0x01, 0x02, 0x00}));
  auto conn = dialer.DialStream({}, echo.address());
  ASSERT_TRUE(conn) << conn.error().Text();
  std::string text = "prefixed salt";
  echoThrough(*conn, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST_P(ShadowsocksIntegration, TcpWithWrongSecretGetsNothingBack) {
  testsupport::TCPEchoServer echo;
  // Shadowsocks has no handshake that confirms the key, so the dial itself still succeeds. The
  // mismatch shows only when the server fails to decrypt what was written.
  auto wrong = NewEncryptionKey(GetParam(), "not-the-password");
  ASSERT_TRUE(wrong);
  auto conn = streamDialer(*wrong).DialStream({}, echo.address());
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->SetDeadline(base::Now() + base::seconds(1));
  (*conn)->Write(bytes("hello?"));
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err);  // the server drops it or stays silent; never an echo
}

TEST_P(ShadowsocksIntegration, UdpEcho) {
  testsupport::UDPEchoServer echo;
  auto target = base::AddrPort::Parse(echo.address());
  ASSERT_TRUE(target);
  for (bool prefixed : {false, true}) {
    SCOPED_TRACE(prefixed);
    auto salts = prefixed ? NewPrefixSaltGenerator({'p', 'f', 'x'}) : nullptr;
    auto sock = packetListener(salts).ListenPacket({});
    ASSERT_TRUE(sock) << sock.error().Text();
    std::mt19937 rng(9);
    // ss-server relays datagrams only up to about one MTU.
    for (size_t size : {size_t{0}, size_t{1}, size_t{700}, size_t{1300}}) {
      SCOPED_TRACE(size);
      std::vector<uint8_t> payload(size);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      // Datagrams may be lost even on loopback; try a few times.
      bool echoed = false;
      for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
        ASSERT_FALSE((*sock)->WriteTo(payload, *target).err);
        (*sock)->SetReadDeadline(base::Now() + base::seconds(2));
        // 65536 bytes is more than a UDP payload can hold, so the buffer cannot cut a reply short
        // and hide a wrong length.
        std::vector<uint8_t> buf(65536);
        auto r = (*sock)->ReadFrom(buf);
        // A read that fails, for instance at the 2 s deadline, leads to a new send. Five attempts
        // bound the waiting to about 10 s for each size.
        if (r.err) continue;
        buf.resize(r.n);
        EXPECT_EQ(buf, payload);
        // The sender reported to the caller must be the echo server behind the proxy, not
        // ss-server, whose address the datagram really came from.
        EXPECT_EQ(r.from, *target);
        echoed = true;
      }
      EXPECT_TRUE(echoed) << "no echo through ss-server:\n" << ss_->Log();
    }
    (*sock)->Close();
  }
}

TEST_P(ShadowsocksIntegration, UdpDialPacketByName) {
  testsupport::UDPEchoServer echo;
  auto port = echo.address().substr(echo.address().rfind(':') + 1);
  auto conn = packetListener().DialPacket({}, "localhost:" + port);
  ASSERT_TRUE(conn) << conn.error().Text();
  bool echoed = false;
  for (int attempt = 0; attempt < 5 && !echoed; ++attempt) {
    ASSERT_FALSE((*conn)->Write(bytes("named datagram")).err);
    (*conn)->SetReadDeadline(base::Now() + base::seconds(2));
    uint8_t buf[64];
    auto r = (*conn)->Read(buf);
    if (r.err) continue;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "named datagram");
    echoed = true;
  }
  EXPECT_TRUE(echoed) << ss_->Log();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksIntegration,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so "aes-128-gcm" becomes "aes_128_gcm".
                           std::string n = info.param;
                           for (auto& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace shadowsocks
