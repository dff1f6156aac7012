/*
 * Implements the Noise handshake of WireGuard: building and reading its two messages and deriving
 * the session keys. The initiator calls CreateInitiation and then ConsumeResponse; the responder
 * calls ReadInitiation, AcceptInitiation and then CreateResponse; both finish with DeriveSession.
 * HandshakeState carries the running hash and chain key between these calls, and its stage makes a
 * step refuse to run out of turn. Both sides must mix the same values in the same order, since a
 * difference makes the next sealed field fail to open.
 */
#include "platform/awg/noise.h"

#include <sodium.h>

#include <cstring>

namespace awg {
namespace {

constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";

std::span<const uint8_t> bytes(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

struct InitialState {
  Key32 chainKey, hash;
};
// Both values depend on the constants alone, so they are computed once, on first use, and copied
// into each handshake.
const InitialState& initial() {
  static const InitialState s = [] {
    InitialState st;
    st.chainKey = Hash(bytes(kConstruction));
    st.hash = Hash(st.chainKey, bytes(kIdentifier));
    return st;
  }();
  return s;
}

void mixHash(Key32& h, std::span<const uint8_t> data) { h = Hash(h, data); }
// The chain key is passed as input and output at once, so Kdf has to finish reading it before
// writing the result.
void mixKey(Key32& ck, std::span<const uint8_t> data) { Kdf(ck, data, &ck); }

// A fixed nonce is acceptable only because each key that Kdf yields here seals a single field.
// Sealing a second field with the same key would break the cipher.
const uint8_t kZeroNonce[12] = {0};

// Writes the ciphertext followed by a 16-byte tag, so `out` needs plain.size() + 16 bytes. The
// running hash goes in as associated data, which ties the field to everything exchanged before it.
void seal(uint8_t* out, const Key32& key, std::span<const uint8_t> plain, const Key32& ad) {
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &n, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            kZeroNonce, key.data());
}
bool open(uint8_t* out, const Key32& key, std::span<const uint8_t> sealed, const Key32& ad) {
  unsigned long long n = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &n, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), kZeroNonce, key.data()) == 0;
}

template <typename T>
void wipe(T& v) {
  sodium_memzero(v.data(), v.size());
}

}  // namespace

// Lowest byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02 01.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t LE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t LE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Seconds and nanoseconds are stored big-endian, so that AcceptInitiation can compare two
// timestamps with memcmp.
Timestamp Tai64nNow() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  uint64_t s = 0x400000000000000aULL + uint64_t(secs.count());
  // Coarsen the nanoseconds so the timestamp does not leak fine timing.
  uint32_t ns = uint32_t(nanos.count()) & ~uint32_t((1u << 24) - 1);
  // The mask rounds down to a multiple of 16777216 ns, about 17 ms: 500000000 becomes 486539264.
  // Two initiations within one such step carry equal timestamps, and AcceptInitiation takes only
  // the first.
  Timestamp t;
  for (int i = 0; i < 8; i++) t[i] = uint8_t(s >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) t[8 + i] = uint8_t(ns >> (24 - 8 * i));
  return t;
}

