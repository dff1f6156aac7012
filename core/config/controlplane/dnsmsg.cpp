/*
 * Builds wire-format queries through c-ares and reads replies by walking their bytes directly. One
 * cursor runs through a reply: it starts after the fixed 12-byte header, steps over the questions
 * and then over the answer records, with the remaining length checked before bytes are read. A
 * reply that breaks off or contradicts its own lengths yields nothing at all, even when earlier
 * records were good.
 */
#include "core/config/controlplane/dnsmsg.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>

namespace config {
namespace {

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Skips a (possibly compressed) name at `p`; false when it is malformed.
bool skipName(const unsigned char* msg, size_t len, const unsigned char*& p) {
  char* name = nullptr;
  long enc = 0;
  // The encoded length, not the expanded one, moves the cursor: a name that is only a compression
  // pointer moves it 2 bytes.
  if (ares_expand_name(p, msg, static_cast<int>(len), &name, &enc) != ARES_SUCCESS) return false;
  ares_free_string(name);
  p += enc;
  return p <= msg + len;
}

}  // namespace

std::optional<std::string> dnsPackQuery(std::string_view name, uint16_t type, uint16_t id) {
  std::string fq(name);
  if (fq.empty() || fq.back() != '.') fq += '.';
  unsigned char* buf = nullptr;
  int len = 0;
  if (ares_create_query(fq.c_str(), ns_c_in, type, id, 1, &buf, &len, 0) != ARES_SUCCESS) return std::nullopt;
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  ares_free_string(buf);
  return out;
}

std::optional<dnsAnswer> dnsParseAnswer(std::string_view m) {
  const auto* msg = reinterpret_cast<const unsigned char*>(m.data());
  const size_t len = m.size();
  if (len < 12) return std::nullopt;
  if (!(msg[2] & 0x80)) return std::nullopt;  // not a response
  dnsAnswer out;
  out.id = be16(msg);
  out.truncated = msg[2] & 0x02;
  out.rcode = msg[3] & 0x0f;
  uint16_t qd = be16(msg + 4);
  uint16_t an = be16(msg + 6);
  const unsigned char* p = msg + 12;
  const unsigned char* end = msg + len;
  for (int i = 0; i < qd; ++i) {
    if (!skipName(msg, len, p) || end - p < 4) return std::nullopt;
    p += 4;
  }
  for (int i = 0; i < an; ++i) {
    if (!skipName(msg, len, p) || end - p < 10) return std::nullopt;
    uint16_t type = be16(p);
    uint16_t rdlen = be16(p + 8);
    p += 10;
    if (end - p < rdlen) return std::nullopt;
    const unsigned char* rd = p;
    if (type == kDNSTypeA && rdlen == 4) {
      out.a.push_back(fmt::format("{}.{}.{}.{}", rd[0], rd[1], rd[2], rd[3]));
    } else if (type == kDNSTypeTXT) {
      std::string value;
      // Tells a record without strings, which adds no value, from one holding a zero-length
      // string, which adds an empty value.
      bool any = false;
      // Each string is a length byte and its bytes: 02 "ab" 02 "cd" has rdlen 6, k goes 0, 3, 6
      // and the value is "abcd".
      for (size_t k = 0; k < rdlen;) {
        size_t n = rd[k];
        if (k + 1 + n > rdlen) return std::nullopt;
        value.append(reinterpret_cast<const char*>(rd + k + 1), n);
        any = true;
        k += 1 + n;
      }
      if (any) out.txt.push_back(std::move(value));
    }
    p += rdlen;
  }
  return out;
}

}  // namespace config
