/*
 * Builds a usage reporter from a config node and runs it. NewReporterParser registers
 * parseHTTPReporter for "http" nodes; it checks the node, wires an HTTP client to the given dialer
 * and, when asked, to a cookie file, and stores a request-building closure in the HTTPReporter.
 * Run calls Report straight away and then on each tick, and Report sends a fresh request from that
 * closure. Parse errors go back to the caller, while Run only logs the errors of Report.
 */
#include "core/reporting/reporter.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <map>
#include <vector>

#include "core/config/model/type_parser.h"
#include "core/configyaml/decode.h"
#include "core/useragent/useragent.h"
#include "platform/base/log.h"
#include "platform/base/timer.h"
#include "platform/http/cookiejar.h"
#include "platform/http/transport.h"

namespace reporting {
namespace {

using configyaml::ConfigNode;

// Fields ties config keys to members for MapToAny. Lower-case keys such as "url" match these
// names, and a key that has no field makes the node fail.
struct HTTPRequestConfig {
  std::string URL;
  std::string Method;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
  static auto ConfigFields() {
    return configyaml::Fields("HTTPRequestConfig", configyaml::Field("URL", &HTTPRequestConfig::URL),
                              configyaml::Field("Method", &HTTPRequestConfig::Method),
                              configyaml::Field("Headers", &HTTPRequestConfig::Headers),
                              configyaml::Field("Body", &HTTPRequestConfig::Body));
  }
};

struct HTTPReporterConfig {
  HTTPRequestConfig Request;
  std::string Interval;
  bool Enable_Cookies = false;
  static auto ConfigFields() {
    return configyaml::Fields("HTTPReporterConfig", configyaml::Field("Request", &HTTPReporterConfig::Request),
                              configyaml::Field("Interval", &HTTPReporterConfig::Interval),
                              configyaml::Field("Enable_Cookies", &HTTPReporterConfig::Enable_Cookies));
  }
};

// Creates `dir` and its missing parents with `mode`; folders that exist are
// left as they are.
base::Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::SysErr("mkdir " + dir, ENOTDIR);
  }
  // The parent is made first, since mkdir creates one level only. Trailing slashes are skipped: in
  // "/a/b/c/" the last other character is at 5, the slash before it at 4, so the parent is "/a/b".
  // A slash at 0, or none, leaves no parent to make and ends the recursion.
  size_t slash = dir.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST is accepted because another process may make the folder between the stat above and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::SysErr("mkdir " + dir, errno);
  return {};
}

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The URL for the log: without user information.
std::string loggableURL(const http::URL& u) {
  http::URL shown = u;
  shown.userinfo.clear();
  return shown.String();
}

base::Result<ReporterPtr> parseHTTPReporter(const std::string& cookieFile, const StreamDialFunc& dialer,
                                            const ConfigNode& node) {
  HTTPReporterConfig cfg;
  if (auto err = configyaml::MapToAny(node, cfg)) return base::Wrap("invalid config format", err);

  // Only a check: the parsed value is not used again, as NewRequest gets the URL text. It makes a
  // bad URL fail at parse time and not at the first report.
  auto collector = http::ParseURL(cfg.Request.URL);
  if (!collector) return base::Wrap("failed to parse the report collector URL", collector.error());

  http::TransportOptions topts;
  auto netDial = NewReporterDialContext(dialer);
  topts.dial = [netDial](const base::Context& ctx, std::string_view address) { return netDial(ctx, "tcp", address); };
  http::ClientOptions copts;
  copts.transport = std::make_shared<http::Transport>(std::move(topts));

  if (cfg.Enable_Cookies) {
    // Wrapping ErrUnsupported lets a "first-supported" node pass over this option and try the
    // next, where a plain error would end its search.
    if (cookieFile.empty()) return base::Wrap("cookies filename is required for cookies", base::ErrUnsupported());
    if (auto err = mkdirAll(dirOf(cookieFile), 0700)) {
      return base::NewError(fmt::format("failed to create service data directory: {}", err.Text()));
    }
    auto jar = http::PersistentCookieJar::Open(cookieFile);
    if (!jar) return base::Wrap("failed to open the cookie store", jar.error());
    copts.jar = *jar;
  }

  auto reporter = std::make_shared<HTTPReporter>();
  reporter->HttpClient = std::make_shared<http::Client>(std::move(copts));
  reporter->NewRequest = [req = cfg.Request]() -> base::Result<http::Request> {
    std::optional<std::string> body;
    if (!req.Body.empty()) body = req.Body;
    // The background context keeps the request independent of the context given to Run, so the
    // first report goes out even when the session has already ended.
    auto r = http::NewRequest(base::Context::Background(), req.Method.empty() ? "POST" : req.Method, req.URL,
                              std::move(body));
    if (!r) return r.error();
    for (const auto& [name, values] : req.Headers) {
      // Del first makes the configured values replace whatever NewRequest set under that name; Add
      // then keeps several values in their order. An empty list just removes the header.
      r->header.Del(name);
      for (const auto& v : values) r->header.Add(name, v);
    }
    return r;
  };

  if (!cfg.Interval.empty()) {
    auto d = ParseDuration(cfg.Interval);
    if (!d) return base::Wrap("failed to parse interval", d.error());
    // Negative values and "0" fail here as well, so the parser leaves Interval at zero only for an
    // empty text.
    if (*d < base::hours(1)) return base::NewError("interval must be at least 1h");
    reporter->Interval = *d;
  }
  return ReporterPtr(reporter);
}

}  // namespace

