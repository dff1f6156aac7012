/*
 * Checks the datagram format against fixed wire bytes and then its failure cases. A salt generator
 * with predictable output makes sealing repeatable, so the result can be compared byte for byte,
 * and the same bytes are fed back through the opener. The rejection tests start from one of these
 * known datagrams and damage, shorten or open it with another key.
 */
#include "platform/transport/shadowsocks/packet.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/transport/shadowsocks/test_util.h"

namespace shadowsocks {
namespace {

using testing::FromHex;
using testing::Iota;
using testing::ToHex;

struct Kat {
  const char* cipher;
  size_t saltSize;
  const char* wire;
};
// Every entry seals kPlain under the same secret, so they differ only by cipher and salt length.
// The first is 16 + 11 + 16 = 43 bytes long. The rejection test picks entry 3 by index, so keep
// chacha20-ietf-poly1305 there.
const Kat kPacketKats[] = {
    {"aes-128-gcm", 16,
     "000102030405060708090a0b0c0d0e0fd0a34dfe8f974c35cd67f957d63edd9fac34066900311b649a60a3"},
    {"aes-192-gcm", 24,
     "000102030405060708090a0b0c0d0e0f10111213141516170b0394efa240df8cc60b1005186e20b9eb892812a85b"
     "8528637904"},
    {"aes-256-gcm", 32,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5f50ac5926308a35003418dac5e7"
     "2f609a10afcf700601bfc2c1cb"},
    {"chacha20-ietf-poly1305", 32,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2307fe5efe064ff77492558eaa00"
     "fdf6df0d271876175925bbf656"},
};

// 127.0.0.1:8080 then "ping".
const std::vector<uint8_t> kPlain = {1, 127, 0, 0, 1, 0x1f, 0x90, 'p', 'i', 'n', 'g'};

TEST(Packet, KnownAnswerBothDirections) {
  for (const auto& kat : kPacketKats) {
    SCOPED_TRACE(kat.cipher);
    auto key = NewEncryptionKey(kat.cipher, "zephlin-test");
    ASSERT_TRUE(key);
    PacketSealer sealer(*key, std::make_shared<const testing::IotaSaltGenerator>());
    std::vector<uint8_t> buf(sealer.SealedSize(kPlain.size()));
    // The plaintext goes behind the space for the salt, where Seal expects it.
    std::memcpy(buf.data() + sealer.SaltSize(), kPlain.data(), kPlain.size());
    auto n = sealer.Seal(buf, kPlain.size());
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(ToHex(buf.data(), *n), kat.wire);

    PacketOpener opener(*key);
    auto wire = FromHex(kat.wire);
    auto plain = opener.Open(wire);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(std::vector<uint8_t>(plain->begin(), plain->end()), kPlain);
  }
}

TEST(Packet, EachDatagramHasItsOwnSalt) {
  auto key = NewEncryptionKey("aes-128-gcm", "k");
  ASSERT_TRUE(key);
  PacketSealer sealer(*key, nullptr);  // random salts
  PacketOpener opener(*key);
  // Both buffers hold three zero bytes as plaintext, so any difference between the results comes
  // from the salts.
  std::vector<uint8_t> a(sealer.SealedSize(3)), b(sealer.SealedSize(3));
  ASSERT_TRUE(sealer.Seal(a, 3));
  ASSERT_TRUE(sealer.Seal(b, 3));
  EXPECT_NE(std::vector<uint8_t>(a.begin(), a.begin() + 16), std::vector<uint8_t>(b.begin(), b.begin() + 16));
  // Both open on their own, in either order.
  EXPECT_TRUE(opener.Open(b));
  EXPECT_TRUE(opener.Open(a));
}

TEST(Packet, RejectsTamperedShortAndForeign) {
  auto key = NewEncryptionKey("chacha20-ietf-poly1305", "zephlin-test");
  ASSERT_TRUE(key);
  PacketOpener opener(*key);
  auto wire = FromHex(kPacketKats[3].wire);
  // These are the first and last salt bytes, the first ciphertext byte and the last tag byte. A
  // changed salt gives another subkey, so it has to fail authentication just like changed
  // ciphertext.
  for (size_t pos : {size_t{0}, size_t{31}, size_t{32}, wire.size() - 1}) {
    SCOPED_TRACE(pos);
    auto bad = wire;
    bad[pos] ^= 0x80;
    auto r = opener.Open(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::errors::Is(r.error(), ErrCipherFailure()));
  }
  // Nothing at all, one byte less than the salt, and 47 bytes, one less than salt and tag
  // together. All must be reported as too short and not as a cipher failure.
  for (size_t len : {size_t{0}, size_t{31}, size_t{32 + kTagSize - 1}}) {
    auto shortPkt = std::vector<uint8_t>(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(len));
    auto r = opener.Open(shortPkt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::errors::Is(r.error(), ErrShortPacket())) << len;
  }
  auto other = NewEncryptionKey("chacha20-ietf-poly1305", "other secret");
  ASSERT_TRUE(other);
  PacketOpener foreign(*other);
  auto copy = wire;  // opening works in place
  EXPECT_FALSE(foreign.Open(copy));
  // The opener still works after failures.
  EXPECT_TRUE(opener.Open(wire));
}

TEST(Packet, SealNeedsRoom) {
  auto key = NewEncryptionKey("aes-128-gcm", "k");
  ASSERT_TRUE(key);
  PacketSealer sealer(*key, nullptr);
  // One byte less than the 16 + 10 + 16 = 42 that are needed.
  std::vector<uint8_t> buf(sealer.SealedSize(10) - 1);
  EXPECT_FALSE(sealer.Seal(buf, 10));
}

}  // namespace
}  // namespace shadowsocks
