#include "platform/tls/client.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "platform/tls/alert.h"
#include "platform/tls/bytes.h"
#include "platform/tls/cert_compression.h"
#include "platform/tls/conn_impl.h"
#include "platform/tls/hello_build.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/verify.h"

namespace tls {
namespace {

namespace msg {
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kCompressedCertificate = 25;
}  // namespace msg

constexpr uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr uint8_t kDowngradeTLS12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
constexpr uint8_t kDowngradeTLS11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0};

bool contains(const auto& list, const auto& v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// A handshake message in plaintext records of at most 16 KiB each.
void appendPlainHandshake(std::vector<uint8_t>& out, std::span<const uint8_t> m, uint16_t recordVersion) {
  for (size_t off = 0; off < m.size(); off += kMaxPlaintext) {
    size_t n = std::min(kMaxPlaintext, m.size() - off);
    AppendRecordHeader(out, kContentHandshake, n, recordVersion);
    out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(off), m.begin() + static_cast<std::ptrdiff_t>(off + n));
  }
}

// One handshake run on a fresh connection.
class HandshakeRun {
 public:
  HandshakeRun(ConnImpl& c, HelloState& st, const ClientConfig& cfg) : c_(c), st_(st), cfg_(cfg) {}

  base::Error Run() {
    if (base::Error e = sendHello()) return e;
    if (base::Error e = readServerHello()) return e;
    if (base::Error e = readServerFlight()) return e;
    return sendClientFlight();
  }

 private:
  base::Error sendHello() {
    std::vector<uint8_t> out;
    // The first hello's record says TLS 1.0, as browsers send it.
    appendPlainHandshake(out, st_.message, 0x0301);
    add(st_.message);
    return c_.raw_->Write(out).err;
  }

  // The next handshake message (header included), reading records as
  // needed.  Before the keys are set only plaintext handshake records are
  // allowed; after, only protected ones.  The compatibility
  // ChangeCipherSpec is skipped either way.
  base::Result<std::vector<uint8_t>> nextMessage() {
    for (;;) {
      auto& b = c_.hsBuf_;
      if (b.size() >= 4) {
        size_t len = static_cast<size_t>(b[1]) << 16 | static_cast<size_t>(b[2]) << 8 | b[3];
        if (len > kMaxCertificateMessage) return base::NewError("tls: handshake message too long");
        if (b.size() >= 4 + len) {
          std::vector<uint8_t> m(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(4 + len));
          b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(4 + len));
          return m;
        }
      }
      auto rec = c_.reader_.Next(*c_.raw_);
      if (!rec) {
        if (base::errors::Is(rec.error(), base::ErrEOF())) {
          return base::NewError("tls: the server closed the connection during the handshake");
        }
        return rec.error();
      }
      if (rec->type == kContentChangeCipherSpec) {  // middlebox compatibility: ignored
        if (rec->body.size() != 1 || rec->body[0] != 1) return base::NewError("tls: malformed ChangeCipherSpec");
        continue;
      }
      if (!c_.readCipher_.Active()) {
        if (rec->type == kContentAlert) return AlertError(rec->body);
        if (rec->type != kContentHandshake) return base::Errorf("tls: unexpected record type {}", rec->type);
        if (rec->body.empty()) return base::NewError("tls: empty handshake record");
        b.insert(b.end(), rec->body.begin(), rec->body.end());
        continue;
      }
      uint8_t type = 0;
      std::span<uint8_t> plain;
      if (base::Error e = c_.readCipher_.Open(*rec, type, plain)) return e;
      if (type == kContentAlert) return AlertError(plain);
      if (type != kContentHandshake || plain.empty()) {
        return base::Errorf("tls: unexpected record type {} during the handshake", type);
      }
      b.insert(b.end(), plain.begin(), plain.end());
    }
  }

