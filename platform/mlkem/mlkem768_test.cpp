// ML-KEM-768 against three things that do not share its code paths:
//  - a straightforward implementation written in this file from the
//    standard's pseudo-code (bit arrays, the transform computed by its
//    definition as residues mod X^2 - gamma, plain division for rounding);
//  - vectors produced once with an independent ML-KEM-768 (OpenSSL 4.0's,
//    through the Python "cryptography" package; testdata/make_vectors.py);
//  - the properties the standard promises (round trip, implicit rejection,
//    input checks).
#include "platform/mlkem/mlkem768.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <set>
#include <string>
#include <vector>

#include "platform/mlkem/poly.h"
#include "tests/support/text.h"

namespace mlkem {
namespace {

using Bytes = std::vector<uint8_t>;
// Signed 64-bit, so a difference may go below zero until refMod lifts it, and a product of two
// residues cannot overflow.
constexpr int64_t kRefQ = 3329;

// A failing RAND_bytes marks the test as failed but does not stop it: the buffer is returned as it
// stands.
Bytes refRandom(size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// Takes lowercase digits only and drops an odd trailing one; "4b" gives 4 * 16 + 11 = 75.
Bytes refUnhex(std::string_view h) {
  Bytes out;
  auto v = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(v(h[i]) * 16 + v(h[i + 1])));
  return out;
}

std::string refSha256Hex(std::span<const uint8_t> b) {
  uint8_t d[32];
  SHA256(b.data(), b.size(), d);
  return testsupport::HexOf(d);
}

// ---- The reference: hashing straight through EVP, arithmetic by the book.

Bytes refXof(const EVP_MD* md, const Bytes& in, size_t outLen) {
  Bytes out(outLen);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, md, nullptr);
  EVP_DigestUpdate(c, in.data(), in.size());
  // The SHAKEs carry the XOF flag and squeeze exactly outLen bytes. The SHA-3 digests ignore
  // outLen and write their full size, so callers must pass 32 for SHA3-256 and 64 for SHA3-512 to
  // give `out` the right room.
  if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(c, out.data(), outLen);
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(c, out.data(), &n);
  }
  EVP_MD_CTX_free(c);
  return out;
}
Bytes refH(const Bytes& in) { return refXof(EVP_sha3_256(), in, 32); }
// Callers split the 64 bytes in half: rho and sigma in refKeyGen, shared key and encryption
// randomness in refEncaps and refDecaps.
Bytes refG(const Bytes& in) { return refXof(EVP_sha3_512(), in, 64); }
Bytes refJ(const Bytes& in) { return refXof(EVP_shake256(), in, 32); }
Bytes refCat(std::initializer_list<Bytes> parts) {
  Bytes o;
  for (const auto& p : parts) o.insert(o.end(), p.begin(), p.end());
  return o;
}

