/*
 * Reads header ranges and datagram templates from text, then uses them to dress up outgoing
 * handshakes and to sort received datagrams by kind. Parsing rejects malformed tags up front, so
 * Build expands a template with no error path; Preamble calls it for each non-empty template and
 * then adds the junk datagrams. Classify looks behind a kind's padding for its header value,
 * relying on s, h and kSizes sharing one index order.
 */
#include "platform/awg/obfs.h"

#include <sodium.h>

#include <charconv>
#include <chrono>

#include "platform/awg/noise.h"
#include "platform/base/text.h"

namespace awg {
namespace {

// Indexed like MsgKind, s and h. The first three are exact sizes; the last is only a minimum,
// because transport payloads vary in length.
constexpr size_t kSizes[4] = {kInitiationSize, kResponseSize, kCookieReplySize, kTransportMinSize};

}  // namespace

uint32_t HeaderRange::Pick() const {
  if (lo == hi) return lo;
  // Widened to 64 bits because the full range 0 to 4294967295 holds 4294967296 values, which would
  // wrap to 0 in 32 bits. That one case takes a raw 32-bit random number instead.
  uint64_t span = uint64_t(hi) - lo + 1;
  if (span > UINT32_MAX) return randombytes_random();
  return lo + randombytes_uniform(uint32_t(span));
}

std::optional<HeaderRange> ParseHeaderRange(std::string_view text) {
  // With no dash, substr takes the whole text, so "7" becomes 7 to 7. Only the first dash splits:
  // "1-2-3" leaves "2-3" as the upper bound, which is refused.
  size_t dash = text.find('-');
  auto lo = base::ParseDecimalU64(text.substr(0, dash));
  if (!lo || *lo > UINT32_MAX) return std::nullopt;
  HeaderRange r{uint32_t(*lo), uint32_t(*lo)};
  if (dash != std::string_view::npos) {
    auto hi = base::ParseDecimalU64(text.substr(dash + 1));
    if (!hi || *hi > UINT32_MAX || *hi < *lo) return std::nullopt;
    r.hi = uint32_t(*hi);
  }
  return r;
}

// Scans from each '<' to the next '>', splits the inside on spaces and turns it into one part.
// Characters outside tags are passed over, and text without a tag gives an empty template. total
// follows the size Build will produce.
base::Result<SignatureTemplate> ParseSignatureTemplate(std::string_view text) {
  SignatureTemplate t;
  size_t pos = 0;
  size_t total = 0;
  while (true) {
    size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return base::NewError("bad tag: missing '>'");
    std::string_view inner = text.substr(lt + 1, gt - lt - 1);
    pos = gt + 1;
    std::vector<std::string_view> f;
    for (size_t i = 0; i < inner.size();) {
      while (i < inner.size() && inner[i] == ' ') i++;
      size_t j = i;
      while (j < inner.size() && inner[j] != ' ') j++;
      if (j > i) f.push_back(inner.substr(i, j - i));
      i = j;
    }
    if (f.empty()) return base::NewError("bad tag: empty");
    SignatureTemplate::Part part{};
    if (f[0] == "b" && f.size() == 2) {
      std::string_view hex = f[1];
      if (hex.substr(0, 2) == "0x") hex.remove_prefix(2);
      if (hex.size() % 2 != 0) return base::NewError("bad tag: odd number of hex digits");
      part.kind = SignatureTemplate::Part::kBytes;
      part.bytes.resize(hex.size() / 2);
      size_t n = 0;
      if (sodium_hex2bin(reinterpret_cast<unsigned char*>(part.bytes.data()), part.bytes.size(), hex.data(),
                         hex.size(), nullptr, &n, nullptr) != 0 ||
          n != part.bytes.size()) {
        return base::NewError("bad tag: not hex");
      }
      total += n;
    } else if ((f[0] == "c" || f[0] == "t") && f.size() == 1) {
      part.kind = f[0] == "c" ? SignatureTemplate::Part::kCounter : SignatureTemplate::Part::kTimestamp;
      total += 4;
    } else if ((f[0] == "r" || f[0] == "rc" || f[0] == "rd" || f[0] == "dz") && f.size() == 2) {
      auto n = base::ParseDecimalU64(f[1]);
      if (!n || *n > kMaxDatagram) return base::NewError("bad tag: bad length");
      part.kind = f[0] == "r"    ? SignatureTemplate::Part::kRandom
                  : f[0] == "rc" ? SignatureTemplate::Part::kRandomChars
                  : f[0] == "rd" ? SignatureTemplate::Part::kRandomDigits
                                 : SignatureTemplate::Part::kZeros;
      part.len = uint32_t(*n);
      total += *n;
    } else {
      return base::NewError("bad tag: unknown <" + std::string(inner) + ">");
    }
    // Checked after each tag, so total is at most 65507 when the next length is added. For
    // example, <r 65507><c> reaches 65511 and is refused at the second tag.
    if (total > kMaxDatagram) return base::NewError("bad tag: the packet does not fit one datagram");
    t.parts.push_back(std::move(part));
  }
  return t;
}

std::vector<uint8_t> SignatureTemplate::Build(uint32_t counter) const {
  std::vector<uint8_t> out;
  auto put32 = [&](uint32_t v) {
    // Most significant byte first, unlike the little-endian header values: 0x01020304 goes out as
    // 1, 2, 3, 4.
    for (int i = 3; i >= 0; i--) out.push_back(uint8_t(v >> (8 * i)));
  };
  for (const auto& p : parts) {
    switch (p.kind) {
      case Part::kBytes:
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        break;
      case Part::kCounter:
        put32(counter);
        break;
      case Part::kTimestamp:
        put32(uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count()));
        break;
      case Part::kRandom: {
        size_t at = out.size();
        out.resize(at + p.len);
        randombytes_buf(out.data() + at, p.len);
        break;
      }
      case Part::kRandomChars: {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        for (uint32_t k = 0; k < p.len; k++) out.push_back(uint8_t(kLetters[randombytes_uniform(52)]));
        break;
      }
      case Part::kRandomDigits:
        for (uint32_t k = 0; k < p.len; k++) out.push_back(uint8_t('0' + randombytes_uniform(10)));
        break;
      case Part::kZeros:
        out.resize(out.size() + p.len, 0);
        break;
    }
  }
  return out;
}

