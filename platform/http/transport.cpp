/*
 * Performs one HTTP/1.1 request on a connection of its own and returns the response with a body
 * that streams from that connection. RoundTrip formats and checks the request head before it
 * dials, adds TLS for https, then wraps the stream in an Exchange and sends head and body.
 * readResponse parses the status and fields and moves the Exchange into the body class that fits
 * the framing: chunked, counted, or ended by close. From then on the body owns the connection and
 * closes it at its end, on an error, or when it is closed or destroyed.
 */
#include "platform/http/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>

#include <openssl/evp.h>

#include "platform/base/sysnet.h"
#include "platform/http/tls.h"
#include "platform/base/text.h"

namespace http {
namespace {


std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result is a view into the argument, so the underlying string must outlive it.
  return s;
}

// Header fields the transport writes itself.
bool transportOwned(std::string_view key) {
  // A caller's copy of these could contradict the framing and the Host line that WriteRequestHead
  // produces.
  return key == "Host" || key == "Content-Length" || key == "Connection" || key == "Transfer-Encoding";
}

// The connection of one exchange: a read buffer over the stream, the watch
// that closes the stream when the context ends, and the context whose error
// explains a failure.
class Exchange {
 public:
  Exchange(base::StreamConnPtr conn, base::Context ctx) : conn_(std::move(conn)), ctx_(std::move(ctx)) {
    buf_.resize(16 * 1024);
    auto conn2 = conn_;
    // The callback holds its own copy of the stream pointer instead of `this`, so it never touches
    // the Exchange's members. The error that the close provokes is turned into the context's error
    // by Explain.
    stopWatch_ = base::AfterFunc(ctx_, [conn2] { conn2->Close(); });
  }
  ~Exchange() { Close(); }

  void Close() {
    // Bodies close the exchange at their end, in Close() and again through the destructor;
    // once_flag makes the later calls do nothing.
    std::call_once(closed_, [this] {
      if (stopWatch_) stopWatch_();
      conn_->Close();
    });
  }

  // A failure of the stream, explained by the context when it has ended.
  base::Error Explain(const base::Error& err) const {
    if (ctx_.IsDone()) return ctx_.Err();
    return err;
  }

  base::Error Write(std::string_view data) {
    auto r = conn_->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    return r.err ? Explain(r.err) : base::Error();
  }

