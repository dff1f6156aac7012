/*
 * Implements the client side of an encrypted stream to the server. NewSs2022Key turns a base64 key
 * into raw bytes, and Ss2022Aead derives a subkey from that key and a salt, then seals or opens
 * records with a counting nonce. Conn holds one Ss2022Aead for each direction: the upward one uses
 * its own salt, the downward one is made when the server's salt arrives. The request header goes
 * out with the first Write, Flush or CloseWrite, and the first Read takes in the response header.
 * Records must be opened in exactly the order they were sealed, since the nonces are never sent.
 */
#include "platform/transport/shadowsocks/ss2022.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/transport/shadowsocks/address.h"
#include "platform/transport/shadowsocks/blake3.h"

namespace shadowsocks {

Ss2022Key::~Ss2022Key() { OPENSSL_cleanse(psk.data(), psk.size()); }

// Keep these names in step with the ones NewSs2022Key accepts.
bool IsSs2022Method(std::string_view m) {
  return m == "2022-blake3-aes-128-gcm" || m == "2022-blake3-aes-256-gcm" || m == "2022-blake3-chacha20-poly1305";
}

base::Result<std::shared_ptr<const Ss2022Key>> NewSs2022Key(std::string_view method, std::string_view pskBase64) {
  auto k = std::make_shared<Ss2022Key>();
  size_t size = 32;
  if (method == "2022-blake3-aes-128-gcm") {
    k->aead = Ss2022Key::Aead::kAES128GCM;
    size = 16;
  } else if (method == "2022-blake3-aes-256-gcm") {
    k->aead = Ss2022Key::Aead::kAES256GCM;
  } else if (method == "2022-blake3-chacha20-poly1305") {
    k->aead = Ss2022Key::Aead::kChaCha20Poly1305;
  } else {
    return base::NewError("unsupported cipher " + std::string(method));
  }
  if (pskBase64.find(':') != std::string_view::npos) {
    return base::NewError("shadowsocks 2022: multiple keys (identity headers) are not supported");
  }
  std::vector<uint8_t> raw(pskBase64.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(pskBase64.data()),
                          static_cast<int>(pskBase64.size()));
  if (n < 0 || pskBase64.size() % 4 != 0) return base::NewError("shadowsocks 2022: the key is not base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off again. A 16-byte
  // key is 24 characters ending in "==": it decodes to 18 bytes, less 2 for the padding.
  size_t pad = 0;
  for (size_t i = pskBase64.size(); i > 0 && pskBase64[i - 1] == '='; --i) ++pad;
  raw.resize(static_cast<size_t>(n) - pad);
  if (raw.size() != size) {
    OPENSSL_cleanse(raw.data(), raw.size());
    return base::NewError("shadowsocks 2022: the key must be " + std::to_string(size) + " bytes");
  }
  k->psk = std::move(raw);
  return std::shared_ptr<const Ss2022Key>(k);
}

// The subkey is derived from the key followed by the salt and is as long as the key, which fits
// the cipher chosen along with it. The joined buffer contains the key, so it is wiped right after
// use.
Ss2022Aead::Ss2022Aead(const Ss2022Key& key, std::span<const uint8_t> salt)
    : aead_(key.aead), subkey_(key.psk.size()), ctx_(EVP_CIPHER_CTX_new()) {
  std::vector<uint8_t> material(key.psk);
  material.insert(material.end(), salt.begin(), salt.end());
  Blake3DeriveKey("shadowsocks 2022 session subkey", material, subkey_);
  OPENSSL_cleanse(material.data(), material.size());
}

Ss2022Aead::~Ss2022Aead() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
  OPENSSL_cleanse(subkey_.data(), subkey_.size());
}

// Hands out the current counter value and then adds one, with the lowest byte first. The loop
// moves to the next byte only when the current one wraps to zero: after ff 00 comes 00 01. Each
// record uses up one nonce, and using one twice under the same subkey would break the encryption.
void Ss2022Aead::nextNonce(uint8_t n[12]) {
  std::memcpy(n, nonce_, 12);
  for (int i = 0; i < 12 && ++nonce_[i] == 0; ++i) {
  }
}

namespace {
const EVP_CIPHER* cipherOf(Ss2022Key::Aead a) {
  switch (a) {
    case Ss2022Key::Aead::kAES128GCM: return EVP_aes_128_gcm();
    case Ss2022Key::Aead::kAES256GCM: return EVP_aes_256_gcm();
    case Ss2022Key::Aead::kChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}
}  // namespace

// Appends ciphertext and a 16-byte tag to `out`, so several records can be gathered there for a
// single write. `plain` must not point into `out`, because the resize may move its storage.
base::Error Ss2022Aead::Seal(std::span<const uint8_t> plain, std::string& out) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t n[12];
  nextNonce(n);
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  // Taken after the resize, which may have moved the buffer.
  auto* o = reinterpret_cast<uint8_t*>(out.data()) + at;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(c, cipherOf(aead_), nullptr, subkey_.data(), n) == 1 &&
            EVP_EncryptUpdate(c, o, &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, o + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, o + plain.size()) == 1;
  return ok ? base::Error() : base::NewError("shadowsocks 2022: seal failed");
}

// Decrypts over the input: on success the plaintext is the first sealed.size() - 16 bytes and the
// caller cuts off the tag. A record that is too short returns before a nonce is used.
base::Error Ss2022Aead::Open(std::span<uint8_t> sealed) {
  if (sealed.size() < 16) return base::NewError("shadowsocks 2022: short record");
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t n[12];
  nextNonce(n);
  size_t plen = sealed.size() - 16;
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + plen, 16);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(c, cipherOf(aead_), nullptr, subkey_.data(), n) == 1 &&
            EVP_DecryptUpdate(c, sealed.data(), &len, sealed.data(), static_cast<int>(plen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
            EVP_DecryptFinal_ex(c, sealed.data() + len, &len) == 1;
  return ok ? base::Error() : base::NewError("shadowsocks 2022: authentication failed");
}

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// High byte first: 8192 becomes 20 00 in hex.
void putU16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

class Conn : public Ss2022Conn {
 public:
  // salt_ is sized through key_ because the parameter has already been moved from; key_ must
  // therefore stay declared before salt_. The salt is kept for the life of the connection, since
  // the response has to repeat it.
  Conn(base::StreamConnPtr raw, std::shared_ptr<const Ss2022Key> key, std::string addr)
      : raw_(std::move(raw)), key_(std::move(key)), addr_(std::move(addr)), salt_(key_->psk.size()) {
    RAND_bytes(salt_.data(), static_cast<int>(salt_.size()));
    up_ = std::make_unique<Ss2022Aead>(*key_, salt_);
  }

  // Sends the request header without payload, for callers that need the server to act before they
  // have data. It does nothing once a header has been sent.
  base::Error Flush() override {
    std::lock_guard lk(writeMu_);
    if (sentHeader_) return {};
    std::string out;
    if (base::Error e = headerLocked({}, out)) return e;
    return raw_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()}).err;
  }

