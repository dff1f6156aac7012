// Wendrow on Linux: runs the packet-tunnel extension for one profile.
//
//   Wendrow run --profile /etc/wendrow/profile.json [options]
//   Wendrow status [--json]
//   Wendrow message --socket /run/wendrow/app.sock reapplyTunnelSettings
//   Wendrow last-error [--state-dir DIR]
//   Wendrow --help | --version | COMMAND --help
//
// `run` opens the system tunnel, starts the provider with the profile, serves
// the app's messages on the socket and stops cleanly on SIGTERM, SIGINT or
// SIGHUP.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/liveness/supervisor.h"
#include "core/config/routelog/routelog.h"
#include "core/config/supervision/route_decision.h"
#include "core/connectivity/connectivity.h"
#include "core/methods/check.h"
#include "core/methods/methods.h"
#include "core/startup/startup.h"
#include "core/tun2socks/tunnel.h"
#include "extension/bridge.h"
#include "extension/errors/last_error.h"
#include "extension/errors/vestrel_error.h"
#include "extension/logging.h"
#include "extension/main/cause.h"
#include "extension/main/cli.h"
#include "extension/main/status.h"
#include "extension/profile.h"
#include "extension/provider.h"
#include "core/methods/parse_tunnel_config.h"
#include "core/platerrors/platform_error.h"
#include "platform/locations/locations.h"
#include "platform/netext/app_messages.h"
#include "platform/netext/defaults.h"
#include "platform/netext/host.h"
#include "platform/netext/instance.h"
#include "platform/netext/killswitch.h"
#include "platform/netext/recovery.h"
#include "platform/base/log.h"
#include "platform/base/program_end.h"
#include "platform/base/runtime.h"
#include "platform/base/sysnet.h"
#include "platform/service/readiness.h"