  // One line without its CRLF (a bare LF is accepted).  `budget` is
  // reduced by the bytes consumed; running out gives `tooLong`.
  base::Result<std::string> ReadLine(size_t& budget, const base::Error& tooLong) {
    std::string line;
    for (;;) {
      if (pos_ == end_) {
        if (auto err = fill()) {
          // An end of stream before any byte stays a plain EOF, so callers can tell "nothing came"
          // from a line cut in the middle.
          if (base::errors::Is(err, base::ErrEOF()) && !line.empty()) return Explain(base::ErrUnexpectedEOF());
          return err;
        }
      }
      const uint8_t* start = buf_.data() + pos_;
      const uint8_t* nl = static_cast<const uint8_t*>(std::memchr(start, '\n', end_ - pos_));
      // The line ending counts against the budget: "OK\r\n" costs 4. The check comes before the
      // append, so a line without an end cannot grow past the budget.
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : end_ - pos_;
      if (take > budget) return tooLong;
      budget -= take;
      line.append(reinterpret_cast<const char*>(start), take);
      pos_ += take;
      if (nl) {
        line.pop_back();
        // Only one CR is removed; a second one stays part of the line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
    }
  }

  // Reads up to buf.size() bytes (buffered bytes first).
  base::IoResult Read(std::span<uint8_t> out) {
    if (pos_ == end_) {
      // With nothing buffered and a destination at least as large as the buffer, reading straight
      // into it saves a copy.
      if (out.size() >= buf_.size()) {
        auto r = conn_->Read(out);
        if (r.err && !base::errors::Is(r.err, base::ErrEOF())) r.err = Explain(r.err);
        return r;
      }
      if (auto err = fill()) return {0, err};
    }
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  // Call this only when the buffer is used up, since it resets both positions and would drop
  // unread bytes. EOF is returned unexplained because callers test for it.
  base::Error fill() {
    pos_ = end_ = 0;
    auto r = conn_->Read(buf_);
    if (r.n == 0) {
      if (base::errors::Is(r.err, base::ErrEOF())) return base::ErrEOF();
      // A read that gives neither bytes nor an error becomes an error here, otherwise ReadLine
      // would loop without progress.
      return Explain(r.err ? r.err : base::ErrUnexpectedEOF());
    }
    end_ = r.n;
    return {};
  }

  base::StreamConnPtr conn_;
  base::Context ctx_;
  std::function<bool()> stopWatch_;
  std::once_flag closed_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Where the framing promises more data, a plain EOF would make a truncated body look complete.
base::Error eofInBody(const base::Error& err) {
  return base::errors::Is(err, base::ErrEOF()) ? base::ErrUnexpectedEOF() : err;
}

// readResponse has already closed the exchange when it creates this, so there is nothing to
// release.
class EmptyBody : public Body {
 public:
  base::IoResult Read(std::span<uint8_t>) override { return {0, base::ErrEOF()}; }
  base::Error Close() override { return {}; }
};

// Shared behaviour of the bodies that read from an exchange.
class ExchangeBody : public Body {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> ex) : ex_(std::move(ex)) {}
  ~ExchangeBody() override { ExchangeBody::Close(); }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    // Set before the stream is closed, so a Read that fails because of this close reports
    // ErrClosed. `ex_` is kept rather than reset, because such a Read may still be using it.
    closed_ = true;
    if (ex_) ex_->Close();
    return {};
  }

 protected:
  // Runs `fn` unless the body was closed; a finished body releases its
  // connection at once.
  base::IoResult guarded(std::span<uint8_t> buf, const std::function<base::IoResult(std::span<uint8_t>)>& fn) {
    // Closed wins over finished: after Close() even a body that had reached its end reports
    // ErrClosed.
    if (closed_) return {0, base::ErrClosed()};
    if (done_) return {0, doneErr_};
    auto r = fn(buf);
    // Only an error without bytes finishes the body. It is stored, so later reads repeat it
    // without touching the closed exchange.
    if (r.n == 0 && r.err) {
      done_ = true;
      doneErr_ = r.err;
      if (closed_) doneErr_ = base::ErrClosed();
      ex_->Close();
      return {0, doneErr_};
    }
    return r;
  }
  std::unique_ptr<Exchange> ex_;

 private:
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  bool done_ = false;
  base::Error doneErr_;
};

class LengthBody : public ExchangeBody {
 public:
  // `n` must not be negative, since Read casts the remainder to unsigned; readResponse picks this
  // class only for lengths of zero or more.
  LengthBody(std::unique_ptr<Exchange> ex, int64_t n) : ExchangeBody(std::move(ex)), left_(n) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    return guarded(buf, [this](std::span<uint8_t> b) -> base::IoResult {
      if (left_ == 0) return {0, base::ErrEOF()};
      // With 10 bytes left and a 4096-byte buffer, only 10 are requested, so bytes after the
      // declared length never reach the caller.
      if (b.size() > static_cast<uint64_t>(left_)) b = b.first(static_cast<size_t>(left_));
      auto r = ex_->Read(b);
      if (r.n == 0) return {0, eofInBody(r.err)};
      left_ -= static_cast<int64_t>(r.n);
      return {r.n, {}};
    });
  }

 private:
  int64_t left_;
};

class CloseDelimitedBody : public ExchangeBody {
 public:
  using ExchangeBody::ExchangeBody;
  base::IoResult Read(std::span<uint8_t> buf) override {
    // EOF is the regular end here and passes through unchanged, so an early close by the server
    // cannot be told from a complete body.
    return guarded(buf, [this](std::span<uint8_t> b) { return ex_->Read(b); });
  }
};

class ChunkedBody : public ExchangeBody {
 public:
  using ExchangeBody::ExchangeBody;
  base::IoResult Read(std::span<uint8_t> buf) override {
    return guarded(buf, [this](std::span<uint8_t> b) -> base::IoResult {
      // For "5\r\nhello\r\n0\r\n\r\n" the first read takes size 5 and can return "hello"; the next
      // consumes the CRLF after it, reads size 0, then the empty trailer line, and reports EOF.
      // One call returns data from at most one chunk.
      if (left_ == 0) {
        if (started_) {
          // The CRLF that ends the previous chunk's data.
          if (auto err = expectEmptyLine()) return {0, err};
        }
        started_ = true;
        auto size = readChunkSize();
        if (!size) return {0, size.error()};
        left_ = *size;
        if (left_ == 0) {
          // Trailer fields are read and dropped.
          for (;;) {
            size_t budget = 64 * 1024;
            auto line = ex_->ReadLine(budget, malformed());
            // The body is complete only after the empty line that closes the trailer, so an end of
            // stream before it is an error.
            if (!line) return {0, eofInBody(line.error())};
            if (line->empty()) break;
          }
          return {0, base::ErrEOF()};
        }
      }
      if (b.size() > left_) b = b.first(left_);
      auto r = ex_->Read(b);
      if (r.n == 0) return {0, eofInBody(r.err)};
      left_ -= r.n;
      return {r.n, {}};
    });
  }