  base::IoResult Write(std::span<const uint8_t> d) override {
    std::lock_guard lk(writeMu_);
    std::string out;
    size_t first = 0;
    if (!sentHeader_) {
      // The first bytes travel inside the header: of a 10000-byte write, 8192 go there and the
      // other 1808 follow as chunks.
      first = std::min(d.size(), size_t(8192));
      if (base::Error e = headerLocked(d.subspan(0, first), out)) return {0, e};
    }
    for (size_t at = first; at < d.size();) {
      size_t n = std::min(kSs2022MaxChunk, d.size() - at);
      std::string len;
      // Each chunk is two records, a sealed 2-byte length and the sealed data, and so uses two
      // nonces. kSs2022MaxChunk must fit in 16 bits or the length would be cut.
      putU16(len, static_cast<uint16_t>(n));
      if (base::Error e = up_->Seal({reinterpret_cast<const uint8_t*>(len.data()), 2}, out)) return {0, e};
      if (base::Error e = up_->Seal(d.subspan(at, n), out)) return {0, e};
      at += n;
    }
    // Header and chunks leave in one write. writeMu_ is held throughout, so that records reach the
    // wire in the order of their nonces.
    auto w = raw_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
    return {w.err ? 0 : d.size(), w.err};
  }

  base::IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(readMu_);
    // Looping is needed because the response header may carry an empty payload, in which case the
    // first chunk must be read before there is anything to return.
    while (at_ >= pending_.size()) {
      pending_.clear();
      at_ = 0;
      if (!down_) {
        if (base::Error e = readResponseHeader()) return {0, e};
        continue;
      }
      // Two length bytes and their tag.
      uint8_t lenSealed[2 + 16];
      if (auto r = base::ReadFull(*raw_, lenSealed); r.err) return {0, r.err};
      if (base::Error e = down_->Open(lenSealed)) return {0, e};
      size_t n = size_t(lenSealed[0]) << 8 | lenSealed[1];
      // An empty chunk would bring the loop no further, so it is treated as an error.
      if (n == 0) return {0, base::NewError("shadowsocks 2022: empty chunk")};
      pending_.resize(n + 16);
      if (auto r = base::ReadFull(*raw_, pending_); r.err) return {0, r.err};
      if (base::Error e = down_->Open(pending_)) return {0, e};
      pending_.resize(n);
    }
    // Hands out as much as fits; the rest stays in pending_ for the next call, with at_ marking
    // the position.
    size_t n = std::min(buf.size(), pending_.size() - at_);
    std::memcpy(buf.data(), pending_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

  base::Error Close() override { return raw_->Close(); }
  base::Error CloseRead() override { return raw_->CloseRead(); }
  base::Error CloseWrite() override {
    // If nothing has been written yet, the server would otherwise see the stream end without
    // learning the target.
    if (base::Error e = Flush()) return e;
    return raw_->CloseWrite();
  }
  base::NetAddr LocalAddr() const override { return raw_->LocalAddr(); }
  base::NetAddr RemoteAddr() const override { return raw_->RemoteAddr(); }
  base::Error SetReadDeadline(base::Deadline d) override { return raw_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(base::Deadline d) override { return raw_->SetWriteDeadline(d); }

 private:
  // Appends the salt, a fixed-size record and a variable one. The variable part is built first
  // because the fixed part states its length. For a 16-byte salt, a 7-byte IPv4 address and 100
  // payload bytes it is 7 + 2 + 100 = 109 bytes, and the whole header is 16 + 27 + 125 = 168. The
  // caller must hold writeMu_.
  base::Error headerLocked(std::span<const uint8_t> payload, std::string& out) {
    auto a = SocksAddress::FromHostPort(addr_);
    if (!a) return a.error();
    std::string var(reinterpret_cast<const char*>(a->Bytes().data()), a->Size());
    uint16_t padLen = 0;
    // Only a header without payload is padded, with 1 to 900 bytes; with payload the padding
    // length is zero.
    if (payload.empty()) {
      uint16_t r = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&r), 2);
      padLen = static_cast<uint16_t>(1 + r % 900);
    }
    putU16(var, padLen);
    std::string pad(padLen, '\0');
    RAND_bytes(reinterpret_cast<uint8_t*>(pad.data()), static_cast<int>(pad.size()));
    var += pad;
    var.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::string fixed(1, '\0');
    int64_t t = unixNow();
    // Eight bytes of Unix time in seconds, highest byte first.
    for (int i = 7; i >= 0; --i) fixed.push_back(static_cast<char>(uint64_t(t) >> (8 * i)));
    putU16(fixed, static_cast<uint16_t>(var.size()));
    out.append(reinterpret_cast<const char*>(salt_.data()), salt_.size());
    if (base::Error e = up_->Seal({reinterpret_cast<const uint8_t*>(fixed.data()), fixed.size()}, out)) return e;
    if (base::Error e = up_->Seal({reinterpret_cast<const uint8_t*>(var.data()), var.size()}, out)) return e;
    sentHeader_ = true;
    return {};
  }

