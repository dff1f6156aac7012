// The UAPI text of the device: "set" documents of key=value lines
// (interface keys, then one section per peer opened by its public key)
// and the "get" document.  Unknown keys and bad values are refused.
#include <sodium.h>

#include <charconv>

#include "platform/awg/device.h"
#include "platform/awg/peer.h"
#include "platform/base/text.h"

namespace awg {
namespace {

// Lines and values are bounded: a document is configuration, not data.
constexpr size_t kMaxLine = 256 * 1024;

// Accepts exactly 64 hex digits. With no ignore set and no end pointer, sodium_hex2bin fails on
// separators or any other stray character. Use out only when this returns true.
bool parseKey(std::string_view hex, Key32& out) {
  if (hex.size() != 64) return false;
  size_t n = 0;
  return sodium_hex2bin(out.data(), 32, hex.data(), hex.size(), nullptr, &n, nullptr) == 0 && n == 32;
}

// The buffer has room for 64 digits and the terminator that sodium_bin2hex writes. It is wiped
// because private and preshared keys pass through here too.
std::string hexOf(const Key32& k) {
  char buf[65];
  sodium_bin2hex(buf, sizeof buf, k.data(), 32);
  std::string s(buf, 64);
  sodium_memzero(buf, sizeof buf);
  return s;
}

bool isZero(const Key32& k) { return sodium_is_zero(k.data(), k.size()) == 1; }

base::Error bad(std::string_view key, std::string_view value) {
  // Key material is never echoed.
  bool secret = key == "private_key" || key == "preshared_key" || key == "header_protection_key";
  if (secret) return base::Errorf("failed to parse {}: invalid key", key);
  // The echo is cut to 64 characters, since a line may be as long as kMaxLine.
  return base::Errorf("failed to parse {}: invalid value \"{}\"", key, value.substr(0, 64));
}

// "n" or "lo-hi" seconds; the upper bound is the one used.
std::optional<std::chrono::seconds> parseSecondsRange(std::string_view v) {
  // "5-9" gives 9. Zero is refused, which also keeps a rekey timeout set from here usable as the
  // divisor in maxAttempts.
  auto r = ParseHeaderRange(v);
  if (!r || r->hi == 0) return std::nullopt;
  return std::chrono::seconds(r->hi);
}

}  // namespace

struct Device::SetState {
  std::shared_ptr<Peer> peer;  // the section being set; null: interface
  bool inPeerSection = false;
  bool skip = false;           // this section's peer is ignored (our own key, update_only of an unknown peer)
  bool created = false;        // the section's peer was made by this section
  std::shared_ptr<Obfuscation> obfs;
};

base::Error Device::IpcSet(std::string_view doc) {
  if (closed_) return base::NewError("device closed");
  SetState st;
  st.obfs = std::make_shared<Obfuscation>(*obfsSnapshot());
  bool obfsChanged = false;
  size_t pos = 0;
  while (pos < doc.size()) {
    size_t nl = doc.find('\n', pos);
    std::string_view line = doc.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // A last line without a newline is still read: for "a=1\nb=2" the second search finds nothing,
    // the rest is taken as the line, and pos moves to the end.
    pos = nl == std::string_view::npos ? doc.size() : nl + 1;
    if (line.empty()) continue;
    if (line.size() > kMaxLine) return base::NewError("UAPI line too long");
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Errorf("failed to parse line: no '=' in \"{}\"", line.substr(0, 32));
    // The split is at the first '=', so a value may itself contain that character.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    // The first public_key ends the interface part for good. A listen_port after it goes to
    // setPeerLine and is not taken as an interface key.
    if (key == "public_key" || st.inPeerSection) {
      st.inPeerSection = true;
      if (base::Error e = setPeerLine(key, value, st)) return e;
      continue;
    }
    bool isObfs = key.size() <= 4 && (key[0] == 'j' || key[0] == 's' || key[0] == 'h' || key[0] == 'i');
    if (base::Error e = setLine(key, value, st)) return e;
    if (isObfs) obfsChanged = true;
  }
  if (obfsChanged) {
    // Checked once on the finished copy, so the result does not depend on the order of the lines.
    // Publishing replaces the pointer under the exclusive lock; the settings are not edited in
    // place.
    if (base::Error e = st.obfs->Check(uint32_t(tun_->MTU()))) return e;
    std::unique_lock cl(cfgMu_);
    obfs_ = st.obfs;
  }
  return {};
}

base::Error Device::setLine(std::string_view key, std::string_view value, SetState& st) {
  Obfuscation& o = *st.obfs;
  // Parses a decimal no greater than max. The bound is tested on the 64-bit value, before the
  // narrowing cast could wrap it.
  auto u32 = [&](uint32_t max) -> std::optional<uint32_t> {
    auto v = base::ParseDecimalU64(value);
    if (!v || *v > max) return std::nullopt;
    return uint32_t(*v);
  };
  if (key == "private_key") {
    Key32 priv{};
    if (!parseKey(value, priv)) return bad(key, value);
    Identity id;
    id.priv = priv;
    id.pub = PublicKeyOf(priv);
    id.set = !isZero(priv);
    sodium_memzero(priv.data(), 32);
    // The peers are listed first so that the loop below neither holds cfgMu_ nor walks the map
    // while removePeer changes it.
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::unique_lock cl(cfgMu_);
      sodium_memzero(identity_.priv.data(), 32);
      identity_ = id;
      for (auto& [k, p] : peers_) peers.push_back(p);
    }
    sodium_memzero(id.priv.data(), 32);
    // What depends on the identity is rebuilt after the new one is in place: first the cookie
    // checker, then each peer's static-static secret.
    cookieChecker_.Init(identitySnapshot().pub);
    for (auto& p : peers) {
      // A peer with our own public key is dropped; setPeerLine enforces the same rule when the
      // identity was set first.
      if (p->pub == identitySnapshot().pub) {
        removePeer(p);
        continue;
      }
      std::lock_guard<std::mutex> lk(p->hsMu);
      Identity cur = identitySnapshot();
      // Stays false when no identity is set or the key agreement fails, so the precomputed secret
      // counts only when this flag is true.
      p->hs.staticStaticOK = cur.set && SharedSecret(cur.priv, p->pub, p->hs.precomputedStaticStatic);
      sodium_memzero(cur.priv.data(), 32);
    }
    return {};
  }
  if (key == "listen_port") {
    auto v = u32(65535);
    if (!v) return bad(key, value);
    // lifeMu_ is held across both the test of up_ and the write, and is taken before cfgMu_. While
    // the device is up, naming the current port succeeds, so an unchanged configuration can be
    // applied again.
    std::lock_guard<std::mutex> lk(lifeMu_);
    if (up_) {
      std::shared_lock cl(cfgMu_);
      if (listenPort_ == *v) return {};
      return base::NewError("failed to set listen_port: the device is up");
    }
    std::unique_lock cl(cfgMu_);
    listenPort_ = uint16_t(*v);
    return {};
  }
  if (key == "fwmark") {
    if (!u32(UINT32_MAX)) return bad(key, value);
    return {};
  }
  if (key == "replace_peers") {
    // Acts at once, which is why it belongs ahead of the peer sections that fill the list again.
    if (value == "true") removeAllPeers();
    else if (value != "false") return bad(key, value);
    return {};
  }
  if (key == "jc") {
    auto v = u32(UINT32_MAX);
    if (!v) return bad(key, value);
    // Larger counts are clamped, not refused: 500 is stored as 128, and IpcGet reports 128.
    o.jc = std::min<uint32_t>(*v, 128);
    return {};
  }
  if (key == "jmin" || key == "jmax") {
    auto v = u32(UINT32_MAX);
    if (!v) return bad(key, value);
    // A junk datagram is one UDP datagram: larger sizes are clamped.
    (key == "jmin" ? o.jmin : o.jmax) = std::min(*v, kMaxDatagram);
    return {};
  }
  if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
    auto v = u32(65535);
    if (!v) return bad(key, value);
    // The digit becomes a zero-based index, so s3 is stored in s[2]. The h and i keys below do the
    // same.
    o.s[key[1] - '1'] = *v;
    return {};
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto r = ParseHeaderRange(value);
    if (!r) return bad(key, value);
    o.h[key[1] - '1'] = *r;
    return {};
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    auto t = ParseSignatureTemplate(value);
    if (!t) return base::Errorf("failed to parse {}: {}", key, t.error().Text());
    o.i[key[1] - '1'] = std::move(*t);
    // The source text is kept beside the parsed template so that IpcGet can return it as it was
    // given.
    o.iText[key[1] - '1'] = std::string(value);
    return {};
  }
  if (key == "rekey_after_time" || key == "rekey_timeout" || key == "reject_after_time" ||
      key == "keepalive_timeout") {
    auto s = parseSecondsRange(value);
    if (!s) return bad(key, value);
    // Timings go straight into the live settings, not into the copy. Deadlines already armed keep
    // their times; the new value counts from the next timingsSnapshot.
    std::unique_lock cl(cfgMu_);
    (key == "rekey_after_time"    ? timings_.rekeyAfterTime
     : key == "rekey_timeout"     ? timings_.rekeyTimeout
     : key == "reject_after_time" ? timings_.rejectAfterTime
                                  : timings_.keepaliveTimeout) = *s;
    return {};
  }
  if (key == "max_handshake_attempts") {
    auto r = ParseHeaderRange(value);
    // The upper bound must be 1 to 1000. As 0 is refused, this key cannot bring back the count
    // that maxAttempts derives from the timings.
    if (!r || r->hi == 0 || r->hi > 1000) return bad(key, value);
    std::unique_lock cl(cfgMu_);
    timings_.maxHandshakeAttempts = int(r->hi);
    return {};
  }
  if (key == "disable_cookies") {
    if (value != "true" && value != "false") return bad(key, value);
    std::unique_lock cl(cfgMu_);
    disableCookies_ = value == "true";
    return {};
  }
  if (key == "random_trailers") {
    // The value that leaves the feature off is accepted, so a document that merely spells it out
    // still loads.
    if (value == "false") return {};
    if (value == "true") return base::NewError("failed to set random_trailers: not supported by this device");
    return bad(key, value);
  }
  if (key == "content_padding_addition") {
    if (value == "0") return {};
    return base::NewError("failed to set content_padding_addition: not supported by this device");
  }
  if (key == "header_protection_key") {
    return base::NewError("failed to set header_protection_key: not supported by this device");
  }
  return base::Errorf("invalid UAPI device key: {}", key.substr(0, 64));
}

