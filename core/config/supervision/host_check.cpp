/*
 * Decides whether a text is a plain host with an optional port. A leading bracket selects the IPv6
 * path; otherwise the text is split at its single colon, the port is checked, and the host must
 * pass as IPv4 or as a name.
 */
#include "core/config/supervision/host_check.h"

#include <arpa/inet.h>

#include <string>

namespace config {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Five digits at most keep the value at or below 99999, so the sum cannot overflow. Leading zeros
// are accepted within that length.
bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (!isDigit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool validIPv4(std::string_view s) {
  std::string t(s);
  in_addr a{};
  return inet_pton(AF_INET, t.c_str(), &a) == 1;
}

bool validHostName(std::string_view s) {
  // Only one final dot is dropped; "a.." leaves "a.", whose last label is empty and is refused.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  bool allNumeric = true;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAlnum(c) && c != '-') return false;
      if (!isDigit(c)) allNumeric = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // All-digit dotted names are address forms, which must pass as IPv4.
  return !allNumeric;
}

}  // namespace

bool isValidHostPort(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    std::string inner(s.substr(1, close - 1));
    in6_addr a{};
    if (inner.empty() || inet_pton(AF_INET6, inner.c_str(), &a) != 1) return false;
    // After the bracket comes either nothing or a colon with a port, so "[::1]x" is refused.
    std::string_view rest = s.substr(close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && validPort(rest.substr(1));
  }
  std::string_view host = s;
  size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    if (s.find(':', colon + 1) != std::string_view::npos) return false;  // bare IPv6 or junk
    host = s.substr(0, colon);
    if (!validPort(s.substr(colon + 1))) return false;
  }
  return validIPv4(host) || validHostName(host);
}

}  // namespace config