  // Reads the server's salt, the fixed record and the first payload, and leaves that payload in
  // pending_. Called from Read with readMu_ held.
  base::Error readResponseHeader() {
    size_t ks = key_->psk.size();
    std::vector<uint8_t> salt(ks);
    if (auto r = base::ReadFull(*raw_, salt); r.err) return r.err;
    down_ = std::make_unique<Ss2022Aead>(*key_, salt);
    // Type, time, the echoed request salt, the payload length and the tag: 43 bytes for a 16-byte
    // key and 59 for a 32-byte one.
    std::vector<uint8_t> fixed(1 + 8 + ks + 2 + 16);
    if (auto r = base::ReadFull(*raw_, fixed); r.err) return r.err;
    if (base::Error e = down_->Open(fixed)) return e;
    if (fixed[0] != 1) return base::NewError("shadowsocks 2022: not a server stream");
    int64_t t = 0;
    for (int i = 0; i < 8; ++i) t = t << 8 | fixed[1 + i];
    // The clocks may differ in either direction; a difference of exactly kSs2022MaxTimeDiff still
    // passes.
    if (t > unixNow() + kSs2022MaxTimeDiff || t < unixNow() - kSs2022MaxTimeDiff) {
      return base::NewError("shadowsocks 2022: the response's time is off");
    }
    // The server must return the salt this connection sent, which ties the response to this
    // request.
    if (std::memcmp(fixed.data() + 9, salt_.data(), ks) != 0) {
      return base::NewError("shadowsocks 2022: the response is for another request");
    }
    // The first payload has no length record of its own; its size stands here, behind the echoed
    // salt.
    size_t n = size_t(fixed[9 + ks]) << 8 | fixed[10 + ks];
    pending_.resize(n + 16);
    if (auto r = base::ReadFull(*raw_, pending_); r.err) return r.err;
    if (base::Error e = down_->Open(pending_)) return e;
    pending_.resize(n);
    at_ = 0;
    return {};
  }

  base::StreamConnPtr raw_;
  std::shared_ptr<const Ss2022Key> key_;
  std::string addr_;
  std::vector<uint8_t> salt_;
  std::mutex writeMu_;
  std::unique_ptr<Ss2022Aead> up_;  // guarded by writeMu_
  bool sentHeader_ = false;         // guarded by writeMu_
  std::mutex readMu_;
  std::unique_ptr<Ss2022Aead> down_;  // guarded by readMu_; made from the server's salt
  std::vector<uint8_t> pending_;      // guarded by readMu_
  size_t at_ = 0;                     // guarded by readMu_
};

}  // namespace

base::Result<std::shared_ptr<Ss2022Conn>> NewSs2022StreamConn(base::StreamConnPtr server,
                                                              std::shared_ptr<const Ss2022Key> key,
                                                              std::string_view address) {
  if (!SocksAddress::FromHostPort(address)) {
    // The connection was handed over to this function, so it is closed when the address is
    // refused. Nothing is sent here in either case.
    server->Close();
    return base::NewError("shadowsocks 2022: bad target address");
  }
  return std::shared_ptr<Ss2022Conn>(std::make_shared<Conn>(std::move(server), std::move(key), std::string(address)));
}

}  // namespace shadowsocks