NetworkDialFunc NewReporterDialContext(StreamDialFunc dialer) {
  return [dialer = std::move(dialer)](const base::Context& ctx, std::string_view network,
                                      std::string_view address) -> base::Result<base::StreamConnPtr> {
    // A prefix test, so "tcp4" and "tcp6" pass too. The network name itself is not handed on to
    // dialer.
    if (network.substr(0, 3) == "tcp") return dialer(ctx, address);
    return base::NewError(fmt::format("protocol not supported: {}", network));
  };
}

std::shared_ptr<configyaml::TypeParser<ReporterPtr>> NewReporterParser(std::string cookieFile,
                                                                        StreamDialFunc dialer) {
  auto parser = config::newTypeParser<ReporterPtr>(
      [](const base::Context&, const ConfigNode&) -> base::Result<ReporterPtr> {
        return base::NewError("parser not specified");
      },
      "Reporter");
  parser->RegisterSubParser("http", [cookieFile = std::move(cookieFile), dialer = std::move(dialer)](
                                        const base::Context&, const ConfigNode& node) {
    return parseHTTPReporter(cookieFile, dialer, node);
  });
  return parser;
}

void HTTPReporter::Run(const base::Context& ctx) {
  if (auto err = Report()) slog::Warn("Failed to report", "err", err);
  if (Interval <= base::Duration::zero()) return;
  base::Ticker ticker(Interval);
  while (ticker.Wait(ctx.Done())) {
    // A tick may come together with the end of the session; this check keeps it from sending one
    // more report.
    if (ctx.IsDone()) break;
    if (auto err = Report()) slog::Warn("Failed to report", "err", err);
  }
  ticker.Stop();
}

base::Error HTTPReporter::Report() {
  auto req = NewRequest();
  if (!req) return base::Wrap("failed to create request", req.error());
  req->close = true;
  req->header.Add("User-Agent", useragent::GetVestrelUserAgent());
  slog::Debug("Sending report", "url", loggableURL(req->url));
  auto resp = HttpClient->Do(std::move(*req));
  if (!resp) return base::Wrap("failed to send report", resp.error());
  (*resp)->body->Close();
  int code = (*resp)->statusCode;
  if (code < 200 || code > 299) return base::NewError(fmt::format("report failed with status code {}", code));
  return {};
}

// Adds up number-and-unit pairs in nanoseconds and applies the sign once at the end, so a sign may
// stand only in front. "1h30m" gives 1 * 3600e9, then 30 * 60e9, in total 5400e9 ns.
base::Result<base::Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return base::NewError(fmt::format("time: invalid duration {}", http::Quote(orig))); };
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is cut off, so "-0" and "+0" pass as well.
  if (s == "0") return base::Duration::zero();
  if (s.empty()) return invalid();
  static const std::vector<std::pair<std::string_view, long double>> kUnits = {
      {"ns", 1.0L}, {"us", 1e3L}, {"\xC2\xB5s", 1e3L}, {"\xCE\xBCs", 1e3L},
      {"ms", 1e6L}, {"s", 1e9L},  {"m", 60e9L},        {"h", 3600e9L}};
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  long double total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || isDigit(s.front()))) return invalid();
    long double v = 0;
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) v = v * 10 + (s[i++] - '0');
    bool pre = i > 0;
    bool post = false;
    long double frac = 0;
    // frac collects the digits as a whole number and scale the matching power of ten: "1.5h" gives
    // 5 / 10, so 1.5 * 3600e9 = 5400e9 ns.
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 1;
      size_t start = i;
      while (i < s.size() && isDigit(s[i])) {
        frac = frac * 10 + (s[i++] - '0');
        scale *= 10;
      }
      post = i > start;
      frac /= scale;
    }
    // At least one side of the point needs a digit: ".5s" and "1.s" pass, ".h" does not.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, whatever the characters are. In "1h-2m" it is
    // therefore "h-", which fails as an unknown unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return base::NewError(fmt::format("time: missing unit in duration {}", http::Quote(orig)));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult = -1;
    for (const auto& [name, m] : kUnits) {
      if (name == unit) mult = m;
    }
    if (mult < 0) {
      return base::NewError(
          fmt::format("time: unknown unit {} in duration {}", http::Quote(unit), http::Quote(orig)));
    }
    total += (v + frac) * mult;
    // Tested after each pair, before the conversion to int64: "99999999999h" comes to about 3.6e23
    // ns, far past the limit of about 9.2e18.
    if (total > 9.223372036854775807e18L) return invalid();
  }
  auto ns = static_cast<int64_t>(std::llround(static_cast<double>(total)));
  return std::chrono::duration_cast<base::Duration>(std::chrono::nanoseconds(neg ? -ns : ns));
}

}  // namespace reporting