  base::Error readServerHello() {
    auto m = nextMessage();
    if (!m) return m.error();
    if ((*m)[0] != msg::kServerHello) return base::Errorf("tls: expected ServerHello, got message {}", (*m)[0]);
    Reader r(std::span<const uint8_t>(*m).subspan(4));
    uint16_t legacyVersion = 0, suite = 0;
    uint8_t compression = 0;
    std::span<const uint8_t> random;
    Reader sid, exts;
    if (!r.U16(legacyVersion) || !r.Bytes(32, random) || !r.Block(1, sid) || !r.U16(suite) || !r.U8(compression)) {
      return base::NewError("tls: malformed ServerHello");
    }
    if (std::equal(random.begin(), random.end(), kHelloRetryRandom)) {
      if (base::Error e = retryHello(*m, suite, sid, r)) return e;
      return readServerHello();
    }
    if (retrySuite_ && suite != *retrySuite_) {
      return base::NewError("tls: the server changed its cipher suite after HelloRetryRequest");
    }
    std::optional<uint16_t> version;
    std::optional<std::pair<uint16_t, std::vector<uint8_t>>> share;
    if (!r.Empty()) {
      if (!r.Block(2, exts) || !r.Empty()) return base::NewError("tls: malformed ServerHello");
      std::vector<uint16_t> seen;
      while (!exts.Empty()) {
        uint16_t type;
        Reader body;
        if (!exts.U16(type) || !exts.Block(2, body)) return base::NewError("tls: malformed ServerHello extensions");
        if (contains(seen, type)) return base::NewError("tls: repeated extension in ServerHello");
        seen.push_back(type);
        if (type == ext::kSupportedVersions) {
          uint16_t v;
          if (!body.U16(v) || !body.Empty()) return base::NewError("tls: malformed supported_versions");
          version = v;
        } else if (type == ext::kKeyShare) {
          uint16_t group;
          Reader key;
          if (!body.U16(group) || !body.Block(2, key) || !body.Empty()) {
            return base::NewError("tls: malformed key_share");
          }
          share = std::make_pair(group, std::vector<uint8_t>(key.Rest().begin(), key.Rest().end()));
        } else {
          return base::Errorf("tls: the server sent extension {} in ServerHello, which was not offered", type);
        }
      }
    }
    if (!version || *version != kVersionTLS13) {
      auto tail = random.subspan(24);
      if (std::equal(tail.begin(), tail.end(), kDowngradeTLS12) ||
          std::equal(tail.begin(), tail.end(), kDowngradeTLS11)) {
        return base::NewError("tls: downgrade attempt detected: the server answered an older version with the "
                              "TLS 1.3 sentinel in its random");
      }
      if (!version) {
        return base::Errorf("tls: the server chose TLS version {:#06x}; this client speaks TLS 1.3 only",
                            legacyVersion);
      }
      return base::Errorf("tls: the server chose version {:#06x}", *version);
    }
    if (legacyVersion != kVersionTLS12) return base::NewError("tls: malformed ServerHello version");
    if (!std::equal(sid.Rest().begin(), sid.Rest().end(), st_.sessionId.begin(), st_.sessionId.end())) {
      return base::NewError("tls: the server did not echo the session id");
    }
    if (compression != 0) return base::NewError("tls: the server chose a compression method");
    suite_ = FindSuite(suite);
    if (!suite_ || !contains(st_.cipherSuites, suite)) {
      return base::Errorf("tls: the server chose cipher suite {:#06x}, which was not offered", suite);
    }
    if (!share) return base::NewError("tls: the server sent no key share");
    auto it = std::find_if(st_.shares.begin(), st_.shares.end(),
                           [&](const HelloState::Share& s) { return s.group == share->first; });
    if (it == st_.shares.end() || !it->secret) {
      return base::Errorf("tls: the server answered group {:#06x}, for which no share was sent", share->first);
    }
    auto secret = it->secret->Agree(share->second);
    if (!secret) return secret.error();
    c_.info_.cipherSuite = suite;
    c_.info_.group = share->first;
    transcript_.insert(transcript_.end(), m->begin(), m->end());
    if (!c_.hsBuf_.empty()) return base::NewError("tls: handshake data after ServerHello in the same record");
    keys_.emplace(*suite_);
    keys_->SetHandshakeSecret(*secret, Hash(suite_->md, transcript_));
    OPENSSL_cleanse(secret->data(), secret->size());
    if (base::Error e = c_.readCipher_.SetSecret(*suite_, keys_->ServerHandshake())) return e;
    return c_.writeCipher_.SetSecret(*suite_, keys_->ClientHandshake());
  }