// A public_key line selects or creates the peer, and the following lines apply to it until the
// next public_key.
base::Error Device::setPeerLine(std::string_view key, std::string_view value, SetState& st) {
  if (key == "public_key") {
    Key32 pub{};
    if (!parseKey(value, pub)) return bad(key, value);
    st.skip = false;
    st.created = false;
    st.peer = peerByKey(pub);
    Identity id = identitySnapshot();
    // Only the public half is compared here, so the copy of the private key is wiped at once.
    sodium_memzero(id.priv.data(), 32);
    if (id.set && id.pub == pub) {
      st.skip = true;  // our own key names no peer
      st.peer = nullptr;
      return {};
    }
    if (!st.peer) {
      // The peer gets its keys, cookie state and static-static secret before it enters the map, so
      // other threads never find it half set up.
      auto p = std::make_shared<Peer>(pub);
      p->hs.remoteStatic = pub;
      p->cookieGen.Init(pub);
      Identity cur = identitySnapshot();
      p->hs.staticStaticOK = cur.set && SharedSecret(cur.priv, pub, p->hs.precomputedStaticStatic);
      sodium_memzero(cur.priv.data(), 32);
      {
        std::unique_lock cl(cfgMu_);
        peers_[std::string(reinterpret_cast<const char*>(pub.data()), 32)] = p;
      }
      st.peer = p;
      st.created = true;
    }
    return {};
  }
  // The rest of an ignored section is accepted without being parsed, and the next public_key ends
  // the skipping.
  if (st.skip) return {};
  if (!st.peer) return base::Errorf("invalid UAPI peer key: {}", key.substr(0, 64));
  Peer& p = *st.peer;
  if (key == "update_only") {
    if (value != "true" && value != "false") return bad(key, value);
    // The public_key line has already created an unknown peer by the time this line is read, so
    // that peer is taken out again. One that existed before the section is kept.
    if (value == "true" && st.created) {
      removePeer(st.peer);
      st.peer = nullptr;
      st.skip = true;
    }
    return {};
  }
  if (key == "remove") {
    if (value != "true" && value != "false") return bad(key, value);
    if (value == "true") {
      removePeer(st.peer);
      // The reference p may dangle once this pointer is cleared, so nothing may use it afterwards.
      st.peer = nullptr;
      st.skip = true;
    }
    return {};
  }
  if (key == "preshared_key") {
    Key32 psk{};
    if (!parseKey(value, psk)) return bad(key, value);
    std::lock_guard<std::mutex> lk(p.hsMu);
    p.hs.presharedKey = psk;
    sodium_memzero(psk.data(), 32);
    return {};
  }
  if (key == "endpoint") {
    auto ep = base::AddrPort::Parse(value);
    if (!ep || ep->port == 0) return base::Errorf("failed to set endpoint {}: not an IP address and port", value.substr(0, 64));
    // An IPv4-mapped IPv6 address is turned into plain IPv4, so one endpoint has one form.
    ep->ip = ep->ip.Unmap();
    std::lock_guard<std::mutex> lk(p.epMu);
    p.endpoint = *ep;
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    auto v = base::ParseDecimalU64(value);
    if (!v || *v > 65535) return bad(key, value);
    // The exchange returns the old interval in the same step. Going from 0 to 25 on a running
    // device sends a keepalive at once; going from 25 to 30 does not.
    uint32_t old = p.persistentKeepalive.exchange(uint32_t(*v));
    bool up;
    {
      // The lock covers only the read of up_ and is released before sending.
      std::lock_guard<std::mutex> lk(lifeMu_);
      up = up_;
    }
    if (old == 0 && *v > 0 && up) sendKeepalive(p);
    return {};
  }
  if (key == "replace_allowed_ips") {
    if (value != "true" && value != "false") return bad(key, value);
    // Must come before the section's allowed_ip lines, as it would also remove those already
    // inserted.
    if (value == "true") allowedIPs_.RemoveByPeer(&p);
    return {};
  }
  if (key == "allowed_ip") {
    auto pre = base::Prefix::Parse(value);
    if (!pre) {
      auto ip = base::IPAddr::Parse(value);
      // A bare address stands for a single host, so it gets the full prefix length: 32 for IPv4,
      // 128 for IPv6.
      if (ip) pre = base::Prefix{*ip, ip->Is4() ? 32 : 128};
    }
    if (!pre) return base::Errorf("failed to set allowed ip: invalid prefix \"{}\"", value.substr(0, 64));
    allowedIPs_.Insert(*pre, st.peer);
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return base::Errorf("invalid protocol version: {}", value.substr(0, 16));
    return {};
  }
  return base::Errorf("invalid UAPI peer key: {}", key.substr(0, 64));
}

