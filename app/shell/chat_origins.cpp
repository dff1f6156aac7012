/*
 * Turns URLs into canonical https origins and keeps the list of those that chat widgets may come
 * from. A page's list passes through parseChatWidgetOrigins, which uses httpsOrigin and its host
 * check on each element, so differently written URLs of one origin compare equal as text.
 * ChatWidgetOrigins loads the list on first use and then answers from kept_; set replaces both
 * kept_ and the stored value.
 */
#include "app/shell/chat_origins.h"

#include <algorithm>

#include "app/shell/url_text.h"
#include "platform/base/text.h"

namespace appshell {

namespace {

// Length in UTF-16 code units of UTF-8 text.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    // A lead byte from 0xF0 up starts a four-byte character, which takes a surrogate pair in
    // UTF-16. "é" counts 1, an emoji such as U+1F600 counts 2.
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string trimSpaceAndLineEnds(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

bool isValidOriginHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t labels = 0, start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A doubled or trailing dot shows up here as an empty label, so "example.com." is refused.
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isLetter(c) && !isDigit(c) && c != '-') return false;
    }
    ++labels;
    if (dot == std::string_view::npos) {
      // Only the last label gets here. Its first character must be a letter, which rules out IPv4
      // addresses such as 127.0.0.1.
      return labels >= 2 && isLetter(label.front());
    }
    start = dot + 1;
  }
}

std::optional<std::string> httpsOrigin(std::string_view url) {
  auto p = SplitUrl(url);
  if (!p || p->scheme != "https" || !p->hasAuthority) return std::nullopt;
  if (!p->user.empty() || p->hasPassword) return std::nullopt;
  if (p->host.empty()) return std::nullopt;
  // Lower-casing comes before the check, which accepts no capitals.
  std::string host = base::LowerASCII(p->host);
  if (!isValidOriginHost(host)) return std::nullopt;
  std::string origin = "https://" + host;
  if (p->port) {
    if (*p->port < 1 || *p->port > 65535) return std::nullopt;
    if (*p->port != 443) origin += ":" + std::to_string(*p->port);
  }
  return origin;
}

std::vector<std::string> parseChatWidgetOrigins(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (size_t i = 0; i < value.size() && i < 64 && out.size() < 8; ++i) {
    const auto& el = value[i];
    if (!el.is_string()) continue;
    std::string text = trimSpaceAndLineEnds(el.get<std::string>());
    if (text.empty() || utf16Length(text) > 255) continue;
    auto parts = SplitUrl(text);
    // httpsOrigin drops path, query and fragment without complaint, so they are refused here.
    if (!parts || parts->hasQuery || parts->hasFragment) continue;
    if (!parts->path.empty() && parts->path != "/") continue;
    auto origin = httpsOrigin(text);
    if (!origin || std::find(out.begin(), out.end(), *origin) != out.end()) continue;
    out.push_back(*origin);
  }
  return out;
}

ChatWidgetOrigins::ChatWidgetOrigins(netext::UserDefaultsPtr defaults, std::vector<std::string> builtIn)
    : defaults_(std::move(defaults)), builtIn_(std::move(builtIn)) {}

// The reference points into kept_, so a later set changes what it shows.
const std::vector<std::string>& ChatWidgetOrigins::list() {
  if (!kept_) {
    std::vector<std::string> stored;
    if (defaults_) {
      if (auto v = defaults_->Get(kChatWidgetOriginsKey)) stored = parseChatWidgetOrigins(*v);
    }
    kept_ = stored.empty() ? builtIn_ : stored;
  }
  return *kept_;
}

bool ChatWidgetOrigins::contains(const std::string& origin) {
  const auto& l = list();
  return std::find(l.begin(), l.end(), origin) != l.end();
}

std::vector<std::string> ChatWidgetOrigins::set(const nlohmann::json& value) {
  auto parsed = parseChatWidgetOrigins(value);
  if (!parsed.empty()) {
    if (defaults_) (void)defaults_->Set(kChatWidgetOriginsKey, parsed);
  } else {
    // With the key gone, the next launch starts from its own built-in list.
    if (defaults_) (void)defaults_->Remove(kChatWidgetOriginsKey);
    parsed = builtIn_;
  }
  kept_ = parsed;
  return parsed;
}

}  // namespace appshell