  // HelloRetryRequest: the server wants a share of another group (and/or
  // a cookie back).  The second hello is the first one with only that
  // share, the cookie after it and no padding; everything else (random,
  // session id, GREASE, ECH) stays as sent.
  base::Error retryHello(const std::vector<uint8_t>& hrr, uint16_t suite, Reader sid, Reader rest) {
    if (retrySuite_) return base::NewError("tls: a second HelloRetryRequest");
    if (!std::equal(sid.Rest().begin(), sid.Rest().end(), st_.sessionId.begin(), st_.sessionId.end())) {
      return base::NewError("tls: the server did not echo the session id");
    }
    const SuiteParams* params = FindSuite(suite);
    if (!params || !contains(st_.cipherSuites, suite)) {
      return base::Errorf("tls: the server chose cipher suite {:#06x}, which was not offered", suite);
    }
    Reader exts;
    if (!rest.Block(2, exts) || !rest.Empty()) return base::NewError("tls: malformed HelloRetryRequest");
    std::optional<uint16_t> version, group;
    std::optional<std::vector<uint8_t>> cookie;
    while (!exts.Empty()) {
      uint16_t type;
      Reader body;
      if (!exts.U16(type) || !exts.Block(2, body)) return base::NewError("tls: malformed HelloRetryRequest");
      if (type == ext::kSupportedVersions) {
        uint16_t v;
        if (version || !body.U16(v) || !body.Empty()) return base::NewError("tls: malformed HelloRetryRequest");
        version = v;
      } else if (type == ext::kKeyShare) {
        uint16_t g;
        if (group || !body.U16(g) || !body.Empty()) return base::NewError("tls: malformed HelloRetryRequest");
        group = g;
      } else if (type == ext::kCookie) {
        Reader c;
        if (cookie || !body.Block(2, c) || !body.Empty() || c.Empty()) {
          return base::NewError("tls: malformed HelloRetryRequest");
        }
        cookie = std::vector<uint8_t>(c.Rest().begin(), c.Rest().end());
      } else {
        return base::Errorf("tls: the server sent extension {} in HelloRetryRequest, which was not offered", type);
      }
    }
    if (version != kVersionTLS13) return base::NewError("tls: HelloRetryRequest without TLS 1.3");
    if (!group && !cookie) return base::NewError("tls: HelloRetryRequest that changes nothing");
    std::optional<GeneratedShare> share;
    if (group) {
      if (!contains(st_.supportedGroups, *group)) {
        return base::Errorf("tls: the server asked to retry with group {:#06x}, which was not offered", *group);
      }
      for (const auto& sh : st_.shares) {
        if (sh.group == *group) {
          return base::Errorf("tls: the server asked to retry with group {:#06x}, which already had a share", *group);
        }
      }
      const KeyShareProvider* p = FindKeyShareProvider(*group);
      if (!p) return base::Errorf("tls: no key-share provider for group {:#06x}", *group);
      auto key = X25519KeyPair::Generate();
      if (!key) return key.error();
      auto g = (*p)(*key);
      if (!g) return g.error();
      share = std::move(*g);
      if (*group == kGroupX25519) st_.x25519 = *key;
    }

    // The second hello, from the first one's bytes.
    Reader r(st_.message), body, sidBlock, suites, comp, helloExts;
    uint8_t type;
    uint16_t legacy;
    std::span<const uint8_t> random;
    if (!r.U8(type) || !r.Block(3, body) || !body.U16(legacy) || !body.Bytes(32, random) ||
        !body.Block(1, sidBlock) || !body.Block(2, suites) || !body.Block(1, comp) || !body.Block(2, helloExts)) {
      return base::NewError("tls: cannot rebuild the ClientHello");
    }
    std::vector<uint8_t> m;
    Writer w(m);
    w.U8(msg::kClientHello);
    w.Begin(3);
    w.U16(legacy);
    w.Bytes(random);
    w.Begin(1);
    w.Bytes(sidBlock.Rest());
    w.End();
    w.Begin(2);
    w.Bytes(suites.Rest());
    w.End();
    w.Begin(1);
    w.Bytes(comp.Rest());
    w.End();
    w.Begin(2);
    while (!helloExts.Empty()) {
      uint16_t et;
      Reader eb;
      if (!helloExts.U16(et) || !helloExts.Block(2, eb)) return base::NewError("tls: cannot rebuild the ClientHello");
      if (et == ext::kPadding || et == ext::kEarlyData) continue;
      w.U16(et);
      w.Begin(2);
      if (et == ext::kKeyShare && share) {
        w.Begin(2);
        w.U16(*group);
        w.Begin(2);
        w.Bytes(share->pub);
        w.End();
        w.End();
      } else {
        w.Bytes(eb.Rest());
      }
      w.End();
      if (et == ext::kKeyShare && cookie) {
        w.U16(ext::kCookie);
        w.Begin(2);
        w.Begin(2);
        w.Bytes(*cookie);
        w.End();
        w.End();
      }
    }
    w.End();
    w.End();
    if (share) {
      st_.shares.clear();
      st_.shares.push_back({*group, std::move(share->secret)});
    }

    // The transcript starts over from the hash of the first hello.
    Bytes h1 = Hash(params->md, transcript_);
    transcript_ = {254, 0, 0, static_cast<uint8_t>(h1.size())};
    transcript_.insert(transcript_.end(), h1.begin(), h1.end());
    add(hrr);
    add(m);
    st_.message = m;
    retrySuite_ = suite;

    std::vector<uint8_t> out;
    if (!st_.sessionId.empty()) {
      const uint8_t ccs[6] = {kContentChangeCipherSpec, 3, 3, 0, 1, 1};
      out.insert(out.end(), ccs, ccs + 6);
      ccsSent_ = true;
    }
    appendPlainHandshake(out, m, kVersionTLS12);
    return c_.raw_->Write(out).err;
  }