// The text includes the private and preshared keys, so it must be handled as a secret. It is not
// valid input for IpcSet as it stands: setPeerLine refuses the handshake time and byte counter
// lines.
base::Result<std::string> Device::IpcGet() {
  if (closed_) return base::NewError("device closed");
  std::string out;
  auto line = [&](std::string_view k, std::string_view v) {
    out.append(k);
    out.push_back('=');
    out.append(v);
    out.push_back('\n');
  };
  // Interface values are read under one lock and peers are visited after it is released, each
  // under its own locks. The document is therefore not a picture of a single instant.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock cl(cfgMu_);
    if (identity_.set) line("private_key", hexOf(identity_.priv));
    line("listen_port", std::to_string(listenPort_));
    const Obfuscation& o = *obfs_;
    // Zero means unset here and below, and such keys are left out.
    if (o.jc) line("jc", std::to_string(o.jc));
    if (o.jmin) line("jmin", std::to_string(o.jmin));
    if (o.jmax) line("jmax", std::to_string(o.jmax));
    for (int k = 0; k < 4; k++) {
      if (o.s[k]) line("s" + std::to_string(k + 1), std::to_string(o.s[k]));
    }
    for (int k = 0; k < 4; k++) {
      const HeaderRange& h = o.h[k];
      // A header equal to its own number is the default and is omitted: h3 is skipped when both
      // ends are 3, while a range of 5 to 9 prints as "h3=5-9".
      if (h.lo == uint32_t(k + 1) && h.hi == h.lo) continue;
      line("h" + std::to_string(k + 1),
           h.lo == h.hi ? std::to_string(h.lo) : std::to_string(h.lo) + "-" + std::to_string(h.hi));
    }
    for (int k = 0; k < 5; k++) {
      if (!o.iText[k].empty()) line("i" + std::to_string(k + 1), o.iText[k]);
    }
    for (auto& [k, p] : peers_) peers.push_back(p);
  }
  for (auto& p : peers) {
    line("public_key", hexOf(p->pub));
    {
      std::lock_guard<std::mutex> lk(p->hsMu);
      // An all-zero preshared key counts as none and gets no line.
      if (!isZero(p->hs.presharedKey)) line("preshared_key", hexOf(p->hs.presharedKey));
    }
    line("protocol_version", "1");
    {
      std::lock_guard<std::mutex> lk(p->epMu);
      if (p->endpoint) line("endpoint", p->endpoint->String());
    }
    int64_t ns = p->lastHandshakeNs.load();
    // One nanosecond count is split over two lines: 1500000000 gives 1 second and 500000000
    // nanoseconds.
    line("last_handshake_time_sec", std::to_string(ns / 1000000000));
    line("last_handshake_time_nsec", std::to_string(ns % 1000000000));
    line("tx_bytes", std::to_string(p->txBytes.load()));
    line("rx_bytes", std::to_string(p->rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(p->persistentKeepalive.load()));
    for (const auto& pre : allowedIPs_.EntriesForPeer(p.get())) line("allowed_ip", pre.String());
  }
  return out;
}

}  // namespace awg
