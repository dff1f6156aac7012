/*
 * Seals and opens single datagrams in place, each with its own salt ahead of the ciphertext. Both
 * classes restart one cipher context from the salt of the datagram at hand. Nothing carries over
 * from one datagram to the next, so they may be opened in any order.
 */
#include "platform/transport/shadowsocks/packet.h"

namespace shadowsocks {

const base::Error& ErrShortPacket() {
  static const base::Error* e = new base::Error(base::errors::Sentinel("shadowsocks: packet too short"));
  return *e;
}

PacketSealer::PacketSealer(std::shared_ptr<const EncryptionKey> key,
                           std::shared_ptr<const SaltGenerator> salts)
    : aead_(key, AeadCipher::Direction::kSeal),
      salts_(salts ? std::move(salts) : RandomSaltGenerator()),
      saltSize_(key->SaltSize()) {}

base::Result<size_t> PacketSealer::Seal(std::span<uint8_t> out, size_t plainLen) {
  size_t total = SealedSize(plainLen);
  if (out.size() < total) return base::NewError("shadowsocks: packet buffer too small");
  std::span<uint8_t> salt = out.first(saltSize_);
  // The salt goes straight into the output buffer and must be there before Start, which keys the
  // context from it.
  if (base::Error err = salts_->GetSalt(salt)) return err;
  if (base::Error err = aead_.Start(salt)) return err;
  uint8_t* body = out.data() + saltSize_;
  if (base::Error err = aead_.Seal(body, plainLen, body)) return err;
  return total;
}

PacketOpener::PacketOpener(std::shared_ptr<const EncryptionKey> key)
    : aead_(std::move(key), AeadCipher::Direction::kOpen) {}

base::Result<std::span<uint8_t>> PacketOpener::Open(std::span<uint8_t> packet) {
  size_t saltSize = aead_.Key().SaltSize();
  // The shortest packet let through has an empty plaintext: 48 bytes for a 32-byte salt and a
  // 16-byte tag.
  if (packet.size() < saltSize + kTagSize) return ErrShortPacket();
  if (base::Error err = aead_.Start(packet.first(saltSize))) return err;
  uint8_t* body = packet.data() + saltSize;
  size_t sealed = packet.size() - saltSize;
  if (base::Error err = aead_.Open(body, sealed, body)) return err;
  return packet.subspan(saltSize, sealed - kTagSize);
}

}  // namespace shadowsocks
