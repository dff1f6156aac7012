/*
 * Implements ML-KEM-768 in two layers over the polynomial and hash helpers. The inner pke
 * functions do the lattice arithmetic and are deterministic: all randomness comes in as arguments.
 * The outer functions draw the seeds, check sizes and keys, and derive the shared key by hashing.
 * Decapsulate depends on that determinism, because it encrypts the recovered message again and
 * compares the result with the ciphertext it was given.
 */
#include "platform/mlkem/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "platform/mlkem/poly.h"
#include "platform/mlkem/symmetric.h"

namespace mlkem {

using namespace detail;

namespace {

// Sizes are derived here and tied to the public constants by the assertions: 1152 + 32 = 1184 for
// the encapsulation key, 960 + 128 = 1088 for the ciphertext, and 2 * 1152 + 96 = 2400 for the
// decapsulation key.
constexpr size_t kPolyVecBytes = kK * kPolyBytes;           // 1152
constexpr size_t kU = kK * kN * kDu / 8;                    // 960: compressed u
static_assert(kPolyVecBytes + 32 == kEncapsulationKeySize);
static_assert(kU + kN * kDv / 8 == kCiphertextSize);
static_assert(2 * kPolyVecBytes + 32 + 32 + 32 == kDecapsulationKeySize);

// Aborts on failure, because going on with unfilled bytes would give predictable keys.
void randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

// Wipes what it holds when it goes out of scope.
template <typename T>
struct Wiped {
  // The zero start matters as well as the wiping: several holders below are accumulators that
  // products are added into.
  T v{};
  ~Wiped() { OPENSSL_cleanse(&v, sizeof v); }
};

// CBD_2 of the 128-byte output of PRF_2(s, n).
static_assert(kEta1 == 2 && kEta2 == 2);
// `n` separates the polynomials drawn from one seed, so a caller must not use the same value twice
// with the same `s`; the two results would be equal. The 128 bytes give 4 bits for each of the 256
// coefficients.
void samplePRF(std::span<const uint8_t, 32> s, uint8_t n, Poly& out) {
  std::array<uint8_t, 128> buf;
  const uint8_t nb[1] = {n};
  Shake256({s, nb}, buf);
  SamplePolyCBD2(buf, out);
  OPENSSL_cleanse(buf.data(), buf.size());
}

// The matrix A-hat, or its transpose, from rho.
using Matrix = std::array<PolyVec, kK>;
// Swapping the two index bytes is all that transposing takes. The plain entry a[1][0] and the
// transposed entry a[0][1] both pass (0, 1) to SampleNTT and so are the same polynomial.
void expandMatrix(std::span<const uint8_t, 32> rho, bool transposed, Matrix& a) {
  for (int i = 0; i < kK; i++) {
    for (int j = 0; j < kK; j++) {
      if (transposed) {
        SampleNTT(rho, static_cast<uint8_t>(i), static_cast<uint8_t>(j), a[i][j]);
      } else {
        SampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i), a[i][j]);
      }
    }
  }
}

void encodeVec(const PolyVec& v, uint8_t* out) {
  for (int i = 0; i < kK; i++) ByteEncode(v[i], 12, {out + i * kPolyBytes, size_t(kPolyBytes)});
}

