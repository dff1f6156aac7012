/*
 * Checks the AEAD stream codec and the salt generators in memory, with no socket involved. A
 * StreamSealer turns plaintext into wire bytes, openAll feeds those bytes to a StreamOpener in
 * pieces of a chosen size, and the tests compare the recovered text, the error and Partial().
 * Where a test needs exact bytes or a record the sealer would not produce, it uses a fixed salt or
 * drives AeadCipher by hand. Sealers, openers and ciphers all carry state from one call to the
 * next, so records have to be opened in the order they were sealed. A base::Error tests true when
 * something failed, which is why success is written as ASSERT_FALSE.
 */
#include "platform/transport/shadowsocks/stream.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/transport/shadowsocks/test_util.h"

namespace shadowsocks {
namespace {

using testing::FromHex;
using testing::Iota;
using testing::ToHex;

// Uses EXPECT because gtest's ASSERT macros return without a value, so they compile only in
// functions returning void.
std::shared_ptr<const EncryptionKey> mustKey(const char* cipher, const char* secret) {
  auto key = NewEncryptionKey(cipher, secret);
  EXPECT_TRUE(key) << key.error().Text();
  return *key;
}

// A sealer whose salt is fixed to 0, 1, 2, ...
std::unique_ptr<StreamSealer> fixedSealer(std::shared_ptr<const EncryptionKey> key) {
  // The fixed salt makes the output depend on key and plaintext alone, so two sealers with the
  // same key that seal the same data in the same order give identical bytes.
  auto s = StreamSealer::New(key, testing::IotaSaltGenerator());
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Feeds `wire` to the opener in pieces of at most `piece` bytes and collects
// the plaintext.  Returns the first error.
base::Error openAll(StreamOpener& op, std::span<const uint8_t> wire, size_t piece,
                    std::vector<uint8_t>& plain) {
  // Running out of wire is not an error here, even in the middle of a record: the result is then
  // empty, and a caller that cares about truncation has to ask Partial() afterwards.
  size_t off = 0;
  for (;;) {
    // Asked before the end-of-wire check, so that records completed by the last piece are still
    // drained. An empty span means the opener needs more input.
    auto next = op.Next();
    if (!next) return next.error();
    if (!next->empty()) {
      plain.insert(plain.end(), next->begin(), next->end());
      op.Consume(next->size());
      continue;
    }
    if (off == wire.size()) return {};
    auto space = op.Space();
    // The opener's free space limits a piece too, so a large `piece` such as 1 << 20 means as much
    // as fits, not the whole wire in one go.
    size_t n = std::min({space.size(), piece, wire.size() - off});
    std::memcpy(space.data(), wire.data() + off, n);
    op.Received(n);
    off += n;
  }
}

struct StreamKat {
  const char* cipher;
  const char* wire;
};
const StreamKat kStreamKats[] = {
    {"aes-128-gcm",
     "000102030405060708090a0b0c0d0e0fd1d0af2d191698666c1035ae4835d08c6877eb6a889df2fb664126c3dcb0"
     "b012e1f4b7d42dde08a024dfe7427f87"},
    {"aes-192-gcm",
     "000102030405060708090a0b0c0d0e0f10111213141516170a7071038047bbad7e2a97d33eab21df1d9e8c1a7f00"
     "6b8f07017edd850ef7a3e03d12ff1b5352c40a85beff9b7b"},
    {"aes-256-gcm",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5e239cb0563f18fcfea70f087698"
     "3173c8a50e0cd967ac0cffb228af98a10a9c9b54b798f20a67b135aaec5d5f08"},
    {"chacha20-ietf-poly1305",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2274f6be4f558c269e762a736d0e"
     "0777f6d5bdf7390214a9474413ecdc03ae2742ad0756a8eb50d1ef9310389b0d"},
};

TEST(Stream, KnownAnswerBothDirections) {
  const std::string text = "hello, world";
  std::span<const uint8_t> plain(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (const auto& kat : kStreamKats) {
    SCOPED_TRACE(kat.cipher);
    auto key = mustKey(kat.cipher, "zephlin-test");
    auto sealer = fixedSealer(key);
    std::vector<uint8_t> wire;
    // With aes-128-gcm the wire is 16 bytes of salt, 18 of sealed length (2 + 16 tag), 12 of text
    // and a 16-byte tag: 62 bytes in all.
    ASSERT_FALSE(sealer->Seal(plain, wire));
    EXPECT_EQ(ToHex(wire.data(), wire.size()), kat.wire);

    StreamOpener op(key);
    std::vector<uint8_t> got;
    // Pieces of 7 bytes line up with none of these field boundaries, so salt, length block and
    // payload all arrive split. For the 62-byte wire that takes nine pieces, the last of 6 bytes.
    ASSERT_FALSE(openAll(op, FromHex(kat.wire), 7, got));
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    EXPECT_FALSE(op.Partial());
  }
}

TEST(Stream, RoundTripAcrossRecordsAndOddPieces) {
  std::mt19937 rng(7);
  // 3 * 16383 + 1234 = 50383 bytes.
  std::vector<uint8_t> data(3 * kMaxPayloadSize + 1234);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  for (const char* cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    auto key = mustKey(cipher, "round trip");
    auto s = StreamSealer::New(key, *RandomSaltGenerator());
    ASSERT_TRUE(s);
    std::vector<uint8_t> wire;
    // Several writes of uneven sizes, the first one empty (salt only).
    size_t cuts[] = {0, 1, kMaxPayloadSize, kMaxPayloadSize + 1, 5000, data.size()};
    size_t prev = 0;
    for (size_t c : cuts) {
      c = std::min(c, data.size());
      // Cut 5000 lies behind the previous cut, 16384, and is skipped; otherwise c - prev would
      // wrap around. The writes are therefore 0, 1, 16382, 1 and 33999 bytes, and the last one
      // spans three records (16383, 16383, 1233).
      if (c < prev) continue;
      ASSERT_FALSE((*s)->Seal(std::span(data).subspan(prev, c - prev), wire));
      prev = c;
    }
    ASSERT_EQ(prev, data.size());
    for (size_t piece : {size_t{1}, size_t{333}, size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      StreamOpener op(key);
      std::vector<uint8_t> got;
      ASSERT_FALSE(openAll(op, wire, piece, got));
      EXPECT_EQ(got, data);
    }
  }
}

// Sealing a list of parts straight from them gives the very bytes sealing
// their concatenation gives (records spanning parts, empty parts, a salt
// only on the first call), for each cipher.
TEST(Stream, SealPartsMatchesSealingTheConcatenation) {
  std::mt19937 rng(11);
  const std::vector<std::vector<size_t>> layouts = {
      {12},
      {0, 8192, 0, 8192, 8192, 8192, 8192, 8192, 8192, 8192},  // a relay's batch of pooled buffers
      {kMaxPayloadSize - 1, 2, kMaxPayloadSize + 7, 1},
      {3, 0, 0, 3 * kMaxPayloadSize + 5},
      {0},
  };
  for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto key = mustKey(cipher, "parts");
    // Both sealers live across all layouts and must be given the same data in step: the salt goes
    // out on the first call only and the cipher state moves on with each record, so one extra call
    // on either side would make every later comparison fail.
    auto whole = fixedSealer(key);
    auto gathered = fixedSealer(key);
    for (size_t li = 0; li < layouts.size(); ++li) {
      SCOPED_TRACE(fmt::format("{} layout {}", cipher, li));
      std::vector<std::vector<uint8_t>> data;
      std::vector<uint8_t> concat;
      std::vector<std::span<const uint8_t>> parts;
      // In the third layout the first part is 16382 bytes, so the first record takes one byte of
      // the 2-byte part and the second record starts with the other. The total of 32775 bytes
      // gives records of 16383, 16383 and 9.
      for (size_t n : layouts[li]) {
        std::vector<uint8_t> d(n);
        for (auto& b : d) b = static_cast<uint8_t>(rng());
        concat.insert(concat.end(), d.begin(), d.end());
        data.push_back(std::move(d));
      }
      for (const auto& d : data) parts.push_back(d);
      std::vector<uint8_t> want;
      ASSERT_FALSE(whole->Seal(concat, want));
      // SealParts writes through a bare pointer, so the buffer is sized beforehand with
      // SealedSize. That must be asked before sealing, since it counts the salt only while the
      // salt is still to be sent.
      std::vector<uint8_t> got(gathered->SealedSize(concat.size()));
      auto n = gathered->SealParts(parts, got.data());
      ASSERT_TRUE(n) << n.error().Text();
      got.resize(*n);
      EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
    }
  }
}

// Records carry the largest payload the format allows with every cipher,
// the processor's own AES-GCM included.
TEST(Stream, SplitsAtTheRecordSize) {
  for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "aes-192-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    const size_t payload = kMaxPayloadSize;
    auto key = mustKey(cipher, "s");
    auto s = fixedSealer(key);
    // 2 * 16383 + 1 = 32767 bytes: one byte too many for two records, so three are needed, with 3
    // * (18 + 16) = 102 bytes of overhead.
    std::vector<uint8_t> data(2 * payload + 1, 0x5a);
    std::vector<uint8_t> wire;
    ASSERT_FALSE(s->Seal(data, wire));
    const size_t salt = key->SaltSize();
    EXPECT_EQ(wire.size(), salt + SealedStreamSize(data.size(), payload));
    EXPECT_EQ(SealedStreamSize(data.size(), payload), 3 * (kLengthBlockSize + kTagSize) + data.size());
    // The salt has already gone out with the Seal above, so SealedSize no longer includes it.
    EXPECT_EQ(s->SealedSize(data.size()), SealedStreamSize(data.size(), payload));

    // Walk the records: two full ones, then the last byte.
    AeadCipher open(key, AeadCipher::Direction::kOpen);
    ASSERT_FALSE(open.Start(std::span(wire).first(salt)));
    size_t at = salt;
    for (size_t want : {payload, payload, size_t{1}}) {
      uint8_t len[2];
      ASSERT_FALSE(open.Open(wire.data() + at, kLengthBlockSize, len));
      // The length is big-endian: 0x3F 0xFF gives 63 * 256 + 255 = 16383.
      const size_t n = size_t(len[0]) << 8 | len[1];
      EXPECT_EQ(n, want);
      at += kLengthBlockSize;
      ASSERT_LE(at + n + kTagSize, wire.size());
      // Opens in place. The payload must be opened even though its text is not looked at, because
      // the cipher has to advance before the next length block can be opened.
      ASSERT_FALSE(open.Open(wire.data() + at, n + kTagSize, wire.data() + at));
      at += n + kTagSize;
    }
    EXPECT_EQ(at, wire.size());
  }
}

TEST(Stream, TamperingAnywhereFailsAndStaysFailed) {
  for (const char* cipher : {"chacha20-ietf-poly1305", "aes-128-gcm"}) {
    SCOPED_TRACE(cipher);
    auto key = mustKey(cipher, "t");
    const size_t salt = key->SaltSize();
    auto s = fixedSealer(key);
    std::vector<uint8_t> data(100, 1);
    std::vector<uint8_t> wire;
    ASSERT_FALSE(s->Seal(data, wire));
    // salt, length block, length tag, payload, payload tag
    for (size_t pos : {size_t{3}, salt, salt + 5, salt + 18 + 50, wire.size() - 1}) {
      SCOPED_TRACE(pos);
      auto bad = wire;
      bad[pos] ^= 0x01;
      StreamOpener op(key);
      std::vector<uint8_t> got;
      base::Error err = openAll(op, bad, 64, got);
      EXPECT_TRUE(base::errors::Is(err, ErrCipherFailure())) << err.Text();
      // No plaintext may come out before its tag has been verified, even when only the last tag
      // byte is wrong.
      EXPECT_TRUE(got.empty());
      // No new input is given: the opener must remember the failure and not try to resume at a
      // later record.
      auto again = op.Next();
      ASSERT_FALSE(again);
      EXPECT_TRUE(base::errors::Is(again.error(), ErrCipherFailure()));
    }
  }
}

TEST(Stream, WrongSecretFails) {
  auto s = fixedSealer(mustKey("aes-256-gcm", "right"));
  std::vector<uint8_t> wire;
  // The salt travels in the wire, so the secret is the only thing that differs between the two
  // sides.
  ASSERT_FALSE(s->Seal(std::vector<uint8_t>(10, 2), wire));
  StreamOpener op(mustKey("aes-256-gcm", "wrong"));
  std::vector<uint8_t> got;
  EXPECT_TRUE(base::errors::Is(openAll(op, wire, 1000, got), ErrCipherFailure()));
}

TEST(Stream, TruncatedInputIsPartial) {
  auto key = mustKey("aes-128-gcm", "p");
  auto s = fixedSealer(key);
  std::vector<uint8_t> wire;
  ASSERT_FALSE(s->Seal(std::vector<uint8_t>(40, 3), wire));
  // The full wire is 16 + 18 + 40 + 16 = 90 bytes. `keep` is how much of it arrives, `partial`
  // whether that cut falls inside the salt or a record, and `plain` how many bytes of text come
  // out, which is nothing until the final tag byte is there.
  struct Case {
    size_t keep;
    bool partial;
    size_t plain;
  };
  const Case cases[] = {
      {0, false, 0},                           // nothing at all: a clean end
      {10, true, 0},                           // part of the salt
      {16, false, 0},                          // salt only: a clean (empty) stream
      {16 + 17, true, 0},                      // part of the length block
      {16 + 18, true, 0},                      // length without payload
      {wire.size() - 1, true, 0},              // payload without its last tag byte
      {wire.size(), false, 40},                // whole record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    StreamOpener op(key);
    std::vector<uint8_t> got;
    ASSERT_FALSE(openAll(op, std::span(wire).first(c.keep), 5, got));
    EXPECT_EQ(op.Partial(), c.partial);
    EXPECT_EQ(got.size(), c.plain);
  }
}

TEST(Stream, OversizeRecordIsRefused) {
  auto key = mustKey("aes-128-gcm", "o");
  auto salt = Iota(16);
  AeadCipher seal(key, AeadCipher::Direction::kSeal);
  ASSERT_FALSE(seal.Start(salt));
  std::vector<uint8_t> wire(salt);
  uint8_t len[2 + kTagSize] = {0x40, 0x00};  // 0x4000: one more than allowed
  // The length is sealed with the right key and salt, so authentication succeeds and only the size
  // check can refuse it. The wire ends here, so the refusal must come from the length alone,
  // without waiting for a payload.
  ASSERT_FALSE(seal.Seal(len, 2, len));
  wire.insert(wire.end(), len, len + sizeof(len));
  StreamOpener op(key);
  std::vector<uint8_t> got;
  EXPECT_TRUE(base::errors::Is(openAll(op, wire, 100, got), ErrPayloadTooLarge()));
}

TEST(Stream, EmptyRecordsAreSkipped) {
  auto key = mustKey("aes-128-gcm", "e");
  auto salt = Iota(16);
  AeadCipher seal(key, AeadCipher::Direction::kSeal);
  ASSERT_FALSE(seal.Start(salt));
  std::vector<uint8_t> wire(salt);
  // Builds one record by hand, length first and then body, since each Seal call advances the
  // cipher. For "ab" the buffer is 18 + 2 + 16 = 36 bytes; an empty body still takes 34, as its
  // tag is sent too.
  auto record = [&](const std::string& body) {
    std::vector<uint8_t> r(kLengthBlockSize + body.size() + kTagSize);
    r[0] = static_cast<uint8_t>(body.size() >> 8);
    r[1] = static_cast<uint8_t>(body.size());
    ASSERT_FALSE(seal.Seal(r.data(), 2, r.data()));
    std::memcpy(r.data() + kLengthBlockSize, body.data(), body.size());
    ASSERT_FALSE(seal.Seal(r.data() + kLengthBlockSize, body.size(), r.data() + kLengthBlockSize));
    wire.insert(wire.end(), r.begin(), r.end());
  };
  record("");
  record("ab");
  record("");
  record("c");
  StreamOpener op(key);
  std::vector<uint8_t> got;
  // An empty span from Next() means "more input needed" to openAll, so the opener has to step over
  // empty records itself. If it handed them out as empty spans, the loop could stop with "ab" or
  // "c" still unread.
  ASSERT_FALSE(openAll(op, wire, 1 << 20, got));
  EXPECT_EQ(std::string(got.begin(), got.end()), "abc");
  EXPECT_FALSE(op.Partial());
}

TEST(Salt, RandomSaltsDifferPerSession) {
  auto key = mustKey("aes-256-gcm", "salt");
  auto a = StreamSealer::New(key, *RandomSaltGenerator());
  auto b = StreamSealer::New(key, *RandomSaltGenerator());
  ASSERT_TRUE(a && b);
  // Must hold before the next line, which reads 32 bytes through the bare pointers.
  ASSERT_EQ((*a)->Salt().size(), 32u);
  EXPECT_NE(ToHex((*a)->Salt().data(), 32), ToHex((*b)->Salt().data(), 32));
}

TEST(Salt, PrefixLeads) {
  std::vector<uint8_t> prefix = {0x16, 0x03, 0x01, 0x00, 0xe9};
  auto gen = NewPrefixSaltGenerator(prefix);
  std::vector<uint8_t> s1(16), s2(16);
  ASSERT_FALSE(gen->GetSalt(s1));
  ASSERT_FALSE(gen->GetSalt(s2));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), s1.begin()));
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), s2.begin()));
  // The 5-byte prefix leaves 11 random bytes in a 16-byte salt; two equal tails would be a 1 in
  // 2^88 chance.
  EXPECT_NE(std::vector<uint8_t>(s1.begin() + 5, s1.end()), std::vector<uint8_t>(s2.begin() + 5, s2.end()));

}