namespace {

// How long the end waits for tasks still at work: within a service
// manager's stop timeout.
constexpr auto kEndWait = std::chrono::seconds(60);

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// SIGTERM, SIGINT and SIGHUP (a closed terminal) all end the run cleanly.
void installStopSignals() {
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Each flow holds sockets: the default soft limit of 1,024 is far too low.
void raiseOpenFileLimit() {
  if (auto r = base::RaiseOpenFileLimit(); !r) std::cerr << "Wendrow: warning: " << r.error().Text() << "\n";
}

// What the check of a tunnel configuration found.
struct CheckedTunnel {
  std::string firstHop;     // the server's host:port (nothing secret), or ""
  bool supervised = false;  // of a kind the liveness supervisor probes
  bool awgObfuscation = false;  // an "awg" node with obfuscation values
};

// The kinds of transport the liveness supervisor probes (and so the reconnect
// policy acts on); a Shadowsocks link or map is not one.
bool supervisedKind(const nlohmann::json& client) {
  const auto t = client.find("transport");
  if (t == client.end() || !t->is_object() || !t->contains("$type") || !(*t)["$type"].is_string()) return false;
  const std::string kind = (*t)["$type"].get<std::string>();
  return kind == "xray" || kind == "awg" || kind == "singbox" || kind == "vless" || kind == "hysteria2";
}

// An "awg" node that gives any obfuscation value other than 0 (the reader
// takes the keys in any letter case, the numbers as numbers or text).
bool hasAwgObfuscation(const nlohmann::json& client) {
  const auto t = client.find("transport");
  if (t == client.end() || !t->is_object() || t->value("$type", nlohmann::json()) != "awg") return false;
  static const std::set<std::string> keys = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4"};
  for (const auto& [key, value] : t->items()) {
    std::string k = key;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (!keys.count(k)) continue;
    if ((value.is_number() && value != 0) || (value.is_string() && value != "" && value != "0")) return true;
  }
  return false;
}

// The tunnel configuration checked as the app checks it before it saves a
// profile (the core started), or the error the start would end with.
base::Result<CheckedTunnel> checkTunnelConfig(const std::string& transportText) {
  auto r = vestrel::InvokeMethod("ParseTunnelConfig", transportText);
  if (r.Error && extension::IsWgQuickConfig(transportText)) {
    return base::NewError(
        "this is a configuration in wg-quick's INI form ([Interface], [Peer]); give it as an \"awg\" transport, "
        "the same keys in YAML or JSON (see \"AmneziaWG\" in the README, extension/README.md)");
  }
  if (r.Error) return base::NewError(r.Error->Error());
  auto doc = nlohmann::json::parse(r.Value, nullptr, false);
  CheckedTunnel c;
  if (!doc.is_object()) return c;
  if (doc.contains("firstHop") && doc["firstHop"].is_string()) c.firstHop = doc["firstHop"].get<std::string>();
  // "client" is the configuration as JSON text.
  if (doc.contains("client") && doc["client"].is_string()) {
    auto client = nlohmann::json::parse(doc["client"].get<std::string>(), nullptr, false);
    c.supervised = client.is_object() && supervisedKind(client);
    c.awgObfuscation = client.is_object() && hasAwgObfuscation(client);
  }
  return c;
}

// The settings this run uses, secrets left out: the server as host:port.
void printSettings(const nlohmann::json& profile, const std::string& firstHop, const std::string& tunName,
                   const std::vector<std::string>& dns) {
  std::cout << "Wendrow: settings: " << extension::DescribeSettings(profile, firstHop, tunName, dns) << std::endl;
}

// The core's structured lines: warnings and errors on standard error (the
// journal's, under systemd), the rest, notes for debugging included, into the
// extension's own log, so that the default output carries no counters,
// progress or debugging notes.
void routeCoreLog() {
  extlog::SetUpLogging();
  slog::SetLevel(slog::Level::Debug);
  slog::SetSink([](std::string_view line) {
    if (line.find(" level=WARN ") != std::string_view::npos || line.find(" level=ERROR ") != std::string_view::npos) {
      std::cerr << line << std::flush;
      return;
    }
    if (line.ends_with('\n')) line.remove_suffix(1);
    extlog::Info(line);
  });
}

// Help asked for goes to standard output; help after an unusable command
// line to standard error.
int usageError(std::string_view command, const std::string& why) {
  std::cerr << "Wendrow: " << why << "\n\n" << wendrowcli::CommandHelp(command);
  return wendrowcli::kExitUsage;
}

bool parseUint(const std::string& s, uint32_t& out) {
  try {
    size_t pos = 0;
    unsigned long v = std::stoul(s, &pos, 0);
    if (pos != s.size() || v > 0xffffffffUL) return false;
    out = static_cast<uint32_t>(v);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<uid_t> userId(const std::string& s) {
  uint32_t v;
  if (parseUint(s, v)) return static_cast<uid_t>(v);
  if (passwd* pw = ::getpwnam(s.c_str())) return pw->pw_uid;
  return std::nullopt;
}

void printLastError(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes) {
    std::cout << "no last error\n";
    return;
  }
  auto rec = vestrelerrors::LastErrorIPCData::Decode(*bytes);
  if (!rec) {
    // A damaged record is as good as none; say why on the side.
    std::cerr << "Wendrow: ignoring the stored last error: " << rec.error().Text() << "\n";
    std::cout << "no last error\n";
    return;
  }
  std::cout << "errorCode: " << rec->errorCode << "\nerrorJson: " << rec->errorJson << "\n";
}

int runMessage(const std::vector<std::string>& args) {
  std::string socket = locations::MessageSocket();
  std::optional<std::string> text;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket") {
      if (i + 1 >= args.size()) return usageError("message", "--socket needs a path");
      socket = args[++i];
    } else if (args[i].starts_with("--")) {
      return usageError("message", "unknown option " + args[i]);
    } else if (text) {
      return usageError("message", "one TEXT only (quote it)");
    } else {
      text = args[i];
    }
  }
  if (!text) return usageError("message", "no TEXT to send");
  auto r = netext::SendAppMessage(socket, netext::Bytes(text->begin(), text->end()));
  if (!r) {
    std::cerr << "Wendrow: " << r.error().Text() << "\n";
    return 1;
  }
  if (*text == "fetchLastDisconnectDetailedJsonError") {
    printLastError(*r);
  } else if (*r) {
    std::cout << std::string((*r)->begin(), (*r)->end()) << "\n";
  } else {
    std::cout << "(no reply)\n";
  }
  return 0;
}

// Why the stored last error cannot be read by this user ("" when it can,
// or when there is none).
std::string lastErrorUnreadable() {
  const std::string path = extension::ExtensionBridge::standardDefaults()->path();
  if (::access(path.c_str(), R_OK) == 0 || errno != EACCES) return "";
  return path + ": " + std::strerror(EACCES) + "; run as root";
}

int runLastError(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--state-dir") return usageError("last-error", "unknown option " + args[i]);
    if (i + 1 >= args.size()) return usageError("last-error", "--state-dir needs a folder");
    locations::SetStateRoot(args[++i]);
  }
  if (std::string why = lastErrorUnreadable(); !why.empty()) {
    std::cerr << "Wendrow: cannot read the state (" << why << ")\n";
    return wendrowcli::kExitFailure;
  }
  printLastError(extension::ExtensionBridge::loadLastErrorToIPCResponse());
  return 0;
}

