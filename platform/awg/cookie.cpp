/*
 * Makes and checks the two 16-byte MACs of a handshake message, mac2 right behind mac1, and the
 * sealed cookie that keys mac2. CookieChecker derives each source's cookie from one random secret,
 * so CheckMac2 can recompute what CreateReply sent without a table of sources. CookieGenerator
 * stamps outgoing messages and remembers the last mac1, which ConsumeReply needs to open the
 * answer.
 */
#include "platform/awg/cookie.h"

#include <sodium.h>

#include <cstring>

#include "platform/awg/noise.h"

namespace awg {
namespace {

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";
// A cookie is good for two minutes; the secret behind it changes as often.
constexpr auto kCookieLife = std::chrono::seconds(120);

// Hashes exactly 8 label bytes, so a label must have that length; its terminating zero stays out.
Key32 labelled(const char* label, const Key32& key) {
  return Hash({reinterpret_cast<const uint8_t*>(label), 8}, key);
}

}  // namespace

void CookieChecker::Init(const Key32& ourPublic) {
  std::lock_guard<std::mutex> lk(mu_);
  mac1Key_ = labelled(kLabelMac1, ourPublic);
  encKey_ = labelled(kLabelCookie, ourPublic);
}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg, size_t mac1At) const {
  Key32 key;
  {
    // The key is copied so that the hashing runs outside the lock.
    std::lock_guard<std::mutex> lk(mu_);
    key = mac1Key_;
  }
  Mac16 want = Mac(key, msg.first(mac1At));
  return sodium_memcmp(want.data(), msg.data() + mac1At, 16) == 0;
}

// Call with mu_ held. Renewing the secret voids every cookie made from the old one.
Mac16 CookieChecker::cookieFor(std::string_view source) {
  auto now = std::chrono::steady_clock::now();
  if (!haveSecret_ || now - secretSet_ > kCookieLife) {
    randombytes_buf(secret_.data(), secret_.size());
    secretSet_ = now;
    haveSecret_ = true;
  }
  return Mac(secret_, {reinterpret_cast<const uint8_t*>(source.data()), source.size()});
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, size_t mac1At, std::string_view source) {
  std::lock_guard<std::mutex> lk(mu_);
  // Must come before cookieFor, which would otherwise draw a new secret that no sender's cookie
  // can match.
  if (!haveSecret_ || std::chrono::steady_clock::now() - secretSet_ > kCookieLife) return false;
  Mac16 cookie = cookieFor(source);
  Mac16 want = Mac(cookie, msg.first(mac1At + 16));
  return sodium_memcmp(want.data(), msg.data() + mac1At + 16, 16) == 0;
}

// Fills 64 bytes: header 4, index 4, nonce 24, cookie 16 and tag 16. The message's mac1 is the
// associated data, so the reply opens only for the sender of that message.
void CookieChecker::CreateReply(std::span<const uint8_t> msg, size_t mac1At, uint32_t receiverIndex, uint32_t header,
                                std::string_view source, std::span<uint8_t> out) {
  std::lock_guard<std::mutex> lk(mu_);
  Mac16 cookie = cookieFor(source);
  PutLE32(out.data(), header);
  PutLE32(out.data() + 4, receiverIndex);
  randombytes_buf(out.data() + 8, 24);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 32, &n, cookie.data(), cookie.size(), msg.data() + mac1At,
                                             16, nullptr, out.data() + 8, encKey_.data());
}

void CookieGenerator::Init(const Key32& peerPublic) {
  mac1Key_ = labelled(kLabelMac1, peerPublic);
  encKey_ = labelled(kLabelCookie, peerPublic);
  haveCookie_ = false;
  haveLastMac1_ = false;
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, size_t mac1At) {
  Mac16 m1 = Mac(mac1Key_, msg.first(mac1At));
  std::memcpy(msg.data() + mac1At, m1.data(), 16);
  lastMac1_ = m1;
  haveLastMac1_ = true;
  if (haveCookie_ && std::chrono::steady_clock::now() - cookieAt_ < kCookieLife) {
    Mac16 m2 = Mac(cookie_, msg.first(mac1At + 16));
    std::memcpy(msg.data() + mac1At + 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + mac1At + 16, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply) {
  if (!haveLastMac1_ || reply.size() != kCookieReplySize) return false;
  // Decrypts into a local, so a reply that fails to open leaves the cookie in use untouched.
  Mac16 cookie;
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &n, nullptr, reply.data() + 32, 32, lastMac1_.data(),
                                                 16, reply.data() + 8, encKey_.data()) != 0) {
    return false;
  }
  cookie_ = cookie;
  cookieAt_ = std::chrono::steady_clock::now();
  haveCookie_ = true;
  // One message accepts one reply; another needs a new AddMacs first.
  haveLastMac1_ = false;
  return true;
}

}  // namespace awg