// A prefix that leaves fewer than kMinRandomSaltBytes random bytes would make
// salts repeat (with the whole salt fixed, every session of a key would use
// the same subkey and nonces): no salt is made.
TEST(Salt, PrefixLeavingTooFewRandomBytesIsRefused) {
  struct Row {
    size_t prefix, salt;
    bool ok;
  };
  // The limit depends on what is left, not on the prefix itself: 8 of 16 and 24 of 32 both leave 8
  // random bytes and pass, while one byte more leaves 7 and fails. The 40 of 16 row has a prefix
  // longer than the whole salt.
  for (const Row& r : {Row{8, 16, true}, Row{9, 16, false}, Row{16, 16, false}, Row{40, 16, false},
                       Row{24, 32, true}, Row{25, 32, false}, Row{32, 32, false}}) {
    // The leading :: is needed because plain `testing` finds shadowsocks::testing, the helper
    // namespace, first.
    SCOPED_TRACE(::testing::Message() << r.prefix << " of " << r.salt);
    std::vector<uint8_t> salt(r.salt, 0xAA);
    // Making the generator reports nothing, as it does not know the salt size yet; the error
    // appears when a salt is requested. CheckSaltPrefix must give the same verdict from the two
    // sizes alone.
    base::Error err = NewPrefixSaltGenerator(Iota(r.prefix))->GetSalt(salt);
    EXPECT_EQ(!err, r.ok);
    EXPECT_EQ(!CheckSaltPrefix(r.prefix, r.salt), r.ok);
    if (err) {
      // The remainder is reported as 0 when the prefix covers the salt, since the unsigned
      // subtraction would wrap for 40 of 16.
      EXPECT_EQ(err.Text(), ::fmt::format("shadowsocks: a salt prefix of {} bytes leaves {} of the {}-byte salt "
                                          "random; at least 8 random bytes are needed",
                                          r.prefix, r.prefix >= r.salt ? 0 : r.salt - r.prefix, r.salt));
    }
  }
  // The refused generator never hands out the fixed bytes as a salt.
  auto key = mustKey("aes-128-gcm", "salt");
  // An aes-128-gcm salt is 16 bytes, so this prefix would fix all of it. The failure has to show
  // when the sealer is created, before anything can be sealed.
  EXPECT_FALSE(StreamSealer::New(key, *NewPrefixSaltGenerator(Iota(16))));
}

}  // namespace
}  // namespace shadowsocks
