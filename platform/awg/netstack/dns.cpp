/*
 * Encodes one question into wire format and walks a reply section by section to collect its
 * addresses. In ParseAnswer a single running offset carries the position: skipName moves it past
 * names, and the fixed fields and record data move it on, with the message length checked before
 * they are read. State lives in locals, so calls don't depend on each other.
 */
#include "platform/awg/netstack/dns.h"

namespace awg::dns {
namespace {

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// Skips a name at `off`; false when it runs out of the message.
bool skipName(std::span<const uint8_t> m, size_t& off) {
  while (off < m.size()) {
    uint8_t len = m[off];
    if (len == 0) {
      off++;
      return true;
    }
    // A compression pointer takes two bytes and ends the name, so it is stepped over, not
    // followed: at offset 34 it moves `off` to 36.
    if ((len & 0xC0) == 0xC0) {
      if (off + 2 > m.size()) return false;
      off += 2;
      return true;
    }
    if (len & 0xC0) return false;
    // This may land past the end; the loop condition then fails and the name is refused.
    off += 1 + len;
  }
  return false;
}

}  // namespace

base::Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return base::NewError("invalid DNS name");
  // 0x01 in the third byte asks for recursion; the later 1 is the question count.
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  // `<=` gives an empty last label its turn, so "a.." (one dot stripped above) is refused.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return base::NewError("invalid DNS name");
    q.push_back(uint8_t(len));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(uint8_t(qtype >> 8));
  q.push_back(uint8_t(qtype));
  q.push_back(0);
  q.push_back(1);
  return q;
}

base::Result<std::vector<base::IPAddr>> ParseAnswer(std::span<const uint8_t> m, uint16_t id) {
  if (m.size() < 12) return base::NewError("short DNS message");
  if (be16(m.data()) != id) return base::NewError("DNS message for another query");
  if (!(m[2] & 0x80)) return base::NewError("DNS message is not a response");
  uint8_t rcode = m[3] & 0x0F;
  if (rcode == 3) return base::NewError("no such host");
  if (rcode != 0) return base::NewError("server misbehaving");
  size_t qd = be16(m.data() + 4), an = be16(m.data() + 6);
  size_t off = 12;
  for (size_t i = 0; i < qd; i++) {
    if (!skipName(m, off) || off + 4 > m.size()) return base::NewError("malformed DNS message");
    off += 4;
  }
  std::vector<base::IPAddr> out;
  for (size_t i = 0; i < an; i++) {
    if (!skipName(m, off) || off + 10 > m.size()) return base::NewError("malformed DNS message");
    uint16_t type = be16(m.data() + off), cls = be16(m.data() + off + 2);
    size_t rdlen = be16(m.data() + off + 8);
    off += 10;
    if (off + rdlen > m.size()) return base::NewError("malformed DNS message");
    if (cls == 1 && type == kTypeA && rdlen == 4) {
      out.push_back(base::IPAddr::V4(m[off], m[off + 1], m[off + 2], m[off + 3]));
    } else if (cls == 1 && type == kTypeAAAA && rdlen == 16) {
      out.push_back(base::IPAddr::V6(m.data() + off));
    }
    // Records of other types, such as CNAME, are passed over by length; a reply without addresses
    // gives an empty list, not an error.
    off += rdlen;
  }
  return out;
}

}  // namespace awg::dns
