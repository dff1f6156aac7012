// BLAKE3: hashing, keyed hashing and key derivation, with output of any
// length.  Shadowsocks 2022 derives its session subkeys with DeriveKey.
//
//   Blake3 h;                      // or Blake3::Keyed(key), Blake3::DeriveKey(context)
//   h.Update(data);
//   h.Finalize(out);               // out.size() bytes of output
//
// Thread-safety: a Blake3 object belongs to one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace shadowsocks {

class Blake3 {
 public:
  Blake3();
  static Blake3 Keyed(const std::array<uint8_t, 32>& key);
  static Blake3 DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> data);
  // Writes out.size() bytes of output; the hasher can keep taking input.
  void Finalize(std::span<uint8_t> out) const;

  struct Output;  // a node's last compression, before it is run

 private:
  Blake3(const std::array<uint32_t, 8>& key, uint32_t flags);
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    uint8_t blockLen = 0;
    uint8_t blocksCompressed = 0;
    uint32_t flags = 0;
    size_t Len() const { return size_t(blocksCompressed) * 64 + blockLen; }
  };
  void addChunkCV(std::array<uint32_t, 8> cv, uint64_t totalChunks);

  std::array<uint32_t, 8> key_;
  uint32_t flags_;
  Chunk chunk_;
  std::vector<std::array<uint32_t, 8>> stack_;  // chaining values of completed subtrees
};

// BLAKE3 in derive-key mode: `out.size()` bytes from the context and the key
// material.
void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out);

}  // namespace shadowsocks
