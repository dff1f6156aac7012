// DNS messages of the control plane's lookups: one-question queries in wire
// format and the parts of an answer the lookups read (response code,
// truncation, A addresses and TXT values, each in answer order).  Names are
// packed and unpacked by c-ares.
//
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config {

inline constexpr uint16_t kDNSTypeA = 1;
inline constexpr uint16_t kDNSTypeTXT = 16;

// A query for `name` (made fully qualified), class IN, recursion desired.
std::optional<std::string> dnsPackQuery(std::string_view name, uint16_t type, uint16_t id);

struct dnsAnswer {
  uint16_t id = 0;
  int rcode = 0;
  bool truncated = false;
  // Dotted-quad addresses of the A records, in order.
  std::vector<std::string> a;
  // One value per TXT record with at least one string: its strings joined.
  std::vector<std::string> txt;
};
// None when the bytes are not a DNS response.
std::optional<dnsAnswer> dnsParseAnswer(std::string_view msg);

}  // namespace config
