/*
 * Implements header fields, request construction, reason phrases and the bounded reading of a
 * body. The Header methods pass their key through CanonicalKey and then search the entry list in
 * order, so lookups ignore case for valid names. Add and Set keep one entry per name, which is why
 * a search can stop at the first match. NewRequest validates the method and URL only; header names
 * and values are stored here unchecked.
 */
#include "platform/http/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace http {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes from 0x80 up.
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
  // all_of is true for an empty range, so the empty string needs its own refusal.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be refused; after the
    // cast they pass. An empty value passes too.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string Header::CanonicalKey(std::string_view key) {
  std::string out(key);
  // An invalid name is left as given, so a later check still sees it as it was written. Such names
  // are compared with case.
  if (!ValidToken(key)) return out;
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // The letter after a '-' is raised and the others lowered: "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

// A new name goes to the end and a known one gains a value in place, so entries keep the order in
// which names first appeared.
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
      // Drops all earlier values but keeps the entry's position in the list.
      e.second = {std::move(value)};
      return;
    }
  }
  entries_.push_back({std::move(k), {std::move(value)}});
}

// A missing field and one whose first value is empty both give ""; Has tells them apart.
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
  // k is a copy of its own, so `key` may even view the name of the entry being erased.
  std::string k = CanonicalKey(key);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == k; }),
                 entries_.end());
}

base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                 std::optional<std::string> body) {
  Request req;
  req.method = method.empty() ? "GET" : std::string(method);
  // The method is checked before the URL, so when both are bad the method is the error reported.
  // Its case is kept: "get" stays "get".
  if (!ValidToken(req.method)) return base::NewError(fmt::format("invalid method {}", Quote(req.method)));
  auto u = ParseURL(url);
  if (!u) return u.error();
  req.url = std::move(*u);
  // No body and an empty body stay distinct: nullopt is passed on as nullopt, "" as a present body
  // of zero bytes.
  req.body = std::move(body);
  req.ctx = ctx;
  return req;
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Collects chunks of up to 16 KiB until a read brings no bytes. It does not close the body; that
// is left to the caller.
ReadAllResult ReadAll(Body& body, size_t limit) {
  ReadAllResult out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto r = body.Read(buf);
    if (r.n > 0) {
      // The bytes still allowed; min keeps the unsigned subtraction from wrapping. With a limit of
      // 10 and 8 held, room is 2: a read of 5 keeps 2 and fails, a read of 2 fits. A body of
      // exactly `limit` bytes therefore succeeds.
      size_t room = limit - std::min(limit, out.data.size());
      if (r.n > room) {
        out.data.append(reinterpret_cast<const char*>(buf), room);
        out.err = base::NewError("http: response body too large");
        return out;
      }
      out.data.append(reinterpret_cast<const char*>(buf), r.n);
      // An error that arrives together with bytes is not looked at here; the loop counts on the
      // next Read to report it.
      continue;
    }
    // ErrEOF is the normal end and leaves err unset; other errors are returned beside the data
    // read so far.
    if (r.err && !base::errors::Is(r.err, base::ErrEOF())) out.err = r.err;
    return out;
  }
}

}  // namespace http