 private:
  static base::Error malformed() { return base::NewError("malformed chunked encoding"); }

  base::Error expectEmptyLine() {
    // Two bytes are just enough for a CRLF. Surplus chunk data either exceeds the budget or gives
    // a non-empty line, and both are reported as malformed.
    size_t budget = 2;
    auto line = ex_->ReadLine(budget, malformed());
    if (!line) return eofInBody(line.error());
    if (!line->empty()) return malformed();
    return {};
  }

  base::Result<size_t> readChunkSize() {
    size_t budget = 4096;
    auto line = ex_->ReadLine(budget, malformed());
    if (!line) return eofInBody(line.error());
    std::string_view s = *line;
    // Chunk extensions are ignored: "1A;name=x" is read as hex 1A, which is 26.
    if (size_t semi = s.find(';'); semi != std::string_view::npos) s = s.substr(0, semi);
    s = trimOWS(s);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The number must fill the whole text, so "5x" and "0x5" fail. Values beyond 64 bits are
    // caught by `ec`, and those above 2^62 by the last test.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > (uint64_t(1) << 62)) return malformed();
    return static_cast<size_t>(v);
  }

  size_t left_ = 0;
  bool started_ = false;
};

base::Error malformedResponse(std::string_view line) {
  return base::NewError(fmt::format("malformed HTTP response {}", Quote(line)));
}

// Parses "HTTP/1.x SSS reason".
base::Error parseStatusLine(const std::string& line, Response& resp) {
  // "HTTP/1.1 200 OK" gives proto "HTTP/1.1", statusCode 200 and status "200 OK", so the status
  // text keeps the number.
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return malformedResponse(line);
  resp.proto = line.substr(0, sp);
  if (resp.proto != "HTTP/1.1" && resp.proto != "HTTP/1.0") return malformedResponse(line);
  std::string_view rest = std::string_view(line).substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view code = rest.substr(0, 3);
  // Exactly three digits must be followed by a space or the end: "2000" is refused because its
  // fourth character is a digit. A code such as 099 passes here and fails the range check below.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (rest.size() > 3 && rest[3] != ' ')) {
    return base::NewError(fmt::format("malformed HTTP status code {}", Quote(code)));
  }
  resp.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (resp.statusCode < 100) return base::NewError(fmt::format("malformed HTTP status code {}", Quote(code)));
  resp.status = std::string(rest);
  return {};
}