std::vector<std::vector<uint8_t>> Obfuscation::Preamble(uint32_t counter) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& t : i) {
    if (!t.Empty()) out.push_back(t.Build(counter));
  }
  // Both bounds are capped at one datagram, and a jmax below jmin is raised to it, so hi - lo
  // cannot wrap. With 10 and 20 the length is 10 plus a draw from 0 to 10.
  uint32_t lo = std::min(jmin, kMaxDatagram), hi = std::min(jmax, kMaxDatagram);
  if (hi < lo) hi = lo;
  for (uint32_t k = 0; k < jc; k++) {
    uint32_t len = lo + (hi > lo ? randombytes_uniform(hi - lo + 1) : 0);
    std::vector<uint8_t> junk(len);
    randombytes_buf(junk.data(), len);
    out.push_back(std::move(junk));
  }
  return out;
}

MsgKind Obfuscation::Classify(std::span<const uint8_t> d) const {
  for (int k = 0; k < 3; k++) {
    // The length test comes first and guards the four-byte read behind the padding. With s[0] = 5
    // an initiation must be exactly 153 bytes, with its header at offset 5.
    if (d.size() == s[k] + kSizes[k] && h[k].Contains(LE32(d.data() + s[k]))) return static_cast<MsgKind>(k);
  }
  if (d.size() >= s[3] + kTransportMinSize && h[3].Contains(LE32(d.data() + s[3]))) return MsgKind::kTransport;
  return MsgKind::kUnknown;
}

base::Error Obfuscation::Check(uint32_t mtu) const {
  static constexpr const char* kNames[4] = {"h1", "h2", "h3", "h4"};
  for (int a = 0; a < 4; a++) {
    for (int b = a + 1; b < 4; b++) {
      if (h[a].Overlaps(h[b])) return base::Errorf("header values of {} and {} overlap", kNames[a], kNames[b]);
    }
  }
  static constexpr const char* kPads[4] = {"s1", "s2", "s3", "s4"};
  for (int k = 0; k < 4; k++) {
    // Transport is sized for a payload of a full mtu plus 32 bytes: at mtu 1420, s4 may be at most
    // 64083.
    uint64_t size = uint64_t(s[k]) + (k == 3 ? uint64_t(mtu) + kTransportMinSize : kSizes[k]);
    if (size > 65535) return base::Errorf("{} does not fit one datagram", kPads[k]);
  }
  return {};
}

}  // namespace awg
