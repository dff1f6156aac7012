// Small URL helpers of the shell: the parts of a URL text that the scheme
// handler, the page bridge and the navigation policy look at.
//
// Thread-safety: plain functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace appshell {

struct UrlParts {
  std::string scheme;    // lower-cased; empty when none
  bool hasAuthority = false;
  std::string user;      // userinfo before ':' (as written)
  bool hasPassword = false;
  std::string host;      // as written, without brackets
  std::optional<int> port;  // explicit port; -1 when present but not a number in range
  std::string path;      // percent-encoded, as written
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Splits an absolute URL; nullopt when the text has no scheme or holds
// control characters.
std::optional<UrlParts> SplitUrl(std::string_view url);

// Decodes %XX escapes once; nullopt for a malformed escape, a NUL byte or a
// result that is not UTF-8.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace appshell
