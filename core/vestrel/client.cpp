/*
 * Builds a tunnel client from provider config text and runs its usage-reporting sessions.
 * ClientConfig::New wraps build, which parses the YAML, turns the transport node into a dialer and
 * listener pair, insists that both tunnel, and then creates the Client and, if the config has one,
 * a reporter that dials back through it. The client owns the reporter, while the dial function
 * holds the client weakly. mu_ guards the reporter and the session's cancel function; the
 * transport pointers are set in the constructor and read without it.
 */
#include "core/vestrel/client.h"

#include <fmt/format.h>

#include <cstdlib>

#include "core/configyaml/yaml.h"
#include "platform/base/log.h"
#include "platform/base/task.h"

namespace vestrel {

// ---- Client --------------------------------------------------------------

Client::Client(config::StreamDialerPtr streamDialer, config::PacketListenerPtr packetListener)
    : streamDialer_(std::move(streamDialer)), packetListener_(std::move(packetListener)) {}

Client::~Client() {
  // A session left running must not keep its reporter going.
  if (sessionCancel_) sessionCancel_();
}

base::Result<base::StreamConnPtr> Client::DialStream(const base::Context& ctx, std::string_view address) const {
  if (!streamDialer_ || !streamDialer_->Dial) return base::NewError("client has no stream dialer");
  return streamDialer_->Dial(ctx, address);
}

base::Result<base::PacketSocketPtr> Client::ListenPacket(const base::Context& ctx) const {
  if (!packetListener_) return base::NewError("client has no packet listener");
  return packetListener_->ListenPacket(ctx);
}

reporting::ReporterPtr Client::Reporter() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reporter_;
}

void Client::SetReporter(reporting::ReporterPtr r) {
  std::lock_guard<std::mutex> lock(mu_);
  reporter_ = std::move(r);
}

// The new cancel function is swapped in under the lock, but the old one is called and the task
// spawned after the lock is released, so code they run can take mu_ without deadlock. The reporter
// is read once here: a later SetReporter takes effect at the next session.
base::Error Client::StartSession() {
  slog::Debug("Starting session");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::CancelFunc previous;
  reporting::ReporterPtr reporter;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::exchange(sessionCancel_, cancel);
    reporter = reporter_;
  }
  // Only one session runs at a time: a session that was never ended would
  // otherwise keep its reporter running with nothing left to stop it.
  if (previous) previous();
  // weak_from_this().lock() yields null for a client that no shared_ptr owns, where
  // shared_from_this() would throw.
  if (reporter) {
    // The task keeps the client (when shared) alive while it reports
    // through it.
    base::spawn("reporter", [self = weak_from_this().lock(), reporter, ctx = ctx] { reporter->Run(ctx); });
  }
  return {};
}

// Takes the cancel function out under the lock, so a second call finds none and only logs. It does
// not itself wait for the reporter task to return.
base::Error Client::EndSession() {
  slog::Debug("Ending session");
  base::CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancel = std::move(sessionCancel_);
    sessionCancel_ = nullptr;
  }
  if (cancel) cancel();
  return {};
}

// ---- Backend config ------------------------------------------------------

std::shared_ptr<GoBackendConfig> GetBackendConfig() {
  static const std::shared_ptr<GoBackendConfig> config = std::make_shared<GoBackendConfig>();
  return config;
}

