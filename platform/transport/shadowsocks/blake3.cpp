/*
 * Hashes input step by step into a tree of chaining values and expands the root into any number of
 * output bytes. Update gathers 64-byte blocks into 1024-byte chunks; each finished chunk goes to
 * addChunkCV, which merges equal-sized subtrees on a stack. A full block or chunk is held back
 * until more input arrives, because its last compression carries flags that depend on whether the
 * input ends there. Finalize folds the held chunk with the stack using local copies, so the hasher
 * stays usable. Keyed and derive-key modes take the same path with another starting key and mode
 * flag.
 */
#include "platform/transport/shadowsocks/blake3.h"

#include <cstring>

namespace shadowsocks {
namespace {

constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                   kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;
constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Word i of the next round's message is word kPerm[i] of the current one, so m[2] of the first
// round becomes m[0] of the second.
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The compression function; all 16 words of the state.
std::array<uint32_t, 16> compress(const std::array<uint32_t, 8>& cv, const uint32_t block[16], uint64_t counter,
                                  uint32_t blockLen, uint32_t flags) {
  // The counter enters as its low word, then its high word; blockLen and flags take the last two
  // places, so the same bytes in another role give another result.
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32), blockLen, flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    // The four calls above mix the columns of the 4x4 state and these four its diagonals, which
    // spreads each column's change to the others.
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The seventh round is the last to read the message, so six permutations are enough.
    if (round < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  std::array<uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    // The first eight words are what first8 keeps as a chaining value; the upper eight matter when
    // the root is expanded into output.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

void wordsOf(const uint8_t* b, uint32_t w[16]) {
  for (int i = 0; i < 16; ++i) {
    // Assembling words by shifts makes the result little-endian whatever the host's byte order.
    w[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 | uint32_t(b[4 * i + 2]) << 16 |
           uint32_t(b[4 * i + 3]) << 24;
  }
}

std::array<uint32_t, 8> first8(const std::array<uint32_t, 16>& x) {
  std::array<uint32_t, 8> o;
  std::memcpy(o.data(), x.data(), 32);
  return o;
}

}  // namespace

// What the last compression of a node would compute; the root's is expanded
// into the output.
struct Blake3::Output {
  std::array<uint32_t, 8> cv;
  uint32_t block[16];
  uint64_t counter;
  uint32_t blockLen;
  uint32_t flags;

  std::array<uint32_t, 8> ChainingValue() const { return first8(compress(cv, block, counter, blockLen, flags)); }
  void RootBytes(std::span<uint8_t> out) const {
    uint64_t n = 0;
    size_t at = 0;
    while (at < out.size()) {
      // The output block number replaces the node's stored counter. For 131 bytes this runs with n
      // = 0, 1 and 2, and the last block supplies just 3 bytes.
      auto words = compress(cv, block, n++, blockLen, flags | kRoot);
      for (int i = 0; i < 16 && at < out.size(); ++i) {
        for (int k = 0; k < 4 && at < out.size(); ++k) out[at++] = static_cast<uint8_t>(words[i] >> (8 * k));
      }
    }
  }
};

namespace {

Blake3::Output parentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right,
                            const std::array<uint32_t, 8>& key, uint32_t flags);

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key;
  chunk_.flags = flags;
}

Blake3 Blake3::Keyed(const std::array<uint8_t, 32>& key) {
  // wordsOf reads 64 bytes, so the 32-byte key is padded with zeros; the first eight words are
  // then the key.
  uint32_t w[16] = {};
  uint8_t b[64] = {};
  std::memcpy(b, key.data(), 32);
  wordsOf(b, w);
  std::array<uint32_t, 8> k;
  std::memcpy(k.data(), w, 32);
  return Blake3(k, kKeyedHash);
}

Blake3 Blake3::DeriveKey(std::string_view context) {
  // Two stages: the context is hashed under its own flag, and that 32-byte digest becomes the key
  // of the returned hasher, which takes the key material.
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update({reinterpret_cast<const uint8_t*>(context.data()), context.size()});
  std::array<uint8_t, 32> ck;
  ctx.Finalize(ck);
  uint32_t w[16] = {};
  uint8_t b[64] = {};
  std::memcpy(b, ck.data(), 32);
  wordsOf(b, w);
  std::array<uint32_t, 8> k;
  std::memcpy(k.data(), w, 32);
  return Blake3(k, kDeriveKeyMaterial);
}

namespace {

Blake3::Output parentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right,
                            const std::array<uint32_t, 8>& key, uint32_t flags) {
  Blake3::Output o;
  o.cv = key;
  std::memcpy(o.block, left.data(), 32);
  std::memcpy(o.block + 8, right.data(), 32);
  o.counter = 0;
  o.blockLen = 64;
  o.flags = flags | kParent;
  return o;
}

}  // namespace

// totalChunks counts the chunk being added, so it is at least 1; with 0 the loop would not end. At
// 4 (binary 100) the stack holds the subtree of chunks 0-1 and chunk 2: the new value merges with
// chunk 2, then with 0-1, and one entry remains.
void Blake3::addChunkCV(std::array<uint32_t, 8> cv, uint64_t totalChunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((totalChunks & 1) == 0) {
    cv = parentOutput(stack_.back(), cv, key_, flags_).ChainingValue();
    stack_.pop_back();
    totalChunks >>= 1;
  }
  stack_.push_back(cv);
}

void Blake3::Update(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (chunk_.Len() == 1024) {
      // The chunk is complete and more input follows: finish it.
      uint32_t w[16];
      wordsOf(chunk_.block.data(), w);
      // A full chunk has 15 blocks compressed and the 16th still in the buffer; that held block
      // gets the end flag.
      Output o{chunk_.cv, {}, chunk_.counter, chunk_.blockLen,
               chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0) | kChunkEnd};
      std::memcpy(o.block, w, sizeof w);
      uint64_t total = chunk_.counter + 1;
      addChunkCV(o.ChainingValue(), total);
      chunk_ = Chunk{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    // Fill the chunk's current block; compress a full block only when more
    // input follows it.
    if (chunk_.blockLen == 64) {
      uint32_t w[16];
      wordsOf(chunk_.block.data(), w);
      chunk_.cv = first8(compress(chunk_.cv, w, chunk_.counter, 64,
                                  chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0)));
      chunk_.blocksCompressed++;
      // A short last block is hashed with zero padding, so bytes of the previous block must not
      // remain here.
      chunk_.block.fill(0);
      chunk_.blockLen = 0;
    }
    // blockLen is below 64 at this point, so at least one byte is taken and the loop advances.
    size_t take = std::min<size_t>(64 - chunk_.blockLen, data.size());
    std::memcpy(chunk_.block.data() + chunk_.blockLen, data.data(), take);
    chunk_.blockLen = static_cast<uint8_t>(chunk_.blockLen + take);
    data = data.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  uint32_t w[16];
  wordsOf(chunk_.block.data(), w);
  Output o{chunk_.cv, {}, chunk_.counter, chunk_.blockLen,
           chunk_.flags | (chunk_.blocksCompressed == 0 ? kChunkStart : 0) | kChunkEnd};
  std::memcpy(o.block, w, sizeof w);
  // Goes from the newest, smallest subtree to the oldest. Each node is reduced to a chaining value
  // only once it has a parent, which leaves the last one unreduced for RootBytes to add the root
  // flag. Empty input skips the loop and hashes one block of length 0.
  for (size_t i = stack_.size(); i-- > 0;) {
    o = parentOutput(stack_[i], o.ChainingValue(), key_, flags_);
  }
  o.RootBytes(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace shadowsocks