// What the core's liveness supervisor last saw.
wendrowcli::SupervisionStatus supervisionNow() {
  const config::supervisorSeen seen = config::lastSupervisorSeen();
  wendrowcli::SupervisionStatus v;
  v.running = seen.running;
  v.probing = seen.reconnecting;
  v.probeIntervalSec = seen.probeIntervalSec;
  v.lastProbeUnixMs = seen.lastProbeUnixMs;
  v.lastProbeAlive = seen.lastProbeAlive;
  v.lastProbeRttMs = seen.lastProbeRttMs;
  v.outageSinceUnixMs = seen.outageSinceUnixMs;
  v.redials = seen.redials;
  return v;
}

// The server of the route the core chose last ("host:port"; "" before it
// has chosen, or for a route without one).
std::string routeServerNow() {
  auto d = config::decodeRouteDecision(config::ReadLastRouteDecision());
  return d ? d->chosen.server : std::string();
}

// A warning of the running tunnel on standard error as well, unless that is
// the journal already (under systemd, which has the log's line).
void warnOnTerminal(const std::string& line) {
  if (std::getenv("JOURNAL_STREAM") == nullptr) std::cerr << "Wendrow: warning: " << line << std::endl;
}

// What `run` and `check` read and check before anything is started.
struct CheckedProfile {
  nlohmann::json profile;
  std::vector<std::string> dnsServers;  // the tunnel's, as the profile sets them
  std::string firstHop;                 // the server's host:port, or ""
  bool awgObfuscation = false;          // an "awg" node with obfuscation values
};