using RefPoly = std::vector<int64_t>;  // 256 coefficients in [0, q)
// % keeps the sign of its left operand, so -5 stays -5; adding q gives 3324, and the second %
// brings non-negative inputs back below q.
int64_t refMod(int64_t x) { return ((x % kRefQ) + kRefQ) % kRefQ; }
// One multiplication per unit of e, which is affordable because the largest exponent used is q - 2
// = 3327.
int64_t refPow(int64_t b, int64_t e) {
  int64_t r = 1;
  for (int64_t i = 0; i < e; i++) r = r * b % kRefQ;
  return r;
}
// Mirrors seven bits: 1 becomes 64, and 3 becomes 96.
int refBitRev7(int i) {
  int r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// The roots come in pairs of opposite sign: gamma_0 = 17, and gamma_1 = 17^129 = -17 = 3312,
// because 17^128 = -1 mod q.
int64_t refGamma(int i) { return refPow(17, 2 * refBitRev7(i) + 1); }

// Least significant bit first, so 0x06 starts 0, 1, 1, 0. refBitsToBytes uses the same order and
// undoes this.
std::vector<int> refBytesToBits(const Bytes& b) {
  std::vector<int> bits;
  for (uint8_t c : b)
    for (int j = 0; j < 8; j++) bits.push_back((c >> j) & 1);
  return bits;
}
// The bit count must be a multiple of 8, or the last index would pass the end of `b`; refEncode's
// 256 * d is one for any d.
Bytes refBitsToBytes(const std::vector<int>& bits) {
  Bytes b(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); i++) b[i / 8] = static_cast<uint8_t>(b[i / 8] + bits[i] * (1 << (i % 8)));
  return b;
}
// Coefficient i fills bits i*d to i*d + d - 1, so the result has 32 * d bytes: 384 for d = 12, 320
// for 10, 128 for 4 and 32 for 1. Coefficients must already be below 2^d, since higher bits are
// dropped.
Bytes refEncode(const RefPoly& f, int d) {
  std::vector<int> bits(256 * d);
  for (int i = 0; i < 256; i++) {
    int64_t a = f[i];
    for (int j = 0; j < d; j++) {
      bits[i * d + j] = static_cast<int>(a % 2);
      a = (a - bits[i * d + j]) / 2;
    }
  }
  return refBitsToBytes(bits);
}
RefPoly refDecode(const Bytes& b, int d) {
  auto bits = refBytesToBits(b);
  // Twelve bits reach 4095, so d = 12 reduces mod q and 3329 decodes to 0. For smaller d the
  // modulus 2^d changes nothing.
  int64_t m = d < 12 ? (int64_t{1} << d) : kRefQ;
  RefPoly f(256);
  for (int i = 0; i < 256; i++) {
    int64_t v = 0;
    for (int j = 0; j < d; j++) v += bits[i * d + j] * (int64_t{1} << j);
    f[i] = v % m;
  }
  return f;
}
// round(2^d x / q) mod 2^d and round(q y / 2^d), with ties rounded up.
int64_t refCompress(int64_t x, int d) { return ((x * (int64_t{2} << d) + kRefQ) / (2 * kRefQ)) % (int64_t{1} << d); }
// For d = 1, y = 1 gives (6658 + 2) / 4 = 1665, the rounded half of q, and y = 0 gives 0.
int64_t refDecompress(int64_t y, int d) { return (2 * kRefQ * y + (int64_t{1} << d)) / (int64_t{2} << d); }

// The transform by its definition: the residues of f mod X^2 - gamma_i.
RefPoly refNTT(const RefPoly& f) {
  RefPoly h(256);
  for (int i = 0; i < 128; i++) {
    // Putting gamma_i for X^2 turns f into e + o*X: the even coefficients gather in e and the odd
    // ones in o, each weighted by gk = gamma_i^k.
    int64_t g = refGamma(i), gk = 1, e = 0, o = 0;
    for (int k = 0; k < 128; k++) {
      e = (e + f[2 * k] * gk) % kRefQ;
      o = (o + f[2 * k + 1] * gk) % kRefQ;
      gk = gk * g % kRefQ;
    }
    h[2 * i] = e;
    h[2 * i + 1] = o;
  }
  return h;
}
// Its inverse: the gamma_i are the 128 roots of X^128 + 1, so
// f_2k = 1/128 * sum_i h_2i * gamma_i^-k (and the same for odd indices).
RefPoly refInvNTT(const RefPoly& h) {
  RefPoly f(256, 0);
  // q is prime, so x^(q-2) is the inverse of x mod q by Fermat's little theorem; ginv below is
  // found the same way.
  int64_t inv128 = refPow(128, kRefQ - 2);
  for (int i = 0; i < 128; i++) {
    int64_t ginv = refPow(refGamma(i), kRefQ - 2), gk = 1;
    for (int k = 0; k < 128; k++) {
      f[2 * k] = (f[2 * k] + h[2 * i] * gk) % kRefQ;
      f[2 * k + 1] = (f[2 * k + 1] + h[2 * i + 1] * gk) % kRefQ;
      gk = gk * ginv % kRefQ;
    }
  }
  for (auto& c : f) c = c * inv128 % kRefQ;
  return f;
}
// Product in Z_q[X]/(X^256 + 1), schoolbook.
RefPoly refRingMul(const RefPoly& a, const RefPoly& b) {
  RefPoly c(256, 0);
  for (int i = 0; i < 256; i++)
    for (int j = 0; j < 256; j++) {
      int k = i + j;
      int64_t p = a[i] * b[j] % kRefQ;
      if (k < 256) {
        c[k] = (c[k] + p) % kRefQ;
      } else {
        // X^256 = -1 in this ring, so a term of degree 256 or more folds back with its sign
        // flipped: X^200 * X^100 = -X^44.
        c[k - 256] = refMod(c[k - 256] - p);
      }
    }
  return c;
}
RefPoly refAdd(const RefPoly& a, const RefPoly& b) {
  RefPoly c(256);
  for (int i = 0; i < 256; i++) c[i] = refMod(a[i] + b[i]);
  return c;
}
RefPoly refSub(const RefPoly& a, const RefPoly& b) {
  RefPoly c(256);
  for (int i = 0; i < 256; i++) c[i] = refMod(a[i] - b[i]);
  return c;
}