  base::Error parseEncryptedExtensions(std::span<const uint8_t> body) {
    Reader r(body), exts;
    if (!r.Block(2, exts) || !r.Empty()) return base::NewError("tls: malformed EncryptedExtensions");
    std::vector<uint16_t> seen;
    while (!exts.Empty()) {
      uint16_t type;
      Reader e;
      if (!exts.U16(type) || !exts.Block(2, e)) return base::NewError("tls: malformed EncryptedExtensions");
      if (contains(seen, type)) return base::NewError("tls: repeated extension in EncryptedExtensions");
      seen.push_back(type);
      if (!contains(st_.extensionTypes, type)) {
        return base::Errorf("tls: the server sent extension {}, which was not offered", type);
      }
      if (type == ext::kALPN) {
        Reader list, proto;
        if (!e.Block(2, list) || !list.Block(1, proto) || !list.Empty() || !e.Empty() || proto.Empty()) {
          return base::NewError("tls: malformed ALPN answer");
        }
        std::string p(proto.Rest().begin(), proto.Rest().end());
        if (!contains(st_.alpn, p)) return base::NewError("tls: the server chose a protocol that was not offered");
        c_.info_.alpn = p;
      } else if (type == ext::kRecordSizeLimit) {
        uint16_t limit;
        if (!e.U16(limit) || !e.Empty() || limit < 64) return base::NewError("tls: malformed record_size_limit");
        c_.maxFragment_ = std::min<size_t>(kMaxPlaintext, static_cast<size_t>(limit) - 1);
      } else if (type == st_.alpsType && st_.alpsType != 0) {
        alpsAnswered_ = true;
      } else if (type == ext::kKeyShare || type == ext::kSupportedVersions || type == ext::kPreSharedKey ||
                 type == ext::kSignatureAlgorithms || type == ext::kPSKKeyExchangeModes || type == ext::kPadding) {
        return base::Errorf("tls: extension {} is not allowed in EncryptedExtensions", type);
      }
    }
    return {};
  }

  base::Error parseCertificate(std::span<const uint8_t> body) {
    Reader r(body), ctx, list;
    if (!r.Block(1, ctx) || !r.Block(3, list) || !r.Empty() || !ctx.Empty()) {
      return base::NewError("tls: malformed Certificate");
    }
    std::vector<std::vector<uint8_t>> chain;
    while (!list.Empty()) {
      Reader cert, exts;
      if (!list.Block(3, cert) || !list.Block(2, exts) || cert.Empty()) {
        return base::NewError("tls: malformed Certificate");
      }
      chain.emplace_back(cert.Rest().begin(), cert.Rest().end());
    }
    if (chain.empty()) return base::NewError("tls: the server sent no certificate");
    CertificateCheck check{cfg_.serverName, chain, &st_};
    if (base::Error e = cfg_.verifier(check)) return e;
    c_.info_.peerChainDER = std::move(chain);
    return {};
  }