// Reads the profile, puts the public addresses it sets in place, starts the
// core and checks the tunnel configuration as the start will; nullopt once
// the reason is printed.
std::optional<CheckedProfile> loadAndCheck(const std::string& path) {
  auto loaded = extension::LoadProfile(path);
  if (!loaded) {
    std::cerr << "Wendrow: " << loaded.error().Text() << "\n";
    return std::nullopt;
  }
  for (const auto& w : loaded->warnings) std::cerr << "Wendrow: warning: " << w << "\n";
  CheckedProfile c{std::move(loaded->doc), {}, {}};
  c.dnsServers = extension::ApplyPublicAddresses(c.profile);
  vestrel::StartCore();
  // A key nothing reads is said first: it may be why the check fails (a
  // misspelt "address" of awg), or why a usable tunnel behaves otherwise.
  for (const auto& key : extension::UnreadTransportKeys(c.profile["transport"].get<std::string>())) {
    std::cerr << "Wendrow: warning: the tunnel configuration: " << key
              << " is not a key this build reads (misspelt?): it has no effect\n";
  }
  auto tunnel = checkTunnelConfig(c.profile["transport"].get<std::string>());
  if (!tunnel) {
    // Named by where it was read, so that a line and column find their text.
    const std::string source = c.profile.contains("transportFile")
                                   ? "the transport file " + c.profile["transportFile"].get<std::string>()
                                   : "\"transport\" of the profile " + path;
    std::string why = tunnel.error().Text();
    // A nested cause's code says only that it was not a platform error.
    for (size_t at; (at = why.find("(ERR_INTERNAL_ERROR) ")) != std::string::npos;) why.erase(at, 21);
    const std::string cause = wendrowcli::LikelyCause("", nlohmann::json{{"message", why}}.dump());
    std::cerr << "Wendrow: the tunnel configuration (" << source << "): " << (cause.empty() ? why : cause + "\n  " + why)
              << "\n";
    return std::nullopt;
  }
  c.firstHop = std::move(tunnel->firstHop);
  c.awgObfuscation = tunnel->awgObfuscation;
  if (!tunnel->supervised && c.profile.contains("reconnectPolicy")) {
    std::cerr << "Wendrow: warning: the \"reconnectPolicy\" does nothing for this transport: only the kinds "
                 "\"xray\", \"awg\", \"singbox\", \"vless\" and \"hysteria2\" are probed and re-dialed, not a "
                 "Shadowsocks link or map\n";
  }
  return c;
}

// The status file `Wendrow status` reads, kept while the tunnel is up.
std::unique_ptr<wendrowcli::StatusRecorder> recordStatus(const netext::HostOptions& host,
                                                         const netext::TunnelProviderProtocol& proto, bool udp,
                                                         const std::string& firstHop) {
  wendrowcli::TunnelStatus s;
  s.pid = ::getpid();
  s.sinceUnixMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  s.server = firstHop;
  s.tun = host.tunnel.tunName;
  s.killSwitch = proto.includeAllNetworks;
  s.excludeLocalNetworks = proto.excludeLocalNetworks;
  s.udp = udp;
  s.messageSocket = host.messageSocket;
  if (!locations::MakeFolders(locations::RuntimeDir(), 0755)) {
    std::cerr << "Wendrow: warning: cannot make the runtime folder " << locations::RuntimeDir() << "\n";
  }
  return std::make_unique<wendrowcli::StatusRecorder>(locations::StatusFile(), s, [](wendrowcli::TunnelStatus& st) {
    st.bytesUp = tun2socks::SessionTrafficUp.load();
    st.bytesDown = tun2socks::SessionTrafficDown.load();
    const wendrowcli::SupervisionStatus now = supervisionNow();
    // An outage, its re-dials and its end go to the log as they are seen.
    if (auto news = wendrowcli::SupervisionChange(st.supervision.value_or(wendrowcli::SupervisionStatus{}), now)) {
      if (news->warning) {
        extlog::Warn(news->line);
        warnOnTerminal(news->line);
      } else {
        extlog::Info(news->line);
      }
    }
    st.supervision = now;
    // A pool or a URL-test group that moved to another leg: the server is
    // the one traffic goes through now.
    const std::string server = routeServerNow();
    if (auto moved = wendrowcli::ServerChange(st.server, server)) {
      extlog::Info(*moved);
      st.server = server;
    }
  });
}

// The options `run` and `down` share: the folders and the system tunnel's
// values.  nullopt when `a` is not one of them; else the error ("" when
// applied).  Numbers are checked against their allowed range.
std::optional<std::string> sharedOption(const std::string& a, const std::string& v, netext::SystemTunnelOptions& t) {
  auto ranged = [&](uint32_t min, uint32_t max, uint32_t& into) -> std::string {
    auto n = wendrowcli::ParseRanged(a, v, min, max);
    if (!n) return n.error().Text();
    into = *n;
    return "";
  };
  if (a == "--state-dir") {
    locations::SetStateRoot(v);
  } else if (a == "--runtime-dir") {
    locations::SetRuntimeDir(v);
  } else if (a == "--tun") {
    t.tunName = v;
  } else if (a == "--mark") {
    return ranged(1, 0xffffffff, t.socketMark);
  } else if (a == "--table") {
    return ranged(256, 0xffffffff, t.routeTable);
  } else if (a == "--rule-priority") {
    return ranged(1, 31999, t.rulePriority);
  } else if (a == "--resolv-conf") {
    t.resolverPath = v;
  } else {
    return std::nullopt;
  }
  return "";
}

