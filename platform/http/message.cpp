#include "platform/http/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace http {
namespace {

bool tokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string Header::CanonicalKey(std::string_view key) {
  std::string out(key);
  if (!ValidToken(key)) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view key, std::string value) {
  std::string k = CanonicalKey(key);
  for (auto& e : entries_) {
    if (e.first == k) {
      e.second.push_back(std::move(value));
      return;
    }
  }
  entries_.push_back({std::move(k), {std::move(value)}});
}

void Header::Set(std::string_view key, std::string value) {
  std::string k = CanonicalKey(key);
  for (auto& e : entries_) {
    if (e.first == k) {
      e.second = {std::move(value)};
      return;
    }
  }
  entries_.push_back({std::move(k), {std::move(value)}});
}

std::string Header::Get(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (const auto& e : entries_) {
    if (e.first == k && !e.second.empty()) return e.second.front();
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::string k = CanonicalKey(key);
  for (const auto& e : entries_) {
    if (e.first == k) return e.second;
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  std::string k = CanonicalKey(key);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == k; });
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalKey(key);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == k; }),
                 entries_.end());
}

base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                 std::optional<std::string> body) {
  Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  if (!ValidToken(req.method)) return base::NewError(fmt::format("invalid method {}", Quote(req.method)));
  auto u = ParseURL(url);
  if (!u) return u.error();
  req.url = std::move(*u);
  req.body = std::move(body);
  req.ctx = ctx;
  return req;
}

ReadAllResult ReadAll(Body& body, size_t limit) {
  ReadAllResult out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    if (r.n > 0) {
      size_t room = limit - std::min(limit, out.data.size());
      if (r.n > room) {
        out.data.append(reinterpret_cast<const char*>(buf), room);
        out.err = base::NewError("http: response body too large");
        return out;
      }
      out.data.append(reinterpret_cast<const char*>(buf), r.n);
      continue;
    }
    if (r.err && !base::errors::Is(r.err, base::ErrEOF())) out.err = r.err;
    return out;
  }
}

}  // namespace http
