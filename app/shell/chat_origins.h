// The chat-widget origins the page may embed: the canonical "https://" origin
// of a URL, the page's list read and checked, and the kept list that the
// navigation policy asks and the page replaces.
//
//   ChatWidgetOrigins origins(defaults, {"https://chat.example.com"});
//   origins.contains("https://chat.example.com");      // first use reads the defaults
//   origins.set(json::array({"https://a.example.com/"}));
//
// Thread-safety: a ChatWidgetOrigins is used on the main thread only; the
// free functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/netext/defaults.h"

namespace appshell {

inline constexpr const char* kChatWidgetOriginsKey = "roskaChatWidgetOrigins";

// The host rule of an origin: lower-case letters, digits, '-' and '.',
// at least two labels of 1 to 63 units, none beginning or ending with '-',
// the last beginning with a letter, 253 units at most.
bool isValidOriginHost(std::string_view host);

// "https://" and the lower-cased host, with ":port" when a port other than
// 443 is given; nullopt for other schemes, a user or password, a host that
// fails the rule and a port outside 1..65535.
std::optional<std::string> httpsOrigin(std::string_view url);

// The origins of a page's list: at most 64 elements looked at, at most 8
// origins, each once, in the page's order; anything else gives none.
std::vector<std::string> parseChatWidgetOrigins(const nlohmann::json& value);

class ChatWidgetOrigins {
 public:
  ChatWidgetOrigins(netext::UserDefaultsPtr defaults, std::vector<std::string> builtIn);

  // The effective list (read from the defaults on first use).
  const std::vector<std::string>& list();
  bool contains(const std::string& origin);
  // Stores the page's list (or removes it when it gives none) and makes
  // it the kept list; returns the effective list.
  std::vector<std::string> set(const nlohmann::json& value);

 private:
  netext::UserDefaultsPtr defaults_;
  std::vector<std::string> builtIn_;
  std::optional<std::vector<std::string>> kept_;
};

}  // namespace appshell