// A-hat entries: uniform in the NTT domain; the reference works in the
// normal domain, so it maps them back with its own inverse transform.
RefPoly refSampleNTT(const Bytes& rho, int j, int i) {
  // The column byte j goes before the row byte i. Swapping them would produce the transposed
  // matrix, and keys would no longer match the standard.
  Bytes in = refCat({rho, Bytes{uint8_t(j), uint8_t(i)}});
  // 1344 bytes make 448 triples, thus 896 candidates for 256 places; about 81% of them (3329 of
  // 4096) are expected to pass.
  Bytes s = refXof(EVP_shake128(), in, 168 * 8);
  RefPoly a;
  size_t p = 0;
  while (a.size() < 256) {
    // Three bytes hold two 12-bit candidates: 01 23 45 (hex) gives d1 = 0x301 = 769 and d2 = 0x452
    // = 1106.
    int64_t d1 = s[p] + 256 * (s[p + 1] % 16), d2 = s[p + 1] / 16 + 16 * s[p + 2];
    p += 3;
    if (d1 < kRefQ) a.push_back(d1);
    // d1 may just have taken the last place, so the size is tested again to stop at exactly 256.
    if (d2 < kRefQ && a.size() < 256) a.push_back(d2);
  }
  return a;
}
// Each coefficient uses 2 * eta bits, the sum of the first eta minus the sum of the next eta. It
// lies in [-eta, eta], with -1 stored as 3328. For eta = 2 that takes 128 bytes.
RefPoly refCBD(const Bytes& b, int eta) {
  auto bits = refBytesToBits(b);
  RefPoly f(256);
  for (int i = 0; i < 256; i++) {
    int64_t x = 0, y = 0;
    for (int j = 0; j < eta; j++) {
      x += bits[2 * i * eta + j];
      y += bits[2 * i * eta + eta + j];
    }
    f[i] = refMod(x - y);
  }
  return f;
}
// One seed serves several polynomials, so each call under the same seed needs its own n; a
// repeated n would return the same noise.
RefPoly refPRF(const Bytes& s, int n) { return refCBD(refXof(EVP_shake256(), refCat({s, Bytes{uint8_t(n)}}), 128), 2); }

struct RefMatrix {
  RefPoly a[3][3];  // normal domain: A[i][j]
};
RefMatrix refMatrix(const Bytes& rho) {
  RefMatrix m;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) m.a[i][j] = refInvNTT(refSampleNTT(rho, j, i));
  return m;
}

// Keys carry t-hat and s-hat, so the reference transforms its ring results
// at the edges only.
void refKeyGen(const Bytes& d, const Bytes& z, Bytes& ek, Bytes& dk) {
  // The byte 3 is the module rank, which the standard hashes along with d; without it both rho and
  // sigma would change.
  Bytes g = refG(refCat({d, Bytes{3}}));
  // rho is published at the end of ek so the peer can rebuild the matrix. sigma only seeds the
  // secret s and the noise e and is not stored in either key.
  Bytes rho(g.begin(), g.begin() + 32), sigma(g.begin() + 32, g.end());
  RefMatrix m = refMatrix(rho);
  RefPoly s[3], e[3];
  for (int i = 0; i < 3; i++) s[i] = refPRF(sigma, i);
  for (int i = 0; i < 3; i++) e[i] = refPRF(sigma, 3 + i);
  ek.clear();
  Bytes dkp;
  for (int i = 0; i < 3; i++) {
    RefPoly t = e[i];
    // Row i of t = A*s + e. refEncrypt uses the transpose of A, and decryption depends on that
    // pairing.
    for (int j = 0; j < 3; j++) t = refAdd(t, refRingMul(m.a[i][j], s[j]));
    Bytes enc = refEncode(refNTT(t), 12);
    ek.insert(ek.end(), enc.begin(), enc.end());
    Bytes senc = refEncode(refNTT(s[i]), 12);
    dkp.insert(dkp.end(), senc.begin(), senc.end());
  }
  ek.insert(ek.end(), rho.begin(), rho.end());
  // The layout is s-hat in 1152 bytes, ek in 1184, H(ek) in 32 and z in 32, 2400 in all. refDecaps
  // cuts at the same offsets: 1152, 2336 and 2368.
  dk = refCat({dkp, ek, refH(ek), z});
}