// K-PKE.KeyGen: ek_pke (1184 bytes) and dk_pke (1152 bytes) from d.
void pkeKeyGen(std::span<const uint8_t, 32> d, uint8_t* ekOut, uint8_t* dkOut) {
  // The first half, rho, is public and ends up in the encapsulation key; the second half, sigma,
  // is secret and feeds the noise. Both sit in one buffer, so all of it is wiped.
  Wiped<std::array<uint8_t, 64>> rs;
  const uint8_t k[1] = {kK};
  Sha3_512({d, k}, rs.v);
  std::span<const uint8_t, 32> rho(rs.v.data(), 32);
  std::span<const uint8_t, 32> sigma(rs.v.data() + 32, 32);

  Matrix a;
  expandMatrix(rho, false, a);
  Wiped<PolyVec> s, e;
  // Runs on across both loops: 0 to 2 for `s`, 3 to 5 for `e`. Changing the order would give other
  // keys for the same seed.
  uint8_t n = 0;
  for (int i = 0; i < kK; i++) samplePRF(sigma, n++, s.v[i]);
  for (int i = 0; i < kK; i++) samplePRF(sigma, n++, e.v[i]);
  for (int i = 0; i < kK; i++) {
    NTT(s.v[i]);
    NTT(e.v[i]);
  }
  // Computes t = A * s + e entirely in the NTT domain, and must start at zero because the products
  // accumulate. There is no inverse transform: `t` and `s` are stored in NTT form, and the encrypt
  // and decrypt steps read them as such.
  PolyVec t{};
  for (int i = 0; i < kK; i++) {
    for (int j = 0; j < kK; j++) MultiplyAccumulateNTT(t[i], a[i][j], s.v[j]);
    Add(t[i], e.v[i]);
  }
  encodeVec(t, ekOut);
  std::copy(rho.begin(), rho.end(), ekOut + kPolyVecBytes);
  encodeVec(s.v, dkOut);
}

// K-PKE.Encrypt of the 32-byte message m with randomness r.  `ek` has
// passed the modulus check.
void pkeEncrypt(const uint8_t* ek, std::span<const uint8_t, 32> m, std::span<const uint8_t, 32> r, uint8_t* c) {
  PolyVec t;
  for (int i = 0; i < kK; i++) ByteDecode12({ek + i * kPolyBytes, size_t(kPolyBytes)}, t[i]);
  std::span<const uint8_t, 32> rho(ek + kPolyVecBytes, 32);
  Matrix at;
  expandMatrix(rho, true, at);

  Wiped<PolyVec> y, e1;
  Wiped<Poly> e2, mu;
  // Counts 0 to 2 for `y`, 3 to 5 for `e1` and 6 for `e2`. The repeated encryption in Decapsulate
  // matches only if this sequence stays fixed.
  uint8_t n = 0;
  for (int i = 0; i < kK; i++) samplePRF(r, n++, y.v[i]);
  for (int i = 0; i < kK; i++) samplePRF(r, n++, e1.v[i]);
  samplePRF(r, n++, e2.v);
  // Only `y` is transformed. The errors `e1` and `e2` are added after InverseNTT, so they stay in
  // ordinary form.
  for (int i = 0; i < kK; i++) NTT(y.v[i]);

  Wiped<PolyVec> u;
  for (int i = 0; i < kK; i++) {
    for (int j = 0; j < kK; j++) MultiplyAccumulateNTT(u.v[i], at[i][j], y.v[j]);
    InverseNTT(u.v[i]);
    Add(u.v[i], e1.v[i]);
  }
  Wiped<Poly> v;
  for (int j = 0; j < kK; j++) MultiplyAccumulateNTT(v.v, t[j], y.v[j]);
  InverseNTT(v.v);
  Add(v.v, e2.v);
  ByteDecode(m, 1, mu.v);
  // Turns each message bit into a coefficient: 0 stays 0 and 1 becomes 1665, about half of the
  // modulus 3329. That distance is what lets decryption tell them apart despite the noise.
  Decompress(mu.v, 1);
  Add(v.v, mu.v);

  for (int i = 0; i < kK; i++) {
    // Works in place, which is fine because `u` is not needed uncompressed again. Each polynomial
    // packs into 320 bytes, at offsets 0, 320 and 640, and `v` follows at 960.
    Compress(u.v[i], kDu);
    ByteEncode(u.v[i], kDu, {c + i * (kN * kDu / 8), size_t(kN * kDu / 8)});
  }
  Compress(v.v, kDv);
  ByteEncode(v.v, kDv, {c + kU, size_t(kN * kDv / 8)});
}

