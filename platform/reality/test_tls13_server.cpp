/*
 * Runs the server side of a TLS 1.3 handshake on a connected socket and then carries application
 * data in protected records. ParseClientHello turns the client's message into a ClientHelloInfo;
 * Session::Accept picks a key share from it, sends the server's flight in one write and checks the
 * client's Finished. Only after that are the keys stored that Read, Write and CloseNotify work
 * with. The secrets are derived from one running transcript, so messages must be appended to it in
 * wire order and hashed at the right moments. Each direction has its own key and record counter.
 */
#include "platform/reality/test_tls13_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "platform/mlkem/hybrid.h"

namespace reality::testing {

using Bytes = std::vector<uint8_t>;

namespace {
// Declared ahead because ServerTrafficKey::From calls it before the definition below.
Bytes srvExpandLabel(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> ctx,
                     size_t len);
}  // namespace

// One direction's record protection (not file-local: Session::Keys holds two).
struct ServerTrafficKey {
  // 16 and 12 bytes long, the sizes AES-128-GCM takes.
  Bytes key, iv;
  // Records handled under this key so far. It is never sent: both peers count from 0, and a new
  // key starts again at 0.
  uint64_t seq = 0;
  static ServerTrafficKey From(const Bytes& secret) {
    return {srvExpandLabel(secret, "key", {}, 16), srvExpandLabel(secret, "iv", {}, 12), 0};
  }
  // XORs seq, big-endian, into the last eight bytes of the IV. With seq 258 (0x0102), n[11]
  // changes by 0x02 and n[10] by 0x01. A nonce must not repeat under one key, so seq has to move
  // after each record.
  Bytes nonce() const {
    Bytes n = iv;
    for (int i = 0; i < 8; i++) n[11 - i] ^= uint8_t(seq >> (8 * i));
    return n;
  }
};

namespace {

constexpr uint16_t kSuite = 0x1301;  // TLS_AES_128_GCM_SHA256
constexpr uint16_t kGroupX25519 = 29;
constexpr uint16_t kGroupHybrid = mlkem::kGroupX25519MLKEM768;

// A bounds-checked cursor that returns false instead of reading past the end. It borrows its
// bytes, as do the readers and spans it hands out, so the buffer must outlive them.
struct SrvReader {
  std::span<const uint8_t> b;
  size_t p = 0;
  bool u8(uint8_t& v) {
    if (p + 1 > b.size()) return false;
    v = b[p++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (p + 2 > b.size()) return false;
    v = static_cast<uint16_t>(b[p] << 8 | b[p + 1]);
    p += 2;
    return true;
  }
  bool take(size_t n, std::span<const uint8_t>& out) {
    // p never passes b.size(), so this subtraction cannot wrap, while p + n could for a huge n.
    if (n > b.size() - p) return false;
    out = b.subspan(p, n);
    p += n;
    return true;
  }
  // Reads a big-endian length of lenBytes bytes, then gives that many bytes their own reader.
  // Length bytes 00 01 02 mean 258 bytes.
  bool block(int lenBytes, SrvReader& out) {
    size_t n = 0;
    for (int i = 0; i < lenBytes; i++) {
      uint8_t v;
      if (!u8(v)) return false;
      n = n << 8 | v;
    }
    std::span<const uint8_t> s;
    if (!take(n, s)) return false;
    out = SrvReader{s};
    return true;
  }
  bool done() const { return p == b.size(); }
};

// Big-endian; bits of v above the low 16 are dropped.
void putU16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void putU24(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 16));
  putU16(b, v & 0xFFFF);
}
void putBytes(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }
// Type, three-byte length, body: the form that enters the transcript, without a record header. A
// 32-byte Finished starts 14 00 00 20.
Bytes handshakeMessage(uint8_t type, const Bytes& body) {
  Bytes m{type};
  putU24(m, body.size());
  putBytes(m, body);
  return m;
}

Bytes srvSHA256(std::span<const uint8_t> d) {
  Bytes out(32);
  SHA256(d.data(), d.size(), out.data());
  return out;
}
Bytes srvHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  return out;
}
// HKDF-Extract is HMAC(salt, ikm); an absent salt is 32 zero bytes, which
// HMAC's key padding makes the same as an empty key.
Bytes srvExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) { return srvHMAC(salt, ikm); }
// HKDF-Expand-Label: packs length, prefixed label and context into info, then chains HMAC blocks
// until len bytes exist. For "key" and 16, info is 00 10, 09, "tls13 key", 00; one 32-byte block
// is made and cut to 16.
Bytes srvExpandLabel(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> ctx,
                     size_t len) {
  Bytes info;
  putU16(info, len);
  std::string full = "tls13 " + std::string(label);
  info.push_back(uint8_t(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(uint8_t(ctx.size()));
  putBytes(info, ctx);
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; i++) {
    Bytes in = t;
    putBytes(in, info);
    in.push_back(i);
    t = srvHMAC(secret, in);
    putBytes(out, t);
  }
  out.resize(len);
  return out;
}
// Takes a finished hash rather than messages, so the caller decides which point of the transcript
// the secret is bound to.
Bytes srvDeriveSecret(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> hash) {
  return srvExpandLabel(secret, label, hash, 32);
}

// Puts the real type behind the data and encrypts both; the outer header always says application
// data (0x17). A 36-byte message gives 37 inner bytes, a length field of 53 and a 58-byte record.
Bytes sealRecord(ServerTrafficKey& k, uint8_t innerType, std::span<const uint8_t> data) {
  Bytes inner(data.begin(), data.end());
  inner.push_back(innerType);
  Bytes rec{0x17, 0x03, 0x03};
  putU16(rec, inner.size() + 16);
  Bytes ct(inner.size() + 16);
  Bytes nonce = k.nonce();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  // A null output buffer makes the header additional data. The tag covers it, so the length in it
  // must already be final.
  EVP_EncryptUpdate(c, nullptr, &n, rec.data(), 5);
  EVP_EncryptUpdate(c, ct.data(), &n, inner.data(), static_cast<int>(inner.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  // The tag exists only once EncryptFinal has run.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + inner.size());
  EVP_CIPHER_CTX_free(c);
  k.seq++;
  putBytes(rec, ct);
  return rec;
}

// The inner type and content of a protected record.
base::Result<std::pair<uint8_t, Bytes>> openRecord(ServerTrafficKey& k, std::span<const uint8_t> rec) {
  // 17 is one type byte plus the 16-byte tag, so plain below holds at least one byte.
  if (rec.size() < 5 + 17) return base::NewError("test server: short protected record");
  std::span<const uint8_t> body = rec.subspan(5);
  Bytes plain(body.size() - 16);
  Bytes nonce = k.nonce();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The decrypted bytes mean nothing until DecryptFinal has accepted the tag, so ok is tested
  // before plain is looked at.
  bool ok = EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, rec.data(), 5) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n, body.data(), static_cast<int>(plain.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(body.data() + plain.size())) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return base::NewError("test server: record authentication failed");
  k.seq++;
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  if (plain.empty()) return base::NewError("test server: record without content type");
  // With the zero padding gone, the last byte is the type: 68 69 17 00 00 yields type 23 and the
  // content 68 69.
  uint8_t type = plain.back();
  plain.pop_back();
  return std::make_pair(type, std::move(plain));
}

// The timeout applies to each wait, not to the whole read, so a slow peer can take longer in
// total.
bool readFull(int fd, uint8_t* p, size_t n, int timeoutMs, bool& eofAtStart) {
  size_t got = 0;
  eofAtStart = false;
  while (got < n) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeoutMs) <= 0) return false;
    ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // An end or recv error before the first byte sets this, a timeout does not; ReadRecord uses
      // it to tell a closed connection from a silent one.
      eofAtStart = got == 0;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

struct Session::Keys {
  ServerTrafficKey read, write;
};

// Deleting keys_ needs the complete Keys type, which the header lacks.
Session::~Session() = default;

// Expects the handshake message without record headers and keeps an exact copy, since the
// transcript starts with those bytes. Extensions other than the three handled are stepped over.
base::Result<ClientHelloInfo> ParseClientHello(std::span<const uint8_t> message) {
  ClientHelloInfo h;
  h.message.assign(message.begin(), message.end());
  SrvReader r{message};
  uint8_t type = 0;
  SrvReader body, sid, suites, comp, exts;
  std::span<const uint8_t> version, random;
  // The three-byte length must cover the message exactly; bytes after it are refused.
  if (!r.u8(type) || type != 1 || !r.block(3, body) || !r.done()) return base::NewError("test server: not a ClientHello");
  if (!body.take(2, version) || !body.take(32, random) || !body.block(1, sid) || !body.block(2, suites) ||
      !body.block(1, comp) || !body.block(2, exts) || !body.done()) {
    return base::NewError("test server: malformed ClientHello");
  }
  std::copy(random.begin(), random.end(), h.random.begin());
  h.sessionId.assign(sid.b.begin(), sid.b.end());
  uint16_t v;
  while (suites.u16(v)) h.cipherSuites.push_back(v);
  uint16_t et;
  SrvReader e;
  while (exts.u16(et) && exts.block(2, e)) {
    if (et == 51) {
      SrvReader list, data;
      uint16_t g;
      if (!e.block(2, list)) return base::NewError("test server: malformed key_share");
      while (list.u16(g) && list.block(2, data)) h.keyShares.push_back({g, Bytes(data.b.begin(), data.b.end())});
    } else if (et == 43) {
      SrvReader list;
      // This list has a one-byte length, the key_share and ALPN lists a two-byte one.
      if (!e.block(1, list)) return base::NewError("test server: malformed supported_versions");
      while (list.u16(v)) h.supportedVersions.push_back(v);
    } else if (et == 16) {
      SrvReader list, p;
      if (!e.block(2, list)) return base::NewError("test server: malformed ALPN");
      while (list.block(1, p)) h.alpn.emplace_back(p.b.begin(), p.b.end());
    }
  }
  if (!exts.done()) return base::NewError("test server: malformed extensions");
  return h;
}

// Gives an empty vector when the stream ends before a header, so callers test empty() before
// looking at the type byte.
base::Result<Bytes> ReadRecord(int fd, int timeoutMs) {
  Bytes rec(5);
  bool eof = false;
  if (!readFull(fd, rec.data(), 5, timeoutMs, eof)) {
    if (eof) return Bytes{};
    return base::NewError("test server: no record");
  }
  size_t len = size_t(rec[3]) << 8 | rec[4];
  // The largest protected record TLS 1.3 allows, checked before the buffer grows.
  if (len > 16384 + 256) return base::NewError("test server: record too long");
  rec.resize(5 + len);
  if (!readFull(fd, rec.data() + 5, len, timeoutMs, eof)) return base::NewError("test server: truncated record");
  return rec;
}

bool WriteAll(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a closed peer a failed send rather than a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The session borrows fd and never closes it. A failure at any step returns an error and no
// session, though part of the flight may already be sent.
base::Result<std::unique_ptr<Session>> Session::Accept(int fd, const ClientHelloInfo& hello, const ServerOptions& opt) {
  if (std::find(hello.supportedVersions.begin(), hello.supportedVersions.end(), 0x0304) ==
      hello.supportedVersions.end()) {
    return base::NewError("test server: the client does not offer TLS 1.3");
  }
  if (std::find(hello.cipherSuites.begin(), hello.cipherSuites.end(), kSuite) == hello.cipherSuites.end()) {
    return base::NewError("test server: the client does not offer TLS_AES_128_GCM_SHA256");
  }
  const Bytes* hybrid = nullptr;
  const Bytes* classic = nullptr;
  for (const auto& [g, data] : hello.keyShares) {
    // The first share of the right group and size wins; one of another size is passed over as if
    // not offered.
    if (g == kGroupHybrid && data.size() == mlkem::kHybridClientShareSize && !hybrid) hybrid = &data;
    if (g == kGroupX25519 && data.size() == 32 && !classic) classic = &data;
  }
  std::unique_ptr<Session> s(new Session());
  s->fd_ = fd;
  Bytes serverShare, shared;
  // Without an X25519 share the hybrid one is used even when preferHybrid is false.
  if (hybrid && (opt.preferHybrid || !classic)) {
    auto a = mlkem::HybridServerRespond(*hybrid);
    if (!a) return a.error();
    serverShare = a->share;
    shared.assign(a->secret.begin(), a->secret.end());
    s->group_ = kGroupHybrid;
  } else if (classic) {
    mlkem::X25519Key priv;
    RAND_bytes(priv.data(), 32);
    auto pub = mlkem::X25519Public(priv);
    auto x = mlkem::X25519(priv, std::span<const uint8_t, 32>(classic->data(), 32));
    if (!x) return x.error();
    serverShare.assign(pub.begin(), pub.end());
    shared.assign(x->begin(), x->end());
    s->group_ = kGroupX25519;
  } else {
    return base::NewError("test server: no X25519 or X25519MLKEM768 key share");
  }

  // The legacy version field stays at 0x0303; the real version, 0x0304, goes into extension 43
  // below.
  Bytes shBody{0x03, 0x03};
  Bytes random(32);
  RAND_bytes(random.data(), 32);
  putBytes(shBody, random);
  // TLS 1.3 clients require their session id back unchanged.
  shBody.push_back(uint8_t(hello.sessionId.size()));
  putBytes(shBody, hello.sessionId);
  putU16(shBody, kSuite);
  shBody.push_back(0);
  Bytes exts;
  putU16(exts, 43);
  putU16(exts, 2);
  putU16(exts, 0x0304);
  putU16(exts, 51);
  // One entry without a list length: two bytes of group, two of key length, then the key. For
  // X25519 that is 36.
  putU16(exts, 4 + serverShare.size());
  putU16(exts, s->group_);
  putU16(exts, serverShare.size());
  putBytes(exts, serverShare);
  putU16(shBody, exts.size());
  putBytes(shBody, exts);
  Bytes sh = handshakeMessage(2, shBody);

  // Handshake messages only; record headers and the ChangeCipherSpec below stay out of it.
  Bytes transcript = hello.message;
  putBytes(transcript, sh);
  Bytes out{0x16, 0x03, 0x03};
  putU16(out, sh.size());
  putBytes(out, sh);
  putBytes(out, Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01});

  const Bytes zeros(32, 0);
  const Bytes emptyHash = srvSHA256({});
  // No pre-shared key is used, so zeros take its place in the key schedule.
  Bytes early = srvExtract({}, zeros);
  Bytes hs = srvExtract(srvDeriveSecret(early, "derived", emptyHash), shared);
  // Must be taken here, with just the two hellos in the transcript, or the handshake keys differ
  // from the client's.
  Bytes helloHash = srvSHA256(transcript);
  Bytes cHS = srvDeriveSecret(hs, "c hs traffic", helloHash);
  Bytes sHS = srvDeriveSecret(hs, "s hs traffic", helloHash);
  ServerTrafficKey wHS = ServerTrafficKey::From(sHS), rHS = ServerTrafficKey::From(cHS);

  Bytes eeExts;
  // The client's order decides. Without a common protocol the extension is left out and the
  // handshake goes on.
  for (const auto& p : hello.alpn) {
    if (std::find(opt.alpn.begin(), opt.alpn.end(), p) == opt.alpn.end()) continue;
    s->alpn_ = p;
    putU16(eeExts, 16);
    // For "h2" the three lengths are 5, 3 and 2.
    putU16(eeExts, 2 + 1 + p.size());
    putU16(eeExts, 1 + p.size());
    eeExts.push_back(uint8_t(p.size()));
    eeExts.insert(eeExts.end(), p.begin(), p.end());
    break;
  }
  Bytes eeBody;
  putU16(eeBody, eeExts.size());
  putBytes(eeBody, eeExts);
  Bytes ee = handshakeMessage(8, eeBody);
  putBytes(transcript, ee);

  Bytes certBody{0};
  // The list counts the three-byte certificate length, the DER and two bytes of empty extensions:
  // 305 for a 300-byte certificate.
  putU24(certBody, 3 + opt.certificateDER.size() + 2);
  putU24(certBody, opt.certificateDER.size());
  putBytes(certBody, opt.certificateDER);
  putU16(certBody, 0);
  Bytes cert = handshakeMessage(11, certBody);
  putBytes(transcript, cert);

  std::string content(64, ' ');
  content += "TLS 1.3, server CertificateVerify";
  content.push_back('\0');
  Bytes signedData(content.begin(), content.end());
  // Hashed while the transcript ends at Certificate, which is what this signature has to cover.
  putBytes(signedData, srvSHA256(transcript));
  Bytes sig(64);
  size_t sigLen = sig.size();
  EVP_MD_CTX* mc = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null one and the one-shot call.
  bool signedOK = EVP_DigestSignInit(mc, nullptr, nullptr, nullptr, opt.key) == 1 &&
                  EVP_DigestSign(mc, sig.data(), &sigLen, signedData.data(), signedData.size()) == 1;
  EVP_MD_CTX_free(mc);
  if (!signedOK) return base::NewError("test server: cannot sign CertificateVerify");
  Bytes cvBody;
  putU16(cvBody, 0x0807);
  putU16(cvBody, sigLen);
  putBytes(cvBody, std::span<const uint8_t>(sig.data(), sigLen));
  Bytes cv = handshakeMessage(15, cvBody);
  putBytes(transcript, cv);

  // The MAC covers everything through CertificateVerify, so it is computed before fin joins the
  // transcript.
  Bytes fin = handshakeMessage(20, srvHMAC(srvExpandLabel(sHS, "finished", {}, 32), srvSHA256(transcript)));
  putBytes(transcript, fin);
  // Sealing order must match wire order, because these records take sequence numbers 0 to 3.
  for (const Bytes* m : {&ee, &cert, &cv, &fin}) putBytes(out, sealRecord(wHS, 22, *m));
  if (!WriteAll(fd, out)) return base::NewError("test server: cannot send its flight");

  // Covers everything through the server's Finished. Both application secrets and the client's
  // expected Finished depend on it.
  Bytes finHash = srvSHA256(transcript);
  Bytes master = srvExtract(srvDeriveSecret(hs, "derived", emptyHash), zeros);
  Bytes cAP = srvDeriveSecret(master, "c ap traffic", finHash);
  Bytes sAP = srvDeriveSecret(master, "s ap traffic", finHash);

  for (;;) {
    auto rec = ReadRecord(fd, 5000);
    if (!rec) return rec.error();
    if (rec->empty()) return base::NewError("test server: the client left during the handshake");
    // A ChangeCipherSpec is not encrypted and uses no sequence number.
    if ((*rec)[0] == 0x14) continue;
    if ((*rec)[0] != 0x17) return base::Errorf("test server: record type {} during the handshake", (*rec)[0]);
    auto opened = openRecord(rHS, *rec);
    if (!opened) return opened.error();
    if (opened->first != 22) return base::NewError("test server: expected the client's Finished");
    Bytes want = handshakeMessage(20, srvHMAC(srvExpandLabel(cHS, "finished", {}, 32), finHash));
    // Sizes are compared first because the constant-time comparison reads want.size() bytes from
    // both.
    if (opened->second.size() != want.size() ||
        CRYPTO_memcmp(opened->second.data(), want.data(), want.size()) != 0) {
      return base::NewError("test server: the client's Finished is wrong");
    }
    break;
  }
  // Reads with the client's secret and writes with the server's, both counters back at 0.
  s->keys_ = std::make_unique<Keys>(Keys{ServerTrafficKey::From(cAP), ServerTrafficKey::From(sAP)});
  return s;
}

// An empty result means the end, so empty data records are skipped instead of returned.
base::Result<Bytes> Session::Read(int timeoutMs) {
  for (;;) {
    auto rec = ReadRecord(fd_, timeoutMs);
    if (!rec) return rec.error();
    if (rec->empty()) return Bytes{};
    if ((*rec)[0] != 0x17) return base::Errorf("test server: record type {} after the handshake", (*rec)[0]);
    auto opened = openRecord(keys_->read, *rec);
    if (!opened) return opened.error();
    if (opened->first == 21) return Bytes{};  // an alert: close_notify or worse, the end either way
    if (opened->first == 23 && !opened->second.empty()) return std::move(opened->second);
    // Post-handshake handshake messages and empty records are skipped.
  }
}

// Splits at 16384 bytes, the most one record may carry: 40000 bytes go out as 16384, 16384 and
// 7232. Empty data sends nothing and succeeds.
bool Session::Write(std::span<const uint8_t> data) {
  for (size_t off = 0; off < data.size(); off += 16384) {
    size_t n = std::min<size_t>(16384, data.size() - off);
    if (!WriteAll(fd_, sealRecord(keys_->write, 23, data.subspan(off, n)))) return false;
  }
  return true;
}

void Session::CloseNotify() {
  // Warning level, close_notify.
  const uint8_t alert[2] = {1, 0};
  WriteAll(fd_, sealRecord(keys_->write, 21, alert));
}

}  // namespace reality::testing
