// The client: what the extension builds from a tunnel's provider client
// config, and what the tunnel and the connectivity check dial through.
//
//   ClientConfig cfg;                                  // DataDir, TransportParser
//   NewClientResult r = cfg.New(serviceID, yamlText);
//   if (r.Error) ...                                   // a PlatformError record
//   r.Client->StartSession();
//   auto conn = r.Client->DialStream(ctx, "example.test:443");
//   auto sock = r.Client->ListenPacket(ctx);
//   r.Client->EndSession();
//
// The provider client config is YAML (or JSON):
//   transport: <transport node>   parsed by the "$type" transport registry
//   reporter:  <reporter node>    optional usage reporter
// Other keys are not read.  The transport must tunnel both TCP and UDP.
//
// Failures of New (code ERR_INVALID_CONFIG unless noted; cause = the
// underlying error as a PlatformError):
//   config is not valid YAML              the text does not decode
//   unsupported config                    the transport kind is not supported
//                                         (base::ErrUnsupported() in the chain)
//   failed to create transport            any other transport failure
//   transport must tunnel TCP traffic     direct stream dialer (no cause)
//   transport must tunnel UDP traffic     direct packet listener (no cause)
//   invalid reporter config               the reporter node was refused
//   panic building client: <panic>\n<stack>   ERR_INTERNAL_ERROR, no cause
//
// Thread-safety: New may run on any thread; a Client may be used from any
// number of threads.  StartSession and EndSession are called in that order
// by the tunnel.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config/transport/provider.h"
#include "core/config/transport/transport.h"
#include "core/configyaml/type_parser.h"
#include "core/platerrors/platform_error.h"
#include "core/reporting/reporter.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace vestrel {

class Client : public config::PacketSocketListener, public std::enable_shared_from_this<Client> {
 public:
  Client(config::StreamDialerPtr streamDialer, config::PacketListenerPtr packetListener);
  ~Client() override;

  // Opens a stream to "host:port" through the transport.
  base::Result<base::StreamConnPtr> DialStream(const base::Context& ctx, std::string_view address) const;
  // Opens a datagram socket through the transport.
  base::Result<base::PacketSocketPtr> ListenPacket(const base::Context& ctx) const override;

  // Starts a session: a new session context, and the reporter's run on a
  // task of its own when there is a reporter.  A session still running is
  // ended first.  Always succeeds.
  base::Error StartSession();
  // Ends the session (the reporter stops).  Always succeeds.
  base::Error EndSession();

  const config::StreamDialerPtr& StreamDialer() const { return streamDialer_; }
  const config::PacketListenerPtr& PacketListener() const { return packetListener_; }
  reporting::ReporterPtr Reporter() const;
  void SetReporter(reporting::ReporterPtr r);

 private:
  config::StreamDialerPtr streamDialer_;
  config::PacketListenerPtr packetListener_;
  mutable std::mutex mu_;
  reporting::ReporterPtr reporter_;
  base::CancelFunc sessionCancel_;
};
using ClientPtr = std::shared_ptr<Client>;

// Exactly one of the two is set.
struct NewClientResult {
  std::shared_ptr<vestrel::Client> Client;
  platerrors::PlatformErrorPtr Error;
};

struct ClientConfig {
  // The folder under which per-service data is kept; empty = the user's
  // configuration folder joined with "org.brivane.client".
  std::string DataDir;
  // The transport registry; nullptr = the default provider over system
  // sockets.
  config::TransportParserPtr TransportParser;

  // Builds a client.  `serviceID` names the service's data folder only.
  NewClientResult New(std::string_view serviceID, std::string_view providerClientConfigText) const;
};

// The process's backend settings; the platform writes DataDir at start.
struct GoBackendConfig {
  std::string DataDir;
};
std::shared_ptr<GoBackendConfig> GetBackendConfig();

// The folder name under the user's configuration folder.
inline constexpr std::string_view kAppConfigFolder = "org.brivane.client";

// The user's configuration folder: $XDG_CONFIG_HOME when set (it must be
// absolute), else $HOME/.config.
base::Result<std::string> UserConfigDir();

// The reporter's cookie file for a service, or "" when there is none (no
// data directory, or a service id that is ".." or holds a '/').
std::string CookieFilePath(std::string_view dataDir, std::string_view serviceID);

// The reporter parser New uses; replaceable for tests.  Default:
// reporting::NewReporterParser.
using ReporterParserFactory = std::function<std::shared_ptr<configyaml::TypeParser<reporting::ReporterPtr>>(
    std::string cookieFile, reporting::StreamDialFunc dialer)>;
extern ReporterParserFactory NewReporterParser;

}  // namespace vestrel