// Fully determined by its three arguments, which is what lets refDecaps encrypt again and compare.
Bytes refEncrypt(const Bytes& ek, const Bytes& msg, const Bytes& r) {
  RefPoly t[3];
  for (int i = 0; i < 3; i++) t[i] = refInvNTT(refDecode(Bytes(ek.begin() + 384 * i, ek.begin() + 384 * (i + 1)), 12));
  RefMatrix m = refMatrix(Bytes(ek.begin() + 1152, ek.end()));
  RefPoly y[3], e1[3];
  // Bytes 0 to 2 select y, 3 to 5 select e1 and 6 selects e2, so no two noise polynomials share a
  // PRF input.
  for (int i = 0; i < 3; i++) y[i] = refPRF(r, i);
  for (int i = 0; i < 3; i++) e1[i] = refPRF(r, 3 + i);
  RefPoly e2 = refPRF(r, 6);
  Bytes c;
  for (int i = 0; i < 3; i++) {
    RefPoly u = e1[i];
    // The indices are swapped against refKeyGen: u = A^T*y + e1. Then s*u and t*y both contain
    // s*A^T*y, which cancels in decryption and leaves only small noise.
    for (int j = 0; j < 3; j++) u = refAdd(u, refRingMul(m.a[j][i], y[j]));
    for (auto& x : u) x = refCompress(x, 10);
    Bytes enc = refEncode(u, 10);
    c.insert(c.end(), enc.begin(), enc.end());
  }
  RefPoly mu = refDecode(msg, 1);
  // A message bit of 1 becomes 1665, about q/2, and 0 stays 0, the widest spacing mod q, so
  // moderate noise does not flip it.
  for (auto& x : mu) x = refDecompress(x, 1);
  RefPoly v = refAdd(e2, mu);
  for (int j = 0; j < 3; j++) v = refAdd(v, refRingMul(t[j], y[j]));
  // Four bits per coefficient make v 128 bytes long; after the three 320-byte parts of u the
  // ciphertext reaches 1088.
  for (auto& x : v) x = refCompress(x, 4);
  Bytes enc = refEncode(v, 4);
  c.insert(c.end(), enc.begin(), enc.end());
  return c;
}

void refEncaps(const Bytes& ek, const Bytes& msg, Bytes& key, Bytes& c) {
  // Hashing ek together with the message ties both the key and the randomness to this recipient.
  Bytes kr = refG(refCat({msg, refH(ek)}));
  key.assign(kr.begin(), kr.begin() + 32);
  c = refEncrypt(ek, msg, Bytes(kr.begin() + 32, kr.end()));
}

Bytes refDecaps(const Bytes& dk, const Bytes& c) {
  Bytes ek(dk.begin() + 1152, dk.begin() + 2336), h(dk.begin() + 2336, dk.begin() + 2368), z(dk.begin() + 2368, dk.end());
  RefPoly w = refDecode(Bytes(c.begin() + 960, c.end()), 4);
  for (auto& x : w) x = refDecompress(x, 4);
  for (int i = 0; i < 3; i++) {
    RefPoly u = refDecode(Bytes(c.begin() + 320 * i, c.begin() + 320 * (i + 1)), 10);
    for (auto& x : u) x = refDecompress(x, 10);
    RefPoly s = refInvNTT(refDecode(Bytes(dk.begin() + 384 * i, dk.begin() + 384 * (i + 1)), 12));
    // After three rounds w = v - s*u, which is the scaled message plus noise.
    w = refSub(w, refRingMul(s, u));
  }
  // Rounds to the nearer of 0 and q/2, around the circle: 1665 gives 1, while 3328 first gives 2
  // and wraps to 0, as it lies next to 0 mod q.
  for (auto& x : w) x = refCompress(x, 1);
  Bytes msg = refEncode(w, 1);
  Bytes kr = refG(refCat({msg, h}));
  // The recovered message fixes the randomness, so an honest ciphertext is reproduced byte for
  // byte. On any difference the result is hashed from z and the ciphertext as received.
  if (refEncrypt(ek, msg, Bytes(kr.begin() + 32, kr.end())) != c) return refJ(refCat({z, c}));
  return Bytes(kr.begin(), kr.begin() + 32);
}

Bytes toBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// ---- Tests.

