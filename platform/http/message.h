// HTTP messages: header fields, requests, responses and response bodies.
//
//   auto req = http::NewRequest(ctx, "POST", "http://collector.test/r", "payload");
//   req->header.Set("Content-Type", "text/plain");
//   auto resp = client.Do(std::move(*req));
//   if (resp) { auto all = (*resp)->ReadBody(1 << 20); }
//
// Header names are kept in their canonical form ("content-type" ->
// "Content-Type"); a name may carry several values, each written as its own
// header line.  Names and values are checked when the request is written:
// a name that is not a token, or a value with CR, LF or another control
// character (horizontal tab excepted), fails the request before a byte is
// sent.
//
// Thread-safety: messages are plain values owned by one thread; a Body is
// read by one thread, and Close may be called from any.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/conn.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/url.h"

namespace http {

class Header {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  // Appends a value to `key`'s values.
  void Add(std::string_view key, std::string value);
  // Replaces `key`'s values by one value.
  void Set(std::string_view key, std::string value);
  // The first value, or empty.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  const std::vector<Entry>& Entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // "content-type" -> "Content-Type"; a name that is not a token stays as
  // it is.
  static std::string CanonicalKey(std::string_view key);

 private:
  std::vector<Entry> entries_;
};

// A token (RFC 9110): the form of methods and header names.
bool ValidToken(std::string_view s);
// A header value without CR, LF, NUL or other control characters (HTAB is
// allowed).
bool ValidHeaderValue(std::string_view s);

struct Request {
  std::string method = "GET";
  URL url;
  Header header;
  // The body; a request without one sends none (POST, PUT and PATCH send
  // "Content-Length: 0").
  std::optional<std::string> body;
  base::Context ctx;
  // Ask the server to close the connection after this exchange.  The
  // client opens one connection per request and always closes it.
  bool close = false;
};

// Makes a request; an empty method means GET.  Errors: an invalid method
// (`invalid method "X"`) and URL parse errors.
base::Result<Request> NewRequest(const base::Context& ctx, std::string_view method, std::string_view url,
                                 std::optional<std::string> body = std::nullopt);

// The reason phrase of a status code ("Not Found" for 404), or "" for a
// code without one; for replies whose protocol carries no reason (HTTP/2).
std::string StatusText(int code);

// A response body: read until ErrEOF, then Close (which also releases the
// connection; a body dropped without Close is closed by its destructor).
class Body {
 public:
  virtual ~Body() = default;
  virtual base::IoResult Read(std::span<uint8_t> buf) = 0;
  virtual base::Error Close() = 0;
};

struct ReadAllResult {
  std::string data;  // what was read, also when `err` is set
  base::Error err;
};

// Reads `body` to its end; more than `limit` bytes fail with
// "http: response body too large" (with the first `limit` bytes kept).
ReadAllResult ReadAll(Body& body, size_t limit);

struct Response {
  std::string status;  // "200 OK"
  int statusCode = 0;
  std::string proto;  // "HTTP/1.1"
  Header header;
  // The Content-Length, or -1 when unknown (chunked or close-delimited).
  int64_t contentLength = -1;
  std::unique_ptr<Body> body;  // never null
  // The request that produced this response (the last hop of redirects).
  std::shared_ptr<const Request> request;

  ReadAllResult ReadBody(size_t limit) { return ReadAll(*body, limit); }
};
using ResponsePtr = std::unique_ptr<Response>;

// What sends one request and answers its response (no redirects, no
// cookies).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<ResponsePtr> RoundTrip(const Request& req) = 0;
};

// A stream dial function: (context, "host:port") -> connection.
using DialFunc = std::function<base::Result<base::StreamConnPtr>(const base::Context&, std::string_view)>;

}  // namespace http