int runTunnel(const std::vector<std::string>& args) {
  std::string profilePath;
  netext::HostOptions host;
  std::optional<std::string> socket;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-dns") {
      host.tunnel.manageDNS = false;
      continue;
    }
    if (!a.starts_with("--")) return usageError("run", "unexpected argument " + a);
    if (i + 1 >= args.size()) return usageError("run", a + " needs a value");
    const std::string& v = args[++i];
    if (auto shared = sharedOption(a, v, host.tunnel)) {
      if (!shared->empty()) return usageError("run", *shared);
    } else if (a == "--profile") {
      profilePath = v;
    } else if (a == "--socket") {
      // The socket is made once the tunnel is half up: a path that cannot
      // serve is refused before anything is touched.
      if (!v.starts_with("/")) return usageError("run", "--socket must be an absolute path (got \"" + v + "\")");
      socket = v;
    } else if (a == "--allow-user") {
      auto uid = userId(v);
      if (!uid) return usageError("run", "unknown user " + v);
      host.allowedUids.push_back(*uid);
    } else if (a == "--log-folder") {
      extlog::LogFolders lf;
      lf.preferred = v;
      lf.preferredParent = v.substr(0, v.find_last_of('/'));
      if (lf.preferredParent.empty()) lf.preferredParent = "/";
      extlog::SetLogFolders(lf);
    } else {
      return usageError("run", "unknown option " + a);
    }
  }
  if (profilePath.empty()) return usageError("run", "no --profile given");
  // The socket lies in the runtime folder unless named.
  host.messageSocket = socket.value_or(locations::MessageSocket());
  routeCoreLog();
  // A profile or configuration the start would refuse stops it here, before
  // anything of the system is touched.
  auto checked = loadAndCheck(profilePath);
  if (!checked) return wendrowcli::kExitUsage;
  const nlohmann::json& profile = checked->profile;
  const std::vector<std::string>& dnsServers = checked->dnsServers;
  const std::string& firstHop = checked->firstHop;
  // One run per network namespace: two would share the table, the mark and
  // the rules, and the first to stop would take the other's routing.
  auto instance = netext::InstanceLock::Acquire(locations::RuntimeDir());
  if (!instance) {
    std::cerr << "Wendrow: " << instance.error().Text() << "\n";
    return 1;
  }
  if (!(*instance)->warning().empty()) std::cerr << "Wendrow: warning: " << (*instance)->warning() << "\n";

  netext::TunnelProviderProtocol proto;
  proto.serverAddress = "Vestrel";
  proto.includeAllNetworks = profile.value("includeAllNetworks", false);
  proto.excludeLocalNetworks = profile.value("excludeLocalNetworks", false);
  nlohmann::json conf = nlohmann::json::object();
  if (profile.contains("id")) conf["id"] = profile["id"];
  if (profile.contains("transport")) conf["transport"] = profile["transport"];
  proto.providerConfiguration = conf;

  if (base::Error e = extension::ApplyReconnectPolicy(profile)) {
    std::cerr << "Wendrow: the reconnect policy: " << e.Text() << "\n";
    return wendrowcli::kExitFailure;
  }
  std::optional<nlohmann::json> options;
  if (profile.contains("startOptions") && profile["startOptions"].is_object()) options = profile["startOptions"];

  installStopSignals();
  raiseOpenFileLimit();

  printSettings(profile, firstHop, host.tunnel.tunName, dnsServers);
  auto provider = extension::PacketTunnelProvider::Create();
  netext::TunnelHost tunnelHost(provider, proto, host);
  if (netext::NSErrorPtr err = tunnelHost.Start(options, [] { return gStop != 0; })) {
    if (tunnelHost.startStopped()) {
      // Everything the run made is gone; the provider's start may still be
      // waiting for its connectivity check on its own thread, which ends
      // on its own time: the process leaves without the destructors that
      // thread could fault on.
      std::cout << "Wendrow: the tunnel was stopped while it was starting" << std::endl;
      std::cerr << std::flush;
      std::_Exit(wendrowcli::kExitOK);
    }
    auto v = vestrelerrors::toVestrelError(err);
    // The likely cause first, then the error as the core gave it.
    const std::string cause = wendrowcli::LikelyCause(v.code(), v.vestrelErrorDetails(),
                                                      {.checkURLs = connectivity::connectivityTestURLs(),
                                                       .awgObfuscation = checked->awgObfuscation});
    std::cerr << "Wendrow: the tunnel did not start" << (cause.empty() ? "" : ": " + cause) << "\n  " << v.code()
              << " " << v.vestrelErrorDetails() << "\n";
    // The route log's block was written when the route was built: it says
    // the route was not usable after all.
    config::appendRouteLog("✗ The tunnel did not start: " + (cause.empty() ? v.code() : cause) + "\n");
    // A configuration the start refuses is the profile's fault: retrying
    // it cannot help.
    return v.code() == platerrors::InvalidConfig ? wendrowcli::kExitUsage : wendrowcli::kExitFailure;
  }
  std::cout << "Wendrow: tunnel up on " << host.tunnel.tunName << " (UDP " << (provider->isUdpSupported() ? "on" : "off")
            << ", kill switch " << (proto.includeAllNetworks ? "on" : "off") << ", messages at "
            << host.messageSocket << ")" << std::endl;
  auto status = recordStatus(host, proto, provider->isUdpSupported(), firstHop);
  if (auto err = service::NotifyReady("tunnel up on " + host.tunnel.tunName)) {
    std::cerr << "Wendrow: warning: " << err.Text() << "\n";
  }
  const bool cancelled = tunnelHost.WaitForEnd([] { return gStop != 0; });
  (void)service::NotifyStopping();
  status.reset();
  tunnelHost.Stop(cancelled ? netext::StopReasonProviderFailed : netext::StopReasonUserInitiated);
  std::cout << "Wendrow: tunnel stopped" << std::endl;
  const int code = cancelled ? wendrowcli::kExitEnded : wendrowcli::kExitOK;
  // The stop returns after a bound while the packet stack of many flows
  // may still be closing and their tasks ending; they use the tunnel's
  // objects, so the wait comes before those go.
  return base::EndOfMain(code, "Wendrow", kEndWait);
}

