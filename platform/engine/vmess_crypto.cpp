/*
 * Derives VMess keys and seals or opens what they protect: the request header going out, the
 * response header and chunks coming in. KDF turns a key and a path of labels into key or nonce
 * material; SealHeader binds four such derivations to a fresh auth id, and ResponseReader starts
 * from hashes of the request's body key and IV. ChunkAEAD keeps a running count that forms each
 * nonce, so chunks must be opened in the order they were sealed.
 */
#include "platform/engine/vmess_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>
#include <functional>
#include <memory>

#include "platform/engine/random.h"
#include "platform/transport/shadowsocks/aes_gcm.h"

namespace engine::vmess {

namespace {

constexpr size_t kBlock = 64;

// A hash with the HMAC construction over another "hash": the bottom of the
// chain is SHA-256, each level above is HMAC keyed with one path element.
class NestedHash {
 public:
  virtual ~NestedHash() = default;
  virtual void Reset() = 0;
  virtual void Write(std::span<const uint8_t> d) = 0;
  // Returns the digest and resets the object, so the next Write starts a new message.
  virtual std::array<uint8_t, 32> Sum() = 0;
};

class Sha256 : public NestedHash {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  ~Sha256() override { EVP_MD_CTX_free(ctx_); }
  void Reset() override { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void Write(std::span<const uint8_t> d) override { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::array<uint8_t, 32> Sum() override {
    std::array<uint8_t, 32> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    Reset();
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

using HashMaker = std::function<std::unique_ptr<NestedHash>()>;

class Hmac : public NestedHash {
 public:
  // Each level owns two separate hashes from make. A key over 64 bytes is replaced by its digest
  // under that same parent hash, not plain SHA-256; a shorter one is padded with zeros, so the
  // 14-byte salt leaves 50 zero bytes before the XOR.
  Hmac(const HashMaker& make, std::span<const uint8_t> key) : inner_(make()), outer_(make()) {
    uint8_t k[kBlock] = {};
    if (key.size() > kBlock) {
      auto h = make();
      h->Write(key);
      auto d = h->Sum();
      std::memcpy(k, d.data(), d.size());
    } else {
      std::memcpy(k, key.data(), key.size());
    }
    for (size_t i = 0; i < kBlock; ++i) {
      ipad_[i] = k[i] ^ 0x36;
      opad_[i] = k[i] ^ 0x5c;
    }
    Reset();
  }
  void Reset() override {
    inner_->Reset();
    inner_->Write(ipad_);
  }
  void Write(std::span<const uint8_t> d) override { inner_->Write(d); }
  std::array<uint8_t, 32> Sum() override {
    auto in = inner_->Sum();
    // The constructor puts no pad in the outer hash, so it is restarted and given its pad for each
    // digest.
    outer_->Reset();
    outer_->Write(opad_);
    outer_->Write(in);
    auto out = outer_->Sum();
    Reset();
    return out;
  }

 private:
  std::unique_ptr<NestedHash> inner_, outer_;
  std::array<uint8_t, kBlock> ipad_{}, opad_{};
};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Key16 kdf16(std::span<const uint8_t> key, const std::vector<std::string_view>& path) {
  auto full = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

}  // namespace

// Builds a chain of makers, then one object from the last. Each level makes two of its parent, so
// the SHA-256 contexts double per path element: 2 for an empty path, 16 for the three-element
// paths in SealHeader. Elements are taken by length, so zero bytes in them count.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, const std::vector<std::string_view>& path) {
  HashMaker make = [] { return std::make_unique<Sha256>(); };
  std::string salt = "VMess AEAD KDF";
  HashMaker level = [make, salt] { return std::make_unique<Hmac>(make, bytes(salt)); };
  for (std::string_view p : path) {
    std::string ps(p);
    // Copies the current maker: capturing level by reference would make the new maker call itself
    // without end.
    HashMaker parent = level;
    level = [parent, ps] { return std::make_unique<Hmac>(parent, bytes(ps)); };
  }
  auto h = level();
  h->Write(key);
  return h->Sum();
}

Key16 CmdKey(const std::array<uint8_t, 16>& id) {
  std::string in(reinterpret_cast<const char*>(id.data()), id.size());
  in += "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  Key16 out;
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr);
  return out;
}

// Works lowest bit first. 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so
// the polynomial applies without a branch. The ASCII text 123456789 gives 0xcbf43926; empty input
// gives 0.
uint32_t CRC32(std::span<const uint8_t> data) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

uint32_t FNV1a32(std::span<const uint8_t> data) {
  uint32_t h = 2166136261u;
  for (uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

Key16 CreateAuthID(const Key16& cmdKey, int64_t unixSeconds) {
  uint8_t buf[16];
  // Bytes 0-7 hold the time, 8-11 are random and 12-15 hold the CRC of the first twelve, both
  // integers big-endian. The random part lets ids from the same second differ.
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(uint64_t(unixSeconds) >> (56 - 8 * i));
  RandomBytes({buf + 8, 4});
  uint32_t crc = CRC32({buf, 12});
  for (int i = 0; i < 4; ++i) buf[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  Key16 key = kdf16(cmdKey, {"AES Auth ID Encryption"});
  Key16 out;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out.data(), &n, buf, 16);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Appends plain.size() + 16 bytes to out after what is already there. On failure out stays at its
// enlarged size, so callers must drop it.
base::Error AESGCMSeal(const Key16& key, std::span<const uint8_t> nonce12, std::span<const uint8_t> ad,
                       std::span<const uint8_t> plain, std::string& out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  auto* o = reinterpret_cast<uint8_t*>(out.data()) + at;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce12.data()) == 1 &&
            (ad.empty() || EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_EncryptUpdate(c, o, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, o + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? base::Error() : base::NewError("vmess: seal failed");
}

// The last 16 bytes are the tag, so exactly 16 bytes open to an empty string. Plaintext is
// returned only after the final call has checked the tag.
base::Result<std::string> AESGCMOpen(const Key16& key, std::span<const uint8_t> nonce12, std::span<const uint8_t> ad,
                                     std::span<const uint8_t> sealed) {
  if (sealed.size() < 16) return base::NewError("vmess: short record");
  std::string out(sealed.size() - 16, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  std::array<uint8_t, 16> tag;
  std::memcpy(tag.data(), sealed.data() + out.size(), 16);
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce12.data()) == 1 &&
            (ad.empty() || EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1) &&
            EVP_DecryptUpdate(c, o, &n, sealed.data(), static_cast<int>(out.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 && EVP_DecryptFinal_ex(c, o + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::NewError("vmess: authentication failed");
  return out;
}

// A 300-byte header gives length bytes 01 2c and 358 bytes in all: 16 of auth id, 18 of sealed
// length, 8 of nonce and 316 of sealed header. The two length bytes set the 0xffff limit.
base::Result<std::string> SealHeader(const Key16& cmdKey, std::string_view header, int64_t unixSeconds) {
  if (header.size() > 0xffff) return base::NewError("vmess: header too long");
  Key16 authID = CreateAuthID(cmdKey, unixSeconds);
  uint8_t cn[8];
  RandomBytes(cn);
  std::string_view aid(reinterpret_cast<const char*>(authID.data()), 16);
  std::string_view nonce(reinterpret_cast<const char*>(cn), 8);
  std::string out(aid);
  uint8_t len[2] = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  auto lk = kdf16(cmdKey, {"VMess Header AEAD Key_Length", aid, nonce});
  auto ln = KDF(cmdKey, {"VMess Header AEAD Nonce_Length", aid, nonce});
  if (auto e = AESGCMSeal(lk, {ln.data(), 12}, authID, len, out)) return e;
  // The nonce goes out in the clear but also keys the sealed length before it, so a receiver needs
  // the first 42 bytes to open that length.
  out.append(nonce);
  auto hk = kdf16(cmdKey, {"VMess Header AEAD Key", aid, nonce});
  auto hn = KDF(cmdKey, {"VMess Header AEAD Nonce", aid, nonce});
  if (auto e = AESGCMSeal(hk, {hn.data(), 12}, authID, bytes(header), out)) return e;
  return out;
}

ChunkAEAD::ChunkAEAD(Cipher c, const Key16& key, const Key16& iv) : cipher_(c), iv_(iv) {
  if (c == Cipher::kChaCha20Poly1305) {
    // md5(key) || md5(md5(key))
    unsigned n = 0;
    EVP_Digest(key.data(), 16, key_.data(), &n, EVP_md5(), nullptr);
    EVP_Digest(key_.data(), 16, key_.data() + 16, &n, EVP_md5(), nullptr);
  } else {
    std::memcpy(key_.data(), key.data(), 16);
    if (shadowsocks::FastAesGcm::Supported()) {
      fast_ = std::make_unique<shadowsocks::FastAesGcm>();
      // If the key is refused, fall back to EVP; the other methods choose their path by whether
      // fast_ is set.
      if (!fast_->SetKey({key_.data(), 16})) fast_.reset();
    }
  }
  if (!fast_) ctx_ = EVP_CIPHER_CTX_new();
}

ChunkAEAD::~ChunkAEAD() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Count 258 gives 01 02 as the first two bytes; the IV's own first two go unused. The count moves
// on with each call, even if the chunk then fails, so a failed chunk can't be retried on the same
// object.
void ChunkAEAD::nonce(uint8_t out[12]) {
  out[0] = static_cast<uint8_t>(count_ >> 8);
  out[1] = static_cast<uint8_t>(count_);
  std::memcpy(out + 2, iv_.data() + 2, 10);
  ++count_;
}

bool ChunkAEAD::start(bool encrypt) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t nc[12];
  nonce(nc);
  if (fast_) {
    fast_->Begin(nc);
    return true;
  }
  if (keyed_) return EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nc, encrypt ? 1 : 0) == 1;
  // The first chunk sets the cipher and expands the key; later chunks reuse them.
  const EVP_CIPHER* ci = cipher_ == Cipher::kAES128GCM ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  keyed_ = EVP_CipherInit_ex(c, ci, nullptr, key_.data(), nc, encrypt ? 1 : 0) == 1;
  return keyed_;
}

base::Error ChunkAEAD::SealBegin() { return start(true) ? base::Error() : base::NewError("vmess: seal failed"); }

// Output is as long as input, so pieces of 3 and 5 bytes go to offsets 0 and 3 and the tag to 8;
// the caller tracks these offsets.
base::Error ChunkAEAD::SealPiece(std::span<const uint8_t> in, uint8_t* out) {
  if (fast_) {
    fast_->Encrypt(in.data(), in.size(), out);
    return {};
  }
  int n = 0;
  if (!in.empty() && (EVP_EncryptUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), out, &n, in.data(),
                                        static_cast<int>(in.size())) != 1 ||
                      size_t(n) != in.size())) {
    return base::NewError("vmess: seal failed");
  }
  return {};
}

base::Error ChunkAEAD::SealEnd(uint8_t* tag) {
  if (fast_) {
    fast_->Finish(tag);
    return {};
  }
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t none[16];
  int n = 0;
  bool ok = EVP_EncryptFinal_ex(c, none, &n) == 1 && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
  return ok ? base::Error() : base::NewError("vmess: seal failed");
}

base::Error ChunkAEAD::Seal(std::span<const uint8_t> plain, std::string& out) {
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  auto* o = reinterpret_cast<uint8_t*>(out.data()) + at;
  if (base::Error e = SealBegin()) return e;
  if (base::Error e = SealPiece(plain, o)) return e;
  return SealEnd(o + plain.size());
}

// Decrypts over the input, so after an error the buffer may hold unverified plaintext that callers
// must not use. Under 16 bytes is refused before a nonce is spent; exactly 16 is an empty payload.
base::Error ChunkAEAD::Open(std::span<uint8_t> sealed) {
  if (sealed.size() < 16) return base::NewError("vmess: short chunk");
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  size_t plen = sealed.size() - 16;
  uint8_t tag[16];
  if (fast_) {
    start(false);
    fast_->Decrypt(sealed.data(), plen, sealed.data());
    fast_->Finish(tag);
    return CRYPTO_memcmp(tag, sealed.data() + plen, 16) == 0 ? base::Error()
                                                              : base::NewError("vmess: chunk authentication failed");
  }
  std::memcpy(tag, sealed.data() + plen, 16);
  int n = 0;
  bool ok = start(false) &&
            EVP_DecryptUpdate(c, sealed.data(), &n, sealed.data(), static_cast<int>(plen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(c, sealed.data() + n, &n) == 1;
  return ok ? base::Error() : base::NewError("vmess: chunk authentication failed");
}

Key16 Sha256First16(const Key16& in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  Key16 out;
  std::memcpy(out.data(), md, 16);
  return out;
}

// Members initialise in declaration order, so key_ and iv_ must stay declared before aead_, which
// is built from them.
ResponseReader::ResponseReader(Cipher c, const Key16& reqKey, const Key16& reqIV, uint8_t v)
    : key_(Sha256First16(reqKey)), iv_(Sha256First16(reqIV)), v_(v), aead_(c, key_, iv_) {}

// Expects the response from its first byte on each call, not just the new bytes. A length of 00 04
// sets headerLen_ to 20 and the result to 38. Since headerLen_ includes the tag it is at least 16,
// leaving 0 free to mean not opened yet.
base::Result<size_t> ResponseReader::TakeHeader(std::span<const uint8_t> in) {
  constexpr size_t kLenSealed = 18;
  if (in.size() < kLenSealed) return size_t{0};
  if (headerLen_ == 0) {
    Key16 lk = kdf16(key_, {"AEAD Resp Header Len Key"});
    auto li = KDF(iv_, {"AEAD Resp Header Len IV"});
    auto len = AESGCMOpen(lk, {li.data(), 12}, {}, in.first(kLenSealed));
    if (!len) return base::Wrap("vmess: response header length", len.error());
    headerLen_ = (size_t(uint8_t((*len)[0])) << 8 | uint8_t((*len)[1])) + 16;
  }
  if (in.size() < kLenSealed + headerLen_) return size_t{0};
  Key16 hk = kdf16(key_, {"AEAD Resp Header Key"});
  auto hi = KDF(iv_, {"AEAD Resp Header IV"});
  auto hdr = AESGCMOpen(hk, {hi.data(), 12}, {}, in.subspan(kLenSealed, headerLen_));
  if (!hdr) return base::Wrap("vmess: response header", hdr.error());
  if (hdr->size() < 4 || uint8_t((*hdr)[0]) != v_) return base::NewError("vmess: unexpected response header");
  return kLenSealed + headerLen_;
}

// The field counts the tag: 01 10 is 272 sealed bytes, 256 of them payload. Exactly 16 passes,
// being the empty last chunk.
base::Result<size_t> ResponseReader::ChunkSize(const uint8_t field[2]) {
  size_t size = size_t(field[0]) << 8 | field[1];
  if (size < 16) return base::NewError("vmess: bad chunk size");
  return size;
}

// Reads exactly the header, leaving the first chunk on the connection. 18 bytes never suffice, so
// the first round only learns headerLen_ and the second returns or fails.
base::Error ResponseReader::ReadHeader(base::StreamConn& conn) {
  std::vector<uint8_t> in(18);
  if (auto r = base::ReadFull(conn, in); r.err) return r.err;
  for (;;) {
    auto t = TakeHeader(in);
    if (!t) return t.error();
    if (*t > 0) return {};
    const size_t have = in.size();
    in.resize(18 + headerLen_);
    if (auto r = base::ReadFull(conn, std::span(in).subspan(have)); r.err) return r.err;
  }
}

// out holds the sealed bytes first and is then cut to the payload, so its contents count only when
// no error is returned.
base::Error ResponseReader::ReadChunk(base::StreamConn& conn, std::vector<uint8_t>& out) {
  uint8_t sz[2];
  if (auto r = base::ReadFull(conn, sz); r.err) return r.err;
  auto size = ChunkSize(sz);
  if (!size) return size.error();
  out.resize(*size);
  if (auto r = base::ReadFull(conn, out); r.err) return r.err;
  if (base::Error e = aead_.Open(out)) return e;
  out.resize(*size - 16);
  // The end marker has passed the tag check by here, so a forged one gives an error other than
  // ErrEOF.
  if (out.empty()) return base::ErrEOF();
  return {};
}

}  // namespace engine::vmess
