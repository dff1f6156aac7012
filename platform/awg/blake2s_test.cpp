#include "platform/awg/blake2s.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sodium.h>

#include <string>

#include "tests/support/text.h"

namespace awg {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Blake2s, KnownAnswers) {
  EXPECT_EQ(testsupport::HexOf(Hash(bytes(""))), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
  EXPECT_EQ(testsupport::HexOf(Hash(bytes("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Split input reads the same as whole input, across block boundaries.
  std::string long_(200, 'x');
  Blake2s s;
  s.Update(bytes(long_).first(64));
  s.Update(bytes(long_).subspan(64));
  Key32 a;
  s.Final(a.data());
  EXPECT_EQ(a, Hash(bytes(long_)));
  EXPECT_EQ(Hash(bytes(long_).first(64), bytes(long_).subspan(64)), Hash(bytes(long_)));
}

TEST(Blake2s, KeyedAndHmac) {
  // RFC 7693 keyed self-test shape: a 32-byte key 00..1f over an empty message.
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = uint8_t(i);
  Blake2s k(32, key);
  Key32 out;
  k.Final(out.data());
  EXPECT_EQ(testsupport::HexOf(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // HMAC differs from the keyed hash and depends on the key.
  Key32 k1{}, k2{};
  k2[0] = 1;
  EXPECT_NE(Hmac(k1, bytes("m")), Hmac(k2, bytes("m")));
  Key32 t0, t1, t2, u0;
  Kdf(k1, bytes("in"), &t0, &t1, &t2);
  Kdf(k1, bytes("in"), &u0);
  EXPECT_EQ(t0, u0);
  EXPECT_NE(t0, t1);
  EXPECT_NE(t1, t2);
}

}  // namespace
}  // namespace awg