TEST(MLKEMArithmetic, DivisionAndReductionAreExact) {
  // 2^23 covers every dividend of Compress here: the largest, for d = 11, is 3328 * 2048 + 1664 =
  // 6817408.
  for (uint32_t x = 0; x < (1u << 23); x += 1) ASSERT_EQ(detail::DivQ(x), x / 3329) << x;
  // The counter is 64-bit because a 32-bit one could never reach 2^32. The stride shares no factor
  // with q, so the roughly 65,000 samples meet every residue.
  for (uint64_t x = 0; x < (uint64_t{1} << 32); x += 65521) ASSERT_EQ(detail::ReduceModQ(uint32_t(x)), x % 3329) << x;
  // The stride does not land on the largest input, so it is tried on its own.
  ASSERT_EQ(detail::ReduceModQ(0xFFFFFFFFu), 0xFFFFFFFFu % 3329);
}

TEST(MLKEMArithmetic, CompressionMatchesTheRoundingDefinition) {
  for (int d : {1, 4, 10, 11}) {
    detail::Poly p;
    // 3329 = 13 * 256 + 1, so the fourteenth block starts at 3328 and the clamp fills all of it
    // with that value; together the blocks try every coefficient.
    for (uint32_t base = 0; base < 3329; base += 256) {
      for (int i = 0; i < 256; i++) p[i] = static_cast<uint16_t>(std::min<uint32_t>(base + i, 3328));
      detail::Poly c = p;
      detail::Compress(c, d);
      // Decompress works in place, so it gets a copy and `c` remains available as the expected
      // input.
      detail::Poly back = c;
      detail::Decompress(back, d);
      for (int i = 0; i < 256; i++) {
        ASSERT_EQ(c[i], refCompress(p[i], d)) << "d=" << d << " x=" << p[i];
        ASSERT_EQ(back[i], refDecompress(c[i], d)) << "d=" << d << " y=" << c[i];
      }
    }
  }
}

TEST(MLKEMArithmetic, TransformAgreesWithTheDefinitionAndTheRing) {
  for (int round = 0; round < 4; round++) {
    Bytes r = refRandom(1024);
    detail::Poly a, b;
    RefPoly ra(256), rb(256);
    for (int i = 0; i < 256; i++) {
      // The library's functions expect coefficients below q, hence the reduction of each 16-bit
      // value.
      a[i] = static_cast<uint16_t>((r[2 * i] | (r[2 * i + 1] << 8)) % 3329);
      b[i] = static_cast<uint16_t>((r[512 + 2 * i] | (r[513 + 2 * i] << 8)) % 3329);
      ra[i] = a[i];
      rb[i] = b[i];
    }
    detail::Poly na = a, nb = b;
    detail::NTT(na);
    detail::NTT(nb);
    RefPoly rna = refNTT(ra);
    // Comparing index by index also fixes the order of the outputs, which must follow gamma_i for
    // the base-case products to be right.
    for (int i = 0; i < 256; i++) ASSERT_EQ(na[i], rna[i]) << i;
    // a*b in the ring equals the transformed product, both ways round.
    detail::Poly prod{};
    // The product is added to `prod`, which therefore has to start at zero.
    detail::MultiplyAccumulateNTT(prod, na, nb);
    RefPoly want = refNTT(refRingMul(ra, rb));
    for (int i = 0; i < 256; i++) ASSERT_EQ(prod[i], want[i]) << i;
    detail::InverseNTT(prod);
    RefPoly ring = refRingMul(ra, rb);
    for (int i = 0; i < 256; i++) ASSERT_EQ(prod[i], ring[i]) << i;
    // The reference's own inverse is checked as well, since refMatrix, refEncrypt and refDecaps
    // rest on it.
    EXPECT_EQ(refInvNTT(rna), ra);
  }
}

TEST(MLKEM768, KeysCiphertextsAndSecretsMatchTheReference) {
  for (int round = 0; round < 3; round++) {
    Bytes d = refRandom(32), z = refRandom(32), m = refRandom(32);
    KeyPair kp = GenerateKeyFromSeed(std::span<const uint8_t, 32>(d.data(), 32), std::span<const uint8_t, 32>(z.data(), 32));
    Bytes ek, dk;
    refKeyGen(d, z, ek, dk);
    // Asserted rather than expected, because the encapsulation and decapsulation steps below all
    // build on this key pair.
    ASSERT_EQ(testsupport::HexOf(kp.ek), testsupport::HexOf(ek));
    ASSERT_EQ(testsupport::HexOf(kp.dk.bytes), testsupport::HexOf(dk));

    auto enc = EncapsulateWithMessage(kp.ek, std::span<const uint8_t, 32>(m.data(), 32));
    ASSERT_TRUE(enc) << enc.error().Text();
    Bytes key, c;
    refEncaps(ek, m, key, c);
    ASSERT_EQ(testsupport::HexOf(enc->ciphertext), testsupport::HexOf(c));
    ASSERT_EQ(testsupport::HexOf(enc->key), testsupport::HexOf(key));

    auto got = Decapsulate(kp.dk.bytes, enc->ciphertext);
    ASSERT_TRUE(got);
    EXPECT_EQ(testsupport::HexOf(*got), testsupport::HexOf(key));

    Bytes bad = c;
    // Rounds 0, 1 and 2 hit bytes 0, 500 and 1000: the first and second polynomials of u, then v.
    // A fourth round would index past the 1088 bytes and need another offset.
    bad[round * 500] ^= 0x10;
    auto rej = Decapsulate(kp.dk.bytes, bad);
    ASSERT_TRUE(rej);
    EXPECT_EQ(testsupport::HexOf(*rej), testsupport::HexOf(refDecaps(dk, bad)));
  }
}