base::Result<int64_t> parseContentLength(const std::vector<std::string>& values) {
  // -1 means the field is absent, which readResponse takes as a body that runs until the
  // connection closes.
  if (values.empty()) return int64_t{-1};
  std::string first(trimOWS(values.front()));
  for (const auto& v : values) {
    // Repeats are tolerated only when their text is identical: "5" and "5" give 5, while "5" and
    // "05" are an error.
    if (trimOWS(v) != first) return base::NewError("http: message cannot contain multiple Content-Length headers");
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(first.data(), first.data() + first.size(), n, 10);
  if (first.empty() || ec != std::errc() || p != first.data() + first.size() || n < 0 || first[0] == '+' ||
      first[0] == '-') {
    return base::NewError(fmt::format("bad Content-Length {}", Quote(first)));
  }
  return n;
}

base::Result<ResponsePtr> readResponse(std::unique_ptr<Exchange> ex, const Request& req, size_t maxHeaderBytes) {
  auto resp = std::make_unique<Response>();
  // One budget covers the final header and any interim responses before it, so a server cannot
  // gain room by sending 1xx responses first. On each error return `ex` is destroyed, which closes
  // the connection.
  base::Error tooLong = base::NewError(fmt::format("server response headers exceeded {} bytes; aborted", maxHeaderBytes));
  size_t budget = maxHeaderBytes;
  for (int interim = 0;; ++interim) {
    auto line = ex->ReadLine(budget, tooLong);
    // EOF here means that the server closed before sending a status line; inside the fields below
    // it becomes an unexpected EOF.
    if (!line) return line.error();
    // Drops the fields of a preceding 1xx response, so they do not mix with the final ones.
    resp->header = Header();
    if (auto err = parseStatusLine(*line, *resp)) return err;
    for (;;) {
      auto h = ex->ReadLine(budget, tooLong);
      if (!h) return base::errors::Is(h.error(), base::ErrEOF()) ? base::ErrUnexpectedEOF() : h.error();
      if (h->empty()) break;
      size_t colon = h->find(':');
      if (colon == std::string::npos || !ValidToken(std::string_view(*h).substr(0, colon))) {
        return base::NewError(fmt::format("malformed MIME header line: {}", Quote(*h)));
      }
      resp->header.Add(std::string_view(*h).substr(0, colon), std::string(trimOWS(std::string_view(*h).substr(colon + 1))));
    }
    if (resp->statusCode >= 200) break;
    if (resp->statusCode == 101) return base::NewError("unexpected 101 response to a request that asked no upgrade");
    // `interim` starts at 0, so five informational responses are accepted and the sixth fails.
    if (interim >= 5) return base::NewError("too many 1xx informational responses");
  }

  int code = resp->statusCode;
  // HTTP gives these responses no body, whatever their fields say. For HEAD the declared length is
  // still reported, -1 if absent and 0 if it cannot be parsed.
  if (req.method == "HEAD" || code == 204 || code == 304) {
    auto cl = parseContentLength(resp->header.Values("Content-Length"));
    resp->contentLength = (cl && req.method == "HEAD") ? *cl : 0;
    ex->Close();
    resp->body = std::make_unique<EmptyBody>();
    return resp;
  }
  // Transfer-Encoding takes precedence over Content-Length, which is removed so that the caller
  // sees no length that contradicts the chunked framing.
  auto te = resp->header.Values("Transfer-Encoding");
  if (!te.empty()) {
    // A list such as "gzip, chunked" is refused, since ChunkedBody undoes only the chunking.
    if (te.size() != 1 || base::LowerASCII(trimOWS(te.front())) != "chunked") {
      return base::NewError(fmt::format("unsupported transfer encoding: {}", Quote(te.front())));
    }
    resp->header.Del("Content-Length");
    resp->contentLength = -1;
    resp->body = std::make_unique<ChunkedBody>(std::move(ex));
    return resp;
  }
  auto cl = parseContentLength(resp->header.Values("Content-Length"));
  if (!cl) return cl.error();
  resp->contentLength = *cl;
  if (*cl >= 0) {
    resp->body = std::make_unique<LengthBody>(std::move(ex), *cl);
  } else {
    resp->body = std::make_unique<CloseDelimitedBody>(std::move(ex));
  }
  return resp;
}

// "user:password" from the URL's user information (percent escapes
// decoded), base64-encoded.
std::string basicCredentials(std::string_view userinfo) {
  std::string plain;
  for (size_t i = 0; i < userinfo.size(); ++i) {
    // An incomplete or non-hex escape is kept literally. "me:p%40ss" becomes "me:p@ss".
    if (userinfo[i] == '%' && i + 2 < userinfo.size() && std::isxdigit(static_cast<unsigned char>(userinfo[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(userinfo[i + 2]))) {
      plain.push_back(static_cast<char>(std::stoi(std::string(userinfo.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      plain.push_back(userinfo[i]);
    }
  }
  // Basic credentials need the colon even without a password, so "me" is sent as "me:".
  if (plain.find(':') == std::string::npos) plain += ':';
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL:
  // 7 bytes need 12 + 1. The resize below cuts the NUL off.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

base::Result<std::string> WriteRequestHead(const Request& req) {
  if (!ValidToken(req.method)) return base::NewError(fmt::format("invalid method {}", Quote(req.method)));
  if (req.url.host.empty()) return base::NewError("http: no Host in request URL");
  // The host goes into the Host line unchanged, so a space or line break would corrupt the head,
  // and a URL delimiter would make it more than a host.
  for (unsigned char c : req.url.host) {
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == '@') {
      return base::NewError(fmt::format("http: invalid Host {}", Quote(req.url.host)));
    }
  }
  for (std::string_view part : {std::string_view(req.url.path), std::string_view(req.url.rawQuery)}) {
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) return base::NewError("http: invalid control character in URL");
    }
  }
  std::string target = req.url.RequestURI();
  // The target stands between two spaces on the request line, so a space inside it would split the
  // line wrongly. Non-ASCII bytes must arrive here already escaped.
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) return base::NewError(fmt::format("http: invalid request target {}", Quote(target)));
  }
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, target, req.url.host);
  // An Authorization field set by the caller wins over credentials in the URL.
  if (!req.url.userinfo.empty() && !req.header.Has("Authorization")) {
    head += "Authorization: Basic " + basicCredentials(req.url.userinfo) + "\r\n";
  }
  for (const auto& [key, values] : req.header.Entries()) {
    if (!ValidToken(key)) return base::NewError(fmt::format("invalid header field name {}", Quote(key)));
    if (transportOwned(key)) continue;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) return base::NewError(fmt::format("invalid header field value for {}", Quote(key)));
      head += fmt::format("{}: {}\r\n", key, v);
    }
  }
  // The length must equal the bytes RoundTrip appends after the head. A body that is present but
  // empty also gets "Content-Length: 0".
  if (req.body) {
    head += fmt::format("Content-Length: {}\r\n", req.body->size());
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // Methods that normally carry a body state the zero, so the server does not wait for one or
    // ask for a length.
    head += "Content-Length: 0\r\n";
  }
  // Connections are not reused, so the server is asked to close after answering, which also ends a
  // body that has no declared length. The empty line ends the head.
  head += "Connection: close\r\n\r\n";
  return head;
}

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {}

