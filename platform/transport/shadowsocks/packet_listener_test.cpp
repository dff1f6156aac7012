/*
 * Runs the datagram client against a fake server on a loopback UDP socket. The client must write
 * first in every exchange, because receive() is where the test learns the address that reply()
 * sends to. The helpers use PacketOpener and PacketSealer directly, so a test can look at the raw
 * wire bytes or send datagrams that are deliberately wrong. Deadlines of ten seconds on the
 * sockets turn a lost datagram into a failure instead of a hang.
 */
#include "platform/transport/shadowsocks/packet_listener.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/sysnet.h"
#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/packet.h"
#include "tests/support/text.h"

namespace shadowsocks {
namespace {

using testsupport::Bytes;

// A fake Shadowsocks UDP server on loopback: it hands the test each opened
// datagram and sends the replies the test builds.
class PacketListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = NewEncryptionKey("chacha20-ietf-poly1305", "packet listener test");
    ASSERT_TRUE(key);
    key_ = *key;
    // Port 0 lets the system choose a free port; the real one is read back into serverAddr_ for
    // the client to dial.
    auto s = base::ListenUDP("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().Text();
    server_ = *s;
    server_->SetDeadline(base::Now() + base::seconds(10));
    serverAddr_ = server_->LocalAddr().String();
  }
  void TearDown() override { server_->Close(); }

  PacketListener listener(std::shared_ptr<const SaltGenerator> salts = nullptr) {
    // The lambda captures a copy of the address, so the returned listener does not depend on the
    // fixture's members.
    std::string addr = serverAddr_;
    return PacketListener([addr](const base::Context& ctx) { return base::DialUDP(ctx, addr); }, key_,
                          std::move(salts));
  }

  struct Got {
    std::vector<uint8_t> wire;
    std::string target;
    std::string payload;
    base::AddrPort client;
  };
  // Waits for one client datagram and takes it apart. This helper returns a value, so it has to
  // use EXPECT with early returns: the fatal ASSERT macros work only in functions returning void.
  Got receive() {
    Got g;
    g.wire.resize(65535);
    auto r = server_->ReadFrom(g.wire);
    EXPECT_FALSE(r.err) << r.err.Text();
    g.wire.resize(r.n);
    g.client = r.from;
    // Open decrypts in place, so it gets a copy and `wire` keeps the bytes as they arrived.
    std::vector<uint8_t> copy = g.wire;
    PacketOpener opener(key_);
    auto plain = opener.Open(copy);
    EXPECT_TRUE(plain) << plain.error().Text();
    if (!plain) return g;
    auto addr = SocksAddress::Decode(*plain);
    EXPECT_TRUE(addr);
    if (!addr) return g;
    g.target = addr->HostPort();
    auto body = plain->subspan(addr->Size());
    g.payload.assign(reinterpret_cast<const char*>(body.data()), body.size());
    return g;
  }

  // Builds a server datagram from a source address and a payload. The key is a parameter so that a
  // test can seal with a wrong one; the null generator selects random salts.
  std::vector<uint8_t> seal(const std::shared_ptr<const EncryptionKey>& key, const SocksAddress& from,
                            const std::string& payload) {
    PacketSealer sealer(key, nullptr);
    std::vector<uint8_t> out(sealer.SealedSize(from.Size() + payload.size()));
    std::memcpy(out.data() + sealer.SaltSize(), from.Bytes().data(), from.Size());
    std::memcpy(out.data() + sealer.SaltSize() + from.Size(), payload.data(), payload.size());
    auto n = sealer.Seal(out, from.Size() + payload.size());
    EXPECT_TRUE(n);
    return out;
  }

  // The ASSERT leaves only this helper, not the test that called it.
  void reply(const base::AddrPort& client, std::span<const uint8_t> wire) {
    ASSERT_FALSE(server_->WriteTo(wire, client).err);
  }

  static SocksAddress addr(const char* hostPort) {
    auto a = SocksAddress::FromHostPort(hostPort);
    EXPECT_TRUE(a);
    return *a;
  }

