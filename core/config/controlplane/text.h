// Small text helpers shared by the control plane's files.
#pragma once

#include <string>
#include <string_view>

namespace config {

// `s` without white space at either end.
inline std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ASCII letters lowered.
inline std::string lowerASCII(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// 8-4-4-4-12 hexadecimal digits of either case, the whole text.
bool isHexUUID(std::string_view s);

}  // namespace config