TEST(MLKEM768, RoundTripsAgreeOnFreshKeys) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    KeyPair kp = GenerateKey();
    auto enc = Encapsulate(kp.ek);
    ASSERT_TRUE(enc);
    auto key = Decapsulate(kp.dk.bytes, enc->ciphertext);
    ASSERT_TRUE(key);
    EXPECT_EQ(testsupport::HexOf(*key), testsupport::HexOf(enc->key));
    // insert reports false for a key already present, so a repeat among the 20 runs fails here.
    EXPECT_TRUE(seen.insert(testsupport::HexOf(enc->key)).second);
  }
}

TEST(MLKEM768, TamperedCiphertextGivesTheImplicitRejectionKey) {
  KeyPair kp = GenerateKey();
  auto enc = Encapsulate(kp.ek);
  ASSERT_TRUE(enc);
  // z is the last 32 bytes of the decapsulation key, taken out to compute the expected rejection
  // key independently.
  Bytes z(kp.dk.bytes.end() - 32, kp.dk.bytes.end());
  // First byte of u, last byte of u, a byte of v, the last byte.
  for (size_t pos : {size_t{0}, size_t{959}, size_t{960}, kCiphertextSize - 1}) {
    Bytes c = toBytes(enc->ciphertext);
    c[pos] ^= 0x01;
    auto key = Decapsulate(kp.dk.bytes, c);
    ASSERT_TRUE(key) << "a wrong ciphertext is no error, only another key";
    EXPECT_NE(testsupport::HexOf(*key), testsupport::HexOf(enc->key)) << pos;
    // J covers the tampered bytes, so the expected key differs for each position.
    EXPECT_EQ(testsupport::HexOf(*key), testsupport::HexOf(refJ(refCat({z, c})))) << pos;
  }
}

TEST(MLKEM768, EncapsulationKeyChecks) {
  KeyPair kp = GenerateKey();
  struct Case {
    const char* name;
    // A polynomial takes 384 bytes, so its last pair starts at 381; the three together end at
    // 1152, where rho begins.
    size_t at;          // byte offset of a 3-byte pair of coefficients
    bool high;          // set the second coefficient of the pair, else the first
    uint16_t value;
    bool ok;
  } cases[] = {
      {"first coefficient q", 0, false, 3329, false},
      {"first coefficient q-1", 0, false, 3328, true},
      {"second of a pair 4095", 3, true, 4095, false},
      {"last coefficient of the second polynomial q", 384 + 381, true, 3329, false},
      {"last coefficient of the key q", 1152 - 3, true, 3329, false},
      {"last coefficient of the key q-1", 1152 - 3, true, 3328, true},
  };
  for (const auto& c : cases) {
    Bytes ek = toBytes(kp.ek);
    if (c.high) {
      // The second coefficient has its low four bits in the upper half of byte 1 and the rest in
      // byte 2. 3329 = 0xD01 puts 1 in that half and 0xD0 in byte 2, and the mask preserves the
      // first coefficient.
      ek[c.at + 1] = static_cast<uint8_t>((ek[c.at + 1] & 0x0F) | ((c.value & 0x0F) << 4));
      ek[c.at + 2] = static_cast<uint8_t>(c.value >> 4);
    } else {
      // The first coefficient fills byte 0 and the lower half of byte 1: 3329 gives 0x01 and 0xD,
      // leaving the second coefficient as it was.
      ek[c.at] = static_cast<uint8_t>(c.value);
      ek[c.at + 1] = static_cast<uint8_t>((ek[c.at + 1] & 0xF0) | (c.value >> 8));
    }
    // The remaining coefficients come from a generated key, so the patched one alone decides the
    // outcome.
    EXPECT_EQ(CheckEncapsulationKey(ek).ok(), c.ok) << c.name;
    auto enc = Encapsulate(ek);
    EXPECT_EQ(enc.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(enc.error().Text(), "ML-KEM-768: encapsulation key fails the modulus check") << c.name;
    }
  }
  // rho is not checked: any bytes there are a valid key.
  Bytes ek = toBytes(kp.ek);
  for (size_t i = 1152; i < ek.size(); i++) ek[i] = 0xFF;
  EXPECT_TRUE(CheckEncapsulationKey(ek).ok());

  for (size_t n : {size_t{0}, kEncapsulationKeySize - 1, kEncapsulationKeySize + 1}) {
    // Zero coefficients pass the modulus check, so only the length can cause the refusal.
    Bytes shortKey(n, 0);
    auto enc = Encapsulate(shortKey);
    ASSERT_FALSE(enc) << n;
    EXPECT_NE(enc.error().Text().find("encapsulation key has"), std::string::npos);
  }
}