  std::shared_ptr<const EncryptionKey> key_;
  base::PacketSocketPtr server_;
  std::string serverAddr_;
};

TEST_F(PacketListenerTest, WriteToAndReadFromCarryTheAddresses) {
  // The listener is a temporary that is gone after this statement; the socket lives on because it
  // holds its own references to the key and the connection.
  auto sock = listener().ListenPacket({});
  ASSERT_TRUE(sock) << sock.error().Text();
  (*sock)->SetDeadline(base::Now() + base::seconds(10));
  ASSERT_FALSE((*sock)->WriteTo(Bytes("ping"), *base::AddrPort::Parse("192.0.2.7:53")).err);
  // An IPv4-mapped destination leaves as plain IPv4.
  ASSERT_FALSE((*sock)->WriteTo(Bytes("v4"), *base::AddrPort::Parse("[::ffff:192.0.2.8]:54")).err);
  ASSERT_FALSE((*sock)->WriteTo(Bytes("v6"), *base::AddrPort::Parse("[2001:db8::5]:55")).err);
  // Declarators are initialized from left to right, so a, b and c match the order of the three
  // writes.
  Got a = receive(), b = receive(), c = receive();
  EXPECT_EQ(a.target, "192.0.2.7:53");
  EXPECT_EQ(a.payload, "ping");
  EXPECT_EQ(b.target, "192.0.2.8:54");
  EXPECT_EQ(c.target, "[2001:db8::5]:55");
  EXPECT_EQ(c.payload, "v6");

  // The reply names a source the client never wrote to, which shows that the reported address
  // comes from inside the datagram and not from the UDP peer.
  reply(a.client, seal(key_, addr("198.51.100.9:5353"), "pong"));
  uint8_t buf[100];
  auto r = (*sock)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "pong");
  EXPECT_EQ(r.from.String(), "198.51.100.9:5353");
}

// The bad datagrams are sent ahead of the good one, so a single read that returns "genuine" shows
// that each of them was skipped without an error.
TEST_F(PacketListenerTest, DamagedAndForeignDatagramsAreDropped) {
  auto sock = listener().ListenPacket({});
  ASSERT_TRUE(sock);
  (*sock)->SetDeadline(base::Now() + base::seconds(10));
  ASSERT_FALSE((*sock)->WriteTo(Bytes("x"), *base::AddrPort::Parse("127.0.0.1:9")).err);
  Got g = receive();

  auto other = NewEncryptionKey("chacha20-ietf-poly1305", "someone else");
  ASSERT_TRUE(other);
  // Five bytes are far below the 48 that the 32-byte salt and 16-byte tag need.
  std::vector<uint8_t> junk(5, 0xEE);
  reply(g.client, junk);                                              // too short
  reply(g.client, seal(*other, addr("127.0.0.1:9"), "forged"));       // wrong key
  auto tampered = seal(key_, addr("127.0.0.1:9"), "tampered");
  // Flips one bit in the last byte, which belongs to the tag, so the ciphertext itself is intact
  // and only authentication can fail.
  tampered.back() ^= 1;
  reply(g.client, tampered);
  reply(g.client, seal(key_, addr("named.test:9"), "named source"));  // no IP to report
  reply(g.client, seal(key_, addr("127.0.0.1:9"), "genuine"));

  uint8_t buf[100];
  auto r = (*sock)->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "genuine");
}

TEST_F(PacketListenerTest, LongDatagramIsTruncatedToTheBuffer) {
  auto sock = listener().ListenPacket({});
  ASSERT_TRUE(sock);
  (*sock)->SetDeadline(base::Now() + base::seconds(10));
  ASSERT_FALSE((*sock)->WriteTo(Bytes("q"), *base::AddrPort::Parse("127.0.0.1:9")).err);
  Got g = receive();
  reply(g.client, seal(key_, addr("127.0.0.1:9"), "0123456789"));
  // Ten payload bytes meet a 4-byte buffer: the read succeeds with r.n equal to 4 and gives no
  // sign of the six dropped bytes.
  uint8_t buf[4];
  auto r = (*sock)->ReadFrom(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "0123");
}

TEST_F(PacketListenerTest, DialPacketSendsHostNames) {
  auto conn = listener().DialPacket({}, "dns.test:53");
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->SetDeadline(base::Now() + base::seconds(10));
  EXPECT_EQ((*conn)->RemoteAddr().String(), "dns.test:53");
  ASSERT_FALSE((*conn)->Write(Bytes("query")).err);
  Got g = receive();
  EXPECT_EQ(g.target, "dns.test:53");
  EXPECT_EQ(g.payload, "query");
  // The answer comes from an IP address while the connection was dialed by name; it still has to
  // be delivered, as this connection accepts every source.
  reply(g.client, seal(key_, addr("203.0.113.53:53"), "answer"));
  uint8_t buf[64];
  auto r = (*conn)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "answer");

  // Without a port the address does not parse, so this fails before the endpoint is called.
  EXPECT_FALSE(listener().DialPacket({}, "no-port"));
}

TEST_F(PacketListenerTest, PrefixStartsEveryDatagram) {
  auto sock = listener(NewPrefixSaltGenerator({'D', 'N', 'S'})).ListenPacket({});
  ASSERT_TRUE(sock);
  // Two rounds show that the prefix is on later datagrams too, not just the first. Three fixed
  // bytes leave 29 of the 32 salt bytes random, well over the required minimum of 8.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE((*sock)->WriteTo(Bytes("p"), *base::AddrPort::Parse("127.0.0.1:9")).err);
    Got g = receive();
    ASSERT_GE(g.wire.size(), 3u);
    EXPECT_EQ(std::string(g.wire.begin(), g.wire.begin() + 3), "DNS");
    EXPECT_EQ(g.payload, "p");
  }
}

}  // namespace
}  // namespace shadowsocks
