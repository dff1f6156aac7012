// VMess AEAD pieces: the nested-HMAC key derivation, the authenticated
// request header seal, the response header open, and the chunk AEADs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/result.h"

namespace shadowsocks {
class FastAesGcm;
}

namespace engine::vmess {

using Key16 = std::array<uint8_t, 16>;

// The user's command key: MD5(id || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Key16 CmdKey(const std::array<uint8_t, 16>& id);

// HMAC-SHA256 nested under "VMess AEAD KDF" and each of `path` in turn,
// applied to `key`; 32 bytes.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, const std::vector<std::string_view>& path);

// The 16-byte auth id: AES-128 of (time, 4 random bytes, CRC32) under
// KDF16(cmdKey, "AES Auth ID Encryption").
Key16 CreateAuthID(const Key16& cmdKey, int64_t unixSeconds);

// authid || sealed length || connection nonce || sealed header.
base::Result<std::string> SealHeader(const Key16& cmdKey, std::string_view header, int64_t unixSeconds);

enum class Cipher { kAES128GCM, kChaCha20Poly1305 };

// A chunk AEAD with the VMess nonce: 2-byte big-endian count, then bytes
// 2..11 of the IV.  AES-128-GCM runs on the processor's own instructions
// where it has them (keyed once: a few dozen ns per chunk, where the EVP
// layer spends a few hundred on each nonce's parameters); otherwise, and
// for ChaCha20-Poly1305, the cipher context is keyed on first use (for the
// direction of that use) and only given the next nonce per chunk after.
class ChunkAEAD {
 public:
  ChunkAEAD(Cipher c, const Key16& key, const Key16& iv);
  ~ChunkAEAD();
  ChunkAEAD(const ChunkAEAD&) = delete;
  ChunkAEAD& operator=(const ChunkAEAD&) = delete;
  // Appends the sealed `plain` (plain + 16-byte tag) to `out`.
  base::Error Seal(std::span<const uint8_t> plain, std::string& out);
  // The same in steps, for a chunk whose plaintext lies in several pieces:
  // SealBegin, SealPiece per piece in order (its ciphertext to `out`), then
  // SealEnd writes the 16-byte tag.
  base::Error SealBegin();
  base::Error SealPiece(std::span<const uint8_t> in, uint8_t* out);
  base::Error SealEnd(uint8_t* tag);
  // Opens `sealed` in place into its first sealed.size()-16 bytes.
  base::Error Open(std::span<uint8_t> sealed);

 private:
  void nonce(uint8_t out[12]);
  bool start(bool encrypt);
  Cipher cipher_;
  std::array<uint8_t, 32> key_{};
  Key16 iv_;
  uint16_t count_ = 0;
  std::unique_ptr<shadowsocks::FastAesGcm> fast_;  // AES-128-GCM on the processor's instructions, or none
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX, when fast_ is none
  bool keyed_ = false;
};

// The response of one request: the AEAD header, then the chunks.  Every
// size is bounded by its 2-byte field before anything is read.
class ResponseReader {
 public:
  // From the request's body key and IV and its response byte `v`.
  ResponseReader(Cipher c, const Key16& reqKey, const Key16& reqIV, uint8_t v);
  base::Error ReadHeader(base::StreamConn& conn);
  // The next chunk's payload into `out`; ErrEOF at the empty last chunk.
  base::Error ReadChunk(base::StreamConn& conn, std::vector<uint8_t>& out);

  // The same over bytes already received.  TakeHeader checks the header at
  // the front of `in`: its size once whole, 0 while more bytes are needed
  // (its sealed length, once here, is opened only once), or an error.
  base::Result<size_t> TakeHeader(std::span<const uint8_t> in);
  // A chunk's sealed size from its 2-byte field, or an error for one no
  // server may send (shorter than the tag).
  static base::Result<size_t> ChunkSize(const uint8_t field[2]);
  // Opens the next chunk's sealed bytes in place into their first
  // sealed.size()-16.
  base::Error OpenChunk(std::span<uint8_t> sealed) { return aead_.Open(sealed); }

 private:
  Key16 key_, iv_;
  uint8_t v_;
  ChunkAEAD aead_;
  size_t headerLen_ = 0;  // the header's sealed length once opened (0: not yet)
};

Key16 Sha256First16(const Key16& in);

// One-shot AES-128-GCM with additional data.
base::Error AESGCMSeal(const Key16& key, std::span<const uint8_t> nonce12, std::span<const uint8_t> ad,
                       std::span<const uint8_t> plain, std::string& out);
base::Result<std::string> AESGCMOpen(const Key16& key, std::span<const uint8_t> nonce12, std::span<const uint8_t> ad,
                                     std::span<const uint8_t> sealed);

uint32_t FNV1a32(std::span<const uint8_t> data);
uint32_t CRC32(std::span<const uint8_t> data);

}  // namespace engine::vmess