// K-PKE.Decrypt: the 32-byte message from dk_pke and c.
void pkeDecrypt(const uint8_t* dkPke, const uint8_t* c, std::span<uint8_t, 32> m) {
  Wiped<PolyVec> s;
  for (int i = 0; i < kK; i++) ByteDecode12({dkPke + i * kPolyBytes, size_t(kPolyBytes)}, s.v[i]);
  Wiped<Poly> w, acc;
  for (int i = 0; i < kK; i++) {
    Poly u;
    ByteDecode({c + i * (kN * kDu / 8), size_t(kN * kDu / 8)}, kDu, u);
    Decompress(u, kDu);
    NTT(u);
    MultiplyAccumulateNTT(acc.v, s.v[i], u);
  }
  InverseNTT(acc.v);
  ByteDecode({c + kU, size_t(kN * kDv / 8)}, kDv, w.v);
  Decompress(w.v, kDv);
  // Subtracting s * u from v leaves the message term plus small noise. Compressing to one bit then
  // rounds each coefficient: values near 0 give 0, values near 1665 give 1.
  Sub(w.v, acc.v);
  Compress(w.v, 1);
  ByteEncode(w.v, 1, m);
}

// Expects a key whose size has been checked, since pkeEncrypt reads it through a bare pointer.
// Hashing the message with H(ek) yields the shared key in the first 32 bytes and the encryption
// randomness in the last 32, so both are bound to this key.
Encapsulation encapsulateChecked(std::span<const uint8_t> ek, std::span<const uint8_t, 32> m) {
  std::array<uint8_t, 32> h;
  Sha3_256({ek}, h);
  Wiped<std::array<uint8_t, 64>> kr;
  Sha3_512({m, h}, kr.v);
  Encapsulation out;
  std::copy(kr.v.begin(), kr.v.begin() + 32, out.key.begin());
  pkeEncrypt(ek.data(), m, std::span<const uint8_t, 32>(kr.v.data() + 32, 32), out.ciphertext.data());
  return out;
}

}  // namespace

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// The same `d` and `z` give the same pair. `d` determines the key itself, while `z` is only
// stored, for Decapsulate to derive its rejection key from.
KeyPair GenerateKeyFromSeed(std::span<const uint8_t, kSeedSize> d, std::span<const uint8_t, kSeedSize> z) {
  KeyPair kp;
  uint8_t* dk = kp.dk.bytes.data();
  pkeKeyGen(d, kp.ek.data(), dk);
  // dk = dk_pke || ek || H(ek) || z
  std::copy(kp.ek.begin(), kp.ek.end(), dk + kPolyVecBytes);
  // The hash lands at offset 1152 + 1184 = 2336 and `z` at 2368, the places Decapsulate reads them
  // from.
  Sha3_256({kp.ek}, std::span<uint8_t, 32>(dk + kPolyVecBytes + kEncapsulationKeySize, 32));
  std::copy(z.begin(), z.end(), dk + kPolyVecBytes + kEncapsulationKeySize + 32);
  return kp;
}

KeyPair GenerateKey() {
  Wiped<std::array<uint8_t, 64>> seed;
  randomBytes(seed.v);
  return GenerateKeyFromSeed(std::span<const uint8_t, 32>(seed.v.data(), 32),
                             std::span<const uint8_t, 32>(seed.v.data() + 32, 32));
}

base::Error CheckEncapsulationKey(std::span<const uint8_t> ek) {
  if (ek.size() != kEncapsulationKeySize) {
    return base::Errorf("ML-KEM-768: encapsulation key has {} bytes, want {}", ek.size(), kEncapsulationKeySize);
  }
  bool ok = true;
  for (int i = 0; i < kK; i++) {
    Poly p;
    // Decodes all three polynomials and gathers the results. A 12-bit field can hold up to 4095,
    // so values from 3329 up are possible in the bytes but not valid coefficients.
    ok &= ByteDecode12(ek.subspan(i * kPolyBytes, kPolyBytes), p);
  }
  if (!ok) return base::NewError("ML-KEM-768: encapsulation key fails the modulus check");
  return {};
}