TEST(MLKEM768, DecapsulationInputChecks) {
  KeyPair kp = GenerateKey();
  auto enc = Encapsulate(kp.ek);
  ASSERT_TRUE(enc);
  Bytes c = toBytes(enc->ciphertext);
  EXPECT_FALSE(Decapsulate(kp.dk.bytes, Bytes(c.begin(), c.end() - 1)));
  Bytes longer = c;
  longer.push_back(0);
  EXPECT_FALSE(Decapsulate(kp.dk.bytes, longer));
  EXPECT_FALSE(Decapsulate(Bytes(kp.dk.bytes.begin(), kp.dk.bytes.end() - 1), c));
  // A key whose embedded ek no longer matches its hash is refused.
  Bytes dk = toBytes(kp.dk.bytes);
  // Byte 10 of the embedded ek, which starts at 1152; the stored hash at 2336 is left alone, so
  // the two disagree.
  dk[1152 + 10] ^= 1;
  auto r = Decapsulate(dk, c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "ML-KEM-768: decapsulation key fails its hash check");
}

// Produced by testdata/make_vectors.py with OpenSSL 4.0's ML-KEM-768.
// Seed d = 00..1f, z = 20..3f (the 64-byte seed d || z).
constexpr const char* kOpenSSLEkSHA256 = "0b7934c83125c788995e2ba6bd761e33046b3e40571be53e023309a29f398cc9";
// A ciphertext OpenSSL encapsulated to that key, and its shared key.
constexpr const char* kOpenSSLCiphertext = 
    "a6aa815ba616c455eac91785741afde8739115b58c358aef0d373b1476c86792c2f594d86fe33de1b57cbb5c7b84bce6"
    "7539c24c430497db820e19deb294ae1716cd9db03b7a28f6435ab2f2ba5791ecf37a0f3d4902408b5fc2e8fc7e1efc4e"
    "38bfc2a0e46df2f945db9c2a9e0b9efec6046b5d7a4d410bb638f859fc058e7c0289d40782560e6abee5982fc314a211"
    "b63794c1249894c5acffbd4efb7a644a37fc584555a68bd9d23d4862a40466d8aa5580881a3f02fe995b4d7673d7686b"
    "5882fd94dd0e13456e34cb52ba6eb2741e4797ecbde5307d692c9cd11544f0283c80224fcffaa827f2472c2789da8010"
    "41bac06c0e6b3f032f0ad469f557af46d5a3788f06c967fd8c3ec7b01d18198c31189be88979e74fc767423caf6ed6e5"
    "568a3e26c0bedaac301d8ef7532be1764017e602378402886185f3f3e6c195c056e4f538cc680ac0fd5b83418238ce35"
    "6d0ed92c3021c0886e05073bfb934de82e6ee550b8a5d2b8538fdee0c02241989102531633bfe091f741dcccd62b0996"
    "e9d3df124ad2437f6bf2592aa61aa7f0d3ae8eb97e58c6aeba3339beafffafd2798b9e296dfdfb337fc9b6979ae8a4ab"
    "7aa454bc627252495c2dadc554193fe3b7277796976d24d3e9c6a03fd513d0a1737c0d48241aa79b3ebeecd917ef5e56"
    "4a605d645ac8ba15e21d94c509041172754c58db2a4f935684f3f3a8781537d9ea81027d719cdac2cf7af1367811eec9"
    "a14544824eb20245f24255004d6088e4388150b71f9e1502dcd28759bde43696422c8b13c8db84917084fdcba843eccc"
    "d9d2b96379921b71e98273e903208a8f6d9380bad474a2bac2fe1c60e8ad80c972975cd290714e207f1d321c3e44c0ec"
    "607980278dcf86ee525e001aed3e91e6021fef0581b35142cb00b324832f5eb522fc68a455b9fe9d3eba3888d9e229df"
    "ea32db1b984d4d06a87d1c255d5644d1ee9e4f817e4825b4275baea3619b24d8b03a568488a359fcd86acaf95559e452"
    "54ab3214cad6e80c045b550ad15bfa755d69fd02af817f47551a42acfc8cd919c0bcbd468ba2503bae35e81f73983255"
    "16878eac9b2960eb6eb6cfd83296c98346f7d4c46208d82949ef0021e9a411d109e652548d75b11452828142ef3affac"
    "2f67ddc0504a68664800a219601b5dbdfd7b071c97d53dd4461895a331f34fa2ae5f3f5a23c375e54a81099ea178096d"
    "4fd5c0ef385c034c8d2f15803c16b5ddd50e1d755cede5e3b505a78ed509aa3ff4f43d84897feda3e20e242d967e02d1"
    "e0b7046b69ef428629e0a3086bd47a415445c7904ab8c42e5ca1de5e37efab3b994ef7261281c0f53cb222bb0689ec0e"
    "1351ccf62e539bd6c3dca20a66cae3d6dbd34ac23fa19a9bf089abe45946f664e6ef6e1fc45af3050b9291019e8f09d1"
    "2ec31db70054a617a03cddad28c2efc809474ac58d68a3c3422ebbc53cf077362b723f7c7cbd2701958e07637e3bff39"
    "6e6a5f0bb99aa96a2001a48aa0b8b48839034c99b9f6e23a1112bdee502ea082";