int runCheck(const std::vector<std::string>& args) {
  std::string profilePath;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--profile") return usageError("check", "unknown option " + args[i]);
    if (i + 1 >= args.size()) return usageError("check", "--profile needs a file");
    profilePath = args[++i];
  }
  if (profilePath.empty()) return usageError("check", "no --profile given");
  auto checked = loadAndCheck(profilePath);
  if (!checked) return wendrowcli::kExitUsage;
  const nlohmann::json& profile = checked->profile;
  const std::string& firstHop = checked->firstHop;
  const std::vector<std::string>& dnsServers = checked->dnsServers;
  nlohmann::json echo = profile;
  echo["transport"] = extension::MaskTransport(profile["transport"].get<std::string>());
  echo.erase("transportFile");
  if (echo.contains("reconnectPolicy")) echo["reconnectPolicy"] = extension::MaskSecrets(echo["reconnectPolicy"]);
  std::cout << "Wendrow: the profile " << profilePath << " is usable (nothing was started)\n"
            << "settings: " << extension::DescribeSettings(profile, firstHop, netext::SystemTunnelOptions{}.tunName, dnsServers)
            << "\n"
            << echo.dump(2) << "\n";
  return wendrowcli::kExitOK;
}

int runDown(const std::vector<std::string>& args) {
  netext::SystemTunnelOptions opts;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--no-dns") {
      opts.manageDNS = false;
      continue;
    }
    if (i + 1 >= args.size()) return usageError("down", a.starts_with("--") ? a + " needs a value" : "unexpected argument " + a);
    auto shared = sharedOption(a, args[++i], opts);
    if (!shared) return usageError("down", "unknown option " + a);
    if (!shared->empty()) return usageError("down", *shared);
  }
  // Never under a running tunnel: its stop cleans up, and it would fight us.
  auto instance = netext::InstanceLock::Acquire(locations::RuntimeDir());
  if (!instance) {
    std::cerr << "Wendrow: " << instance.error().Text() << "; stop it instead\n";
    return wendrowcli::kExitFailure;
  }
  if (!(*instance)->warning().empty()) std::cerr << "Wendrow: warning: " << (*instance)->warning() << "\n";
  if (auto err = netext::TakeDown(opts)) {
    std::cerr << "Wendrow: " << err.Text() << "\n";
    return wendrowcli::kExitFailure;
  }
  std::cout << "Wendrow: nothing of Wendrow's is left in this network namespace\n";
  return wendrowcli::kExitOK;
}