// With the message given by the caller the result is repeatable; Encapsulate is the variant that
// draws a random one.
base::Result<Encapsulation> EncapsulateWithMessage(std::span<const uint8_t> ek,
                                                   std::span<const uint8_t, kSeedSize> m) {
  if (auto err = CheckEncapsulationKey(ek)) return err;
  return encapsulateChecked(ek, m);
}

base::Result<Encapsulation> Encapsulate(std::span<const uint8_t> ek) {
  if (auto err = CheckEncapsulationKey(ek)) return err;
  Wiped<std::array<uint8_t, 32>> m;
  randomBytes(m.v);
  return encapsulateChecked(ek, m.v);
}

base::Result<SharedKey> Decapsulate(std::span<const uint8_t> dk, std::span<const uint8_t> ciphertext) {
  if (ciphertext.size() != kCiphertextSize) {
    return base::Errorf("ML-KEM-768: ciphertext has {} bytes, want {}", ciphertext.size(), kCiphertextSize);
  }
  if (dk.size() != kDecapsulationKeySize) {
    return base::Errorf("ML-KEM-768: decapsulation key has {} bytes, want {}", dk.size(), kDecapsulationKeySize);
  }
  const uint8_t* dkPke = dk.data();
  std::span<const uint8_t> ek = dk.subspan(kPolyVecBytes, kEncapsulationKeySize);
  std::span<const uint8_t, 32> h(dk.data() + kPolyVecBytes + kEncapsulationKeySize, 32);
  std::span<const uint8_t, 32> z(dk.data() + kPolyVecBytes + kEncapsulationKeySize + 32, 32);
  std::array<uint8_t, 32> hek;
  Sha3_256({ek}, hek);
  // Catches a decapsulation key whose embedded encapsulation key and stored hash no longer fit
  // together, before either is used.
  if (CRYPTO_memcmp(hek.data(), h.data(), 32) != 0) {
    return base::NewError("ML-KEM-768: decapsulation key fails its hash check");
  }

  Wiped<std::array<uint8_t, 32>> m;
  pkeDecrypt(dkPke, ciphertext.data(), m.v);
  Wiped<std::array<uint8_t, 64>> kr;
  Sha3_512({m.v, h}, kr.v);
  SharedKey rejected;
  // Computed whether or not it will be needed, so the work does not depend on the outcome. It
  // depends on `z` and the ciphertext alone, so the same bad ciphertext gets the same key each
  // time.
  Shake256({z, ciphertext}, rejected);
  Ciphertext again;
  pkeEncrypt(ek.data(), m.v, std::span<const uint8_t, 32>(kr.v.data() + 32, 32), again.data());

  // Constant-time choice between K' and the rejection key.
  uint8_t diff = 0;
  // Collects the differences over the full length without an early exit, so the time does not tell
  // where the first mismatch is.
  for (size_t i = 0; i < kCiphertextSize; i++) diff |= again[i] ^ ciphertext[i];
  // For diff 0 the 32-bit subtraction wraps to 0xFFFFFFFF, and the shifted low byte is 0xFF. For
  // diff 1 to 255 the difference is at most 254, so the shift leaves 0 and the rejection key is
  // taken.
  const uint8_t keep = static_cast<uint8_t>(((uint32_t{diff} - 1) >> 8) & 0xFF);  // 0xFF when equal
  SharedKey out;
  for (size_t i = 0; i < kSharedKeySize; i++) {
    out[i] = static_cast<uint8_t>((kr.v[i] & keep) | (rejected[i] & ~keep));
  }
  OPENSSL_cleanse(rejected.data(), rejected.size());
  return out;
}

}  // namespace mlkem