base::Result<ResponsePtr> Transport::RoundTrip(const Request& req) {
  const std::string& scheme = req.url.scheme;
  if (scheme != "http" && scheme != "https") {
    return base::NewError(fmt::format("unsupported protocol scheme {}", Quote(scheme)));
  }
  // Done before dialing, so an invalid request fails without opening a connection.
  auto head = WriteRequestHead(req);
  if (!head) return head.error();
  if (req.ctx.IsDone()) return req.ctx.Err();

  std::string port = req.url.Port();
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  std::string address = base::JoinHostPort(req.url.Hostname(), port);
  base::Result<base::StreamConnPtr> conn = opts_.dial ? opts_.dial(req.ctx, address) : base::DialTCP(req.ctx, address);
  // When the context has ended, its error is returned instead of the dial failure it may have
  // caused.
  if (!conn) return req.ctx.IsDone() ? req.ctx.Err() : conn.error();
  // A custom `tlsClient` replaces the built-in setup entirely; the roots, chain check and
  // handshake timeout from the options are not passed to it.
  if (scheme == "https" && opts_.tlsClient) {
    conn = opts_.tlsClient(req.ctx, *conn, req.url.Hostname());
    if (!conn) return conn.error();
  } else if (scheme == "https") {
    TLSClientConfig tls;
    tls.serverName = req.url.Hostname();
    tls.rootsPEM = opts_.tlsRootsPEM;
    tls.checkChain = opts_.tlsCheckChain;
    tls.handshakeTimeout = opts_.tlsHandshakeTimeout;
    conn = TLSClient(req.ctx, *conn, tls);
    if (!conn) return conn.error();
  }

  // From here the Exchange closes the stream when the context ends; the dial and TLS steps above
  // were given the context directly.
  auto ex = std::make_unique<Exchange>(*conn, req.ctx);
  std::string out = std::move(*head);
  // Head and body go out in one Write, and reading starts only after it has succeeded.
  if (req.body) out += *req.body;
  if (auto err = ex->Write(out)) return err;
  return readResponse(std::move(ex), req, opts_.maxResponseHeaderBytes);
}

}  // namespace http