int runStatus(const std::vector<std::string>& args) {
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--runtime-dir" || a == "--state-dir") {
      if (i + 1 >= args.size()) return usageError("status", a + " needs a folder");
      if (a == "--runtime-dir") {
        locations::SetRuntimeDir(args[++i]);
      } else {
        locations::SetStateRoot(args[++i]);
      }
    } else {
      return usageError("status", "unknown option " + a);
    }
  }
  auto up = wendrowcli::ReadStatusFile(locations::StatusFile());
  // A record left by a run that did not end cleanly tells nothing.
  if (up && !wendrowcli::WendrowRuns(up->pid)) up.reset();
  std::optional<wendrowcli::LastErrorText> lastError;
  if (auto bytes = extension::ExtensionBridge::loadLastErrorToIPCResponse()) {
    if (auto rec = vestrelerrors::LastErrorIPCData::Decode(*bytes)) lastError = {{rec->errorCode, rec->errorJson}};
  }
  wendrowcli::StateNotes notes;
  notes.unreadable = lastErrorUnreadable();
  // With no tunnel up, a kill switch still in place is one a run left.
  if (!up) notes.killSwitchLeft = netext::KillSwitchInPlace(netext::SystemTunnelOptions{}.nftTable);
  if (json) {
    std::cout << wendrowcli::StatusJSON(up, lastError, notes).dump() << "\n";
  } else {
    std::cout << wendrowcli::StatusText(up, lastError, notes);
  }
  return up ? wendrowcli::kExitOK : wendrowcli::kExitEnded;
}

int runCommand(const std::string& cmd, const std::vector<std::string>& args) {
  if (cmd == "run") return runTunnel(args);
  if (cmd == "status") return runStatus(args);
  if (cmd == "message") return runMessage(args);
  if (cmd == "last-error") return runLastError(args);
  if (cmd == "check") return runCheck(args);
  return runDown(args);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << wendrowcli::ProgramHelp();
    return wendrowcli::kExitUsage;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  if (wendrowcli::IsHelpFlag(cmd)) {
    std::cout << wendrowcli::ProgramHelp();
    return wendrowcli::kExitOK;
  }
  if (cmd == "--version") {
    std::cout << wendrowcli::VersionText();
    return wendrowcli::kExitOK;
  }
  if (wendrowcli::CommandHelp(cmd).empty()) {
    std::cerr << "Wendrow: unknown command " << cmd << "\n\n" << wendrowcli::ProgramHelp();
    return wendrowcli::kExitUsage;
  }
  // `--help` anywhere after a command: that command's help.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::cout << wendrowcli::CommandHelp(cmd);
      return wendrowcli::kExitOK;
    }
  }
  return base::EndOfMain(runCommand(cmd, args), "Wendrow", kEndWait);

}