  base::Error readServerFlight() {
    auto ee = nextMessage();
    if (!ee) return ee.error();
    if ((*ee)[0] != msg::kEncryptedExtensions) return base::NewError("tls: expected EncryptedExtensions");
    if (base::Error e = parseEncryptedExtensions(std::span<const uint8_t>(*ee).subspan(4))) return e;
    add(*ee);

    auto m = nextMessage();
    if (!m) return m.error();
    if ((*m)[0] == msg::kCertificateRequest) {
      Reader r(std::span<const uint8_t>(*m).subspan(4)), ctx, exts;
      if (!r.Block(1, ctx) || !r.Block(2, exts) || !r.Empty()) return base::NewError("tls: malformed CertificateRequest");
      certRequestContext_ = std::vector<uint8_t>(ctx.Rest().begin(), ctx.Rest().end());
      add(*m);
      m = nextMessage();
      if (!m) return m.error();
    }
    if ((*m)[0] == msg::kCompressedCertificate) {
      Reader r(std::span<const uint8_t>(*m).subspan(4)), data;
      uint16_t alg;
      uint32_t len;
      if (!r.U16(alg) || !r.U24(len) || !r.Block(3, data) || !r.Empty()) {
        return base::NewError("tls: malformed CompressedCertificate");
      }
      if (!contains(st_.certCompression, static_cast<uint8_t>(alg)) || alg > 0xFF) {
        return base::NewError("tls: certificate compressed with an algorithm that was not offered");
      }
      auto plain = DecompressCertificate(alg, data.Rest(), len);
      if (!plain) return plain.error();
      if (base::Error e = parseCertificate(*plain)) return e;
    } else if ((*m)[0] == msg::kCertificate) {
      if (base::Error e = parseCertificate(std::span<const uint8_t>(*m).subspan(4))) return e;
    } else {
      return base::Errorf("tls: expected Certificate, got message {}", (*m)[0]);
    }
    add(*m);

    auto cv = nextMessage();
    if (!cv) return cv.error();
    if ((*cv)[0] != msg::kCertificateVerify) return base::NewError("tls: expected CertificateVerify");
    {
      Reader r(std::span<const uint8_t>(*cv).subspan(4)), sig;
      uint16_t scheme;
      if (!r.U16(scheme) || !r.Block(2, sig) || !r.Empty()) return base::NewError("tls: malformed CertificateVerify");
      if (!contains(st_.signatureAlgorithms, scheme) && !(scheme == 0x0807 && cfg_.acceptEd25519)) {
        return base::Errorf("tls: the server signed with scheme {:#06x}, which was not offered", scheme);
      }
      if (base::Error e = VerifyCertificateSignature(c_.info_.peerChainDER[0], scheme,
                                                     Hash(suite_->md, transcript_), sig.Rest())) {
        return e;
      }
    }
    add(*cv);

    auto fin = nextMessage();
    if (!fin) return fin.error();
    if ((*fin)[0] != msg::kFinished) return base::NewError("tls: expected Finished");
    Bytes want = keys_->FinishedMAC(keys_->ServerHandshake(), Hash(suite_->md, transcript_));
    std::span<const uint8_t> got = std::span<const uint8_t>(*fin).subspan(4);
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      return base::NewError("tls: the server's Finished is wrong");
    }
    add(*fin);
    if (!c_.hsBuf_.empty()) return base::NewError("tls: handshake data after the server's Finished");
    keys_->SetApplicationSecrets(Hash(suite_->md, transcript_));
    return {};
  }

  base::Error sendClientFlight() {
    std::vector<uint8_t> out;
    if (!st_.sessionId.empty() && !ccsSent_) {
      // Middlebox compatibility: a ChangeCipherSpec before the first
      // protected record, as browsers send it.
      const uint8_t ccs[6] = {kContentChangeCipherSpec, 3, 3, 0, 1, 1};
      out.insert(out.end(), ccs, ccs + 6);
    }
    std::vector<std::vector<uint8_t>> flight;
    if (alpsAnswered_ && contains(st_.alpsProtocols, c_.info_.alpn)) {
      // Our application settings for the negotiated protocol: none.
      std::vector<uint8_t> m;
      Writer w(m);
      w.U8(msg::kEncryptedExtensions);
      w.Begin(3);
      w.Begin(2);
      w.U16(st_.alpsType);
      w.U16(0);
      w.End();
      w.End();
      flight.push_back(std::move(m));
    }
    if (certRequestContext_) {
      std::vector<uint8_t> m;
      Writer w(m);
      w.U8(msg::kCertificate);
      w.Begin(3);
      w.Begin(1);
      w.Bytes(*certRequestContext_);
      w.End();
      w.Begin(3);
      w.End();
      w.End();
      flight.push_back(std::move(m));
    }
    for (auto& m : flight) add(m);
    Bytes mac = keys_->FinishedMAC(keys_->ClientHandshake(), Hash(suite_->md, transcript_));
    std::vector<uint8_t> fin;
    Writer w(fin);
    w.U8(msg::kFinished);
    w.Begin(3);
    w.Bytes(mac);
    w.End();
    flight.push_back(std::move(fin));
    std::vector<uint8_t> all;
    for (auto& m : flight) all.insert(all.end(), m.begin(), m.end());
    if (base::Error e = c_.writeCipher_.Seal(kContentHandshake, all, out)) return e;
    if (base::Error e = c_.raw_->Write(out).err) return e;
    if (base::Error e = c_.readCipher_.SetSecret(*suite_, keys_->ServerApplication())) return e;
    return c_.writeCipher_.SetSecret(*suite_, keys_->ClientApplication());
  }

  void add(const std::vector<uint8_t>& m) { transcript_.insert(transcript_.end(), m.begin(), m.end()); }

  ConnImpl& c_;
  HelloState& st_;
  const ClientConfig& cfg_;
  std::vector<uint8_t> transcript_;
  const SuiteParams* suite_ = nullptr;
  std::optional<KeySchedule> keys_;
  std::optional<std::vector<uint8_t>> certRequestContext_;
  bool alpsAnswered_ = false;
  std::optional<uint16_t> retrySuite_;  // set once a HelloRetryRequest was answered
  bool ccsSent_ = false;
};

}  // namespace