// An empty XDG_CONFIG_HOME counts as unset, while a relative one is an error and does not fall
// back to HOME.
base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] != '/') return base::NewError("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return base::NewError("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

// The service id becomes a single path component, hence the refusal of ".." and '/'. "/data" with
// "svc" gives "/data/services/svc/cookies.json"; an empty id gives "/data/services/cookies.json".
std::string CookieFilePath(std::string_view dataDir, std::string_view serviceID) {
  if (dataDir.empty()) return "";
  if (serviceID == ".." || serviceID.find('/') != std::string_view::npos) return "";
  std::string dir = std::string(dataDir) + "/services";
  if (!serviceID.empty()) dir += "/" + std::string(serviceID);
  return dir + "/cookies.json";
}

ReporterParserFactory NewReporterParser = [](std::string cookieFile, reporting::StreamDialFunc dialer) {
  return reporting::NewReporterParser(std::move(cookieFile), std::move(dialer));
};

// ---- New -----------------------------------------------------------------

namespace {

// With the default, empty cause the test below fails and Cause stays unset, which is how the two
// "must tunnel" errors come out.
platerrors::PlatformErrorPtr invalidConfig(std::string message, const base::Error& cause = {}) {
  auto e = platerrors::NewPlatformError(platerrors::InvalidConfig, std::move(message));
  if (cause) e->Cause = platerrors::ToPlatformError(cause);
  return e;
}

NewClientResult build(const ClientConfig& cfg, std::string_view serviceID, std::string_view text) {
  config::TransportParserPtr parser = cfg.TransportParser;
  if (!parser) parser = config::NewDefaultTransportProvider(config::SystemStreamDial(), config::SystemPacketDial());

  std::string dataDir = cfg.DataDir;
  // A missing folder is logged, not returned: dataDir stays empty, CookieFilePath then answers "",
  // and the reporter parser decides whether it can work without a cookie file.
  if (dataDir.empty()) {
    auto dir = UserConfigDir();
    if (dir) {
      dataDir = *dir + "/" + std::string(kAppConfigFolder);
    } else {
      slog::Error("failed to get user config dir", "err", dir.error());
    }
  }

  auto root = configyaml::ParseConfigYAML(text);
  if (!root) return {nullptr, invalidConfig("config is not valid YAML", root.error())};
  // Null passes, so empty text is not refused as bad YAML but goes on to the transport parser as a
  // missing node; a list stops here.
  if (!root->IsMap() && !root->IsNull()) {
    return {nullptr, invalidConfig("config is not valid YAML",
                                   base::NewError(fmt::format("yaml: cannot decode {} into ProviderClientConfig",
                                                              root->TypeName())))};
  }
  const configyaml::ConfigNode& transportNode = (*root)["transport"];
  const configyaml::ConfigNode& reporterNode = (*root)["reporter"];

  auto pair = parser->Parse(base::Context::Background(), transportNode);
  if (!pair) {
    bool unsupported = base::errors::Is(pair.error(), base::ErrUnsupported());
    return {nullptr, invalidConfig(unsupported ? "unsupported config" : "failed to create transport", pair.error())};
  }
  // TCP is checked first, so a pair lacking both is reported as a TCP failure.
  if (!(*pair)->StreamDialer || (*pair)->StreamDialer->ConnType != config::ConnType::kTunneled) {
    return {nullptr, invalidConfig("transport must tunnel TCP traffic")};
  }
  if (!(*pair)->PacketListener || (*pair)->PacketListener->ConnType != config::ConnType::kTunneled) {
    return {nullptr, invalidConfig("transport must tunnel UDP traffic")};
  }

  auto client = std::make_shared<Client>((*pair)->StreamDialer, (*pair)->PacketListener);

  if (!reporterNode.IsNull()) {
    std::string cookieFile = CookieFilePath(dataDir, serviceID);
    // The reporter sends through the client; it must not keep the client
    // alive by itself (the client holds the reporter).
    std::weak_ptr<Client> weak = client;
    // lock() holds the client for the length of the dial; once the client is gone the dial fails
    // with ErrClosed.
    auto dial = [weak](const base::Context& ctx, std::string_view address) -> base::Result<base::StreamConnPtr> {
      auto c = weak.lock();
      if (!c) return base::ErrClosed();
      return c->DialStream(ctx, address);
    };
    auto reporterParser = NewReporterParser(std::move(cookieFile), dial);
    auto reporter = reporterParser->Parse(base::Context::Background(), reporterNode);
    if (!reporter) return {nullptr, invalidConfig("invalid reporter config", reporter.error())};
    client->SetReporter(std::move(*reporter));
  }
  return {client, nullptr};
}

}  // namespace

// Catches whatever build throws, so a throwing parser reaches the caller as a failed result with
// code InternalError.
NewClientResult ClientConfig::New(std::string_view serviceID, std::string_view providerClientConfigText) const {
  try {
    return build(*this, serviceID, providerClientConfigText);
  } catch (...) {
    std::string panic = base::currentExceptionText();
    std::string stack = base::stackText();
    slog::Error("recovered panic in ClientConfig.New", "panic", panic);
    return {nullptr, platerrors::NewPlatformError(platerrors::InternalError,
                                                  fmt::format("panic building client: {}\n{}", panic, stack))};
  }
}

}  // namespace vestrel
