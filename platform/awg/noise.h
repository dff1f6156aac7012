// The WireGuard handshake: Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s.
//
// Messages are laid out as the protocol defines them (little-endian
// indices); the first four bytes hold the message type, which the
// obfuscation layer (obfs.h) may replace by a custom header value, so the
// functions here take the header to write and never look at it.  mac1 and
// mac2 are filled and checked by the cookie layer (cookie.h).
//
// Thread-safety: none; the caller holds the peer's handshake lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/awg/blake2s.h"

namespace awg {

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = 32;  // header + empty payload's tag

enum MsgType : uint32_t { kMsgInitiation = 1, kMsgResponse = 2, kMsgCookieReply = 3, kMsgTransport = 4 };

// Offsets of mac1 in the two handshake messages (mac2 follows it).
inline constexpr size_t kInitiationMac1 = 116;
inline constexpr size_t kResponseMac1 = 60;

using Timestamp = std::array<uint8_t, 12>;
// TAI64N of the current wall-clock time.
Timestamp Tai64nNow();

void PutLE32(uint8_t* p, uint32_t v);
uint32_t LE32(const uint8_t* p);
void PutLE64(uint8_t* p, uint64_t v);
uint64_t LE64(const uint8_t* p);

// X25519.
Key32 PublicKeyOf(const Key32& priv);
// False for an all-zero result (a low-order point).
bool SharedSecret(const Key32& priv, const Key32& pub, Key32& out);

// The keys of one session, derived at the end of a handshake.
struct SessionKeys {
  Key32 send, recv;
  bool initiator = false;
};

// The handshake state of one peer.
struct HandshakeState {
  enum Stage { kNone, kInitiationCreated, kInitiationConsumed, kResponseCreated, kResponseConsumed };
  Stage stage = kNone;
  Key32 hash{}, chainKey{}, presharedKey{};
  Key32 localEphemeral{}, remoteEphemeral{};
  Key32 remoteStatic{};
  Key32 precomputedStaticStatic{};  // DH(our static, peer static)
  bool staticStaticOK = false;
  uint32_t localIndex = 0, remoteIndex = 0;
  Timestamp lastTimestamp{};
  std::optional<std::chrono::steady_clock::time_point> lastInitiationConsumed;

  void clear();  // wipes every key but the peer's static, the psk and the precomputation
};

// The device's own static identity.
struct Identity {
  Key32 priv{}, pub{};
  bool set = false;
};

// Fills `msg` (kInitiationSize bytes, mac1/mac2 left zero) for the peer.
bool CreateInitiation(const Identity& id, HandshakeState& hs, uint32_t localIndex, uint32_t header,
                      std::span<uint8_t> msg);

// The result of reading an initiation up to the peer's identity.
struct InitiationRead {
  Key32 peerStatic{};
  Key32 hash{}, chainKey{}, remoteEphemeral{};
  Timestamp timestamp{};
  uint32_t senderIndex = 0;
};
// Decrypts the initiator's identity and timestamp; nullopt when the message
// does not open with our key.
std::optional<InitiationRead> ReadInitiation(const Identity& id, std::span<const uint8_t> msg);
// Accepts a read initiation into the peer's state, refusing replays (a
// timestamp not newer than the last) and floods (less than `minGap` since
// the last accepted one).
bool AcceptInitiation(HandshakeState& hs, const InitiationRead& r, std::chrono::steady_clock::time_point now,
                      std::chrono::nanoseconds minGap);

bool CreateResponse(HandshakeState& hs, uint32_t localIndex, uint32_t header, std::span<uint8_t> msg);
// Consumes a response to our initiation.
bool ConsumeResponse(const Identity& id, HandshakeState& hs, std::span<const uint8_t> msg);

// Derives the session keys after a completed handshake and wipes the
// handshake's secrets.
bool DeriveSession(HandshakeState& hs, SessionKeys& out);

}  // namespace awg
