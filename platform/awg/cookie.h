// mac1, mac2 and cookie replies: the handshake's protection against floods.
//
// Every handshake message carries mac1 (keyed by the receiver's public key)
// so that a host that does not know the key cannot make the receiver do any
// Diffie-Hellman work.  A receiver under load answers an initiation without
// a valid mac2 by a cookie reply; the initiator then repeats it with mac2
// keyed by that cookie, which proves it owns its source address.
//
// Thread-safety: CookieChecker is internally locked; CookieGenerator is
// guarded by its peer's lock.
#pragma once

#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include "platform/awg/blake2s.h"

namespace awg {

class CookieChecker {
 public:
  // Sets our public key (the keys of mac1 and of the cookie encryption).
  void Init(const Key32& ourPublic);
  // mac1 of a handshake message whose mac1 sits at `mac1At`.
  bool CheckMac1(std::span<const uint8_t> msg, size_t mac1At) const;
  // mac2 against the cookie of `source` (its address bytes and port).
  bool CheckMac2(std::span<const uint8_t> msg, size_t mac1At, std::string_view source);
  // A cookie reply (kCookieReplySize bytes) to `msg` from `source`.
  void CreateReply(std::span<const uint8_t> msg, size_t mac1At, uint32_t receiverIndex, uint32_t header,
                   std::string_view source, std::span<uint8_t> out);

 private:
  Mac16 cookieFor(std::string_view source);
  mutable std::mutex mu_;
  Key32 mac1Key_{}, encKey_{};
  Key32 secret_{};
  std::chrono::steady_clock::time_point secretSet_{};
  bool haveSecret_ = false;
};

class CookieGenerator {
 public:
  void Init(const Key32& peerPublic);
  // Fills mac1 and (with a fresh cookie) mac2 of an outgoing message.
  void AddMacs(std::span<uint8_t> msg, size_t mac1At);
  // Reads a cookie reply to the last message we sent; false when it does
  // not open.
  bool ConsumeReply(std::span<const uint8_t> reply);

 private:
  Key32 mac1Key_{}, encKey_{};
  Mac16 lastMac1_{};
  bool haveLastMac1_ = false;
  Mac16 cookie_{};
  std::chrono::steady_clock::time_point cookieAt_{};
  bool haveCookie_ = false;
};

}  // namespace awg
