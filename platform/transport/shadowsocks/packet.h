// AEAD datagram format: salt, then the whole plaintext sealed at once with
// the subkey of that salt and the all-zero nonce.  For the client the
// plaintext is a SOCKS address followed by the payload.
//
// PacketCipher keeps one cipher context and reuses it for every datagram;
// it is not thread-safe (use one per direction).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/base/errors.h"
#include "platform/base/result.h"
#include "platform/transport/shadowsocks/cipher.h"
#include "platform/transport/shadowsocks/salt.h"

namespace shadowsocks {

// Errors of the datagram layer.
const base::Error& ErrShortPacket();  // shorter than salt + tag

class PacketSealer {
 public:
  PacketSealer(std::shared_ptr<const EncryptionKey> key, std::shared_ptr<const SaltGenerator> salts);

  // Bytes a plaintext of `plainLen` bytes takes on the wire.
  size_t SealedSize(size_t plainLen) const { return saltSize_ + plainLen + kTagSize; }

  // Seals `out[SaltSize() .. SaltSize()+plainLen)` in place: the caller puts
  // the plaintext there, Seal writes the salt in front and the tag behind.
  // `out` must hold SealedSize(plainLen) bytes.  Returns the wire size.
  base::Result<size_t> Seal(std::span<uint8_t> out, size_t plainLen);

  size_t SaltSize() const { return saltSize_; }

 private:
  AeadCipher aead_;
  std::shared_ptr<const SaltGenerator> salts_;
  size_t saltSize_;
};

class PacketOpener {
 public:
  explicit PacketOpener(std::shared_ptr<const EncryptionKey> key);

  // Opens one datagram in place; the plaintext is a subspan of `packet`.
  base::Result<std::span<uint8_t>> Open(std::span<uint8_t> packet);

 private:
  AeadCipher aead_;
};

}  // namespace shadowsocks
