// The usage reporter: an HTTP request that a provider's client config
// describes ("reporter" node), sent through the tunnel when a session starts
// and again at a fixed interval while it lasts.
//
//   auto parser = reporting::NewReporterParser(cookieFile, dialThroughClient);
//   auto reporter = parser->Parse(ctx, node);   // node of "$type" "http"
//   reporter->Run(sessionCtx);                  // reports until the session ends
//
// The "http" node:
//   request:         {url, method ("POST" when empty), headers (name -> list
//                    of values), body (none when empty)}
//   interval:        a duration such as "24h" or "90m", at least one hour;
//                    empty = report once per session
//   enable_cookies:  keep cookies in the service's cookie file
//
// Each report is a fresh request that asks the server to close the
// connection and carries the core's user agent after any configured
// "User-Agent" value.  Report errors are logged ("Failed to report") and
// never end the loop; parse errors fail the client build.
//
// Thread-safety: a reporter runs on one task; reports never overlap.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/configyaml/type_parser.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/base/time.h"
#include "platform/http/client.h"
#include "platform/http/message.h"

namespace reporting {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Reports until `ctx` ends.
  virtual void Run(const base::Context& ctx) = 0;
};
using ReporterPtr = std::shared_ptr<Reporter>;

class HTTPReporter : public Reporter {
 public:
  // Makes a fresh request for each report.
  std::function<base::Result<http::Request>()> NewRequest;
  // Zero: one report only.
  base::Duration Interval{0};
  std::shared_ptr<http::Client> HttpClient;

  void Run(const base::Context& ctx) override;
  // Sends one report.
  base::Error Report();
};

// A stream dial function: (context, "host:port") -> connection.
using StreamDialFunc = http::DialFunc;

// The reporter parser: "http" and "first-supported" are registered; any
// other node fails with "parser not specified".  `cookieFile` may be empty
// (then "enable_cookies" is refused); reports are dialled with `dialer`.
std::shared_ptr<configyaml::TypeParser<ReporterPtr>> NewReporterParser(std::string cookieFile,
                                                                        StreamDialFunc dialer);

// The dial step of the reporter's HTTP client: networks beginning with
// "tcp" go to `dialer`; others fail with "protocol not supported: <network>".
using NetworkDialFunc =
    std::function<base::Result<base::StreamConnPtr>(const base::Context&, std::string_view network,
                                                    std::string_view address)>;
NetworkDialFunc NewReporterDialContext(StreamDialFunc dialer);

// Parses a duration: decimal numbers with units ("ns", "us", "µs", "ms",
// "s", "m", "h"), which may be combined ("1h30m", "1.5h") and signed; "0"
// needs no unit.
base::Result<base::Duration> ParseDuration(std::string_view s);

}  // namespace reporting