Key32 PublicKeyOf(const Key32& priv) {
  Key32 pub;
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

// Returns false when the result would be all zeros, as some malformed public keys cause; `out`
// must not be used then.
bool SharedSecret(const Key32& priv, const Key32& pub, Key32& out) {
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

// Erases what belongs to one handshake. lastTimestamp and the peer's long-term keys are not
// touched, because the replay check and the next handshake need them.
void HandshakeState::clear() {
  wipe(hash);
  wipe(chainKey);
  wipe(localEphemeral);
  wipe(remoteEphemeral);
  localIndex = 0;
  remoteIndex = 0;
  stage = kNone;
}

// Fills the message in order: header at 0, index at 4, ephemeral key at 8, sealed static key at 40
// (32 + 16 bytes) and sealed timestamp at 88 (12 + 16). The bytes from 116 on are left zero.
bool CreateInitiation(const Identity& id, HandshakeState& hs, uint32_t localIndex, uint32_t header,
                      std::span<uint8_t> msg) {
  if (!id.set || !hs.staticStaticOK || msg.size() != kInitiationSize) return false;
  std::memset(msg.data(), 0, msg.size());
  hs.chainKey = initial().chainKey;
  hs.hash = initial().hash;
  // The responder's public key goes in first; ReadInitiation mixes its own id.pub at this point,
  // so a message meant for another key does not open.
  mixHash(hs.hash, hs.remoteStatic);
  randombytes_buf(hs.localEphemeral.data(), 32);
  Key32 ephPub = PublicKeyOf(hs.localEphemeral);
  PutLE32(msg.data(), header);
  PutLE32(msg.data() + 4, localIndex);
  std::memcpy(msg.data() + 8, ephPub.data(), 32);
  mixKey(hs.chainKey, ephPub);
  mixHash(hs.hash, ephPub);
  Key32 ss, key;
  if (!SharedSecret(hs.localEphemeral, hs.remoteStatic, ss)) return false;
  Kdf(hs.chainKey, ss, &hs.chainKey, &key);
  seal(msg.data() + 40, key, id.pub, hs.hash);
  // The hash takes in the sealed bytes, and only after sealing, because the seal used the earlier
  // hash as associated data. The reader keeps the same order.
  mixHash(hs.hash, msg.subspan(40, 48));
  // The product of the two static keys was computed beforehand, which is why staticStaticOK is
  // required at the top.
  Kdf(hs.chainKey, hs.precomputedStaticStatic, &hs.chainKey, &key);
  Timestamp ts = Tai64nNow();
  seal(msg.data() + 88, key, ts, hs.hash);
  mixHash(hs.hash, msg.subspan(88, 28));
  hs.localIndex = localIndex;
  hs.stage = HandshakeState::kInitiationCreated;
  wipe(ss);
  wipe(key);
  return true;
}

// Works from our identity alone, since the sender is unknown until its static key has been opened.
// It changes no handshake state: the caller finds the peer by peerStatic and passes the result to
// AcceptInitiation.
std::optional<InitiationRead> ReadInitiation(const Identity& id, std::span<const uint8_t> msg) {
  if (!id.set || msg.size() != kInitiationSize) return std::nullopt;
  InitiationRead r;
  r.senderIndex = LE32(msg.data() + 4);
  r.chainKey = initial().chainKey;
  r.hash = initial().hash;
  mixHash(r.hash, id.pub);
  std::memcpy(r.remoteEphemeral.data(), msg.data() + 8, 32);
  mixKey(r.chainKey, r.remoteEphemeral);
  mixHash(r.hash, r.remoteEphemeral);
  Key32 ss, key;
  // Each step runs only if the one before succeeded, and all paths meet below, so the temporary
  // keys are wiped on failure too.
  bool ok = SharedSecret(id.priv, r.remoteEphemeral, ss);
  if (ok) {
    Kdf(r.chainKey, ss, &r.chainKey, &key);
    ok = open(r.peerStatic.data(), key, msg.subspan(40, 48), r.hash);
  }
  if (ok) {
    mixHash(r.hash, msg.subspan(40, 48));
    ok = SharedSecret(id.priv, r.peerStatic, ss);
  }
  if (ok) {
    Kdf(r.chainKey, ss, &r.chainKey, &key);
    ok = open(r.timestamp.data(), key, msg.subspan(88, 28), r.hash);
  }
  if (ok) mixHash(r.hash, msg.subspan(88, 28));
  wipe(ss);
  wipe(key);
  if (!ok) {
    wipe(r.chainKey);
    return std::nullopt;
  }
  return r;
}

bool AcceptInitiation(HandshakeState& hs, const InitiationRead& r, std::chrono::steady_clock::time_point now,
                      std::chrono::nanoseconds minGap) {
  // TAI64N compares as a big-endian number.
  if (std::memcmp(r.timestamp.data(), hs.lastTimestamp.data(), 12) <= 0) return false;
  // Both checks come before the first write, so a refused initiation leaves hs as it was. With a
  // minGap of 20 ms, one that comes 15 ms after the last accepted one is refused even if its
  // timestamp is newer.
  if (hs.lastInitiationConsumed && now - *hs.lastInitiationConsumed < minGap) return false;
  hs.hash = r.hash;
  hs.chainKey = r.chainKey;
  hs.remoteEphemeral = r.remoteEphemeral;
  hs.remoteIndex = r.senderIndex;
  hs.lastTimestamp = r.timestamp;
  hs.lastInitiationConsumed = now;
  hs.stage = HandshakeState::kInitiationConsumed;
  return true;
}

// Needs an initiation accepted just before. It puts the header at 0, our index at 4, the peer's at
// 8, the ephemeral key at 12 and a bare 16-byte tag at 44.
bool CreateResponse(HandshakeState& hs, uint32_t localIndex, uint32_t header, std::span<uint8_t> msg) {
  if (hs.stage != HandshakeState::kInitiationConsumed || msg.size() != kResponseSize) return false;
  std::memset(msg.data(), 0, msg.size());
  PutLE32(msg.data(), header);
  PutLE32(msg.data() + 4, localIndex);
  PutLE32(msg.data() + 8, hs.remoteIndex);
  randombytes_buf(hs.localEphemeral.data(), 32);
  Key32 ephPub = PublicKeyOf(hs.localEphemeral);
  std::memcpy(msg.data() + 12, ephPub.data(), 32);
  mixHash(hs.hash, ephPub);
  mixKey(hs.chainKey, ephPub);
  Key32 ss, tau, key;
  if (!SharedSecret(hs.localEphemeral, hs.remoteEphemeral, ss)) return false;
  mixKey(hs.chainKey, ss);
  if (!SharedSecret(hs.localEphemeral, hs.remoteStatic, ss)) return false;
  mixKey(hs.chainKey, ss);
  Kdf(hs.chainKey, hs.presharedKey, &hs.chainKey, &tau, &key);
  mixHash(hs.hash, tau);
  // There is no plaintext; the tag alone proves that this side reached the same keys, the
  // preshared key included.
  seal(msg.data() + 44, key, {}, hs.hash);
  mixHash(hs.hash, msg.subspan(44, 16));
  hs.localIndex = localIndex;
  hs.stage = HandshakeState::kResponseCreated;
  wipe(ss);
  wipe(tau);
  wipe(key);
  return true;
}

bool ConsumeResponse(const Identity& id, HandshakeState& hs, std::span<const uint8_t> msg) {
  if (hs.stage != HandshakeState::kInitiationCreated || msg.size() != kResponseSize) return false;
  // Works on copies, so a response that fails to open leaves hs unchanged and the genuine one can
  // still be consumed afterwards.
  Key32 hash = hs.hash, ck = hs.chainKey, eph;
  std::memcpy(eph.data(), msg.data() + 12, 32);
  mixHash(hash, eph);
  mixKey(ck, eph);
  Key32 ss, tau, key;
  bool ok = SharedSecret(hs.localEphemeral, eph, ss);
  if (ok) {
    mixKey(ck, ss);
    // The peer combined its ephemeral key with our static one; the same secret comes from our
    // static private key and its ephemeral public key.
    ok = SharedSecret(id.priv, eph, ss);
  }
  if (ok) {
    mixKey(ck, ss);
    Kdf(ck, hs.presharedKey, &ck, &tau, &key);
    mixHash(hash, tau);
    // Nothing is decrypted into this byte; it only gives the call a valid address for its output.
    uint8_t empty[1];
    ok = open(empty, key, msg.subspan(44, 16), hash);
  }
  if (ok) {
    mixHash(hash, msg.subspan(44, 16));
    hs.hash = hash;
    hs.chainKey = ck;
    hs.remoteEphemeral = eph;
    hs.remoteIndex = LE32(msg.data() + 4);
    hs.stage = HandshakeState::kResponseConsumed;
  }
  wipe(ss);
  wipe(tau);
  wipe(key);
  wipe(ck);
  return ok;
}

// Turns a completed handshake into one pair of transport keys. Both sides derive the same two keys
// and assign them crosswise, so the initiator's send key is the responder's receive key.
bool DeriveSession(HandshakeState& hs, SessionKeys& out) {
  Key32 a, b;
  if (hs.stage == HandshakeState::kResponseConsumed) {
    Kdf(hs.chainKey, {}, &a, &b);
    out.send = a;
    out.recv = b;
    out.initiator = true;
  } else if (hs.stage == HandshakeState::kResponseCreated) {
    Kdf(hs.chainKey, {}, &a, &b);
    out.recv = a;
    out.send = b;
    out.initiator = false;
  } else {
    return false;
  }
  wipe(a);
  wipe(b);
  uint32_t li = hs.localIndex, ri = hs.remoteIndex;
  // Clearing resets the stage, so a second call returns false and one handshake gives one session.
  // The indices are saved around it because they are still needed to address the session.
  hs.clear();
  hs.localIndex = li;
  hs.remoteIndex = ri;
  return true;
}

}  // namespace awg