constexpr const char* kOpenSSLKey = "dcb68c9f87f4d2ed94dc139c6b37f8d5b39425cbe5f02ff65c749f0ee70f369b";
// What OpenSSL's decapsulation gives for that ciphertext with byte 100 ^ 0x80.
constexpr const char* kOpenSSLRejectedKey = "13c9fbe415c2d72c59bc9740a71afc52737b8883d72f5fc2a14a6a7b8e075de5";
// Our encapsulation with m = 40..5f: OpenSSL decapsulated it to this key.
constexpr const char* kOpenSSLDecapsOfOurs = "9cddd089ffe70e3996e76f7c8d06746df34d07e8657bc0fcf2bb0e1c3084aea1";
constexpr const char* kOurCiphertextSHA256 = "dbf4e9aa48b078ad46ec1c9c47bda8c2d2fec9d0e7a21bd48d2238a2abedb856";

TEST(MLKEM768, AgreesWithAnIndependentImplementation) {
  Bytes d(32), z(32), m(32);
  for (int i = 0; i < 32; i++) {
    d[i] = uint8_t(i);
    z[i] = uint8_t(32 + i);
    m[i] = uint8_t(64 + i);
  }
  // Generation from fixed seeds is deterministic, so this is the key pair the stored vectors
  // belong to.
  KeyPair kp = GenerateKeyFromSeed(std::span<const uint8_t, 32>(d.data(), 32), std::span<const uint8_t, 32>(z.data(), 32));
  EXPECT_EQ(refSha256Hex(kp.ek), kOpenSSLEkSHA256);

  Bytes c = refUnhex(kOpenSSLCiphertext);
  // Guards against a damaged constant before its bytes are used.
  ASSERT_EQ(c.size(), kCiphertextSize);
  auto key = Decapsulate(kp.dk.bytes, c);
  ASSERT_TRUE(key);
  EXPECT_EQ(testsupport::HexOf(*key), kOpenSSLKey);

  // Reuses the ciphertext accepted above, so the one flipped bit is the whole difference between
  // the two results.
  c[100] ^= 0x80;
  auto rej = Decapsulate(kp.dk.bytes, c);
  ASSERT_TRUE(rej);
  EXPECT_EQ(testsupport::HexOf(*rej), kOpenSSLRejectedKey);

  auto ours = EncapsulateWithMessage(kp.ek, std::span<const uint8_t, 32>(m.data(), 32));
  ASSERT_TRUE(ours);
  EXPECT_EQ(refSha256Hex(ours->ciphertext), kOurCiphertextSHA256);
  EXPECT_EQ(testsupport::HexOf(ours->key), kOpenSSLDecapsOfOurs);
}

}  // namespace
}  // namespace mlkem