Client::Client(base::StreamConnPtr raw, ClientHelloSpec spec, ClientConfig cfg)
    : raw_(std::move(raw)), spec_(std::move(spec)), cfg_(std::move(cfg)) {}

Client::~Client() = default;

base::Error Client::BuildHandshakeState() {
  // A failed build leaves no hello: never the one of an earlier spec.
  state_.reset();
  auto st = BuildHello(spec_, cfg_.serverName, cfg_.alpn);
  if (!st) return st.error();
  state_ = std::move(*st);
  return {};
}

base::Result<std::shared_ptr<Conn>> Client::Handshake(const base::Context& ctx) {
  auto fail = [this](base::Error e) -> base::Error {
    if (raw_) raw_->Close();
    return e;
  };
  if (used_) return base::NewError("tls: the client has run its handshake already");
  used_ = true;
  if (!raw_) return base::NewError("tls: no connection");
  if (!cfg_.verifier) return fail(base::NewError("tls: no certificate verifier: the server's certificate must be checked"));
  if (!state_) {
    if (base::Error e = BuildHandshakeState()) return fail(e);
  }

  auto conn = std::make_shared<ConnImpl>(raw_);
  auto [hsCtx, cancel] = base::WithTimeout(ctx, cfg_.handshakeTimeout);
  base::StreamConnPtr raw = raw_;
  raw->SetDeadline(hsCtx.GetDeadline());
  auto stop = base::AfterFunc(hsCtx, [raw] { raw->Close(); });
  base::Error err = HandshakeRun(*conn, *state_, cfg_).Run();
  stop();
  // The socket's deadline and the context's timer are the same moment, and
  // either can be seen first: a read that timed out at the deadline is the
  // handshake's timeout too.
  const auto deadline = hsCtx.GetDeadline();
  bool expired = hsCtx.IsDone() || (err && deadline && base::Now() >= *deadline);
  base::Error why = hsCtx.Err() ? hsCtx.Err() : err;
  cancel();
  if (err || expired) {
    if (expired) {
      fail({});
      if (ctx.IsDone()) return ctx.Err();
      return base::Wrap("tls: handshake timeout", why);
    }
    return fail(err);
  }
  raw->SetDeadline(std::nullopt);
  return std::shared_ptr<Conn>(conn);
}

base::Result<std::shared_ptr<Conn>> Handshake(const base::Context& ctx, base::StreamConnPtr raw,
                                              const ClientHelloSpec& spec, const ClientConfig& cfg) {
  Client c(std::move(raw), spec, cfg);
  return c.Handshake(ctx);
}

}  // namespace tls
